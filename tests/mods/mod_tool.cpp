// mod_tool: what a launcher front end does with the package manager, for the tests that run the real
// program: "install <mods root> <zip>" installs a package from a ZIP archive into the mods root, and
// "enable <mods root> <id>" switches a package on in state.toml. Exit status 0 on success, 1 with
// the reason on standard error.
#include <cstdio>
#include <string>

#include "mods/mod_package_manager.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: mod_tool install <mods root> <zip> | enable <mods root> <id>\n");
        return 1;
    }
    const std::string verb = argv[1];
    VelmorathV4::ModPackageManager manager(argv[2]);
    std::string err;
    if (!manager.scan(&err) || !manager.load_state(&err)) {
        std::fprintf(stderr, "mod_tool: %s\n", err.c_str());
        return 1;
    }
    if (verb == "install") {
        std::string id, version;
        if (!manager.install_archive(argv[3], &id, &version, &err)) {
            std::fprintf(stderr, "mod_tool: %s\n", err.c_str());
            return 1;
        }
        std::printf("installed %s %s\n", id.c_str(), version.c_str());
        return 0;
    }
    if (verb == "enable") {
        if (!manager.set_enabled(argv[3], true, &err) || !manager.save_state(&err)) {
            std::fprintf(stderr, "mod_tool: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "mod_tool: unknown verb %s\n", verb.c_str());
    return 1;
}
