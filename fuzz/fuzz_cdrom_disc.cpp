// The drive reading a disc: a disc image made of the input (raw sectors behind a cue sheet, with
// or without an audio track, or a cooked .iso) is read back through the image reader, then mounted
// and driven through the controller's registers by a script from the input: data reads in both
// sector sizes, XA-ADPCM streams with their filter, CD-DA play with reports, seeks, position and
// TOC queries, the volume matrix and the speed settings. Every sector read back must be one of the
// image's own (or zeros past its end), and every response fits the FIFO.
//
// Input: kind (0 raw behind a cue, 1 the same with an audio track, 2 a single file: raw when it
// starts with a sync pattern, else cooked), the audio track's first LBA, the number of script
// steps, two bytes per step (operation, argument), then the image's sectors.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/cdrom/cdrom.h"
#include "devices/cdrom/iso_reader.h"
#include "fuzz/cdrom_drive.h"
#include "fuzz/fuzz_support.h"

using namespace fuzz::drive;

namespace {

const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
constexpr size_t kRaw = 2352, kUser = 2048, kRawSize = 2340, kHeaderedUser = 12 + 2048;
constexpr uint32_t kMaxSectors = 40;
constexpr uint32_t kMaxSteps = 64;

// In place of the SPU's CD input: a push holds one sector's audio at 44,100 Hz, at most the 9,408
// frames of a mono 18,900 Hz XA sector.
const CdromAudioSink kCheckingSink = {
    [](const int16_t *frames, int count) {
        fuzz::require(frames != nullptr && count > 0 && count <= 9408, "an audio push holds one sector's frames");
    },
    [] {},
};

struct Disc {
    bool cooked = false;
    std::vector<uint8_t> bytes; // the image file
    uint32_t sectors = 0;
};

// What the drive hands over for sector lba of the image: the user data at byte 24 of a raw sector
// (the drive assumes Mode 2 Form 1) or raw bytes 12 onward. A sector with no raw bytes (a cooked
// image, or past the image's end, where the user data reads as zeros) comes in the whole-sector size
// as its position header, eight zero bytes and the user data: 2,060 bytes.
void expected(const Disc &d, uint32_t lba, std::vector<uint8_t> &user, std::vector<uint8_t> &whole)
{
    if (!d.cooked) {
        const uint8_t *s = &d.bytes[size_t(lba) * kRaw];
        user.assign(s + 24, s + 24 + kUser);
        whole.assign(s + 12, s + kRaw);
        return;
    }
    user.assign(&d.bytes[size_t(lba) * kUser], &d.bytes[size_t(lba) * kUser] + kUser);
    const uint32_t a = lba + 150;
    whole = {bcd(int32_t(a / 4500)), bcd(int32_t(a / 75 % 60)), bcd(int32_t(a % 75)), 0x02};
    whole.resize(12, 0);
    whole.insert(whole.end(), user.begin(), user.end());
}

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

// A sector read from the data FIFO is one of the image's, or the zeros of a sector past its end.
void check_sector(const Disc &d, const std::vector<uint8_t> &got)
{
    if (got.empty())
        return;
    const bool whole = got.size() != kUser;
    fuzz::require(got.size() == kUser || got.size() == kRawSize || got.size() == kHeaderedUser,
                  "a sector is read whole in one of its sizes");
    if (got.size() == kHeaderedUser) {
        fuzz::require(got[3] == 0x02 && all_zero(got.data() + 4, 8), "a made header is Mode 2 with a zero subheader");
        if (all_zero(got.data() + 12, kUser))
            return;
    } else if (got.size() == kUser && all_zero(got.data(), kUser)) {
        return;
    }
    std::vector<uint8_t> user, raw;
    for (uint32_t lba = 0; lba < d.sectors; ++lba) {
        expected(d, lba, user, raw);
        if (whole ? got == raw : got == user)
            return;
    }
    fuzz::require(false, "a sector read is one of the image's sectors");
}

// Runs n cycles answering every interrupt as a guest handler would: data sectors are read whole.
void serve(const Disc &d, uint64_t n)
{
    const uint64_t end = psx_cycle_count + n;
    while (psx_cycle_count < end) {
        const uint8_t f = run_until_flag(end - psx_cycle_count);
        if (f == 0)
            return;
        fuzz::require(response().size() <= 16, "a response fits the FIFO");
        if (f == 1)
            check_sector(d, read_data(kRawSize / 4 + 1));
        ack();
    }
}

void command(uint8_t cmd, std::initializer_list<uint8_t> params = {})
{
    send(cmd, params);
    run_until_flag(200000);
    fuzz::require(response().size() <= 16, "a response fits the FIFO");
    ack();
}

void step_script(const Disc &d, uint8_t op, uint8_t arg)
{
    switch (op % 25) {
    case 0: command(0x0E, {arg}); break;                                  // Setmode
    case 1: setloc(int32_t(arg % (d.sectors + 8))); break;                // Setloc, a few past the end
    case 2: command(0x06); break;                                         // ReadN
    case 3: command(0x1B); break;                                         // ReadS
    case 4:                                                               // Play, with or without a track
        if (arg & 0x80)
            command(0x03);
        else
            command(0x03, {bcd(arg % 4)});
        break;
    case 5: command(0x09); break;                                         // Pause
    case 6: command(0x08); break;                                         // Stop
    case 7: command(0x0D, {uint8_t(arg >> 4), uint8_t(arg & 7)}); break;  // Setfilter
    case 8: command(0x10); break;                                         // GetlocL
    case 9: command(0x11); break;                                         // GetlocP
    case 10: command(0x13); break;                                        // GetTN
    case 11: command(0x14, {bcd(arg % 4)}); break;                        // GetTD
    case 12: command(0x15); break;                                        // SeekL
    case 13: command(0x16); break;                                        // SeekP
    case 14: command(0x1E); break;                                        // ReadTOC
    case 15: command(0x1A); break;                                        // GetID
    case 16: command(0x0A); break;                                        // Init
    case 17: command(0x0B); break;                                        // Mute
    case 18: command(0x0C); break;                                        // Demute
    case 19: command(arg & 1 ? 0x04 : 0x05); break;                       // Forward, Backward
    case 20: serve(d, (uint64_t(arg) + 1) * 16384); break;
    case 21: run((uint64_t(arg) + 1) * 4096); break;                      // the guest looks away
    case 22:                                                              // volume matrix, applied
        w(0, 2);
        w(2, uint8_t(arg & 0xF0));
        w(3, uint8_t(arg << 4));
        w(0, 3);
        w(1, uint8_t(~arg & 0xF0));
        w(2, uint8_t(arg & 0x0F));
        w(3, 0x20);
        break;
    case 23: {                                                            // drive speed
        static const int kDivisors[4] = {1, 2, 4, 1};
        cdrom_set_speed(kDivisors[arg & 3]);
        break;
    }
    default: {                                                            // the CPU reads data bytes
        w(0, 0);
        w(3, 0x80);
        for (uint32_t i = 0; i < uint32_t(arg) * 16; ++i)
            (void)r(2);
        w(0, 0);
        w(3, 0x00);
        break;
    }
    }
}

// The image reader gives back the image's bytes: raw sectors whole, user data after the header.
void check_reader(const Disc &d, const std::string &path)
{
    PS1::ISOReader reader;
    std::string err;
    fuzz::require(reader.Open(path, err), "the image opens");
    fuzz::require(reader.GetSectorCount() == d.sectors, "the image has its sectors");
    uint8_t buf[kRaw];
    for (uint32_t lba = 0; lba < d.sectors; ++lba) {
        fuzz::require(reader.ReadSector(lba, buf), "a sector of the image reads");
        if (d.cooked) {
            fuzz::require(std::memcmp(buf, &d.bytes[size_t(lba) * kUser], kUser) == 0, "cooked user data");
            continue;
        }
        const uint8_t *s = &d.bytes[size_t(lba) * kRaw];
        const bool mode1 = std::memcmp(s, kSync, 12) == 0 && s[15] == 1;
        fuzz::require(std::memcmp(buf, s + (mode1 ? 16 : 24), kUser) == 0, "user data of a raw sector");
        fuzz::require(reader.ReadRawSector(lba, buf) && std::memcmp(buf, s, kRaw) == 0, "a raw sector whole");
        uint8_t q[12];
        bool valid = false;
        fuzz::require(reader.ReadSubChannelQ(lba, q, &valid), "subchannel Q of a sector");
    }
    fuzz::require(!reader.ReadSector(d.sectors, buf), "no sector past the end");
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    static bool once = false;
    if (!once) {
        cdrom_set_audio_sink(&kCheckingSink);
        once = true;
    }
    if (size < 3)
        return 0;
    const uint8_t kind = data[0] % 3;
    const uint8_t split = data[1];
    const uint32_t steps = data[2] % (kMaxSteps + 1);
    if (size < 3 + 2 * size_t(steps))
        return 0;
    const uint8_t *script = data + 3;
    const uint8_t *image = script + 2 * steps;
    const size_t image_size = size - 3 - 2 * size_t(steps);

    // A single image file is raw when it starts with a sync pattern, as the reader decides.
    Disc d;
    d.cooked = kind == 2 && !(image_size >= 12 && std::memcmp(image, kSync, 12) == 0);
    const size_t sector_bytes = d.cooked ? kUser : kRaw;
    d.sectors = uint32_t(image_size / sector_bytes);
    if (d.sectors == 0 || d.sectors > kMaxSectors)
        return 0;
    d.bytes.assign(image, image + size_t(d.sectors) * sector_bytes);

    // Files are replaced only while no reader holds them.
    cdrom_reset();
    std::string path;
    if (kind == 2) {
        path = fuzz::write_scratch("disc.iso", d.bytes.data(), d.bytes.size()).string();
    } else {
        (void)fuzz::write_scratch("disc.bin", d.bytes.data(), d.bytes.size());
        std::string cue = "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
        if (kind == 1 && split > 0 && split < d.sectors) {
            char msf[16];
            std::snprintf(msf, sizeof msf, "%02u:%02u:%02u", split / 4500u, split / 75u % 60u, split % 75u);
            cue += std::string("  TRACK 02 AUDIO\n    INDEX 01 ") + msf + "\n";
        }
        path = fuzz::write_scratch("disc.cue", reinterpret_cast<const uint8_t *>(cue.data()), cue.size()).string();
    }
    check_reader(d, path);

    cdrom_init(path.c_str());
    fuzz::require(cdrom_has_disc() == 1, "the drive mounts the image");
    fuzz::require(cdrom_mounted_sector_count() == d.sectors, "the drive sees every sector");
    fuzz::accepted();
    for (uint32_t i = 0; i < steps; ++i)
        step_script(d, script[2 * i], script[2 * i + 1]);
    cdrom_reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
