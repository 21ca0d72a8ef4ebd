// velmorath: the process entry. SDL2 does not wrap main on Linux; the start-up sequence keeps
// SDL's SDL_main name and the entry only tells SDL that it is ready.
#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

#include "app/startup.h"

int main(int argc, char **argv)
{
    SDL_SetMainReady();
    return SDL_main(argc, argv);
}
