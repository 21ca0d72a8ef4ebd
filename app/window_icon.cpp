// window_icon: stb_image decodes the PNG; SDL takes the pixels as R, G, B, A bytes.
#include "app/window_icon.h"

#include <fstream>
#include <iterator>

#include <SDL2/SDL.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "platform/host_paths.h"

namespace fs = std::filesystem;

std::string window_icon_find(const fs::path &base)
{
    for (const fs::path &candidate :
         {base / "assets" / "velmorath.png", base / "velmorath.png", base / ".." / "assets" / "velmorath.png"}) {
        if (host_is_regular(candidate))
            return candidate.string();
    }
    return {};
}

const std::string &psx_window_icon_path(const char *argv0)
{
    static const std::string cached = [argv0]() {
        fs::path base = exe_dir_from_argv(argv0);
        if (base.empty() || base == ".") {
            if (char *sdl_base = SDL_GetBasePath()) {
                base = sdl_base;
                SDL_free(sdl_base);
            }
        }
        return window_icon_find(base);
    }();
    return cached;
}

bool window_icon_load(const std::string &path, std::vector<uint8_t> &rgba, int &width, int &height)
{
    if (path.empty())
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An icon is small; a file beyond an int's range is not one.
    if (bytes.empty() || bytes.size() > 0x7FFFFFFF)
        return false;
    int w = 0, h = 0, channels = 0;
    stbi_uc *pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(bytes.data()),
                                            static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    if (!pixels)
        return false;
    if (w <= 0 || h <= 0) {
        stbi_image_free(pixels);
        return false;
    }
    rgba.assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    stbi_image_free(pixels);
    width = w;
    height = h;
    return true;
}

void psx_apply_window_icon(SDL_Window *window, const char *argv0)
{
    if (!window)
        return;
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    if (!window_icon_load(psx_window_icon_path(argv0), rgba, w, h))
        return;
    // ABGR8888 is R, G, B, A in memory on a little-endian host.
    SDL_Surface *surface =
        SDL_CreateRGBSurfaceWithFormatFrom(rgba.data(), w, h, 32, 4 * w, SDL_PIXELFORMAT_ABGR8888);
    if (!surface)
        return;
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
}
