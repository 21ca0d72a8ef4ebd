// mod_builtin_plugins: the runtime's enhancement switches offered to players as mods: fast loading,
// CD speed, PGXP, a bezel picture, 8 MB of main RAM and HD texture packs. Each is an activation
// plugin registered before start-up; a package that declares its id in a [[plugin]] entry carries
// the options and resources it reads, and its activation hands them to a setter of the layer that
// owns the switch (reached through the host port start-up fills). Options that cannot be read or
// are malformed give the plugin's defaults; setters refuse what is out of their range themselves.
#include "mods/mod_runtime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mods/mod_plugins.h"
#include "runtime/core/memory.h"

namespace {

// An option counts as true only when its text is exactly "true".
bool flag(const char *package, const char *feature, const char *option, bool fallback)
{
    char text[16];
    const int read = package ? psx_mod_option_value(package, feature, option, text, sizeof text)
                             : psx_mod_current_option_value(option, text, sizeof text);
    return read ? std::strcmp(text, "true") == 0 : fallback;
}

// A whole base-10 number above 0, else the fallback.
long number(const char *package, const char *feature, const char *option, long fallback)
{
    char text[32];
    if (!psx_mod_option_value(package, feature, option, text, sizeof text) || !*text)
        return fallback;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    return *end == 0 && errno == 0 && value > 0 ? value : fallback;
}

const PsxModHostPort *s_host = nullptr;

const PsxModHostPort *host() { return s_host; }

void builtin_fast_loading_activate()
{
    const char *p = "psx.enhancement.fast-loading", *f = "fast-loading";
    const uint32_t multiplier = flag(p, f, "uncapped", false) ? 0u : uint32_t(number(p, f, "multiplier", 4));
    if (host())
        host()->set_load_acceleration(multiplier, 0);
}

void builtin_cd_speed_activate()
{
    const char *p = "psx.enhancement.cd-speed", *f = "cd-speed";
    if (!host())
        return;
    if (flag(p, f, "instant", false))
        host()->set_disc_speed(0, uint32_t(number(p, f, "instant_budget", 32)));
    else
        host()->set_disc_speed(uint32_t(number(p, f, "multiplier", 4)), 0);
}

void builtin_pgxp_activate()
{
    const char *p = "psx.enhancement.pgxp", *f = "pgxp";
    const bool cpu_mode = flag(p, f, "cpu_mode", false), culling = flag(p, f, "culling", false);
    if (host())
        host()->pgxp_request(1, cpu_mode ? 1 : 0, culling ? 1 : 0);
}

void builtin_bezel_activate()
{
    char path[1024];
    if (!psx_mod_current_resource_path("artwork", path, sizeof path)) {
        std::printf("velmorath: bezel artwork enabled with no image selected\n");
        return;
    }
    if (host())
        host()->set_bezel_artwork(path);
}

void builtin_8mb_ram_activate() { psx_mod_set_main_ram_8mb(1); }

void builtin_hd_textures_activate()
{
    const bool replacements = flag(nullptr, nullptr, "replacements", true);
    const bool dump = flag(nullptr, nullptr, "dump", false);
    psx_mod_set_hd_texture_pack("pack", replacements ? 1 : 0, dump ? 1 : 0);
}

// Registered before start-up, in no particular order.
[[maybe_unused]] const int kRegistered = psx_register_builtin_speed_plugins() + psx_register_builtin_pgxp_plugin() +
                                         psx_register_builtin_bezel_plugin() + psx_register_builtin_ram_plugins() +
                                         psx_register_builtin_hd_textures_plugin();

} // namespace

// Start-up's call links this file, and with it the registrations above, into the program.
void mod_runtime_set_host_port(const PsxModHostPort *port) { s_host = port; }

const PsxModHostPort *mod_runtime_host_port() { return s_host; }

int psx_register_builtin_speed_plugins()
{
    return psx_mod_register_activation_plugin("psx.fast-loading", builtin_fast_loading_activate) &
           psx_mod_register_activation_plugin("psx.cd-speed", builtin_cd_speed_activate);
}

int psx_register_builtin_pgxp_plugin() { return psx_mod_register_activation_plugin("psx.pgxp", builtin_pgxp_activate); }

int psx_register_builtin_bezel_plugin() { return psx_mod_register_activation_plugin("psx.bezel", builtin_bezel_activate); }

int psx_register_builtin_ram_plugins()
{
    return psx_mod_register_activation_plugin("psx.8mb-ram", builtin_8mb_ram_activate);
}

int psx_register_builtin_hd_textures_plugin()
{
    return psx_mod_register_activation_plugin("psx.hd-textures", builtin_hd_textures_activate);
}
