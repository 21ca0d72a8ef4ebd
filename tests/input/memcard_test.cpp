// Memory-card files: the formatted card against the public card layout (built here frame by frame
// from that layout, not from the code under test), slots bound to files, write-back (atomic, kept
// dirty on failure), rebinding, the summary, and imports of other tools' files whose containers are
// built here from their documented headers (.gme, .mcs, raw saves).
#include "input/memcard.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "input_test_support.h"
#include "tests/platform/die_at_rename.h"

namespace fs = std::filesystem;
using inputtest::read_file;
using inputtest::scratch_dir;
using inputtest::write_file;

namespace {

constexpr size_t kCard = 131072;
constexpr size_t kFrame = 128;
constexpr size_t kBlock = 8192;

using Bytes = std::vector<uint8_t>;

uint8_t xor127(const uint8_t *f)
{
    uint8_t x = 0;
    for (int i = 0; i < 127; ++i)
        x ^= f[i];
    return x;
}

// The public layout of a freshly formatted card: header frame "MC" (checksum 0x0E), fifteen free
// directory frames (state 0xA0, no next block, checksum 0xA0), twenty broken-sector entries naming
// no sector (checksum 0x00), unused frames, frame 63 repeating the header, data blocks erased.
Bytes documented_blank_card()
{
    Bytes c(kCard, 0x00);
    c[0] = 'M';
    c[1] = 'C';
    c[127] = 0x0E;
    for (size_t f = 1; f <= 15; ++f) {
        uint8_t *d = &c[f * kFrame];
        d[0] = 0xA0;
        d[8] = 0xFF;
        d[9] = 0xFF;
        d[127] = 0xA0;
    }
    for (size_t f = 16; f <= 35; ++f) {
        uint8_t *b = &c[f * kFrame];
        b[0] = b[1] = b[2] = b[3] = 0xFF;
        b[8] = b[9] = 0xFF;
        b[127] = 0x00;
    }
    std::memcpy(&c[63 * kFrame], &c[0], kFrame);
    std::memset(&c[kBlock], 0xFF, kCard - kBlock);
    return c;
}

std::string as_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

Bytes file_bytes(const fs::path &p)
{
    const std::string s = read_file(p);
    return Bytes(s.begin(), s.end());
}

// A save's blocks as the console stores them: "SC" title header, then filler per block.
Bytes save_blocks(int n, uint8_t fill)
{
    Bytes b(size_t(n) * kBlock, fill);
    b[0] = 'S';
    b[1] = 'C';
    return b;
}

// A .mcs single save: one 128-byte directory frame (state 0x51, size, no next, name, XOR), then
// the save's blocks.
Bytes mcs_file(int n, const char *name, uint8_t fill, uint32_t size_field)
{
    Bytes f(kFrame, 0);
    f[0] = 0x51;
    f[4] = uint8_t(size_field);
    f[5] = uint8_t(size_field >> 8);
    f[6] = uint8_t(size_field >> 16);
    f[7] = uint8_t(size_field >> 24);
    f[8] = f[9] = 0xFF;
    std::memcpy(&f[10], name, std::strlen(name));
    f[127] = xor127(f.data());
    const Bytes data = save_blocks(n, fill);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// A DexDrive .gme file: a 3,904-byte header (signature "123-456-STD", then per-block comment
// fields), then the raw card.
Bytes gme_file(const Bytes &card)
{
    Bytes f(3904, 0);
    const char sig[] = "123-456-STD";
    std::memcpy(f.data(), sig, sizeof sig - 1);
    f[18] = 0x01;
    f[20] = 'M';
    f.insert(f.end(), card.begin(), card.end());
    return f;
}

std::string frame_name(const Bytes &card, int frame)
{
    return std::string(reinterpret_cast<const char *>(&card[size_t(frame) * kFrame + 10]));
}

uint16_t frame_next(const Bytes &card, int frame)
{
    return uint16_t(card[size_t(frame) * kFrame + 8] | card[size_t(frame) * kFrame + 9] << 8);
}

Bytes slot_image(int slot)
{
    Bytes b(kCard);
    EXPECT_EQ(memcard_export_raw(slot, b.data()), 0);
    return b;
}

class Memcard : public ::testing::Test {
protected:
    void SetUp() override
    {
        memcard_reset();
        dir = scratch_dir();
    }
    void TearDown() override { memcard_reset(); }
    // Both slots bound in dir (card1.mcd, card2.mcd), created fresh.
    void init() { memcard_init(dir.string()); }
    int import(const fs::path &p, int mode, int slot = 0)
    {
        kind = -1;
        label[0] = err[0] = '\0';
        return memcard_import_external(slot, p.c_str(), mode, &kind, label, sizeof label, err, sizeof err);
    }
    fs::path dir;
    int kind = -1;
    char label[64] = {};
    char err[512] = {}; // room for a message naming a card file deep in the build tree
};

TEST_F(Memcard, FormattedCardMatchesThePublicLayoutByteForByte)
{
    Bytes img(kCard, 0x5A);
    memcard_format(img.data());
    const Bytes want = documented_blank_card();
    for (size_t i = 0; i < kCard; ++i)
        ASSERT_EQ(img[i], want[i]) << "byte " << i << " (frame " << i / kFrame << ")";
}

TEST_F(Memcard, StartUpCreatesMissingCardFilesFreshlyFormatted)
{
    init();
    const Bytes want = documented_blank_card();
    for (const char *name : {"card1.mcd", "card2.mcd"}) {
        EXPECT_EQ(fs::file_size(dir / name), kCard) << name;
        EXPECT_TRUE(file_bytes(dir / name) == want) << name;
    }
    EXPECT_EQ(memcard_is_present(0), 1);
    EXPECT_EQ(memcard_is_present(1), 1);
    EXPECT_EQ(memcard_is_dirty(0), 0);
    EXPECT_EQ(inputtest::stray_files(dir, {"card1.mcd", "card2.mcd"}), 0);
}

TEST_F(Memcard, ExplicitPathsAndDisabledSlots)
{
    const fs::path own = dir / "sub" / "mine.mcr";
    const MemcardSlotConfig slots[2] = {{own.string(), 1}, {"", 0}};
    memcard_init_slots(dir.string(), slots);
    EXPECT_TRUE(fs::exists(own));
    EXPECT_EQ(memcard_is_present(0), 1);
    EXPECT_EQ(memcard_is_present(1), 0);
    EXPECT_FALSE(fs::exists(dir / "card2.mcd"));
    char path[kMemcardPathMax];
    int32_t present = -1;
    ASSERT_EQ(memcard_debug_info(1, path, sizeof path, nullptr, &present, nullptr), 0);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(memcard_debug_info(2, nullptr, 0, nullptr, nullptr, nullptr), -1);
}

// A file that is not exactly one card is neither loaded nor ever written over.
TEST_F(Memcard, FilesOfTheWrongSizeAreLeftAlone)
{
    const std::string short_file(1000, 'x');
    const std::string long_file(kCard + 1, 'y');
    write_file(dir / "card1.mcd", short_file);
    write_file(dir / "card2.mcd", long_file);
    testing::internal::CaptureStderr();
    init();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("card1.mcd"), std::string::npos) << said;
    EXPECT_EQ(memcard_is_present(0), 0);
    EXPECT_EQ(memcard_is_present(1), 0);
    uint8_t sector[128];
    EXPECT_EQ(memcard_write_sector(0, 0, sector), -1);
    memcard_flush_all();
    EXPECT_EQ(read_file(dir / "card1.mcd"), short_file);
    EXPECT_EQ(read_file(dir / "card2.mcd"), long_file);
}

TEST_F(Memcard, SectorAccessChecksSlotSectorAndCard)
{
    init();
    uint8_t data[128];
    std::memset(data, 0x3C, sizeof data);
    struct Row {
        int slot, sector, want;
    } rows[] = {{0, 0, 0}, {1, 1023, 0}, {0, 1024, -1}, {0, -1, -1}, {2, 0, -1}, {-1, 0, -1}};
    for (const Row &r : rows) {
        EXPECT_EQ(memcard_write_sector(r.slot, r.sector, data), r.want) << r.slot << "/" << r.sector;
        uint8_t back[128] = {};
        EXPECT_EQ(memcard_read_sector(r.slot, r.sector, back), r.want) << r.slot << "/" << r.sector;
        if (r.want == 0) {
            EXPECT_EQ(std::memcmp(back, data, 128), 0);
        }
    }
    EXPECT_EQ(memcard_is_dirty(0), 1);
}

TEST_F(Memcard, FlushWritesTheWholeImageAndClearsDirty)
{
    init();
    uint8_t data[128];
    std::memset(data, 0x77, sizeof data);
    ASSERT_EQ(memcard_write_sector(1, 64, data), 0);
    EXPECT_EQ(read_file(dir / "card2.mcd"), as_string(documented_blank_card())) << "nothing written before a flush";
    memcard_flush_all();
    EXPECT_EQ(memcard_is_dirty(1), 0);
    Bytes want = documented_blank_card();
    std::memset(&want[64 * kFrame], 0x77, kFrame);
    EXPECT_TRUE(file_bytes(dir / "card2.mcd") == want);
    EXPECT_EQ(inputtest::stray_files(dir, {"card1.mcd", "card2.mcd"}), 0);
}

// A run that no longer ends by itself has its cards written from the thread that ends it.
TEST_F(Memcard, AFlushFromAnotherThreadWritesTheDirtyCard)
{
    init();
    uint8_t data[128];
    std::memset(data, 0x5A, sizeof data);
    ASSERT_EQ(memcard_write_sector(0, 200, data), 0);
    bool written = false;
    std::thread([&] { written = memcard_flush_all_within(1000); }).join();
    EXPECT_TRUE(written);
    EXPECT_EQ(memcard_is_dirty(0), 0);
    Bytes want = documented_blank_card();
    std::memset(&want[200 * kFrame], 0x5A, kFrame);
    EXPECT_TRUE(file_bytes(dir / "card1.mcd") == want);
}

TEST_F(Memcard, FailedFlushKeepsTheCardDirtySaysSoAndRetries)
{
    const fs::path sub = dir / "cards";
    memcard_init(sub.string());
    uint8_t data[128];
    std::memset(data, 0x11, sizeof data);
    ASSERT_EQ(memcard_write_sector(0, 100, data), 0);
    fs::remove_all(sub);
    testing::internal::CaptureStderr();
    memcard_flush_all();
    memcard_flush_all();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(memcard_is_dirty(0), 1);
    EXPECT_NE(said.find("memory card 1 not saved"), std::string::npos) << said;
    EXPECT_EQ(said.find("not saved"), said.rfind("not saved")) << "reported once while it keeps failing";
    fs::create_directories(sub);
    testing::internal::CaptureStderr();
    memcard_flush_all();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(memcard_is_dirty(0), 0);
    EXPECT_EQ(file_bytes(sub / "card1.mcd")[100 * kFrame], 0x11);
}

TEST_F(Memcard, ImportRawWritesTheFileOrReportsFailureAndChangesNothing)
{
    const fs::path sub = dir / "cards";
    memcard_init(sub.string());
    Bytes img = documented_blank_card();
    img[kBlock] = 0x42;
    ASSERT_EQ(memcard_import_raw(0, img.data()), 0);
    EXPECT_TRUE(file_bytes(sub / "card1.mcd") == img);
    EXPECT_EQ(memcard_is_dirty(0), 0);

    fs::remove_all(sub);
    Bytes other = img;
    other[kBlock] = 0x43;
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_import_raw(0, other.data()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(slot_image(0)[kBlock], 0x42) << "a failed import leaves the card as it was";
    EXPECT_EQ(memcard_import_raw(0, nullptr), -1);
    EXPECT_EQ(memcard_import_raw(2, img.data()), -1);
    memcard_rebind_path(1, "");
    EXPECT_EQ(memcard_import_raw(1, img.data()), -1) << "unbound slot";
}

TEST_F(Memcard, RebindingLoadsTheCardOfTheNewFile)
{
    init();
    uint8_t data[128];
    std::memset(data, 0x21, sizeof data);
    ASSERT_EQ(memcard_write_sector(0, 70, data), 0);
    Bytes other = documented_blank_card();
    other[kBlock + 5] = 0x99;
    const fs::path other_path = dir / "other" / "b.mcd";
    fs::create_directories(other_path.parent_path());
    write_file(other_path, as_string(other));

    ASSERT_EQ(memcard_rebind_path(0, other_path.c_str()), 0);
    EXPECT_TRUE(slot_image(0) == other) << "the new file's card is loaded";
    EXPECT_EQ(file_bytes(dir / "card1.mcd")[70 * kFrame], 0x21) << "unsaved changes went to the old file first";

    const fs::path fresh = dir / "new" / "c.mcd";
    ASSERT_EQ(memcard_rebind_paths(nullptr, fresh.c_str()), 0);
    EXPECT_TRUE(file_bytes(fresh) == documented_blank_card()) << "a missing file is created formatted";
    EXPECT_EQ(memcard_is_present(1), 1);

    ASSERT_EQ(memcard_rebind_path(1, ""), 0);
    EXPECT_EQ(memcard_is_present(1), 0);
    EXPECT_EQ(memcard_rebind_path(3, "x"), -1);
}

TEST_F(Memcard, RebindDirCarriesCardsIntoAnEmptyFolderAndLoadsExistingOnes)
{
    init();
    uint8_t data[128];
    std::memset(data, 0x55, sizeof data);
    ASSERT_EQ(memcard_write_sector(0, 64, data), 0);
    ASSERT_EQ(memcard_write_sector(1, 64, data), 0);
    const fs::path moved = dir / "moved";
    fs::create_directories(moved);
    Bytes existing = documented_blank_card();
    existing[kBlock] = 0x01;
    write_file(moved / "card2.mcd", as_string(existing));

    EXPECT_EQ(memcard_rebind_dir(""), -1);
    ASSERT_EQ(memcard_rebind_dir(moved.c_str()), 0);
    EXPECT_EQ(file_bytes(moved / "card1.mcd")[64 * kFrame], 0x55) << "card 1 carried over";
    EXPECT_TRUE(file_bytes(moved / "card2.mcd") == existing) << "card 2's file in the new folder is kept";
    EXPECT_TRUE(slot_image(1) == existing);
    EXPECT_EQ(file_bytes(dir / "card2.mcd")[64 * kFrame], 0x55) << "the old file got its unsaved changes";
}

TEST_F(Memcard, ReloadDropsUnsavedChanges)
{
    init();
    uint8_t data[128];
    std::memset(data, 0x66, sizeof data);
    ASSERT_EQ(memcard_write_sector(0, 64, data), 0);
    ASSERT_EQ(memcard_reload_bound(), 0);
    EXPECT_EQ(memcard_is_dirty(0), 0);
    EXPECT_TRUE(slot_image(0) == documented_blank_card());
}

TEST_F(Memcard, SummaryCountsUsedBlocks)
{
    Bytes card = documented_blank_card();
    for (int f : {2, 5}) {
        card[size_t(f) * kFrame] = f == 2 ? 0x51 : 0x53;
        card[size_t(f) * kFrame + 127] = xor127(&card[size_t(f) * kFrame]);
    }
    write_file(dir / "s.mcd", as_string(card));
    MemcardSummary sum{};
    ASSERT_EQ(memcard_summary_path((dir / "s.mcd").c_str(), &sum), 0);
    EXPECT_EQ(sum.exists, 1);
    EXPECT_EQ(sum.valid, 1);
    EXPECT_EQ(sum.used_blocks, 2);
    EXPECT_EQ(sum.total_blocks, 15);
    EXPECT_EQ(sum.used[1], 1);
    EXPECT_EQ(sum.used[4], 1);
    EXPECT_EQ(sum.used[0], 0);
    EXPECT_EQ(sum.bytes_read, int64_t(kCard));
    EXPECT_GT(sum.mtime, 0);
    ASSERT_EQ(memcard_summary_path((dir / "missing.mcd").c_str(), &sum), 0);
    EXPECT_EQ(sum.exists, 0);
    EXPECT_EQ(sum.total_blocks, 15);
    EXPECT_EQ(memcard_summary_path("x", nullptr), -1);
}

// The summary calls a file a card exactly when a slot would load it: 131,072 bytes, no more, no
// less, starting "MC". A card with anything after it is no card to the slot, so it shows no blocks.
TEST_F(Memcard, SummaryCallsOnlyAWholeCardValid)
{
    Bytes card = documented_blank_card();
    card[size_t(3) * kFrame] = 0x51;
    card[size_t(3) * kFrame + 127] = xor127(&card[size_t(3) * kFrame]);
    struct Row {
        const char *name;
        long delta; // bytes added to (or cut from) the card
        int32_t valid, used_blocks;
        int64_t bytes_read;
    } rows[] = {
        {"whole", 0, 1, 1, int64_t(kCard)},
        {"one byte short", -1, 0, 0, int64_t(kCard) - 1},
        {"one byte over", 1, 0, 0, int64_t(kCard)},
        {"a block over", long(kBlock), 0, 0, int64_t(kCard)},
    };
    for (const Row &r : rows) {
        Bytes file = card;
        file.resize(size_t(long(kCard) + r.delta), 0xFF);
        const fs::path p = dir / "sized.mcd";
        write_file(p, as_string(file));
        MemcardSummary sum{};
        ASSERT_EQ(memcard_summary_path(p.c_str(), &sum), 0) << r.name;
        EXPECT_EQ(sum.exists, 1) << r.name;
        EXPECT_EQ(sum.valid, r.valid) << r.name;
        EXPECT_EQ(sum.used_blocks, r.used_blocks) << r.name;
        EXPECT_EQ(sum.used[2], r.used_blocks) << r.name;
        EXPECT_EQ(sum.bytes_read, r.bytes_read) << r.name;
        ASSERT_EQ(memcard_rebind_path(0, p.c_str()), 0) << r.name;
        EXPECT_EQ(memcard_is_present(0), r.valid) << r.name << ": the slot agrees with the summary";
        EXPECT_EQ(file_bytes(p), file) << r.name << ": binding leaves the file alone";
        ASSERT_EQ(memcard_rebind_path(0, ""), 0);
    }
}

TEST_F(Memcard, DebugReadBufferIsCutAtTheEndOfTheCard)
{
    init();
    std::vector<uint8_t> out(0x1000);
    EXPECT_EQ(memcard_debug_read_buffer(0, 0x1FF00, 0x1000, out.data()), 0x100);
    EXPECT_EQ(memcard_debug_read_buffer(0, 0x20000, 4, out.data()), 0);
    EXPECT_EQ(memcard_debug_read_buffer(0, 0, 0, out.data()), 0);
    EXPECT_EQ(memcard_debug_read_buffer(0, 0, 2, out.data()), 2);
    EXPECT_EQ(out[0], 'M');
}

// ---- Imports ----

TEST_F(Memcard, ImportFindsACardBehindAGmeHeader)
{
    init();
    Bytes card = documented_blank_card();
    card[kBlock * 3 + 9] = 0xAB;
    write_file(dir / "in.gme", as_string(gme_file(card)));
    ASSERT_EQ(import(dir / "in.gme", 0), 0) << err;
    EXPECT_EQ(kind, 0);
    EXPECT_STREQ(label, "CARD IMAGE");
    EXPECT_TRUE(slot_image(0) == card);
    EXPECT_TRUE(file_bytes(dir / "card1.mcd") == card) << "flushed at once";
    Bytes gme = gme_file(card);
    EXPECT_EQ(mc_find_card_offset(gme.data(), gme.size()), 3904);
}

TEST_F(Memcard, ImportsSingleSaves)
{
    init();
    write_file(dir / "RACE-SAVE.mcs", as_string(mcs_file(2, "BASCUS-00000RACE", 0x31, 2 * kBlock)));
    ASSERT_EQ(import(dir / "RACE-SAVE.mcs", 1), 0) << err;
    EXPECT_EQ(kind, 1);
    EXPECT_STREQ(label, "BASCUS-00000RACE");
    Bytes card = slot_image(0);
    EXPECT_EQ(card[1 * kFrame], 0x51);
    EXPECT_EQ(card[2 * kFrame], 0x53);
    EXPECT_EQ(frame_next(card, 1), 1);
    EXPECT_EQ(frame_next(card, 2), 0xFFFF);
    EXPECT_EQ(card[1 * kFrame + 127], xor127(&card[1 * kFrame]));
    EXPECT_EQ(card[1 * kFrame + 4] | card[1 * kFrame + 5] << 8, int(2 * kBlock));
    EXPECT_EQ(card[1 * kBlock], 'S');
    EXPECT_EQ(card[2 * kBlock + 1], 0x31);
    EXPECT_TRUE(file_bytes(dir / "card1.mcd") == card);

    // A raw save of 15 blocks fills an empty card (slot 2) and is named after its file.
    write_file(dir / "big.bin", as_string(save_blocks(15, 0x44)));
    ASSERT_EQ(import(dir / "big.bin", 0, 1), 0) << err;
    card = slot_image(1);
    EXPECT_EQ(card[15 * kFrame], 0x53);
    EXPECT_EQ(frame_name(card, 1), "big");
}

TEST_F(Memcard, ImportNamesRawSavesAfterTheirFile)
{
    init();
    struct Row {
        const char *file;
        const char *name;
    } rows[] = {
        {"ABCDEFGHIJKLMNOPQRS.srm", "ABCDEFGHIJKLMNOPQRS"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRST"},
        {".hidden", "IMPORTED"},
    };
    int frame = 1;
    for (const Row &r : rows) {
        write_file(dir / r.file, as_string(save_blocks(1, 0x10)));
        ASSERT_EQ(import(dir / r.file, 0), 0) << r.file << ": " << err;
        EXPECT_EQ(frame_name(slot_image(0), frame), r.name) << r.file;
        EXPECT_STREQ(label, r.name);
        ++frame;
    }
}

TEST_F(Memcard, TwoBlockSaveGoesIntoTheFreeFrames)
{
    init();
    Bytes card = documented_blank_card();
    for (int f = 1; f <= 15; ++f) {
        if (f == 3 || f == 7)
            continue;
        uint8_t *d = &card[size_t(f) * kFrame];
        d[0] = 0x52;
        d[127] = xor127(d);
    }
    ASSERT_EQ(memcard_import_raw(0, card.data()), 0);
    write_file(dir / "two.bin", as_string(save_blocks(2, 0x77)));
    ASSERT_EQ(import(dir / "two.bin", 0), 0) << err;
    card = slot_image(0);
    EXPECT_EQ(card[3 * kFrame], 0x51);
    EXPECT_EQ(frame_next(card, 3), 6);
    EXPECT_EQ(card[7 * kFrame], 0x53);
    EXPECT_EQ(frame_next(card, 7), 0xFFFF);
    EXPECT_EQ(card[7 * kBlock + 100], 0x77);
}

TEST_F(Memcard, ImportRefusalsLeaveTheCardAsItWas)
{
    init();
    write_file(dir / "one.bin", as_string(save_blocks(1, 0x20)));
    ASSERT_EQ(import(dir / "one.bin", 0), 0) << err;
    const Bytes before = slot_image(0);
    write_file(dir / "empty.mcd", "");
    write_file(dir / "odd.bin", std::string(5000, 'S'));
    write_file(dir / "too-big.ps2", std::string(0x800001, 0));
    write_file(dir / "sixteen.mcs", as_string(mcs_file(16, "X", 0, 0)));
    write_file(dir / "card.mcr", as_string(documented_blank_card()));
    write_file(dir / "big.bin", as_string(save_blocks(15, 1)));
    write_file(dir / "bad-size.mcs", as_string(mcs_file(1, "Y", 0, 1234)));
    ASSERT_EQ(mkfifo((dir / "fifo.mcd").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.mcd");
    struct Row {
        fs::path file;
        int mode;
        int slot;
        const char *err;
    } rows[] = {
        {dir / "one.bin", 0, 0, "A save named \"one\" is already on this card"},
        {dir / "one.bin", 0, 2, "Invalid memory-card slot"},
        {"", 0, 0, "No file selected"},
        {dir / "missing.mcs", 0, 0, "Cannot open the selected file"},
        {dir / "empty.mcd", 0, 0, "The selected file is empty"},
        {dir / "fifo.mcd", 0, 0, "The selected file is not a regular file"},
        {dir / "folder.mcd", 0, 0, "The selected file is not a regular file"},
        {dir / "too-big.ps2", 0, 0, "That is a PS2 card (too large); PS1 cards are 128 KB"},
        {dir / "odd.bin", 0, 0,
         "Not a PS1 card image or save file (use .mcd/.mcr/.gme/.vm1/.mcs or a MemcardRex raw save)"},
        {dir / "sixteen.mcs", 0, 0,
         "Not a PS1 card image or save file (use .mcd/.mcr/.gme/.vm1/.mcs or a MemcardRex raw save)"},
        {dir / "bad-size.mcs", 0, 0,
         "Not a PS1 card image or save file (use .mcd/.mcr/.gme/.vm1/.mcs or a MemcardRex raw save)"},
        {dir / "card.mcr", 1, 0, "That is a memory card image - use MEMORY CARDS to load it"},
        {dir / "one.bin", 2, 1, "That is a single save - use LOAD EXTERNAL SAVE for it"},
        {dir / "big.bin", 0, 0, "Not enough free space: needs 15 blocks, card has 14 free"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(import(r.file, r.mode, r.slot), -1) << r.file;
        EXPECT_STREQ(err, r.err) << r.file;
    }
    EXPECT_TRUE(slot_image(0) == before);
    EXPECT_TRUE(file_bytes(dir / "card1.mcd") == before);
}

// A card whose header is broken but which holds data is never formatted over by a save import.
TEST_F(Memcard, SaveIntoABrokenCardIsRefusedNotFormatted)
{
    init();
    Bytes broken = documented_blank_card();
    broken[0] = 'X';
    broken[kBlock + 1] = 0x12;
    ASSERT_EQ(memcard_import_raw(0, broken.data()), 0);
    write_file(dir / "one.bin", as_string(save_blocks(1, 0x20)));
    EXPECT_EQ(import(dir / "one.bin", 0), -1);
    EXPECT_NE(std::string(err).find("not a valid memory card"), std::string::npos) << err;
    EXPECT_TRUE(slot_image(0) == broken);
    EXPECT_TRUE(file_bytes(dir / "card1.mcd") == broken);

    // A blank slot (all zero) is formatted first.
    const Bytes zero(kCard, 0);
    ASSERT_EQ(memcard_import_raw(1, zero.data()), 0);
    ASSERT_EQ(import(dir / "one.bin", 0, 1), 0) << err;
    const Bytes card = slot_image(1);
    EXPECT_EQ(card[0], 'M');
    EXPECT_EQ(card[kFrame], 0x51);
}

// A card file is replaced whole: a process killed in the middle of a flush leaves the old card or
// the new one on disk, never a mixture or a cut file. The kill comes at a chosen byte of the new file
// (the file-size limit ends the writer with SIGXFSZ at exactly that byte, however fast the machine
// runs it) or with the new card whole at its rename; the temporary it leaves is removed at the next
// bind. A process killed between whole flushes leaves the last one.
TEST_F(Memcard, KilledDuringFlushLeavesAWholeCard)
{
    const fs::path file = dir / "card1.mcd";
    // Version k: a formatted card whose data blocks are all k.
    auto version = [](uint8_t k) {
        Bytes c = documented_blank_card();
        std::memset(&c[kBlock], k, kCard - kBlock);
        return c;
    };
    // The temporaries beside card1.mcd.
    auto temporaries = [&] {
        std::vector<fs::path> found;
        for (const auto &e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("card1.mcd.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp")
                found.push_back(e.path());
        }
        return found;
    };
    // Each round's child binds the folder, writes version 1 into its slot and flushes it; -1 flushes
    // versions 1, 2 and 3 whole and is then killed; -2 is killed at the rename of version 1's flush.
    constexpr int64_t kWholeFlushes = -1, kAtRename = -2;
    const int64_t limits[] = {0, 1, kFrame, kCard / 2, kCard - 1, kWholeFlushes, kAtRename};
    for (const int64_t limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        write_file(file, as_string(version(0)));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            signal(SIGXFSZ, SIG_DFL);
            memcard_init(dir.string());
            for (uint8_t k = 1; k <= (limit == kWholeFlushes ? 3 : 1); ++k) {
                const Bytes v = version(k);
                for (int s = 64; s < 1024; ++s)
                    memcard_write_sector(0, s, &v[size_t(s) * kFrame]);
                if (limit >= 0) {
                    const rlimit cut{rlim_t(limit), rlim_t(limit)};
                    setrlimit(RLIMIT_FSIZE, &cut);
                }
                if (limit == kAtRename && !die_at_next_rename())
                    _exit(9);
                memcard_flush(0);
            }
            if (limit != kWholeFlushes)
                _exit(7); // the flush came through whole: the limit did not cut it
            raise(SIGKILL);
            _exit(8);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), limit == kWholeFlushes ? SIGKILL : limit == kAtRename ? SIGSYS : SIGXFSZ);
        const Bytes got = file_bytes(file);
        ASSERT_EQ(got.size(), kCard);
        EXPECT_TRUE(got == version(limit == kWholeFlushes ? 3 : 0))
            << "torn card or not the one expected: blocks hold " << int(got[kBlock]);
        const std::vector<fs::path> left = temporaries();
        if (limit == kWholeFlushes) {
            EXPECT_TRUE(left.empty());
        } else if (limit == kAtRename) {
            ASSERT_EQ(left.size(), 1u) << "the killed writer's temporary";
            EXPECT_TRUE(file_bytes(left[0]) == version(1)) << "the new card, whole, not put in place";
        } else {
            ASSERT_EQ(left.size(), 1u) << "the killed writer's temporary";
            EXPECT_EQ(fs::file_size(left[0]), uintmax_t(limit)) << "cut where the writer was killed";
        }
        memcard_init(dir.string());
        EXPECT_EQ(inputtest::stray_files(dir, {"card1.mcd", "card2.mcd"}), 0) << "the next bind removes it";
        EXPECT_TRUE(slot_image(0) == got);
        memcard_reset();
    }
}

// ---- Files that must not be replaced, write-back failures, the writer thread ----

// Something that is there but cannot be loaded may be the player's card: only a path where nothing
// exists gets a new blank card. The slot holds no card, the reason is on standard error, and
// nothing (not even a flush at exit) writes over it.
TEST_F(Memcard, AnExistingCardThatCannotBeOpenedIsNeverReplaced)
{
    const fs::path card = dir / "card1.mcd";
    const std::string mine = as_string(documented_blank_card());
    struct Row {
        const char *name;
        bool fails_for_root; // root opens files whatever their permission bits say
        const char *reason;
        void (*make)(const fs::path &card, const std::string &text);
        bool (*unchanged)(const fs::path &card, const std::string &text);
    };
    const Row rows[] = {
        {"card without read permission", false, "cannot be opened (Permission denied)",
         [](const fs::path &p, const std::string &t) {
             write_file(p, t);
             fs::permissions(p, fs::perms::none);
         },
         [](const fs::path &p, const std::string &t) {
             fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
             return read_file(p) == t;
         }},
        {"a folder in place of the card", true, "not a regular file",
         [](const fs::path &p, const std::string &) {
             fs::create_directory(p);
             write_file(p / "inside", "kept");
         },
         [](const fs::path &p, const std::string &) { return fs::is_directory(p) && read_file(p / "inside") == "kept"; }},
        {"a link that points at itself", true, "cannot be opened (Too many levels of symbolic links)",
         [](const fs::path &p, const std::string &) { fs::create_symlink("card1.mcd", p); },
         [](const fs::path &p, const std::string &) {
             return fs::is_symlink(fs::symlink_status(p)) && fs::read_symlink(p) == "card1.mcd";
         }},
        {"a FIFO in place of the card", true, "not a regular file",
         [](const fs::path &p, const std::string &) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         [](const fs::path &p, const std::string &) { return fs::is_fifo(fs::symlink_status(p)); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.fails_for_root && geteuid() == 0) {
            std::printf("row \"%s\" not run: running as root, which opens the file anyway; the other rows "
                        "fail for root too\n",
                        row.name);
            continue;
        }
        memcard_reset();
        fs::remove_all(dir);
        fs::create_directories(dir);
        row.make(card, mine);
        testing::internal::CaptureStderr();
        init();
        memcard_flush_all();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(memcard_is_present(0), 0);
        EXPECT_EQ(memcard_is_present(1), 1) << "the missing card 2 is still created";
        EXPECT_NE(said.find(card.string() + ": " + row.reason + "; the slot holds no card"), std::string::npos)
            << said;
        uint8_t sector[128] = {};
        EXPECT_EQ(memcard_write_sector(0, 64, sector), -1);
        memcard_flush_all();
        EXPECT_TRUE(row.unchanged(card, mine));
        EXPECT_EQ(inputtest::stray_files(dir, {"card1.mcd", "card2.mcd"}), 0);
    }
}

// A stale temporary is a regular file named "<card>.XXXXXX.tmp"; binding the card removes those
// and nothing else.
TEST_F(Memcard, BindingRemovesTheTemporariesAKilledWriteLeft)
{
    const std::string junk(kCard, 'j');
    for (const char *name : {"card1.mcd.Ab3dE9.tmp", "card1.mcd.zzzzzz.tmp", "card2.mcd.000000.tmp"})
        write_file(dir / name, junk);
    const char *kept[] = {"card1.mcd.tmp", "card1.mcd.Ab3dE.tmp", "card1.mcd.Ab3dE9x.tmp", "card1.mcd.Ab-dE9.tmp",
                          "card1.mcd.Ab3dE9.TMP", "card3.mcd.Ab3dE9.tmp", "xcard1.mcd.Ab3dE9.tmp"};
    for (const char *name : kept)
        write_file(dir / name, "mine");
    fs::create_directory(dir / "card1.mcd.Dir000.tmp");
    init();
    EXPECT_EQ(memcard_is_present(0), 1);
    for (const char *name : {"card1.mcd.Ab3dE9.tmp", "card1.mcd.zzzzzz.tmp", "card2.mcd.000000.tmp"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const char *name : kept)
        EXPECT_EQ(read_file(dir / name), "mine") << name;
    EXPECT_TRUE(fs::is_directory(dir / "card1.mcd.Dir000.tmp"));
}

// After a failed write-back the slot's unsaved sectors exist only in memory: the slot keeps its
// file, as the "will retry" line promises, until they are saved.
TEST_F(Memcard, SlotWithUnsavedChangesKeepsItsFileUntilTheyAreSaved)
{
    const fs::path sub = dir / "cards";
    memcard_init(sub.string());
    uint8_t data[128];
    std::memset(data, 0x5E, sizeof data);
    ASSERT_EQ(memcard_write_sector(0, 90, data), 0);
    fs::remove_all(sub); // the folder is gone (for root too): every write-back fails
    const fs::path other = dir / "other.mcd";
    const fs::path elsewhere = dir / "elsewhere";
    struct Row {
        const char *name;
        int (*call)(const fs::path &other, const fs::path &elsewhere);
    } rows[] = {
        {"rebind_path", [](const fs::path &o, const fs::path &) { return memcard_rebind_path(0, o.c_str()); }},
        {"unbind", [](const fs::path &, const fs::path &) { return memcard_rebind_path(0, ""); }},
        {"rebind_paths", [](const fs::path &o, const fs::path &) { return memcard_rebind_paths(o.c_str(), nullptr); }},
        {"rebind_dir", [](const fs::path &, const fs::path &e) { return memcard_rebind_dir(e.c_str()); }},
    };
    testing::internal::CaptureStderr();
    for (const Row &row : rows) {
        EXPECT_EQ(row.call(other, elsewhere), -1) << row.name;
        char path[kMemcardPathMax];
        ASSERT_EQ(memcard_debug_info(0, path, sizeof path, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(std::string(path), (sub / "card1.mcd").string()) << row.name;
        EXPECT_EQ(memcard_is_dirty(0), 1) << row.name;
        EXPECT_EQ(slot_image(0)[90 * kFrame], 0x5E) << row.name;
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("memory card 1 not saved (will retry): "), std::string::npos) << said;
    EXPECT_NE(said.find("memory card 1 stays bound to " + (sub / "card1.mcd").string() +
                        ": its unsaved changes could not be written there"),
              std::string::npos)
        << said;
    EXPECT_FALSE(fs::exists(other));
    EXPECT_EQ(memcard_is_present(1), 1) << "rebind_dir moved the clean slot 2";

    // Once the changes can be saved, the slot moves and takes nothing of them to the new file.
    fs::create_directories(sub);
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_rebind_path(0, other.c_str()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_bytes(sub / "card1.mcd")[90 * kFrame], 0x5E);
    EXPECT_TRUE(file_bytes(other) == documented_blank_card());
}

// An import is a success only once its card is in the slot's file; until then the slot keeps the
// card it had.
TEST_F(Memcard, ImportWritesTheCardBeforeItReplacesTheSlotsCard)
{
    const fs::path sub = dir / "cards";
    memcard_init(sub.string());
    uint8_t data[128];
    std::memset(data, 0x3A, sizeof data);
    ASSERT_EQ(memcard_write_sector(0, 70, data), 0);
    const Bytes before = slot_image(0);
    Bytes card = documented_blank_card();
    card[kBlock + 7] = 0xCD;
    write_file(dir / "in.gme", as_string(gme_file(card)));
    write_file(dir / "one.bin", as_string(save_blocks(1, 0x20)));
    fs::remove_all(sub);
    testing::internal::CaptureStderr();
    for (const char *file : {"in.gme", "one.bin"}) {
        EXPECT_EQ(import(dir / file, 0), -1) << file;
        EXPECT_EQ(std::string(err).rfind("Cannot save the memory card: " + (sub / "card1.mcd").string() + ": ", 0), 0u)
            << err;
        EXPECT_TRUE(slot_image(0) == before) << file;
        EXPECT_EQ(memcard_is_dirty(0), 1) << file << ": the unsaved sector is still waiting for its file";
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("memory card 1 not imported: "), std::string::npos) << said;

    // A slot without a file has nowhere to keep an imported card.
    memcard_rebind_path(1, "");
    EXPECT_EQ(import(dir / "in.gme", 0, 1), -1);
    EXPECT_STREQ(err, "Cannot save the memory card: no card file is bound to this slot");
    EXPECT_EQ(memcard_is_present(1), 0);

    // With the folder back, the same import lands in the file and the slot, clean.
    fs::create_directories(sub);
    ASSERT_EQ(import(dir / "in.gme", 0), 0) << err;
    EXPECT_TRUE(file_bytes(sub / "card1.mcd") == card);
    EXPECT_TRUE(slot_image(0) == card);
    EXPECT_EQ(memcard_is_dirty(0), 0);
}

// The host frame's write-back hands a copy to the writer thread and returns: with the thread held,
// the file is untouched when the call returns. Only the newest copy is written, later changes are
// not lost, and the exit flush writes whatever is still waiting.
TEST_F(Memcard, HostWriteBacksGoThroughTheWriterThread)
{
    init();
    const fs::path file = dir / "card1.mcd";
    const std::string blank = read_file(file);
    uint8_t a[128], b[128], c[128];
    std::memset(a, 0xA1, sizeof a);
    std::memset(b, 0xB2, sizeof b);
    std::memset(c, 0xC3, sizeof c);

    memcard_writer_hold(1);
    ASSERT_EQ(memcard_write_sector(0, 64, a), 0);
    memcard_queue_writeback();
    EXPECT_EQ(read_file(file), blank) << "the caller did not write the file itself";
    ASSERT_EQ(memcard_write_sector(0, 65, b), 0);
    memcard_queue_writeback(); // replaces the waiting copy
    EXPECT_EQ(memcard_is_dirty(0), 1);
    memcard_writer_hold(0);
    memcard_wait_writes();
    Bytes got = file_bytes(file);
    EXPECT_EQ(got[64 * kFrame], 0xA1);
    EXPECT_EQ(got[65 * kFrame], 0xB2);
    EXPECT_EQ(memcard_is_dirty(0), 0);

    // A change made after the copy was taken stays dirty until it is handed over too.
    memcard_writer_hold(1);
    ASSERT_EQ(memcard_write_sector(0, 66, a), 0);
    memcard_queue_writeback();
    ASSERT_EQ(memcard_write_sector(0, 67, b), 0);
    memcard_writer_hold(0);
    memcard_wait_writes();
    got = file_bytes(file);
    EXPECT_EQ(got[66 * kFrame], 0xA1);
    EXPECT_EQ(got[67 * kFrame], 0xFF) << "the copy was taken before this sector";
    EXPECT_EQ(memcard_is_dirty(0), 1);
    memcard_queue_writeback();
    memcard_wait_writes();
    EXPECT_EQ(file_bytes(file)[67 * kFrame], 0xB2);
    EXPECT_EQ(memcard_is_dirty(0), 0);

    // The exit flush does not leave a waiting copy behind: it writes the newest image itself.
    memcard_writer_hold(1);
    ASSERT_EQ(memcard_write_sector(0, 68, c), 0);
    memcard_queue_writeback();
    memcard_flush_all();
    EXPECT_EQ(file_bytes(file)[68 * kFrame], 0xC3);
    EXPECT_EQ(memcard_is_dirty(0), 0);
    EXPECT_EQ(inputtest::stray_files(dir, {"card1.mcd", "card2.mcd"}), 0);

    // A copy still waiting when a card is imported never lands over the imported card.
    memcard_writer_hold(1);
    ASSERT_EQ(memcard_write_sector(0, 69, c), 0);
    memcard_queue_writeback();
    Bytes card = documented_blank_card();
    card[kBlock + 1] = 0x77;
    write_file(dir / "in.mcd", as_string(card));
    ASSERT_EQ(import(dir / "in.mcd", 2), 0) << err;
    memcard_writer_hold(0);
    memcard_wait_writes();
    EXPECT_TRUE(file_bytes(file) == card);
    EXPECT_EQ(memcard_is_dirty(0), 0);
}

// A write-back that fails on the writer thread keeps the card dirty, is reported once and is handed
// over again until it succeeds.
TEST_F(Memcard, FailedWriteBackOnTheWriterThreadIsRetried)
{
    const fs::path sub = dir / "cards";
    memcard_init(sub.string());
    uint8_t data[128];
    std::memset(data, 0x4D, sizeof data);
    ASSERT_EQ(memcard_write_sector(1, 100, data), 0);
    fs::remove_all(sub);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        memcard_queue_writeback();
        memcard_wait_writes();
        EXPECT_EQ(memcard_is_dirty(1), 1);
    }
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("memory card 2 not saved (will retry): "), std::string::npos) << said;
    EXPECT_EQ(said.find("not saved"), said.rfind("not saved")) << "reported once while it keeps failing";
    fs::create_directories(sub);
    testing::internal::CaptureStderr();
    memcard_queue_writeback();
    memcard_wait_writes();
    said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(memcard_is_dirty(1), 0);
    EXPECT_NE(said.find("memory card 2 saved to " + (sub / "card2.mcd").string()), std::string::npos) << said;
    EXPECT_EQ(file_bytes(sub / "card2.mcd")[100 * kFrame], 0x4D);
}

} // namespace
