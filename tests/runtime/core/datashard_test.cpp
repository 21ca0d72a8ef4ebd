// Tests of data shards: a memoised function (a native stand-in that calls the entry and return hooks
// as translated code would) is recorded to a .dss file, which python3 reads back from the public
// layout, and replayed from memory and from the file in a fresh state; spoilt recordings, range
// building, and crafted or truncated files, which are refused without touching guest RAM.
#include "runtime/core/datashard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "json_check.h"

namespace fs = std::filesystem;

namespace {

// The key is the guest address of the memoised function. It is stored in the file header and, as
// eight hex digits, starts the file name, so a shard of this function is called 80050000_ followed
// by a checksum.
constexpr uint32_t kKey = 0x80050000u;
constexpr uint32_t kIn = 0x80040000u;
constexpr uint32_t kOut = 0x80041000u;
constexpr uint32_t kCaller = 0x80060010u;

// Each value other than None makes memo_func do one extra thing in the middle of its run, and
// SpoiltRecordingsMakeNoShard expects a matching poison counter for it.
enum class Extra { None, Mmio, Dma, Thread, Recurse, Budget };
Extra g_extra = Extra::None;

// Reads 16 bytes at a0, writes their sum and xor at kOut, returns the sum in v0; 500 cycles.
void memo_func(CPUState *c)
{
    // A nonzero result means the call was replayed: memory, v0, the cycle count and pc already
    // hold the recorded outcome, so running the body as well would apply its effects twice. On
    // zero the body runs, and the hooks record it.
    if (psx_datashard_enter(c, kKey))
        return;
    // With the input from SetUp the sum is 0x11111111 + 0x22222222 + 0x33333333 + 0x44444444 =
    // 0xAAAAAAAA. The first three words cancel out under xor, which leaves 0x44444444. The tests
    // below expect these two values.
    uint32_t sum = 0, x = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t v = c->read_word(c->gpr[4] + 4 * i);
        sum += v;
        x ^= v;
    }
    // The extra event has to fall between the entry hook and the return hook, because it is meant
    // to hit a recording in progress.
    switch (g_extra) {
    case Extra::Mmio: (void)c->read_word(0x1F801814u); break;
    case Extra::Dma: ds_note_dma_write(); break;
    case Extra::Thread: ds_note_thread_switch(); break;
    case Extra::Recurse: (void)psx_datashard_enter(c, kKey); break;
    // 0x400001 is 4,194,305 bytes, one more than 4 MiB, so this single note goes just past the
    // budget.
    case Extra::Budget: ds_note_read(0x80000000u, 0x400001u); break;
    case Extra::None: break;
    }
    c->write_word(kOut, sum);
    c->write_word(kOut + 4, x);
    c->gpr[2] = sum;
    psx_advance_cycles(500);
    // The return hook comes after the writes, the result in v0 and the 500 cycles, so that all of
    // them belong to the recording. Moving it earlier would leave the later effects out of the
    // shard.
    psx_datashard_ret(c);
    c->pc = c->gpr[31];
}

class DataShard : public ::testing::Test {
protected:
    CPUState cpu;
    std::string dir;
    // The table-driven tests call this again for every row, so it must undo whatever a row left
    // behind: shards held in memory, the extra event, and files on disk, which would otherwise
    // break the next row's file and shard counts.
    void SetUp() override
    {
        core_reset(cpu);
        ds_reset();
        g_extra = Extra::None;
        dir = test_dir();
        fs::remove_all(dir);
        fs::create_directories(dir);
        const uint32_t in[4] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
        for (uint32_t i = 0; i < 4; ++i)
            psx_write_word(kIn + 4 * i, in[i]);
        fresh_cpu();
    }
    void TearDown() override { ds_reset(); }
    // Sets up the registers of one identical call. a0 and a1 reappear as the argument words
    // 0x80040000 and 7 in the file header, and v0 is cleared so that a result found there
    // afterwards must come from the replay.
    void fresh_cpu()
    {
        cpu.gpr[4] = kIn;
        cpu.gpr[5] = 7;
        cpu.gpr[2] = 0;
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = kCaller;
    }
    void start(const char *game = "GAME1")
    {
        std::string err;
        ASSERT_TRUE(ds_init(dir.c_str(), game, err)) << err;
        ds_set_enabled(1);
    }
    // The folder is fixed to GAME1, the default of start(), so files() would not see shards stored
    // under another game name.
    std::string shard_dir() const { return dir + "/GAME1/datashards"; }
    std::vector<std::string> files() const
    {
        std::vector<std::string> v;
        if (fs::exists(shard_dir()))
            for (const auto &e : fs::directory_iterator(shard_dir()))
                v.push_back(e.path().filename().string());
        return v;
    }
    std::string stats()
    {
        char buf[1024];
        ds_stats_json(buf, sizeof buf);
        return buf;
    }
    // Plain text search in the statistics. Callers end a pattern with a comma so that a count of 1
    // does not also match 10; poison_stale is the last member and has no comma after it, so the
    // patterns for the poison counters leave it out.
    bool has(const std::string &member) { return stats().find(member) != std::string::npos; }
};

TEST_F(DataShard, RecordsToAFileAndReplaysFromMemoryAndFromTheFile)
{
    start();
    memo_func(&cpu);
    ASSERT_EQ(files().size(), 1u);
    const std::string name = files()[0];
    EXPECT_EQ(name.substr(0, 9), "80050000_");
    // The file, read from the public layout by python3: header, ranges, bytes and the name's CRC-32.
    JsonChecks py(dir + "/py");
    const std::string path = shard_dir() + "/" + name;
    py.add("layout", "{}",
           "(lambda b, n: b[:4] == b'PDS1' and __import__('struct').unpack_from('<IQIIII', b, 4) == "
           "(0x80050000, 500, 1, 1, 16, 8) and __import__('struct').unpack_from('<4I', b, 32) == "
           "(0x80040000, 7, 0, 0) and __import__('struct').unpack_from('<I', b, 48 + 4)[0] == 0xAAAAAAAA and "
           "__import__('struct').unpack_from('<2I', b, 124) == (0x40000, 16) and "
           "b[132:148] == bytes.fromhex('11111111222222223333333344444444') and "
           "__import__('struct').unpack_from('<2I', b, 148) == (0x41000, 8) and "
           "__import__('struct').unpack_from('<2I', b, 156) == (0xAAAAAAAA, 0x44444444) and len(b) == 164 and "
           "n == '80050000_%08X.dss' % __import__('zlib').crc32(b[132:148]))(open('" + path + "', 'rb').read(), '" +
               name + "')");
    EXPECT_EQ(py.run(), "");

    // Same arguments, same input: replayed from memory.
    psx_write_word(kOut, 0);
    psx_write_word(kOut + 4, 0);
    fresh_cpu();
    const uint64_t before = psx_get_cycle_count();
    // The entry hook is called directly instead of memo_func, so the values checked below cannot
    // come from the native body.
    ASSERT_EQ(psx_datashard_enter(&cpu, kKey), 1);
    EXPECT_EQ(cpu.pc, kCaller);
    EXPECT_EQ(cpu.gpr[2], 0xAAAAAAAAu);
    EXPECT_EQ(psx_read_word(kOut), 0xAAAAAAAAu);
    EXPECT_EQ(psx_read_word(kOut + 4), 0x44444444u);
    EXPECT_EQ(psx_get_cycle_count() - before, 500u);
    EXPECT_TRUE(has("\"replays\":1,")) << stats();

    // A fresh state that only has the file.
    ds_reset();
    // The file survived ds_reset, and guest RAM still holds the input bytes, so this call can
    // match the shard read from disk. SetUp would not do here, as it deletes the folder.
    start();
    psx_write_word(kOut, 0);
    fresh_cpu();
    ASSERT_EQ(psx_datashard_enter(&cpu, kKey), 1);
    EXPECT_EQ(psx_read_word(kOut), 0xAAAAAAAAu);
    EXPECT_TRUE(has("\"shards\":1,")) << stats();
}

// One input word changes while the arguments stay the same, so a shard is found but its recorded
// bytes no longer match RAM. The call then counts as a second armed capture, after the one in
// memo_func, and recording is still on because no return hook has run.
TEST_F(DataShard, ChangedInputIsRejectedAndRecordedAgain)
{
    start();
    memo_func(&cpu);
    psx_write_word(kIn + 8, 0x33333334u);
    fresh_cpu();
    EXPECT_EQ(psx_datashard_enter(&cpu, kKey), 0);
    EXPECT_TRUE(has("\"verify_fail\":1,")) << stats();
    EXPECT_TRUE(has("\"captures_armed\":2,")) << stats();
    EXPECT_EQ(g_ds_recording, 1);
}

TEST_F(DataShard, SpoiltRecordingsMakeNoShard)
{
    struct Row {
        const char *name;
        Extra extra;
        const char *counter;
    };
    const Row rows[] = {
        {"reads an I/O register", Extra::Mmio, "\"poison_mmio\":1"},
        {"a DMA transfer writes memory", Extra::Dma, "\"poison_dma\":1"},
        {"a thread-switching system call", Extra::Thread, "\"poison_thread\":1"},
        {"touches 4,194,305 distinct bytes", Extra::Budget, "\"poison_budget\":1"},
        {"re-enters itself", Extra::Recurse, "\"poison_stale\":1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Starts the row from an empty folder and zeroed counters, since the checks look for exact
        // counts.
        SetUp();
        start();
        g_extra = r.extra;
        // 4 MiB of distinct bytes needs the 8 MB RAM mode.
        psx_mod_set_main_ram_8mb(r.extra == Extra::Budget);
        psx_ram_apply_size_request();
        memo_func(&cpu);
        psx_mod_set_main_ram_8mb(0);
        psx_ram_apply_size_request();
        EXPECT_TRUE(has(r.counter)) << stats();
        EXPECT_TRUE(has("\"shards\":0,")) << stats();
        EXPECT_TRUE(files().empty());
        EXPECT_EQ(g_ds_recording, 0);
    }
}

// The bytes read as input are 0x43FFC to 0x44003 (one range of 8), the words at 0x45FFC and
// 0x47000, and the byte at 0x48001: four read ranges. The word at 0x42000 is the one write range.
TEST_F(DataShard, RangesFollowTheBytesTouched)
{
    start();
    // A word written first and read afterwards is no input; a run across a page edge is one range;
    // runs in two pages that do not follow each other are two.
    ASSERT_EQ(psx_datashard_enter(&cpu, kKey), 0);
    psx_write_word(0x80042000u, 5);
    (void)psx_read_word(0x80042000u);
    (void)psx_read_word(0x80043FFCu);
    (void)psx_read_word(0x80044000u);
    (void)psx_read_word(0x80045FFCu);
    (void)psx_read_word(0x80047000u);
    (void)psx_read_byte(0x80048001u); // byte reads are inputs too
    psx_datashard_ret(&cpu);
    ASSERT_EQ(files().size(), 1u);
    std::ifstream f(shard_dir() + "/" + files()[0], std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    ASSERT_GE(b.size(), 124u);
    // Builds a little-endian word. The top byte is cast before the shift because a byte of 0x80 or
    // more shifted by 24 would not fit in an int. Range entries are 8 bytes each from offset 124
    // on, so entry 1 is at 132 and entry 3 at 148.
    const auto u32 = [&](size_t at) { return uint32_t(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; };
    ASSERT_EQ(u32(16), 4u) << "read ranges";
    EXPECT_EQ(u32(124), 0x43FFCu);
    EXPECT_EQ(u32(128), 8u);
    EXPECT_EQ(u32(132), 0x45FFCu);
    EXPECT_EQ(u32(140), 0x47000u);
    EXPECT_EQ(u32(148), 0x48001u);
    EXPECT_EQ(u32(152), 1u);
    EXPECT_EQ(u32(20), 1u) << "write ranges";
}

// A crafted file: one read range over kIn's 16 bytes as they are now and one write range of 8 bytes.
struct Crafted {
    uint32_t key = kKey;
    char magic[5] = "PDS1";
    uint32_t nr = 1, nw = 1, rb = 16, wb = 8;
    DsRange read{0x40000, 16}, write{0x41000, 8};
    uint64_t cycles = 500;
    // Cutting 100 of the 164 bytes leaves 64, less than the 124-byte header; cutting 3 leaves the
    // header whole and the last write bytes missing.
    size_t cut = 0; // bytes dropped from the end

    // Copies the input bytes from guest RAM at the moment of the call, so it must run after SetUp
    // has stored them, or a valid file would fail the input comparison.
    std::string bytes() const
    {
        std::string out(magic, 4);
        const auto put = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i)
                out.push_back(char(uint8_t(v >> (8 * i))));
        };
        put(key);
        put(uint32_t(cycles));
        put(uint32_t(cycles >> 32));
        put(nr);
        put(nw);
        put(rb);
        put(wb);
        // The four argument words must equal a0 to a3 as fresh_cpu leaves them, or the shard would
        // not belong to this call.
        put(kIn);
        put(7);
        put(0);
        put(0);
        // Of the 19 saved register words, index 1 is v0; the accepted rows expect 0x1234 there
        // after the replay.
        for (uint32_t i = 0; i < 19; ++i)
            put(i == 1 ? 0x1234u : 0);
        put(read.offset);
        put(read.length);
        for (uint32_t i = 0; i < 16; ++i)
            out.push_back(char(memory_get_ram_ptr()[(0x40000 + i) & 0x1FFFFF]));
        put(write.offset);
        put(write.length);
        // The bytes A0 to A7 read back as the little-endian word 0xA3A2A1A0 at kOut.
        for (uint32_t i = 0; i < 8; ++i)
            out.push_back(char(0xA0 + i));
        out.resize(out.size() - cut);
        return out;
    }
};

TEST_F(DataShard, CraftedFilesAreRefusedWithoutTouchingRam)
{
    struct Row {
        const char *name;
        void (*craft)(Crafted &);
        const char *reason; // "" = accepted
    };
    // The write ranges straddle a boundary: 0x1FFFFC + 8 ends 4 bytes past 2 MiB. The count
    // 0xFFFFFFF0 tests the size sum: 156 + 0xFFFFFFF0 wraps to 140 in 32 bits, which would seem to
    // fit in a 164-byte file.
    const Row rows[] = {
        {"a well-formed file replays", [](Crafted &) {}, ""},
        {"truncated header", [](Crafted &c) { c.cut = 100; }, "truncated header"},
        {"truncated bytes", [](Crafted &c) { c.cut = 3; }, "counts in the header need"},
        {"read count larger than the file", [](Crafted &c) { c.nr = 0x10000000u; }, "counts in the header need"},
        {"write bytes larger than the file", [](Crafted &c) { c.wb = 0xFFFFFFF0u; }, "counts in the header need"},
        {"write range beyond live RAM", [](Crafted &c) { c.write = {0x1FFFFC, 8}; }, "outside guest memory"},
        {"write range beyond the scratchpad", [](Crafted &c) { c.write = {0x8003FC, 8}; }, "outside guest memory"},
        {"write range of length 0", [](Crafted &c) { c.write = {0x41000, 0}; }, "outside guest memory"},
        {"lengths do not add up", [](Crafted &c) { c.read = {0x40000, 12}; }, "do not add up"},
        {"wrong magic", [](Crafted &c) { c.magic[3] = '2'; }, "magic"},
        {"key differs from the name", [](Crafted &c) { c.key = kKey + 4; }, "key differs"},
        // Replay advances the claimed cycles; one minute of guest time at 33.8688 MHz is the most.
        {"one minute of guest time replays", [](Crafted &c) { c.cycles = 33868800ull * 60; }, ""},
        {"a call longer than a minute", [](Crafted &c) { c.cycles = 33868800ull * 60 + 1; }, "one minute"},
        {"a call of 2^64 - 1 cycles", [](Crafted &c) { c.cycles = ~0ull; }, "one minute"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        start();
        Crafted c;
        r.craft(c);
        // The checksum part of the name is a fixed 00000000 whatever the input bytes are, and the
        // rows with an empty reason still expect a replay.
        const std::string path = shard_dir() + "/80050000_00000000.dss";
        // Must follow start(), since an ofstream creates no folders. The temporary stream closes
        // at the end of this statement, so the file is complete before the entry hook looks for
        // it.
        std::ofstream(path, std::ios::binary) << c.bytes();
        const std::vector<uint8_t> before(memory_get_ram_ptr(), memory_get_ram_ptr() + 0x200000);
        const int replayed = psx_datashard_enter(&cpu, kKey);
        if (!*r.reason) {
            EXPECT_EQ(replayed, 1);
            EXPECT_EQ(cpu.gpr[2], 0x1234u);
            EXPECT_EQ(psx_read_word(kOut), 0xA3A2A1A0u);
            continue;
        }
        EXPECT_EQ(replayed, 0);
        // rfind with position 0 is a starts-with test: the refusal must begin with the path of the
        // offending file.
        EXPECT_EQ(ds_last_refusal().rfind(path + ": ", 0), 0u) << ds_last_refusal();
        EXPECT_NE(ds_last_refusal().find(r.reason), std::string::npos) << ds_last_refusal();
        const std::vector<uint8_t> after(memory_get_ram_ptr(), memory_get_ram_ptr() + 0x200000);
        EXPECT_TRUE(before == after) << "guest RAM changed";
        EXPECT_TRUE(has("\"shards\":0,")) << stats();
    }
}

TEST_F(DataShard, GameIdentifierWithPathCharactersIsRefused)
{
    // Covers both kinds of slash, a leading dot, an empty name and a control character.
    for (const char *id : {"../evil", "a/b", "a\\b", "..", ".hidden", "", "tab\there"}) {
        SCOPED_TRACE(id);
        std::string err;
        EXPECT_FALSE(ds_init(dir.c_str(), id, err));
        EXPECT_EQ(err.rfind(dir + ": game identifier", 0), 0u) << err;
    }
    EXPECT_TRUE(fs::is_empty(dir)) << "nothing was created";
    std::string err;
    EXPECT_TRUE(ds_init(nullptr, "GAME1", err)) << "no cache folder: the store is off";
}

TEST_F(DataShard, StatisticsFragmentParses)
{
    start();
    memo_func(&cpu);
    char buf[1024];
    const int n = ds_stats_json(buf, sizeof buf);
    ASSERT_EQ(size_t(n), std::strlen(buf));
    char tiny[10];
    // With too small a buffer the result is the 9 characters that fit beside the terminator, not
    // the full length that snprintf would return.
    EXPECT_EQ(ds_stats_json(tiny, sizeof tiny), 9);
    JsonChecks json(test_dir() + "/json");
    // The statistics are members without the surrounding braces, so these are added before
    // parsing. A new counter changes the expected 18 members, and one placed after poison_stale
    // also breaks the check on the last name.
    json.add("stats", "{" + std::string(buf, size_t(n)) + "}",
             "d['enabled'] == 1 and d['captures_ok'] == 1 and d['last_key'] == '0x80050000' and "
             "d['recording'] == 0 and list(d)[-1] == 'poison_stale' and len(d) == 18");
    EXPECT_EQ(json.run(), "");
}

} // namespace
