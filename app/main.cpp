// velmorath: the process entry. SDL2 does not wrap main on Linux; the start-up sequence keeps
// SDL's SDL_main name and the entry only tells SDL that it is ready. The linked BIOS backend is
// registered first, as it must be before start-up looks for a BIOS, and the sample's mod plugins
// before start-up resolves the mods.
#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

#include "app/startup.h"
#include "guest/bios_standin.h"
#include "guest/sample_plugins.h"

int main(int argc, char **argv)
{
    bios_standin_register();
    sample_plugins_register();
    SDL_SetMainReady();
    return SDL_main(argc, argv);
}
