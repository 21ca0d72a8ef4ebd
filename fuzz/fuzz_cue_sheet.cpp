// Cue sheets: the grammar, path resolution and the reader built on them. The first byte chooses
// the size of the data file the sheet names, so tracks, gaps and indexes can land inside it.
#include <cstdint>
#include <string>
#include <vector>

#include "devices/cdrom/cue_sheet.h"
#include "devices/cdrom/iso_reader.h"
#include "fuzz/fuzz_support.h"

static int one_input(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static bool made = false;
    if (!made) {
        // Data files the sheet may name: raw sectors of a small pattern, and a 2048-byte image.
        std::vector<uint8_t> raw(2352 * 40);
        for (size_t i = 0; i < raw.size(); ++i)
            raw[i] = uint8_t(i * 7);
        fuzz::write_scratch("a.bin", raw.data(), raw.size());
        fuzz::write_scratch("b.iso", raw.data(), 2048 * 20);
        made = true;
    }
    const std::filesystem::path cue = fuzz::write_scratch("s.cue", data + 1, size - 1);
    const VelmorathV4::CueSheet sheet = VelmorathV4::parse_cue_sheet(cue);
    (void)sheet;
    (void)VelmorathV4::resolve_disc_path(cue);
    PS1::ISOReader r;
    std::string err;
    if (!r.Open(cue.string(), err)) {
        fuzz::require(!err.empty(), "a refused sheet has a reason");
        return 0;
    }
    fuzz::accepted();
    uint8_t sector[2352];
    const uint32_t n = r.GetSectorCount();
    for (uint32_t lba : {0u, 1u, 16u, n / 2, n - 1, n, n + 1, uint32_t(data[0]) * 3}) {
        (void)r.ReadSector(lba, sector);
        (void)r.ReadRawSector(lba, sector);
        bool valid = false;
        (void)r.ReadSubChannelQ(lba, sector, &valid);
    }
    for (int t = 0; t <= r.TrackCount() + 1; ++t) {
        (void)r.TrackStartLBA(t);
        (void)r.TrackPregapLBA(t);
        (void)r.TrackIsAudio(t);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
