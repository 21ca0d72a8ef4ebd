// ui_font_check: decides whether a font file is safe to hand to stb_truetype for what the drawing
// kit (psx_ui.cpp) asks of it. stb_truetype follows every offset, length and count a file holds
// without checking one, so the kit gives it a file only after this walk has followed each of them
// the way stb_truetype will: the table directory, head, hhea, maxp, hmtx, loca, every glyph of glyf
// (contours, flags, coordinates, composite components and their nesting) and the character map
// stb_truetype picks, for every code point.
#pragma once

#include <cstddef>
#include <string>

// A file of more bytes than this is refused before it is read (a menu face is well under 1 MiB).
constexpr size_t kUiFontMaxFileBytes = size_t(64) << 20;

// True when stb_truetype's stbtt_GetFontOffsetForIndex (index 0), stbtt_InitFont,
// stbtt_GetFontVMetrics, and, for every glyph index below the font's glyph count (the kit maps any
// other index stbtt_FindGlyphIndex gives to glyph 0), stbtt_GetGlyphHMetrics, stbtt_GetGlyphBox and
// stbtt_MakeGlyphBitmapSubpixel at any scale that keeps the glyph's box within the kit's 96-pixel
// glyph bitmap, and stbtt_FindGlyphIndex for every code point, read only bytes of the file and stay
// within bounded work. Otherwise false, with err saying why in words a player can act on.
bool ui_font_check(const unsigned char *data, size_t size, std::string &err);
