// The state blob on the running sample: the header rejection texts, the section rules (each at its
// edge, refused for its own reason), an independent python3 reader against the raw form, loads that
// fail at any point leaving the machine exactly as it was, saves through the slots with their
// thumbnails, companions that never outlive their state, and slot files that a kill -9 during a save
// never leaves half written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <zlib.h>

#include "host/frame_pacer.h"
#include "host/host_frame.h"
#include "platform/atomic_file.h"
#include "runtime/core/dirty_ram.h"
#include "state_machine.h"
#include "tests/platform/die_at_rename.h"

namespace {

struct Sec {
    uint32_t id;
    std::vector<uint8_t> data;
    uint32_t flag = 0; // 1: data is the inflated length and a zlib stream
};

uint32_t rd32(const std::vector<uint8_t> &b, size_t o)
{
    return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}
void wr32(std::vector<uint8_t> &b, size_t o, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[o + i] = uint8_t(v >> (8 * i));
}

// The sections of a raw (all stored) blob.
std::vector<Sec> split_raw(const std::vector<uint8_t> &blob)
{
    std::vector<Sec> out;
    size_t pos = 36;
    for (uint32_t i = 0; i < rd32(blob, 28); ++i) {
        const uint32_t id = rd32(blob, pos);
        const uint32_t len = rd32(blob, pos + 8);
        out.push_back({id, std::vector<uint8_t>(blob.begin() + long(pos + 16), blob.begin() + long(pos + 16 + len))});
        pos += 16 + len;
    }
    return out;
}

// A blob with the header of like (count replaced) and the given sections, stored unless flagged.
std::vector<uint8_t> build(const std::vector<uint8_t> &like, const std::vector<Sec> &secs, uint32_t version = 9)
{
    std::vector<uint8_t> b(like.begin(), like.begin() + 36);
    wr32(b, 4, version);
    wr32(b, 28, uint32_t(secs.size()));
    for (const Sec &s : secs) {
        const size_t o = b.size();
        b.resize(o + 16);
        wr32(b, o, s.id);
        wr32(b, o + 4, s.flag);
        wr32(b, o + 8, uint32_t(s.data.size()));
        wr32(b, o + 12, 0);
        b.insert(b.end(), s.data.begin(), s.data.end());
    }
    return b;
}

class StateFormat : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = state_scratch_dir("format");
        std::string err;
        ASSERT_TRUE(state_power_on(dir, err)) << err;
        ASSERT_EQ(guest_machine_run(60), GuestRunEnd::frame_limit);
        checksum = memory_get_bios_checksum();
    }
    std::string reason(const std::vector<uint8_t> &b)
    {
        char r[256];
        boot_state_check_buffer(b.data(), b.size(), checksum, kTestEntry, r, sizeof r);
        return r;
    }
    bool load(const std::vector<uint8_t> &b, std::string &err)
    {
        return boot_state_load_buffer(b.data(), b.size(), checksum, kTestEntry, &g_guest_machine.cpu, err);
    }
    std::string dir;
    uint32_t checksum = 0;
};

TEST_F(StateFormat, HeaderRejectionReasons)
{
    const std::vector<uint8_t> good = state_raw_blob();
    ASSERT_EQ(reason(good), "");
    EXPECT_EQ(boot_state_check_buffer(good.data(), good.size(), checksum, kTestEntry, nullptr, 0), 1);

    auto patched = [&](size_t off, uint32_t v) {
        std::vector<uint8_t> b(good.begin(), good.begin() + 36);
        wr32(b, off, v);
        return b;
    };
    char bios[64], magic_bios[128];
    std::snprintf(bios, sizeof bios, "bios=%08X(want %08X)", checksum ^ 1u, checksum);
    std::snprintf(magic_bios, sizeof magic_bios, "magic=%08X(want 50535842),%s", 0x12345678u, bios);
    std::vector<uint8_t> magic_and_bios = patched(0, 0x12345678u);
    wr32(magic_and_bios, 8, checksum ^ 1u);
    std::vector<uint8_t> ram_mode_and_version = patched(32, rd32(good, 32) ^ kStateRam8Tag);
    wr32(ram_mode_and_version, 4, 3);

    const struct {
        const char *name;
        std::vector<uint8_t> blob;
        std::string want;
    } cases[] = {
        {"35 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 35), "missing_or_truncated"},
        {"64 MiB + 1", std::vector<uint8_t>((64u << 20) + 1, 0), "too_large"},
        {"magic and BIOS", magic_and_bios, magic_bios},
        {"RAM mode (and version)", ram_mode_and_version, "main_ram=8MiB(want 2MiB)"},
        {"other layout", patched(32, rd32(good, 32) ^ 0x1000u), "enhancement_memory_layout_or_execution_profile"},
        {"version 6", patched(4, 6), "version=6(want 7..9)"},
        {"version 10", patched(4, 10), "version=10(want 7..9)"},
        {"entry", patched(12, 0x80020000u), "entry=80020000(want 80010000)"},
        {"codegen hash", patched(16, 0), "codegen_hash=00000000(want 5E11A0DB)"},
        {"ABI tag", patched(20, 29), "abi_tag=29(want 30)"},
        {"codegen version", patched(24, 17), "codegen_ver=17(want 18)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(reason(c.blob), c.want) << c.name;
        EXPECT_EQ(boot_state_check_buffer(c.blob.data(), c.blob.size(), checksum, kTestEntry, nullptr, 0), 0)
            << c.name;
    }
    // A reason that no longer fits is dropped, the verdict stays.
    char small[20];
    EXPECT_EQ(boot_state_check_buffer(magic_and_bios.data(), 36, checksum, kTestEntry, small, sizeof small), 0);
    EXPECT_STREQ(small, "");
}

TEST_F(StateFormat, SectionRules)
{
    const std::vector<uint8_t> raw = state_raw_blob();
    const std::vector<Sec> secs = split_raw(raw);
    auto without = [&](uint32_t id) {
        std::vector<Sec> v;
        for (const Sec &s : secs)
            if (s.id != id)
                v.push_back(s);
        return v;
    };
    auto with = [&](Sec extra) {
        std::vector<Sec> v = secs;
        v.push_back(std::move(extra));
        return v;
    };
    const Sec *started = nullptr;
    for (const Sec &s : secs)
        if (s.id == kSecStarted)
            started = &s;
    ASSERT_NE(started, nullptr);
    std::vector<uint8_t> over_count = raw;
    wr32(over_count, 28, 257);
    std::vector<uint8_t> zero_count = raw;
    wr32(zero_count, 28, 0);
    std::vector<uint8_t> trailing = raw;
    trailing.insert(trailing.end(), 100, 0xEE);
    std::vector<Sec> bad_started = without(kSecStarted);
    bad_started.push_back({kSecStarted, {2, 0, 0, 0}});

    const struct {
        const char *name;
        std::vector<uint8_t> blob;
        bool loads;
    } cases[] = {
        {"as written", raw, true},
        {"bytes after the last section", trailing, true},
        {"section count 0", zero_count, false},
        {"section count 257", over_count, false},
        {"version 9 without game-started", build(raw, without(kSecStarted), 9), false},
        {"version 8 without game-started", build(raw, without(kSecStarted), 8), true},
        {"without the I-cache", build(raw, without(kSecIcache)), true},
        {"without RAM", build(raw, without(kSecRam)), false},
        {"unknown id 30", build(raw, with({30, std::vector<uint8_t>(77, 1)})), true},
        {"two game-started", build(raw, with(*started)), false},
        {"game-started 2", build(raw, bad_started), false},
        {"short scratchpad", build(raw, with({kSecScratch, std::vector<uint8_t>(1000, 0)})), false},
        {"truncated", std::vector<uint8_t>(raw.begin(), raw.begin() + long(raw.size() / 2)), false},
    };
    for (const auto &c : cases) {
        std::string err;
        EXPECT_EQ(boot_state_validate(c.blob.data(), c.blob.size(), checksum, kTestEntry, err), c.loads)
            << c.name << ": " << err;
    }

    // Two scratchpad sections load, and the second wins.
    std::vector<uint8_t> pad(1024);
    for (size_t i = 0; i < pad.size(); ++i)
        pad[i] = uint8_t(i * 7 + 1);
    std::string err;
    ASSERT_TRUE(load(build(raw, with({kSecScratch, pad})), err)) << err;
    EXPECT_EQ(std::memcmp(memory_get_scratchpad_ptr(), pad.data(), 1024), 0);
}

// A compressed section as the writer makes it: the inflated length, then zlib's stream of the bytes.
Sec packed(uint32_t id, const std::vector<uint8_t> &bytes, uint32_t claimed)
{
    uLongf n = compressBound(uLong(bytes.size()));
    std::vector<uint8_t> z(n);
    EXPECT_EQ(compress2(z.data(), &n, bytes.data(), uLong(bytes.size()), 6), Z_OK);
    Sec s{id, std::vector<uint8_t>(4 + size_t(n)), 1};
    wr32(s.data, 0, claimed);
    std::copy_n(z.begin(), n, s.data.begin() + 4);
    return s;
}

// Every rule of the loader on its own, just inside and just outside it: a refused blob is refused for
// that rule's reason, so a rule that stops holding cannot hide behind another one.
TEST_F(StateFormat, EachRuleAtItsEdge)
{
    const std::vector<uint8_t> raw = state_raw_blob();
    const std::vector<Sec> secs = split_raw(raw);
    auto data_of = [&](uint32_t id) {
        for (const Sec &s : secs)
            if (s.id == id)
                return s.data;
        ADD_FAILURE() << "no section " << id;
        return std::vector<uint8_t>();
    };
    // The sections as written with the one of id replaced (or dropped for an empty list).
    auto replaced = [&](uint32_t id, std::vector<Sec> by) {
        std::vector<Sec> v;
        for (const Sec &s : secs) {
            if (s.id != id) {
                v.push_back(s);
                continue;
            }
            v.insert(v.end(), by.begin(), by.end());
        }
        return build(raw, v);
    };
    auto sized = [&](uint32_t id, size_t n) {
        std::vector<uint8_t> d = data_of(id);
        d.resize(n, 0);
        return replaced(id, {{id, d}});
    };
    auto with = [&](std::vector<Sec> extra) {
        std::vector<Sec> v = secs;
        v.insert(v.end(), extra.begin(), extra.end());
        return build(raw, v);
    };
    const std::vector<uint8_t> scratch = data_of(kSecScratch), ram = data_of(kSecRam);
    const size_t irq = data_of(kSecIrq).size(), spu_cd = data_of(kSecSpuCd).size();
    const size_t dirty_max = size_t(dirty_ram_get_bitmap_word_count()) * 4;
    std::vector<uint8_t> started = data_of(kSecStarted);
    started[2] = 1;
    // Compressed RAM sections (2 MiB each inflated) added to the stored ones: 48 reach the 96 MiB
    // that all inflated sections may take together, 49 pass it.
    const std::vector<Sec> rams48(48, packed(kSecRam, ram, uint32_t(ram.size())));
    std::vector<Sec> rams49 = rams48;
    rams49.push_back(rams48.front());
    std::vector<uint8_t> cut_header = raw;
    wr32(cut_header, 28, rd32(raw, 28) + 1);
    cut_header.insert(cut_header.end(), 8, 0);
    auto cut_last = [&](Sec extra) {
        std::vector<uint8_t> b = with({std::move(extra)});
        b.resize(b.size() - 1000);
        return b;
    };

    const struct {
        const char *name;
        std::vector<uint8_t> blob;
        const char *refusal; // a part of the error; empty: the blob loads
    } cases[] = {
        {"IRQ section as written", raw, ""},
        {"IRQ section of 8 bytes (the older form)", sized(kSecIrq, 8), ""},
        {"IRQ section of 10 bytes", sized(kSecIrq, 10), "(id 4): 10 bytes refused"},
        {"IRQ section of 16 bytes", sized(kSecIrq, 16), "(id 4): 16 bytes refused"},
        {"dirty map of every word", sized(kSecDirty, dirty_max), ""},
        {"dirty map one word longer", sized(kSecDirty, dirty_max + 4), "(id 14): "},
        {"dirty map of 6 bytes", sized(kSecDirty, 6), "(id 14): 6 bytes refused"},
        {"game-started with a byte after the flag", replaced(kSecStarted, {{kSecStarted, started}}),
         "(id 18): 4 bytes refused"},
        {"cycle scale of 12 bytes", with({{kSecCycleScale, std::vector<uint8_t>(12, 0)}}), ""},
        {"cycle scale of 8 bytes", with({{kSecCycleScale, std::vector<uint8_t>(8, 0)}}), "(id 19): 8 bytes refused"},
        {"CPU timing of 44 bytes", sized(kSecCpuTiming, 44), "(id 20): 44 bytes refused"},
        {"SPU CD section 2 bytes longer", sized(kSecSpuCd, spu_cd + 2), "(id 21): "},
        {"SPU CD section of 0 bytes", sized(kSecSpuCd, 0), "(id 21): 0 bytes refused"},
        {"compressed scratchpad", replaced(kSecScratch, {packed(kSecScratch, scratch, 1024)}), ""},
        {"compressed payload of 3 bytes", with({{kSecScratch, {1, 2, 3}, 1}}), "compressed payload below 4 bytes"},
        {"inflated length 0", with({packed(kSecScratch, scratch, 0)}), "inflated length 0 outside"},
        {"inflated length 64 MiB + 1", with({packed(kSecScratch, scratch, (64u << 20) + 1)}),
         "inflated length 67108865 outside"},
        {"a stream shorter than its inflated length", with({packed(kSecScratch, scratch, 1025)}), "inflate failed"},
        {"not a zlib stream", with({{kSecScratch, {0, 4, 0, 0, 9, 9, 9, 9}, 1}}), "inflate failed"},
        {"48 compressed RAM sections more, 96 MiB inflated", with(rams48), ""},
        {"49 compressed RAM sections more, 98 MiB inflated", with(rams49), "inflated sections exceed 96 MiB together"},
        {"flag 2", with({{kSecScratch, scratch, 2}}), "unknown flag 2"},
        {"a section of id 0", with({{0, std::vector<uint8_t>(5, 1)}}), ""},
        {"a section of id 22", with({{22, std::vector<uint8_t>(5, 1)}}), ""},
        {"without the MDEC section (15)", replaced(kSecMdec, {}), "required section 15 missing"},
        {"without the I-cache section (16)", replaced(kSecIcache, {}), ""},
        {"a section header cut short", cut_header, "truncated header"},
        {"last section (unknown id) past the end", cut_last({30, std::vector<uint8_t>(1024, 1)}), "exceeds the blob"},
        {"last section (scratchpad) past the end", cut_last({kSecScratch, scratch}), "exceeds the blob"},
    };
    ASSERT_EQ(irq, 12u) << "the sample writes the 12-byte IRQ section";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        const bool ok = boot_state_validate(c.blob.data(), c.blob.size(), checksum, kTestEntry, err);
        if (!c.refusal[0]) {
            EXPECT_TRUE(ok) << err;
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
    }
}

TEST_F(StateFormat, CompressionThresholdAndIndependentReader)
{
    std::vector<uint8_t> packed, raw;
    std::string err;
    ASSERT_TRUE(boot_state_save_buffer(&g_guest_machine.cpu, checksum, kTestEntry, false, packed, err)) << err;
    ASSERT_TRUE(boot_state_save_buffer(&g_guest_machine.cpu, checksum, kTestEntry, true, raw, err)) << err;
    EXPECT_LT(packed.size(), raw.size() / 4) << "RAM and VRAM of the sample compress well";
    const std::string p = dir + "/packed.pst", r = dir + "/raw.pst";
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(packed.data()), long(packed.size()));
    std::ofstream(r, std::ios::binary).write(reinterpret_cast<const char *>(raw.data()), long(raw.size()));
    const std::string cmd = "python3 " + std::string(VM_TEST_SOURCE_DIR) + "/read_state.py " + p + " " + r + " > " +
                            dir + "/reader.txt 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(dir + "/reader.txt");
    const std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // 300-byte and longer sections are compressed, shorter ones stored: the sample's sections on
    // either side of the line (SIO 575 bytes, DMA 253, I/O registers 12 and 48).
    EXPECT_NE(out.find("section 13 flag 1 575 bytes ok"), std::string::npos) << out;
    EXPECT_NE(out.find("section 12 flag 0 253 bytes ok"), std::string::npos) << out;
    EXPECT_NE(out.find("section 2 flag 1 2097152 bytes ok"), std::string::npos) << out;
    EXPECT_NE(out.find("all equal"), std::string::npos) << out;
}

TEST_F(StateFormat, LoadRoundTripsExactly)
{
    const std::vector<uint8_t> at60 = state_raw_blob();
    ASSERT_EQ(guest_machine_run(60), GuestRunEnd::frame_limit);
    std::string err;
    ASSERT_TRUE(load(at60, err)) << err;
    EXPECT_EQ(state_raw_blob(), at60) << "a loaded machine writes the state it was loaded from";
}

int refuse_gpu_read(const uint8_t *, uint32_t) { return 0; }

TEST_F(StateFormat, RefusedLoadLeavesMachineExactlyAsItWas)
{
    std::vector<uint8_t> packed60;
    std::string err;
    ASSERT_TRUE(boot_state_save_buffer(&g_guest_machine.cpu, checksum, kTestEntry, false, packed60, err)) << err;
    const std::vector<uint8_t> raw60 = state_raw_blob();
    ASSERT_EQ(guest_machine_run(45), GuestRunEnd::frame_limit);
    state_raw_blob(); // brings the mixer and devices to the clock once
    const std::vector<uint8_t> before = state_raw_blob();
    const CPUState cpu_before = g_guest_machine.cpu;
    ASSERT_NE(before, raw60);

    // The RAM section's zlib stream with bytes flipped in its middle.
    std::vector<uint8_t> bad_inflate = packed60;
    {
        size_t pos = 36;
        for (uint32_t i = 0; i < rd32(packed60, 28); ++i) {
            const uint32_t id = rd32(packed60, pos), len = rd32(packed60, pos + 8);
            if (id == kSecRam) {
                for (uint32_t k = len / 2; k < len / 2 + 64; ++k)
                    bad_inflate[pos + 16 + k] ^= 0x5A;
                break;
            }
            pos += 16 + len;
        }
    }
    std::vector<uint8_t> bad_magic = packed60;
    wr32(bad_magic, 0, 0);
    std::vector<uint8_t> bad_flag = raw60;
    wr32(bad_flag, 36 + 4, 7);

    const struct {
        const char *name;
        std::vector<uint8_t> blob;
        bool refuse_gpu;
    } cases[] = {
        {"bad header", bad_magic, false},
        {"truncated section", std::vector<uint8_t>(packed60.begin(), packed60.end() - 100), false},
        {"failed inflate", bad_inflate, false},
        {"unknown flag", bad_flag, false},
        {"GPU refuses its section after RAM and CPU were applied", raw60, true},
    };
    for (const auto &c : cases) {
        const SavestateDevicePort real = savestate_devices();
        SavestateDevicePort dev = real;
        if (c.refuse_gpu) {
            dev.gpu_read = refuse_gpu_read;
            savestate_set_devices(&dev);
        }
        EXPECT_FALSE(load(c.blob, err)) << c.name;
        savestate_set_devices(&real);
        EXPECT_EQ(std::memcmp(&g_guest_machine.cpu, &cpu_before, sizeof cpu_before), 0) << c.name;
        EXPECT_TRUE(state_raw_blob() == before) << c.name << ": the machine changed (" << err << ")";
    }
}

TEST_F(StateFormat, SlotsOnTheRunningSample)
{
    // Save through the slot functions at the frame's end, then load it at a later frame.
    static int s_phase;
    s_phase = 0;
    gpu_set_vblank_callback([] {
        ++g_guest_machine.frames;
        if (g_guest_machine.frames == 10) {
            EXPECT_EQ(savestate_request_save(3), 1);
        }
        if (g_guest_machine.frames == 40) {
            host_frame_pacer()->deadline = 12345; // the host's pacing of the moment before the load
            EXPECT_TRUE(savestate_request_load(3));
        }
        if (g_guest_machine.frames > 40 && savestate_take_load_completed())
            s_phase = 1;
        if (g_guest_machine.frames >= 80)
            psx_request_return_to_lobby();
    });
    ASSERT_EQ(guest_machine_run(1000), GuestRunEnd::frame_limit);
    gpu_set_vblank_callback(guest_machine_vblank);
    EXPECT_EQ(s_phase, 1) << savestate_last_error();
    EXPECT_EQ(host_frame_pacer()->deadline, 0u) << "a load restarts the pacer";
    EXPECT_EQ(savestate_take_save_failed(), 0) << savestate_last_error();
    EXPECT_NE(savestate_last_save_pc(), 0u);
    EXPECT_EQ(savestate_slot_exists(3), 1);
    EXPECT_EQ(savestate_slot_exists(4), 0);
    char r[64];
    EXPECT_EQ(savestate_slot_compatible(3, r, sizeof r), 1) << r;
    EXPECT_EQ(savestate_slot_compatible(4, r, sizeof r), 0);
    EXPECT_STREQ(r, "missing");
    EXPECT_NE(savestate_slot_path(3).find("/openbios/state_80010000_slot03.pst"), std::string::npos);
    EXPECT_EQ(savestate_slot_path(12), "");

    std::vector<uint32_t> px;
    std::string err;
    ASSERT_TRUE(savestate_read_thumb(3, px, err)) << err;
    ASSERT_EQ(px.size(), 128u * 96u);
    size_t lit = 0;
    for (uint32_t p : px) {
        EXPECT_EQ(p >> 24, 0xFFu);
        lit += (p & 0xFFFFFFu) != 0;
    }
    EXPECT_GT(lit, 100u) << "the sample's picture is in the thumbnail";

    // A file that is not a state is refused with the file named; the slot's file is not touched.
    const std::string bad = dir + "/not_a_state.pst";
    std::ofstream(bad) << "hello";
    EXPECT_FALSE(boot_state_load(bad, checksum, kTestEntry, &g_guest_machine.cpu, err));
    EXPECT_NE(err.find(bad), std::string::npos) << err;
}

// ---- A slot's companions (thumbnail, HD texture residency) and its state ----

// The save generation each companion is made in: the thumbnail's first pixel and the residency blob.
uint32_t g_generation = 0;
bool g_limit_after_thumbnail = false;
bool g_limit_set = false;
bool g_residency_declines = false;
SavestateDevicePort g_devices_before{};

void tagged_thumbnail(uint32_t *out, int w, int h)
{
    g_devices_before.thumbnail(out, w, h);
    out[0] = g_generation;
    if (!g_limit_after_thumbnail)
        return;
    g_limit_after_thumbnail = false;
    // Every file write from here on fails past 4 KiB (the disk as good as full).
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &r);
    g_limit_set = true;
}

int tagged_residency(uint8_t **blob, size_t *size)
{
    if (g_residency_declines)
        return 0;
    const std::string text = "generation " + std::to_string(g_generation);
    *blob = static_cast<uint8_t *>(std::malloc(text.size()));
    std::memcpy(*blob, text.data(), text.size());
    *size = text.size();
    return 1;
}

void lift_file_limit()
{
    g_limit_set = false;
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_FSIZE, &r);
    signal(SIGXFSZ, SIG_DFL);
}

std::string file_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return f ? std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()) : "(none)";
}

// The slot's three files as they stand: the state's bytes and each companion's generation ("none").
struct SlotFiles {
    std::string state, thumb, residency;
};

SlotFiles slot_files(int slot)
{
    SlotFiles f;
    f.state = file_text(savestate_slot_path(slot));
    std::vector<uint32_t> px;
    std::string err;
    f.thumb = savestate_read_thumb(slot, px, err) ? std::to_string(px[0] & 0xFFFFFF) : "none";
    const std::string res = file_text(savestate_slot_path(slot, ".hdres"));
    f.residency = res == "(none)" ? "none" : res.substr(std::string("generation ").size());
    return f;
}

// A slot never shows a thumbnail or residency of another save than its state: a save that fails on
// the way (every write past 4 KiB failing from the thumbnail on) leaves the three files as they were,
// and a save whose residency is declined leaves none beside the new state.
TEST_F(StateFormat, SlotCompanionsBelongToTheirState)
{
    g_devices_before = savestate_devices();
    SavestateDevicePort tagged = g_devices_before;
    tagged.thumbnail = tagged_thumbnail;
    savestate_set_devices(&tagged);
    const SavestateResidencyPort residency = {tagged_residency, nullptr};
    savestate_set_residency_port(&residency);
    static std::vector<SlotFiles> s_after;
    static std::vector<int> s_failed;
    s_after.clear();
    s_failed.clear();
    gpu_set_vblank_callback([] {
        ++g_guest_machine.frames;
        const uint32_t f = g_guest_machine.frames;
        // The limit lasts for the one save it was set in.
        if (g_limit_set)
            lift_file_limit();
        if (f % 20 == 0 && f > 20) {
            s_failed.push_back(savestate_take_save_failed());
            s_after.push_back(slot_files(2));
        }
        const struct Step {
            uint32_t frame, generation;
            bool limit, declines;
        } steps[] = {{20, 1, false, false}, {40, 2, true, false}, {60, 3, false, true}};
        for (const Step &st : steps) {
            if (f != st.frame)
                continue;
            g_generation = st.generation;
            g_limit_after_thumbnail = st.limit;
            g_residency_declines = st.declines;
            EXPECT_EQ(savestate_request_save(2), 1);
        }
        if (f >= 80)
            psx_request_return_to_lobby();
    });
    ASSERT_EQ(guest_machine_run(1000), GuestRunEnd::frame_limit);
    gpu_set_vblank_callback(guest_machine_vblank);
    lift_file_limit();
    savestate_set_devices(&g_devices_before);
    savestate_set_residency_port(nullptr);
    ASSERT_EQ(s_after.size(), 3u);
    // The first save: all three files of generation 1.
    EXPECT_EQ(s_failed[0], 0) << savestate_last_error();
    EXPECT_EQ(s_after[0].thumb, "1");
    EXPECT_EQ(s_after[0].residency, "1");
    // Writes failing from the thumbnail on: the save fails whole, the slot is as it was.
    EXPECT_EQ(s_failed[1], 1);
    EXPECT_TRUE(s_after[1].state == s_after[0].state) << "the state was not replaced";
    EXPECT_EQ(s_after[1].thumb, "1");
    EXPECT_EQ(s_after[1].residency, "1");
    // The residency declined: a new state and thumbnail, and no residency of the old save beside them.
    EXPECT_EQ(s_failed[2], 0) << savestate_last_error();
    EXPECT_FALSE(s_after[2].state == s_after[0].state);
    EXPECT_EQ(s_after[2].thumb, "3");
    EXPECT_EQ(s_after[2].residency, "none");
    for (const auto &e : std::filesystem::directory_iterator(savestate_dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

double g_fake_ms;
double fake_clock() { return g_fake_ms; }

// A save requested where no safe resume point exists waits up to 2000 ms for one, then fails.
TEST_F(StateFormat, SaveWithoutSafeResumePointDefersThenFails)
{
    savestate_set_clock_for_test(fake_clock);
    CPUState c = g_guest_machine.cpu;
    c.pc = 0;
    c.gpr[31] = 0;
    g_fake_ms = 1000;
    ASSERT_EQ(savestate_request_save(5), 1);
    const struct {
        double at;
        int pending;
    } steps[] = {{1000, 1}, {2500, 1}, {2999.9, 1}, {3000, 0}};
    for (const auto &st : steps) {
        g_fake_ms = st.at;
        savestate_poll(&c, 0);
        EXPECT_EQ(savestate_pending(), st.pending) << "at " << st.at << " ms";
    }
    EXPECT_EQ(savestate_take_save_failed(), 1);
    EXPECT_EQ(savestate_last_save_pc(), 0u);
    EXPECT_EQ(savestate_slot_exists(5), 0);
    savestate_set_clock_for_test(nullptr);
}

// A process killed while it saves never leaves a half-written slot file: killed at a chosen byte of
// the new file (the file-size limit ends the writer with SIGXFSZ at exactly that byte, however fast
// the machine runs it) or with the new file whole at its rename, the slot still holds the whole old
// state and only the temporary is left beside it, which the next start removes; killed after whole
// saves, the slot holds the newest whole state and nothing else.
TEST_F(StateFormat, KilledSavesLeaveWholeFiles)
{
    namespace fs = std::filesystem;
    const std::string path = savestate_slot_path(1);
    std::string err;
    ASSERT_TRUE(boot_state_save(&g_guest_machine.cpu, checksum, kTestEntry, path, err)) << err;
    auto slurp = [](const std::string &file) {
        std::ifstream f(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    auto whole = [&](const std::string &text, std::string &why) {
        return boot_state_validate(reinterpret_cast<const uint8_t *>(text.data()), text.size(), checksum, kTestEntry,
                                   why);
    };
    // The temporaries a writer left beside the slot: name and size.
    auto temporaries = [&] {
        std::vector<std::pair<std::string, uintmax_t>> out;
        const std::string stem = fs::path(path).filename().string() + ".";
        for (const auto &e : fs::directory_iterator(fs::path(path).parent_path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind(stem, 0) == 0 && name.size() == stem.size() + 10 && name.substr(name.size() - 4) == ".tmp")
                out.emplace_back(name, e.file_size());
        }
        return out;
    };
    const uint64_t size = slurp(path).size();
    ASSERT_GT(size, 65536u) << "a state large enough to be cut at the bytes below";
    // The saves after a guest frame are about as large as the first: every limit is well inside them.
    constexpr int64_t kAtRename = -1; // written whole, killed at the rename that would put it in place
    const int64_t limits[] = {0, 1, 4096, int64_t(size / 4), int64_t(size / 2), kAtRename};
    for (const int64_t limit : limits) {
        SCOPED_TRACE(limit == kAtRename ? std::string("killed at the rename") : "killed at byte " + std::to_string(limit));
        const std::string before = slurp(path);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            signal(SIGXFSZ, SIG_DFL);
            if (guest_machine_run(1) != GuestRunEnd::frame_limit)
                _exit(6); // the guest frame before the save did not run (the reason is on stderr)
            if (limit == kAtRename && !die_at_next_rename())
                _exit(8);
            if (limit != kAtRename) {
                const rlimit cut{rlim_t(limit), rlim_t(limit)};
                setrlimit(RLIMIT_FSIZE, &cut);
            }
            std::string e;
            boot_state_save(&g_guest_machine.cpu, checksum, kTestEntry, path, e);
            _exit(7); // the save came through whole: the limit did not cut it
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (limit == kAtRename ? SIGSYS : SIGXFSZ))
            << "status " << status;
        const std::string after = slurp(path);
        EXPECT_TRUE(after == before) << "the slot holds the old state, byte for byte";
        std::string why;
        EXPECT_TRUE(whole(after, why)) << why;
        const auto left = temporaries();
        ASSERT_EQ(left.size(), 1u) << "the killed writer's temporary";
        if (limit == kAtRename) {
            const std::string temp = slurp((fs::path(path).parent_path() / left[0].first).string());
            EXPECT_TRUE(whole(temp, why)) << "the temporary is the new state, whole: " << why;
            EXPECT_FALSE(temp == before) << "a state of the later moment";
        } else {
            EXPECT_EQ(left[0].second, uintmax_t(limit)) << "cut where the writer was killed";
        }
        // The next start: the temporary goes, the old state stays.
        savestate_configure(dir.c_str(), checksum, kTestEntry, "openbios", 0);
        EXPECT_TRUE(temporaries().empty()) << "the next start removes the temporary";
        EXPECT_TRUE(slurp(path) == before) << "the next start keeps the old state";
    }
    // Whole saves, then killed between two of them: the newest state (as the child read it back after
    // its last save), nothing beside it.
    const std::string before = slurp(path);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::string e;
        for (int i = 0; i < 3; ++i) {
            if (guest_machine_run(1) != GuestRunEnd::frame_limit)
                _exit(6); // the guest frame before the save did not run (the reason is on stderr)
            if (!boot_state_save(&g_guest_machine.cpu, checksum, kTestEntry, path, e))
                _exit(8);
        }
        const std::string mine = slurp(path);
        for (size_t at = 0; at < mine.size();) {
            const ssize_t n = write(fds[1], mine.data() + at, mine.size() - at);
            if (n <= 0)
                _exit(9);
            at += size_t(n);
        }
        close(fds[1]);
        raise(SIGKILL);
        _exit(10);
    }
    close(fds[1]);
    std::string last;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        last.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const std::string after = slurp(path);
    std::string why;
    EXPECT_TRUE(whole(after, why)) << why;
    EXPECT_TRUE(after == last) << "the slot holds the newest save";
    EXPECT_FALSE(after == before) << "the saves replaced the old state";
    EXPECT_TRUE(temporaries().empty());
}

} // namespace
