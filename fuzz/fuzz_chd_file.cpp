// CHD files: header, hunk map, track metadata, every hunk codec, and the disc reader over them.
// Inputs are whole .chd files (the corpus holds small chdman images); every frame of a small image
// is read, and a larger one is sampled. Read-ahead stays off so that each run is one thread and
// deterministic.
#include <cstdint>
#include <string>
#include <vector>

#include "devices/cdrom/chd_file.h"
#include "devices/cdrom/iso_reader.h"
#include "fuzz/fuzz_support.h"

static int one_input(const uint8_t *data, size_t size)
{
    const std::filesystem::path chd = fuzz::write_scratch("d.chd", data, size);
    PS1::ChdFile f;
    f.set_read_ahead(false);
    std::string err;
    if (!f.open(chd, err)) {
        fuzz::require(!err.empty() && !f.is_open(), "a refused CHD has a reason and stays closed");
        return 0;
    }
    fuzz::accepted();
    std::vector<uint8_t> sector(2352), sub(96);
    const uint32_t frames = f.total_frames();
    const uint32_t step = frames > 64 ? frames / 64 : 1;
    for (uint32_t i = 0; i < frames; i += step)
        (void)f.read_frame(i, sector.data(), sub.data(), err);
    (void)f.read_frame(frames, sector.data(), nullptr, err);

    PS1::ISOReader r;
    r.SetChdReadAhead(false);
    if (!r.Open(chd.string(), err))
        return 0;
    const uint32_t n = r.GetSectorCount();
    fuzz::require(n <= 100u * 60u * 75u, "a CHD disc fits 100 minutes");
    const uint32_t lstep = n > 64 ? n / 64 : 1;
    for (uint32_t lba = 0; lba < n; lba += lstep) {
        (void)r.ReadSector(lba, sector.data());
        (void)r.ReadRawSector(lba, sector.data());
        bool valid = false;
        (void)r.ReadSubChannelQ(lba, sector.data(), &valid);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
