// make_snapshot_seeds: writes the seeds of the CD-ROM drive and SPU snapshot fuzz programs as the
// code writes its snapshots from a running state: a drive in the middle of a data stream, an XA
// stream and CD-DA play, on a disc image made here; an SPU with looping voices, sweeps, reverb,
// noise and CD audio, in its short form and, with private voices playing, its long form. The
// savestate program's seeds are its valid state whole, edits at every section header, and the
// state cut at section boundaries; the mod arena program's seed is the section of the arenas that
// program sets up, written after host stores into them. Valid states go to good/ of each program's
// corpus (the smoke test fails when the program refuses one), the cut states beside it.
// Run by hand when a record changes (the fuzz build makes it):
//     build-fuzz/fuzz/make_snapshot_seeds fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/spu.h"
#include "devices/cdrom/cdrom.h"
#include "fuzz/cdrom_drive.h"
#include "fuzz/savestate_machine.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/mod_memory.h"
#include "runtime/core/psx_abi.h"
#include "tests/test_temp.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using namespace fuzz::drive;

namespace {

constexpr size_t kRaw = 2352;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "make_snapshot_seeds: %s\n", what.c_str());
    std::exit(1);
}

void put_file(const fs::path &p, const Bytes &b)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    if (!f)
        die(p.string() + ": cannot write");
}

// A seed: the program's selector byte, then the record.
void put_seed(const fs::path &dir, const char *name, uint8_t selector, const Bytes &record)
{
    Bytes b{selector};
    b.insert(b.end(), record.begin(), record.end());
    fs::create_directories(dir);
    put_file(dir / name, b);
    std::printf("%s: %zu bytes\n", (dir / name).c_str(), b.size());
}

uint32_t s_rng = 0x12345678u;
uint8_t rnd() { return uint8_t((s_rng = s_rng * 1103515245u + 12345u) >> 16); }

// Sync, MSF header and mode byte of a raw sector.
Bytes raw_head(uint32_t lba, uint8_t mode)
{
    Bytes s(kRaw, 0);
    for (int i = 1; i <= 10; ++i)
        s[size_t(i)] = 0xFF;
    const uint32_t a = lba + 150;
    s[12] = bcd(int32_t(a / 4500));
    s[13] = bcd(int32_t(a / 75 % 60));
    s[14] = bcd(int32_t(a % 75));
    s[15] = mode;
    return s;
}

void subheader(Bytes &s, uint8_t file, uint8_t channel, uint8_t submode, uint8_t coding)
{
    const uint8_t sub[4] = {file, channel, submode, coding};
    for (int i = 0; i < 4; ++i)
        s[16 + size_t(i)] = s[20 + size_t(i)] = sub[i];
}

Bytes data_sector(uint32_t lba)
{
    Bytes s = raw_head(lba, 2);
    subheader(s, 0, 0, 0x08, 0);
    for (size_t i = 24; i < 24 + 2048; ++i)
        s[i] = rnd();
    return s;
}

// A real-time audio sector of 18 sound groups whose unit headers use the defined filters and ranges.
Bytes xa_sector(uint32_t lba, uint8_t channel, uint8_t coding)
{
    Bytes s = raw_head(lba, 2);
    subheader(s, 1, channel, 0x64, coding);
    for (size_t g = 0; g < 18; ++g) {
        uint8_t *group = &s[24 + g * 128];
        for (int i = 16; i < 128; ++i)
            group[i] = rnd();
        uint8_t heads[8];
        for (uint8_t &h : heads)
            h = uint8_t((rnd() % 4) << 4 | rnd() % 13);
        for (int i = 0; i < 4; ++i)
            group[i] = heads[i], group[12 + i] = heads[4 + i];
        for (int i = 0; i < 8; ++i)
            group[4 + i] = heads[i];
    }
    return s;
}

Bytes audio_sector()
{
    Bytes s(kRaw);
    for (uint8_t &b : s)
        b = rnd();
    return s;
}

// LBAs 0-3 data, 4-15 XA (stereo on channel 0, mono on channel 1, interleaved), 16-19 data, then
// an audio track of 30 sectors from LBA 20.
fs::path make_disc(const fs::path &dir)
{
    Bytes bin;
    auto add = [&bin](const Bytes &s) { bin.insert(bin.end(), s.begin(), s.end()); };
    uint32_t lba = 0;
    for (int i = 0; i < 4; ++i)
        add(data_sector(lba++));
    for (int i = 0; i < 6; ++i) {
        add(xa_sector(lba++, 0, 0x01));
        add(xa_sector(lba++, 1, 0x04));
    }
    for (int i = 0; i < 4; ++i)
        add(data_sector(lba++));
    for (int i = 0; i < 30; ++i)
        add(audio_sector());
    put_file(dir / "seed.bin", bin);
    const std::string cue = "FILE \"seed.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                            "  TRACK 02 AUDIO\n    INDEX 01 00:00:20\n";
    put_file(dir / "seed.cue", Bytes(cue.begin(), cue.end()));
    return dir / "seed.cue";
}

Bytes drive_blob(int level)
{
    CdromSnapCursor count{nullptr, nullptr, 0};
    cdrom_snap_emit(&count, level);
    Bytes b(count.count);
    CdromSnapCursor c{b.data(), b.data() + b.size(), 0};
    cdrom_snap_emit(&c, level);
    return b;
}

void fresh_drive(const fs::path &cue)
{
    cdrom_reset();
    cdrom_init(cue.c_str());
    if (!cdrom_has_disc())
        die(cue.string() + ": the drive does not mount it");
}

// Runs n cycles answering every interrupt as a guest handler would: data sectors are read whole.
void serve(uint64_t n)
{
    const uint64_t end = psx_cycle_count + n;
    while (psx_cycle_count < end) {
        const uint8_t f = run_until_flag(end - psx_cycle_count);
        if (f == 0)
            break;
        (void)response();
        if (f == 1)
            (void)read_data(2352 / 4);
        ack();
    }
}

void drive_seeds(const fs::path &cue, const fs::path &out)
{
    // A data stream: a sector in the FIFO partly read, an INT1 waiting to be raised, a Setloc
    // queued behind it.
    fresh_drive(cue);
    ask(0x0E, {0x80});
    setloc(16);
    ask(0x06);
    if (run_until_flag(2000000) != 1)
        die("no data sector arrived");
    ack();
    w(0, 0);
    w(3, 0x80);
    for (int i = 0; i < 10; ++i)
        cdrom_dma_read();
    run(225792 - 2000);
    if (run_until_flag(10000) != 1)
        die("no second data sector");
    run(2000);
    const int32_t a = 18 + 150;
    w(0, 0);
    w(2, 0x00);
    w(2, bcd(a / 75 % 60));
    w(2, bcd(a % 75));
    w(1, 0x02);
    put_seed(out, "data_base", 0x00, drive_blob(0));
    put_seed(out, "data_ring", 0x01, drive_blob(1));
    put_seed(out, "data_full", 0x02, drive_blob(2));

    // An XA stream on file 1 channel 0 through a volume matrix that mixes the two sides.
    fresh_drive(cue);
    w(0, 2);
    w(2, 0x60);
    w(3, 0x10);
    w(0, 3);
    w(1, 0x70);
    w(2, 0x08);
    w(3, 0x20);
    ask(0x0E, {0xC8});
    ask(0x0D, {0x01, 0x00});
    setloc(4);
    ask(0x1B);
    serve(225792 * 7 + 1000);
    if (!cdrom_xa_stream_active())
        die("the XA stream did not start");
    put_seed(out, "xa_full", 0x02, drive_blob(2));

    // CD-DA play of track 2 with reports on.
    fresh_drive(cue);
    ask(0x0E, {0x05});
    ask(0x03, {0x02});
    serve(451584 * 5 + 3000);
    put_seed(out, "cdda_full", 0x02, drive_blob(2));
}

constexpr uint32_t kSpuBase = 0x1F801C00;
void spu_reg(uint32_t off, uint32_t v) { spu_write(kSpuBase + off, v); }

void run_samples(uint64_t n)
{
    psx_cycle_count += n * 768;
    spu_catch_up();
}

Bytes spu_main()
{
    Bytes b(spu_snapshot_bytes());
    spu_snapshot_write(b.data());
    return b;
}

// Looping voices with sweeps and reverb, noise on one voice, CD audio in the ring, an interrupt
// address set, and the clock in the middle of a sample.
void spu_busy()
{
    psx_cycle_count = 0;
    interrupts_reset();
    spu_set_output_gate(nullptr);
    spu_init();
    Bytes blk(32);
    for (int i = 0; i < 32; ++i)
        blk[size_t(i)] = uint8_t(i * 37 + 11);
    blk[0] = 0x31, blk[1] = 0x04, blk[16] = 0x23, blk[17] = 0x03;
    spu_reg(0x1A6, 0x1000 / 8);
    for (size_t i = 0; i + 1 < blk.size(); i += 2)
        spu_reg(0x1A8, uint32_t(blk[i]) | uint32_t(blk[i + 1]) << 8);
    spu_reg(0x180, 0x3FFF);
    spu_reg(0x182, 0x8000 | 0x4000 | 0x2000 | 50);
    spu_reg(0x1A2, 0xE000);
    for (uint32_t off = 0x1C0; off < 0x200; off += 2)
        spu_reg(off, (off * 0x1357) & 0x3FFF);
    spu_reg(0x184, 0x3000);
    spu_reg(0x186, 0x2800);
    for (uint32_t v = 0; v < 24; v += 3) {
        spu_reg(v * 16 + 0, v & 1 ? 0x2000 : (0x8000 | 40));
        spu_reg(v * 16 + 2, 0x1800 + v);
        spu_reg(v * 16 + 4, 0x0700 + 0x97 * v);
        spu_reg(v * 16 + 6, 0x1000 / 8);
        spu_reg(v * 16 + 8, 0x30F7);
        spu_reg(v * 16 + 10, 0x4E4A);
    }
    spu_reg(0x198, 0x9249);
    spu_reg(0x194, 0x0008);
    spu_reg(0x1A4, 0xE100);
    spu_reg(0x1B0, 0x5000);
    spu_reg(0x1B2, 0x6000);
    spu_reg(0x1AA, 0x8000 | 0x0080 | 0x0040 | 0x0001 | 0x0004 | 0x3500);
    spu_reg(0x188, 0x9249);
    spu_reg(0x18A, 0x0092);
    std::vector<int16_t> cd(2 * 1500);
    for (size_t i = 0; i < cd.size(); ++i)
        cd[i] = int16_t(i * 911);
    spu_cd_audio_push(cd.data(), 1000);
    run_samples(3000);
    spu_cd_audio_push(cd.data(), 1500);
    run_samples(300);
    psx_cycle_count += 500;
}

void spu_seeds(const fs::path &out)
{
    spu_busy();
    const Bytes shrt = spu_main();
    if (shrt.size() != 3316)
        die("unexpected short SPU section size");
    put_seed(out, "busy_short", 0x01, shrt);
    Bytes cd(spu_cd_snapshot_bytes());
    spu_cd_snapshot_write(cd.data());
    put_seed(out, "busy_cd_ring", 0x80, cd);

    // The long form: each private voice starts as a copy of a hardware voice (registers and
    // record), with its own mode, then all of them play on.
    constexpr size_t kVoiceRecord = 114, kVoicesAt = 512, kGlobalsEnd = 3312;
    Bytes lng(shrt.begin(), shrt.begin() + kGlobalsEnd);
    for (size_t i = 0; i < 24; ++i) {
        lng.insert(lng.end(), shrt.begin() + long(i * 16), shrt.begin() + long(i * 16 + 16));
        lng.push_back(uint8_t(i % 4));
        const size_t at = kVoicesAt + i * kVoiceRecord;
        lng.insert(lng.end(), shrt.begin() + long(at), shrt.begin() + long(at + kVoiceRecord));
    }
    lng.insert(lng.end(), shrt.end() - 4, shrt.end());
    if (!spu_snapshot_read(lng.data(), uint32_t(lng.size())))
        die("the long SPU section was refused");
    run_samples(2500);
    psx_cycle_count += 300;
    const Bytes written = spu_main();
    if (written.size() != 6460)
        die("unexpected long SPU section size");
    put_seed(out, "busy_long", 0x03, written);
}

uint32_t le32(const Bytes &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Selector 0: the blob whole (the fuzzer may insert and remove bytes anywhere in it); 2: the blob
// cut to a length (4 bytes), here where the header ends, where the last sections start and one byte
// short of the end; 3: edits at given offsets, here a zero XOR at every section's id, flag and
// length (the blob itself).
void savestate_seeds(const fs::path &out)
{
    CPUState cpu;
    const Bytes blob = fuzz::savestate::start(cpu);
    put_seed(out / "good", "whole", 0x00, blob);
    std::vector<size_t> starts;
    size_t pos = kStateHeaderBytes;
    for (uint32_t i = 0; i < le32(blob, 28); ++i) {
        starts.push_back(pos);
        pos += kStateSectionHeaderBytes + (size_t(le32(blob, pos + 12)) << 32 | le32(blob, pos + 8));
    }
    if (pos != blob.size() || starts.size() < 3)
        die("the valid state's sections do not add up to the blob");
    Bytes edits;
    for (size_t at : starts)
        for (size_t field : {at, at + 4, at + 8})
            edits.insert(edits.end(), {uint8_t(field), uint8_t(field >> 8), uint8_t(field >> 16), 0});
    put_seed(out / "good", "edit_section_headers", 0x03, edits);
    const size_t cuts[] = {kStateHeaderBytes, starts[starts.size() - 2] + 4, starts.back(), blob.size() - 1};
    for (size_t cut : cuts) {
        const Bytes len{uint8_t(cut), uint8_t(cut >> 8), uint8_t(cut >> 16), uint8_t(cut >> 24)};
        put_seed(out, ("cut_" + std::to_string(cut)).c_str(), 0x02, len);
    }
}

// The arenas as fuzz_mod_memory_snapshot sets them up (96 bytes of mod memory, 64 of GPU-DMA
// packets), filled by host stores through the bus, and their section as a savestate holds it.
void mod_memory_seeds(const fs::path &out)
{
    psx_mod_memory_reset();
    const uint32_t mod = psx_mod_memory_alloc(96, 16);
    const uint32_t gpu = psx_mod_gpu_dma_memory_alloc(64, 16);
    if (mod == 0 || gpu == 0)
        die("the mod arenas did not allocate");
    for (uint32_t i = 0; i < 96; i += 4)
        psx_host_write_word(mod + i, 0x01020304u * (i / 4 + 1));
    for (uint32_t i = 0; i < 64; i += 4) // GPU packet headers of no words, each linking the next
        psx_host_write_word(gpu + i, i + 4 < 64 ? (gpu + i + 4) & 0xFFFFFFu : 0xFFFFFFu);
    Bytes section(psx_mod_memory_snapshot_bytes());
    psx_mod_memory_snapshot_write(section.data());
    if (!psx_mod_memory_snapshot_read(section.data(), uint32_t(section.size())))
        die("the mod arena section was refused");
    fs::create_directories(out);
    put_file(out / "arenas", section);
    std::printf("%s: %zu bytes\n", (out / "arenas").c_str(), section.size());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        die("usage: make_snapshot_seeds <corpus folder>");
    const fs::path corpus = argv[1];
    const fs::path work = vmtest::make_temp_dir("velmorath-seeds-");
    // First, while the machine is as the savestate program starts it.
    savestate_seeds(corpus / "fuzz_savestate");
    drive_seeds(make_disc(work), corpus / "fuzz_cdrom_snapshot" / "good");
    cdrom_reset();
    spu_seeds(corpus / "fuzz_spu_snapshot" / "good");
    // Last: arenas in use would add their section to a savestate.
    mod_memory_seeds(corpus / "fuzz_mod_memory_snapshot" / "good");
    fs::remove_all(work);
    return 0;
}
