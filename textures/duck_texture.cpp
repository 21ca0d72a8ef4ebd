// duck_texture: the name grammar (parse and canonical format) and the XXH3-64 hashes over VRAM words.
// VRAM words are little-endian in host memory, so rows are fed to the hash as they lie, with no copy.
#include "textures/duck_texture.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

// Turns texture replacement file names into keys and back, and computes the 64-bit hashes that go
// into those names. A name is cut into dash-separated fields, read into a local key, and handed
// over only once the validity check has passed; formatting runs the same check first, so both
// directions accept the same set of keys. Hashing reads a 1024 x 512 grid of 16-bit words straight
// from the caller's memory. Nothing is kept between calls, and the assertion holds the build to
// little-endian hosts, where those bytes already lie in hash order.
static_assert(std::endian::native == std::endian::little, "VRAM words are hashed as they lie in memory");

namespace {

constexpr size_t kMaxNameChars = 192;
constexpr uint64_t kVramWords = 0x80000;

// Accepts digits only: no sign, blank or prefix, though leading zeros pass. value is written on
// success alone. max must be at least base - 1, or max - d would wrap.
bool digits_value(const std::string &t, int base, uint64_t max, uint64_t &value)
{
    if (t.empty())
        return false;
    uint64_t v = 0;
    for (char c : t) {
        uint64_t d;
        if (c >= '0' && c <= '9')
            d = uint64_t(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = uint64_t(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = uint64_t(c - 'A' + 10);
        else
            return false;
        // Tests before multiplying, so v can neither wrap nor pass max. With max 65535 and v =
        // 6553, a 5 gives 65530 / 10 = 6553 and passes; a 6 gives 6552 and is refused.
        if (v > (max - d) / uint64_t(base))
            return false;
        v = v * uint64_t(base) + d;
    }
    value = v;
    return true;
}

// Small hex letters are read too, but formatting writes capitals, so a name can parse and still
// differ from its canonical form.
bool hex16(const std::string &t, uint64_t &value) { return t.size() == 16 && digits_value(t, 16, UINT64_MAX, value); }

// "WxH": both u16 decimal and non-zero, split at the first lower-case x.
bool dimensions(const std::string &t, uint16_t &w, uint16_t &h)
{
    const size_t x = t.find('x');
    if (x == std::string::npos)
        return false;
    // A second x lands in the height text and fails there as a non-digit. w may already be written
    // when h is refused, so callers must drop both on false.
    if (!duck_texture_number_u16(t.substr(0, x), w) || !duck_texture_number_u16(t.substr(x + 1), h))
        return false;
    return w != 0 && h != 0;
}

// Empty fields are kept: "a--b" gives "a", "" and "b". The field count therefore stays honest, and
// the number readers refuse the empty one.
std::vector<std::string> split_dash(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t dash = s.find('-', start);
        if (dash == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, dash - start));
        start = dash + 1;
    }
}

bool parse(const std::string &full, DuckTextureKey &key)
{
    if (full.size() > kMaxNameChars || full.find('/') != std::string::npos || full.find('\\') != std::string::npos)
        return false;
    std::string name = full;
    const size_t last_dot = name.rfind('.');
    if (last_dot != std::string::npos) {
        // The last dot decides whether the extension is an image, but the name is cut at the
        // first: "stem.extra.png" parses as "stem". A name with no dot is taken as a bare stem.
        if (!duck_texture_image_extension(name.substr(last_dot)))
            return false;
        name = name.substr(0, name.find('.'));
    }
    const std::vector<std::string> t = split_dash(name);
    // Seven fields is the direct-colour form; a palette hash, lowest index and highest index make
    // it ten. The count is matched to the mode further down.
    if (t.size() != 7 && t.size() != 10)
        return false;
    // Fields a name does not mention, such as the palette ones for C16, keep their initial value,
    // and the validity check wants zero there.
    DuckTextureKey k;
    if (t[0] == "texupload")
        k.kind = 0;
    else if (t[0] == "texpage")
        k.kind = 1;
    else
        return false;
    std::string mode = t[1];
    if (mode.size() > 2 && mode.compare(0, 2, "ST") == 0) {
        k.semi_transparent = 1;
        mode = mode.substr(2);
    }
    if (mode == "P4")
        k.mode = 0;
    else if (mode == "P8")
        k.mode = 1;
    else if (mode == "C16")
        k.mode = 2;
    else
        return false;
    if (!hex16(t[2], k.hash))
        return false;
    size_t at = 3;
    if (k.mode == 2) {
        if (t.size() != 7)
            return false;
    } else {
        if (t.size() != 10 || !hex16(t[3], k.palette_hash))
            return false;
        // The palette hash pushes the sizes and offsets one field along; at + 5 is then 9, the
        // last of ten.
        at = 4;
    }
    if (!dimensions(t[at], k.width, k.height) || !duck_texture_number_u16(t[at + 1], k.offset_x) ||
        !duck_texture_number_u16(t[at + 2], k.offset_y) || !dimensions(t[at + 3], k.region_width, k.region_height))
        return false;
    if (k.mode != 2) {
        const std::string &pmin = t[at + 4];
        uint16_t lo = 0, hi = 0;
        // The 255 limit has to come before the narrowing to uint8_t, where 256 would turn into 0.
        if (pmin.empty() || pmin[0] != 'P' || !duck_texture_number_u16(pmin.substr(1), lo) ||
            !duck_texture_number_u16(t[at + 5], hi) || lo > 255 || hi > 255)
            return false;
        k.palette_min = uint8_t(lo);
        k.palette_max = uint8_t(hi);
    }
    if (!duck_texture_valid_key(k))
        return false;
    key = k;
    return true;
}

} // namespace

// Compares member by member, so padding bytes play no part. A new key field has to be added here
// as well, or keys differing only in it would count as equal.
bool operator==(const DuckTextureKey &a, const DuckTextureKey &b)
{
    return a.hash == b.hash && a.palette_hash == b.palette_hash && a.width == b.width && a.height == b.height &&
           a.offset_x == b.offset_x && a.offset_y == b.offset_y && a.region_width == b.region_width &&
           a.region_height == b.region_height && a.kind == b.kind && a.mode == b.mode &&
           a.semi_transparent == b.semi_transparent && a.palette_min == b.palette_min &&
           a.palette_max == b.palette_max;
}

bool duck_texture_number_u16(const std::string &text, uint16_t &value)
{
    uint64_t v = 0;
    if (!digits_value(text, 10, 0xFFFF, v))
        return false;
    value = uint16_t(v);
    return true;
}

bool duck_texture_number_u32(const std::string &text, uint32_t &value)
{
    uint64_t v = 0;
    if (!digits_value(text, 10, 0xFFFFFFFFu, v))
        return false;
    value = uint32_t(v);
    return true;
}

bool duck_texture_image_extension(const std::string &path)
{
    // The dot must come after the last slash, so "pack.png/readme" has no extension.
    const size_t dot = path.rfind('.');
    const size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot))
        return false;
    std::string ext = path.substr(dot);
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

bool duck_texture_valid_key(const DuckTextureKey &k)
{
    if (k.kind > 1 || k.mode > 2 || k.semi_transparent > 1)
        return false;
    if (k.width < 1 || k.width > 1024 || k.height < 1 || k.height > 512 || k.region_width == 0 ||
        k.region_height == 0)
        return false;
    // Width counts VRAM words while offsets and region count texels. Four 4-bit texels share a
    // word, so the region must start and end on a word boundary; for 8-bit the step is two.
    if (k.mode == 0 && (k.offset_x % 4 != 0 || k.region_width % 4 != 0))
        return false;
    if (k.mode == 1 && (k.offset_x % 2 != 0 || k.region_width % 2 != 0))
        return false;
    const uint32_t tpw = uint32_t(duck_texture_texels_per_word(k.mode));
    if (uint32_t(k.offset_x) + k.region_width > uint32_t(k.width) * tpw ||
        uint32_t(k.offset_y) + k.region_height > k.height)
        return false;
    if (k.kind == 1) {
        // A texture page is 256 texels across in each mode, which takes 64, 128 or 256 words.
        const uint16_t page_w = k.mode == 0 ? 64 : k.mode == 1 ? 128 : 256;
        if (k.height != 256 || k.width != page_w || uint32_t(k.offset_x) + k.region_width > 256)
            return false;
    }
    if (k.mode != 2) {
        // The palette range is inclusive, so 4-bit indices end at 15. Direct colour must carry
        // zeros, since equality compares the palette fields too.
        if (k.palette_min > k.palette_max || (k.mode == 0 && k.palette_max >= 16))
            return false;
    } else if (k.palette_hash != 0 || k.palette_min != 0 || k.palette_max != 0) {
        return false;
    }
    return true;
}

int duck_texture_parse_name(const char *name, DuckTextureKey *key)
{
    if (!name || !key)
        return 0;
    // Building the strings can throw; any exception becomes a plain 0, and *key stays as it was.
    try {
        return parse(std::string(name), *key) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int duck_texture_format_name(const DuckTextureKey *key, char *buffer, size_t size)
{
    if (!key || !buffer || size == 0 || !duck_texture_valid_key(*key))
        return 0;
    const char *kind = key->kind ? "texpage" : "texupload";
    const char *st = key->semi_transparent ? "ST" : "";
    const char *mode = key->mode == 0 ? "P4" : key->mode == 1 ? "P8" : "C16";
    int n;
    if (key->mode == 2)
        n = std::snprintf(buffer, size, "%s-%s%s-%016llX-%ux%u-%u-%u-%ux%u", kind, st, mode,
                          static_cast<unsigned long long>(key->hash), unsigned(key->width), unsigned(key->height),
                          unsigned(key->offset_x), unsigned(key->offset_y), unsigned(key->region_width),
                          unsigned(key->region_height));
    else
        n = std::snprintf(buffer, size, "%s-%s%s-%016llX-%016llX-%ux%u-%u-%u-%ux%u-P%u-%u", kind, st, mode,
                          static_cast<unsigned long long>(key->hash),
                          static_cast<unsigned long long>(key->palette_hash), unsigned(key->width),
                          unsigned(key->height), unsigned(key->offset_x), unsigned(key->offset_y),
                          unsigned(key->region_width), unsigned(key->region_height), unsigned(key->palette_min),
                          unsigned(key->palette_max));
    // snprintf returns the length it needed without the NUL, so n == size is already cut short.
    // The buffer is emptied then, but left untouched when the arguments or key are refused above.
    if (n < 0 || size_t(n) >= size) {
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}

std::string duck_texture_stem(const DuckTextureKey &key)
{
    // Ample room: even with five digits in each 16-bit field a name stays under 100 characters. An
    // empty result therefore means an invalid key.
    char buffer[192];
    if (!duck_texture_format_name(&key, buffer, sizeof buffer))
        return {};
    return buffer;
}

uint64_t duck_texture_hash_words_le(const uint16_t *words, uint64_t count)
{
    if (count > kVramWords || (!words && count != 0))
        return 0;
    // An empty run has its own non-zero XXH3 value, which keeps it apart from the 0 returned for
    // refused input.
    if (count == 0)
        return XXH3_64bits(nullptr, 0);
    return XXH3_64bits(words, size_t(count) * 2);
}

uint64_t duck_texture_hash_rect(const uint16_t *vram, uint64_t vram_words, int32_t x, int32_t y, int32_t w,
                                int32_t h)
{
    // Only the low 16 bits count: -1 becomes 65535 and fails the bounds test, while 65536 becomes
    // 0. The sums below cannot overflow either.
    x = uint16_t(x);
    y = uint16_t(y);
    w = uint16_t(w);
    h = uint16_t(h);
    if (!vram || vram_words < kVramWords || w == 0 || h == 0 || x + w > 1024 || y + h > 512)
        return 0;
    const uint16_t *first = vram + size_t(y) * 1024 + size_t(x);
    // Full-width rows, or a single row, lie in one unbroken run. The streamed path below gives the
    // same hash for the same bytes, so this is only a shortcut.
    if (w == 1024 || h == 1)
        return XXH3_64bits(first, size_t(w) * size_t(h) * 2);
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    for (int32_t row = 0; row < h; ++row)
        XXH3_64bits_update(&state, first + size_t(row) * 1024, size_t(w) * 2);
    return XXH3_64bits_digest(&state);
}

// No buffer size is passed in, so vram must hold the full 1024 x 512 words.
bool duck_texture_palette_hash(const uint16_t *vram, int32_t mode, int32_t clut_x, int32_t clut_y,
                               int32_t palette_min, int32_t palette_max, uint64_t &hash)
{
    if (!vram || (mode != 0 && mode != 1) || clut_x < 0 || clut_x > 1023 || clut_y < 0 || clut_y > 511)
        return false;
    const int32_t full = mode == 0 ? 15 : 255;
    int32_t count;
    if (palette_min == 0 && palette_max == full) {
        // A whole palette is clipped at the right edge of VRAM: 256 entries from column 1000 leave
        // 24.
        count = std::min(full + 1, 1024 - clut_x);
    } else {
        // A partial range is refused rather than clipped: column 1020 with highest index 5 reaches
        // 1025.
        if (clut_x + palette_max > 1023)
            return false;
        count = palette_max - palette_min + 1;
    }
    hash = duck_texture_hash_words_le(vram + size_t(clut_y) * 1024 + size_t(clut_x), uint64_t(count));
    return true;
}
