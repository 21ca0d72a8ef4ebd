// x_screen: the pixels of the X display's root window, for tests that look at what a real window shows.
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
