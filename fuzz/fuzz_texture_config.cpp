// A DuckStation-format pack opened with the input as its config.yaml (a flat YAML subset with an
// Aliases block naming replacement files): opening never fails on it, the notes stay bounded, every
// option keeps a value the reader can give, and aliases add entries only for files inside the tree.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "textures/duck_texture_pack.h"

static int one_input(const uint8_t *data, size_t size)
{
    namespace fs = std::filesystem;
    static const fs::path root = [] {
        const fs::path r = fuzz::scratch_dir() / "pack";
        fs::create_directories(r / "replacements" / "sub");
        const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        fuzz::write_scratch("pack/replacements/sub/a.png", png, sizeof png);
        fuzz::write_scratch("pack/replacements/texupload-C16-0000000000000001-16x16-0-0-16x16.png", png, sizeof png);
        return r;
    }();
    fuzz::write_scratch("pack/config.yaml", data, size);
    DuckTexturePack *pack = nullptr;
    char err[256];
    fuzz::require(duck_texture_pack_create(root.c_str(), &pack, err, sizeof err) == 1, "config.yaml never fails a pack");
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(pack, &info);
    // Taken: an option the file sets, or an alias it adds beside the tree's one file.
    DuckTexturePackConfig config, defaults;
    duck_texture_pack_get_config(pack, &config);
    if (std::memcmp(&config, &defaults, sizeof config) != 0 || info.entries > 1)
        fuzz::accepted();
    // Notes stop growing past 2047 characters; the last one may carry a key of up to a line's length.
    fuzz::require(std::strlen(info.notes) <= 2047 + 2 + 4096 + 64, "notes bounded");
    fuzz::require(info.entries >= 1 && info.entries <= 1 + size / 20, "aliases add at most one entry a line");
    uint64_t entries = 0, snapshot = 0, decode = 0;
    duck_texture_pack_cache_limits(pack, &entries, &snapshot, &decode);
    fuzz::require(entries <= 4096 && snapshot <= (64u << 20) && decode <= (64u << 20), "cache limits capped");
    DuckTextureKey key;
    const char *path = nullptr;
    for (uint64_t id = 1; duck_texture_pack_entry(pack, id, &key, &path, nullptr); ++id) {
        fuzz::require(duck_texture_valid_key(key), "entries carry valid keys");
        const std::string p = fs::path(path).lexically_normal().string();
        fuzz::require(p.rfind((root / "replacements").string(), 0) == 0, "entries lie inside the tree");
    }
    duck_texture_pack_destroy(pack);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
