// mod_session: placeholder until the mod runtime lands here; nothing is installed.
#include "mods/mod_session.h"

namespace VelmorathV4 {

bool mod_runtime_initialize(const std::filesystem::path &, const std::string &, uint32_t, const std::filesystem::path &,
                            std::string &)
{
    return true;
}

bool mod_runtime_commit(const std::filesystem::path &, std::string &, bool)
{
    return true;
}

std::filesystem::path mod_runtime_effective_disc_path()
{
    return {};
}

bool mod_runtime_commit_netplay(const std::filesystem::path &, std::string &) { return true; }

bool mod_runtime_commit_for_netplay(const std::filesystem::path &, std::string &) { return true; }

bool mod_runtime_commit_for_direct_netplay(const std::filesystem::path &, std::string &) { return true; }

bool mod_runtime_commit_netplay_view(const std::filesystem::path &, std::string &) { return true; }

bool mod_runtime_netplay_view_active() { return false; }

void mod_runtime_end_netplay() {}

} // namespace VelmorathV4

void mod_runtime_activate_plugins() {}

void mod_runtime_enable_disc_patches() {}

