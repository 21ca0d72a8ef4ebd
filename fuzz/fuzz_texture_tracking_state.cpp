// The CRC-32-keyed pack's tracking state blob as savestates and reloads hand it over: the strict
// reader never crashes or over-allocates, check and load agree, a refused blob leaves the pack's
// tracking as it was, and an accepted blob is written back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "textures/hd_texture_pack.h"

static int one_input(const uint8_t *data, size_t size)
{
    namespace fs = std::filesystem;
    static HdTexturePack *pack = [] {
        const fs::path r = fuzz::scratch_dir() / "crc-pack";
        fs::create_directories(r);
        const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        fuzz::write_scratch("crc-pack/00000001-00000000.png", png, sizeof png);
        HdTexturePack *p = nullptr;
        char err[256];
        fuzz::require(hd_texture_pack_create(r.c_str(), &p, err, sizeof err) == 1, "the scratch pack opens");
        return p;
    }();
    // Known tracking before the load: one upload.
    static const std::vector<uint16_t> words(64, 0x1234);
    hd_texture_pack_reset_tracking(pack);
    hd_texture_pack_track_upload(pack, 10, 20, 8, 8, words.data(), words.size(), nullptr);
    std::vector<HdTextureUploadView> before;
    hd_texture_pack_tracked_uploads(pack, before);

    const int checked = hd_texture_pack_tracking_state_check(data, size);
    const int loaded = hd_texture_pack_tracking_state_load(pack, data, size);
    fuzz::require(checked == loaded, "check and load agree");
    std::vector<HdTextureUploadView> after;
    hd_texture_pack_tracked_uploads(pack, after);
    if (!loaded) {
        fuzz::require(after.size() == before.size() && after[0].id == before[0].id, "a refused blob changes nothing");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(after.size() <= 8192, "at most 8192 uploads");
    uint8_t *out = nullptr;
    size_t out_size = 0;
    fuzz::require(hd_texture_pack_tracking_state_save(pack, &out, &out_size) == 1, "accepted tracking saves");
    fuzz::require(out_size == size && std::memcmp(out, data, size) == 0, "the blob round-trips byte for byte");
    std::free(out);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
