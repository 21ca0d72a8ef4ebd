// netplay_config: defaults and environment of the netplay record.
#include "snapshots/netplay_config.h"

#include <cstdlib>
#include <cstring>

// Builds a netplay record in two layers, fixed defaults and then the environment. The defaults
// must come first, because they wipe the whole record, while psx_netplay_apply_env changes only
// fields whose variable is set and usable.
void psx_netplay_config_defaults(PsxNetplayConfig *cfg)
{
    std::memset(cfg, 0, sizeof *cfg);
    cfg->slots = 2;
    cfg->input_player = -1;
    cfg->delay = 2;
    cfg->prediction = 4;
    cfg->session_id = 1;
    psx_netplay_copy_address(cfg->bind, "0.0.0.0:7777");
}

// Null gives an empty string. strncpy adds no terminator when the text fills its limit, so the
// last byte is set by hand; an 80-character text keeps its first 63.
void psx_netplay_copy_address(char (&dst)[64], const char *text)
{
    std::strncpy(dst, text ? text : "", sizeof dst - 1);
    dst[sizeof dst - 1] = '\0';
}

// An empty variable counts as unset, so it cannot override a default.
static const char *env_value(const char *name)
{
    const char *v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

static void env_int(const char *name, int32_t &field)
{
    if (const char *v = env_value(name))
        field = static_cast<int32_t>(std::strtol(v, nullptr, 10));
}

void psx_netplay_apply_env(PsxNetplayConfig *cfg)
{
    // Only the first character counts, and the variable can only switch on: "0" leaves the field
    // as it was.
    if (const char *v = env_value("PSX_NETPLAY"); v && v[0] != '0')
        cfg->enabled = 1;
    env_int("PSX_NET_SLOT", cfg->slot);
    env_int("PSX_NET_SLOTS", cfg->slots);
    env_int("PSX_NET_INPUT_PLAYER", cfg->input_player);
    env_int("PSX_NET_DELAY", cfg->delay);
    env_int("PSX_NET_PREDICTION", cfg->prediction);
    if (const char *v = env_value("PSX_NET_SESSION_ID"))
        cfg->session_id = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    if (const char *v = env_value("PSX_NET_BIND"))
        psx_netplay_copy_address(cfg->bind, v);
    if (const char *v = env_value("PSX_NET_PEER"))
        psx_netplay_copy_address(cfg->peer, v);
    // An unknown word leaves the transport unchanged; mixed case such as "Ice" is unknown.
    if (const char *v = env_value("PSX_NET_TRANSPORT")) {
        if (!std::strcmp(v, "ice") || !std::strcmp(v, "ICE"))
            cfg->transport = 1;
        else if (!std::strcmp(v, "lan") || !std::strcmp(v, "LAN"))
            cfg->transport = 2;
    }
    if (const char *v = env_value("PSX_NET_FORCE_TURN"); v && v[0] != '0')
        cfg->force_turn = 1;
    if (const char *v = env_value("PSX_NET_MODE")) {
        if (!std::strcmp(v, "rollback") || !std::strcmp(v, "rb"))
            cfg->mode = 1;
        else if (!std::strcmp(v, "delay") || !std::strcmp(v, "delay-sync"))
            cfg->mode = 0;
    }
    // Unlike the switches above, these two can also clear their field.
    if (const char *v = env_value("PSX_NET_GUEST_MEMCARD"))
        cfg->guest_memcard = v[0] != '0' ? 1 : 0;
    if (const char *v = env_value("PSX_NET_HOST_SPECTATES"))
        cfg->host_spectates = v[0] != '0' ? 1 : 0;
}
