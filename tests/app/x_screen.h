// x_screen: the pixels of the X display's root window and the windows by title, for tests that look at
// what a real window shows.
// Kept apart from the tests themselves, whose headers clash with Xlib's macros.
#pragma once

#include <cstdint>
#include <vector>

struct ScreenPixels {
    int w = 0, h = 0;
    std::vector<uint32_t> rgb; // 0xRRGGBB per pixel, row after row
};

// Reads the whole root window of $DISPLAY; false when no display opens or the read fails.
bool grab_root(ScreenPixels &s);
// 1 when a window of $DISPLAY (at any depth below the root) has exactly this title, 0 when none has,
// -1 when the display cannot be opened.
int x_window_titled(const char *title);
