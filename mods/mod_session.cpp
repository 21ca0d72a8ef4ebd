// mod_session: the netplay commits, placeholders while netplay is compiled out: no session is ever
// negotiated, so every netplay commit succeeds with nothing to apply. The offline launch life cycle is
// mod_runtime_launch.cpp's, the netplay plan and profile pieces mod_netplay_*.cpp's.
#include "mods/mod_session.h"

namespace VelmorathV4 {

bool mod_runtime_commit_netplay(const std::filesystem::path &, std::string &) { return true; }

bool mod_runtime_commit_for_netplay(const std::filesystem::path &, std::string &) { return true; }

bool mod_runtime_commit_for_direct_netplay(const std::filesystem::path &, std::string &) { return true; }

bool mod_runtime_commit_netplay_view(const std::filesystem::path &, std::string &) { return true; }

bool mod_runtime_netplay_view_active() { return false; }

void mod_runtime_end_netplay() {}

} // namespace VelmorathV4

