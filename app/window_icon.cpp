// window_icon: stb_image decodes the PNG; SDL takes the pixels as R, G, B, A bytes.
#include "app/window_icon.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include <SDL2/SDL.h>

// An icon is small: the decoder refuses larger sides before it reserves the picture.
constexpr int kIconMaxSide = 1024;
constexpr size_t kIconMaxFileBytes = 1u << 20;

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_MAX_DIMENSIONS kIconMaxSide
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

namespace {

// The file as the decoder gets it; false when a chunk runs past the file's end. The decoder
// reserves a chunk's stated length before reading it, so a few crafted bytes could otherwise make it
// ask for a gigabyte. It also copies an empty IDAT chunk through a null pointer when no data came
// before, so empty IDAT chunks (which carry nothing) are left out.
bool png_for_decoder(const std::vector<char> &bytes, std::vector<char> &out)
{
    const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
    out.assign(bytes.begin(), bytes.begin() + 8);
    size_t at = 8;
    while (bytes.size() - at >= 8) {
        const size_t length = size_t(b[at]) << 24 | size_t(b[at + 1]) << 16 | size_t(b[at + 2]) << 8 | b[at + 3];
        const size_t room = bytes.size() - at - 8;
        if (length > room)
            return false;
        // The last chunk may have its CRC cut off; the decoder does not check CRCs.
        const size_t end = room - length < 4 ? bytes.size() : at + 12 + length;
        if (length != 0 || std::memcmp(b + at + 4, "IDAT", 4) != 0)
            out.insert(out.end(), bytes.begin() + long(at), bytes.begin() + long(end));
        at = end;
    }
    out.insert(out.end(), bytes.begin() + long(at), bytes.end());
    return true;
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
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<char> png;
    if (bytes.size() < 8 || bytes.size() > kIconMaxFileBytes || !png_for_decoder(bytes, png))
        return false;
    int w = 0, h = 0, channels = 0;
    stbi_uc *pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(png.data()),
                                            static_cast<int>(png.size()), &w, &h, &channels, 4);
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
