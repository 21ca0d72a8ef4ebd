// Hashes.ini of a CRC-32-keyed replacement pack: the input is the file, beside a replacement folder
// (byte 0 picks the layout: the file with one *-texture-replacements folder, inside a folder of
// keyed PNGs, or one folder above it). Names never fail a pack nor change its keys; a name a
// lookup gives is a trimmed one-line value that stands after an '=' in the file.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "textures/hd_texture_pack.h"

namespace {

namespace fs = std::filesystem;

struct Key {
    uint32_t texture, clut;
    int want; // the lookup's result: 1 one file, 2 two files of the same key
};
// "1-2.png" and "a-b.png" name keys with fewer than eight digits; "0000000A-0000000B.png" and
// "a-b.png" are the same key.
const char *const kFiles[] = {"0000ABCD-00001234.png", "DEADBEEF-00000000.png", "1-2.png", "0000000A-0000000B.png",
                              "a-b.png"};
const Key kKeys[] = {{0xABCD, 0x1234, 1}, {0xDEADBEEF, 0, 1}, {1, 2, 1}, {0xA, 0xB, 2}};

void keyed_files(const fs::path &dir)
{
    const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    fs::create_directories(fuzz::scratch_dir() / dir);
    for (const char *f : kFiles)
        fuzz::write_scratch((dir / f).string(), png, sizeof png);
}

bool trimmed_line(std::string_view s)
{
    const std::string_view ws = " \t\r\n\f\v";
    return !s.empty() && ws.find(s.front()) == std::string_view::npos && ws.find(s.back()) == std::string_view::npos &&
           s.find('\n') == std::string_view::npos;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        keyed_files("beside/game-texture-replacements");
        keyed_files("inside");
        keyed_files("above/pack");
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    static const char *const kLayouts[3][2] = {
        {"beside/Hashes.ini", "beside"}, {"inside/Hashes.ini", "inside"}, {"above/Hashes.ini", "above/pack"}};
    const char *const *layout = kLayouts[data[0] % 3];
    fuzz::write_scratch(layout[0], data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);

    HdTexturePack *pack = nullptr;
    char err[512];
    const std::string root = (fuzz::scratch_dir() / layout[1]).string();
    fuzz::require(hd_texture_pack_create(root.c_str(), &pack, err, sizeof err) == 1, "Hashes.ini never fails a pack");
    HdTexturePackInfo info;
    hd_texture_pack_get_info(pack, &info);
    fuzz::require(info.png_files == 5 && info.replacements == 3 && info.ambiguous == 1, "names change no key");
    size_t equals = 0;
    for (char c : text)
        equals += c == '=';
    fuzz::require(info.hash_names <= equals, "a name needs an '='");
    if (info.hash_names > 0)
        fuzz::accepted();
    for (const Key &k : kKeys) {
        HdTextureLookup found;
        const int r = hd_texture_pack_lookup(pack, k.texture, k.clut, &found);
        fuzz::require(r == k.want, "every key is found as the files say");
        if (r != 1 || !found.name || !found.name[0])
            continue;
        const std::string_view name(found.name);
        fuzz::require(trimmed_line(name), "a name is one trimmed line");
        const size_t first_equals = text.find('=');
        fuzz::require(first_equals != std::string_view::npos && text.find(name, first_equals + 1) != std::string_view::npos,
                      "a name stands after an '=' in the file");
    }
    hd_texture_pack_destroy(pack);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
