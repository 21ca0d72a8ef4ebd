// mod_session: placeholder until the mod runtime lands here; nothing is installed.
#include "mods/mod_session.h"

namespace VelmorathV4 {

ModPluginAudit mod_audit_registered_plugins(const std::vector<std::filesystem::path> &)
{
    return {};
}

std::vector<std::string> mod_registered_plugin_ids()
{
    return {};
}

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

void mod_runtime_set_netplay_content_negotiation(bool) {}

} // namespace VelmorathV4

const PSXModNetplayProfile *psx_mod_netplay_profile()
{
    return nullptr;
}

int psx_mod_netplay_rollback_supported()
{
    return 0;
}
