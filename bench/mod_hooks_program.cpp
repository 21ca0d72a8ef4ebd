// velmorath_mod_hooks: the velmorath program (app/main.cpp's start-up, unchanged) with one more mod
// plugin compiled in, for exe_bench's hook runs. The plugin id is "bench"; VM_BENCH_HOOK says what it
// hooks: "insn ADDRESS WORD" (an empty instruction hook on the word at ADDRESS that holds WORD) or
// "entry ADDRESS" (an empty function-entry hook), both in hexadecimal. A package of the mods folder
// beside the program turns the plugin on; without one the program runs as velmorath does. Its VBlank
// callback prints "velmorath-bench: vblanks=N calls=M" every 60 VBlanks: the hook's firings so far.
#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/startup.h"
#include "guest/bios_standin.h"
#include "guest/sample_plugins.h"
#include "mods/mod_plugins.h"
#include "mods/mod_runtime.h"

namespace {

uint64_t g_calls = 0;
uint64_t g_vblanks = 0;

void on_hook(CPUState *, uint32_t) { ++g_calls; }

void on_vblank()
{
    if (++g_vblanks % 60 == 0)
        std::fprintf(stderr, "velmorath-bench: vblanks=%" PRIu64 " calls=%" PRIu64 "\n", g_vblanks, g_calls);
}

void register_bench_plugin()
{
    const char *spec = std::getenv("VM_BENCH_HOOK");
    if (!spec)
        return;
    char kind[8] = {};
    unsigned address = 0, word = 0;
    const int n = std::sscanf(spec, "%7s %x %x", kind, &address, &word);
    int ok = 0;
    if (n == 3 && std::strcmp(kind, "insn") == 0)
        ok = psx_mod_register_instruction_plugin("bench", address, word, on_hook);
    else if (n >= 2 && std::strcmp(kind, "entry") == 0)
        ok = psx_mod_register_function_entry_plugin("bench", address, on_hook);
    if (!ok || !psx_mod_register_vblank_plugin("bench", on_vblank)) {
        std::fprintf(stderr, "velmorath-bench: VM_BENCH_HOOK \"%s\" not registered\n", spec);
        std::exit(2);
    }
}

} // namespace

int main(int argc, char **argv)
{
    bios_standin_register();
    sample_plugins_register();
    register_bench_plugin();
    SDL_SetMainReady();
    return SDL_main(argc, argv);
}
