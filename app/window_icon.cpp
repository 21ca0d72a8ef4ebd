// window_icon: the picture reader every module shares decodes the PNG within an icon's limits; SDL
// takes the pixels as R, G, B, A bytes.
#include "app/window_icon.h"

#include <SDL2/SDL.h>

#include "platform/host_paths.h"
#include "textures/texture_image.h"

namespace fs = std::filesystem;

namespace {

// An icon is small: a larger file or side is no icon, and is refused before it is read or decoded.
constexpr int32_t kIconMaxSide = 1024;
constexpr uint64_t kIconMaxFileBytes = 1u << 20;

TextureImageLimits icon_limits()
{
    TextureImageLimits lim;
    lim.max_file_bytes = kIconMaxFileBytes;
    lim.max_side = kIconMaxSide;
    lim.rgba_budget = uint64_t(kIconMaxSide) * kIconMaxSide * 4;
    lim.formats = kTextureImagePngOnly;
    return lim;
}

} // namespace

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
    DecodedTextureImage image;
    std::string err;
    if (!texture_image_load_file(path, icon_limits(), image, err))
        return false;
    rgba.swap(image.rgba);
    width = image.width;
    height = image.height;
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
