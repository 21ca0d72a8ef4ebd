// window_icon: the game window's icon from assets/velmorath.png shipped beside the executable.
// Every failure is silent: the window keeps the system's default icon. Main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct SDL_Window;

// The icon file of the executable's folder (argv0 helps find it), or "" when there is none. Found
// on the first call and kept for the process.
const std::string &psx_window_icon_path(const char *argv0);
// Sets the window's icon; nothing for a null window or without an icon file.
void psx_apply_window_icon(SDL_Window *window, const char *argv0);

// The icon under base: base/assets, base, base/../assets, first regular file wins; "" for none.
std::string window_icon_find(const std::filesystem::path &base);
// Decodes a PNG file into 8-bit RGBA rows; false for a missing, empty or undecodable file, and for
// one that is no icon (over 1 MiB, checked before it is read; a side over 1,024 pixels; data that
// would make the decoder hold more than the picture needs).
bool window_icon_load(const std::string &path, std::vector<uint8_t> &rgba, int &width, int &height);
