// The slot entries for callers outside the program's own menus and commands, on the running sample:
// a protocol save read back whole from its slot and handed in again as a blob returns a machine
// that ran on elsewhere to the saved moment at the next poll (the same state digests, VBlank by
// VBlank, as the run that went on from the save); a protocol load takes the slot's file over a
// pending blob; the BIOS and entry words are those in the slot file's header. Refused: blobs
// outside 1 byte to 64 MiB, slot files that are missing, empty or over 16 MiB, everything before
// configuration; a slot write that fails leaves no file (and an earlier one whole); a slot write of
// what the slots would not read back or load (the load's whole-blob check), which leaves the slot's
// state as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "state_machine.h"

namespace {

constexpr uint32_t kRows = 120;

std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return f ? std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>())
             : std::vector<uint8_t>{};
}

uint32_t le32(const std::vector<uint8_t> &b, size_t off)
{
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

// Saves the slot through the protocol request at frame `at`, then keeps the digests of the VBlanks
// after the save was served.
std::vector<StateDigestRow> save_and_record(int slot, uint32_t at)
{
    DigestRun r;
    r.count = kRows;
    bool requested = false;
    r.step = [&](uint32_t frame) {
        if (frame == at)
            requested = savestate_request_save_protocol(slot) == 1;
    };
    r.ready = [&] { return requested && !savestate_pending(); };
    EXPECT_NE(digest_run(r, 2000), GuestRunEnd::cannot_go_on);
    EXPECT_TRUE(requested);
    EXPECT_EQ(savestate_take_save_failed(), 0) << savestate_last_error();
    return r.rows;
}

// The digests of the VBlanks after the pending load completed; frame_loaded is the VBlank that first
// saw it completed (1: before the first VBlank after the request).
std::vector<StateDigestRow> record_after_load(uint32_t &frame_loaded)
{
    DigestRun r;
    r.count = kRows;
    frame_loaded = 0;
    r.ready = [&] {
        if (!frame_loaded && savestate_take_load_completed())
            frame_loaded = g_guest_machine.frames;
        return frame_loaded != 0;
    };
    EXPECT_NE(digest_run(r, 2000), GuestRunEnd::cannot_go_on);
    EXPECT_EQ(savestate_take_load_failed(), 0) << savestate_last_error();
    return r.rows;
}

void expect_same_run(const std::vector<StateDigestRow> &a, const std::vector<StateDigestRow> &b, const char *what)
{
    ASSERT_EQ(a.size(), kRows) << what;
    std::string parts;
    const int first = first_difference(a, b, parts);
    EXPECT_EQ(first, -1) << what << ": first difference at row " << first << " in " << parts;
}

// Runs before any configuration (each case is a process of its own).
TEST(SavestateProtocol, EverySlotEntryRefusesBeforeConfiguration)
{
    uint32_t checksum = 1, entry = 1;
    savestate_get_integrity(&checksum, &entry);
    EXPECT_EQ(checksum, 0u);
    EXPECT_EQ(entry, 0u);
    savestate_get_integrity(nullptr, nullptr);
    std::vector<uint8_t> data;
    std::string err;
    EXPECT_FALSE(savestate_read_slot(0, data, err));
    EXPECT_EQ(err, "savestates are not configured");
    const uint8_t byte = 1;
    EXPECT_FALSE(savestate_write_slot(0, &byte, 1, err));
    EXPECT_EQ(err, "savestates are not configured");
    EXPECT_EQ(savestate_request_save_protocol(0), 0);
    EXPECT_EQ(savestate_request_load_protocol(0), 0);
    EXPECT_EQ(savestate_request_load_blob_protocol(&byte, 1), 0);
    EXPECT_NE(savestate_last_error().find("not configured"), std::string::npos) << savestate_last_error();
    EXPECT_EQ(savestate_pending(), 0);
}

class SavestateProtocolMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = state_scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::string err;
        ASSERT_TRUE(state_power_on(dir, err)) << err;
    }
    std::string dir;
};

TEST_F(SavestateProtocolMachine, BlobOfAProtocolSaveReturnsTheMachineToTheSavedMoment)
{
    const std::vector<StateDigestRow> saved = save_and_record(3, 30);
    ASSERT_EQ(savestate_slot_exists(3), 1);

    std::vector<uint8_t> blob;
    std::string err;
    ASSERT_TRUE(savestate_read_slot(3, blob, err)) << err;
    EXPECT_TRUE(blob == file_bytes(savestate_slot_path(3))) << "the whole slot file";
    // The header's BIOS checksum and entry words (offsets 8 and 12) are what the slots demand.
    uint32_t checksum = 0, entry = 0;
    savestate_get_integrity(&checksum, &entry);
    ASSERT_GE(blob.size(), 36u);
    EXPECT_EQ(checksum, le32(blob, 8));
    EXPECT_EQ(entry, le32(blob, 12));
    uint32_t only_entry = 0;
    savestate_get_integrity(nullptr, &only_entry);
    EXPECT_EQ(only_entry, le32(blob, 12));

    // A fresh machine that ran elsewhere: the blob is taken at the next poll, before its next VBlank.
    ASSERT_TRUE(state_power_on(dir, err)) << err;
    ASSERT_EQ(guest_machine_run(45), GuestRunEnd::frame_limit);
    ASSERT_EQ(savestate_request_load_blob_protocol(blob.data(), blob.size()), 1);
    EXPECT_EQ(savestate_pending(), 1);
    uint32_t frame_loaded = 0;
    expect_same_run(saved, record_after_load(frame_loaded), "after the blob load");
    EXPECT_EQ(frame_loaded, 1u);
    EXPECT_EQ(savestate_pending(), 0);

    // A protocol load of the slot while a blob of another moment is pending takes the slot's file.
    const std::vector<uint8_t> elsewhere = state_raw_blob();
    ASSERT_EQ(savestate_request_load_blob_protocol(elsewhere.data(), elsewhere.size()), 1);
    ASSERT_EQ(savestate_request_load_protocol(3), 1);
    expect_same_run(saved, record_after_load(frame_loaded), "after the protocol load over a pending blob");
    EXPECT_EQ(frame_loaded, 1u);
}

TEST_F(SavestateProtocolMachine, BlobsOutsideOneByteToSixtyFourMiBAreRefused)
{
    ASSERT_EQ(guest_machine_run(30), GuestRunEnd::frame_limit); // the sample running, its interrupt checks polling
    const std::vector<uint8_t> big((64u << 20) + 1, 0x5A);
    const struct {
        const char *what;
        const uint8_t *data;
        size_t size;
        int noted;
    } cases[] = {
        {"no data", nullptr, 16, 0},
        {"0 bytes", big.data(), 0, 0},
        {"64 MiB + 1", big.data(), big.size(), 0},
        {"64 MiB", big.data(), big.size() - 1, 1},
        {"1 byte", big.data(), 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(savestate_request_load_blob_protocol(c.data, c.size), c.noted) << c.what;
        EXPECT_EQ(savestate_pending(), c.noted) << c.what;
        if (!c.noted)
            continue;
        // Taken at the next poll, where the loader refuses it whole and the guest runs on.
        ASSERT_EQ(guest_machine_run(2), GuestRunEnd::frame_limit);
        EXPECT_EQ(savestate_pending(), 0) << c.what;
        EXPECT_EQ(savestate_take_load_failed(), 1) << c.what;
        EXPECT_EQ(savestate_take_load_completed(), 0) << c.what;
        EXPECT_NE(savestate_last_error().find("LOAD FAILED blob"), std::string::npos) << savestate_last_error();
    }
}

TEST_F(SavestateProtocolMachine, SlotFilesMissingEmptyOrOverSixteenMiBAreRefused)
{
    const std::string path = savestate_slot_path(5);
    const auto put = [&](size_t bytes) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << std::string(bytes, 'S');
    };
    const struct {
        const char *what;
        long long bytes; // -1: no file
        bool read;
        const char *reason; // in the error, after the path
    } cases[] = {
        {"missing", -1, false, "No such file"},
        {"empty", 0, false, "empty"},
        {"16 MiB + 1", (16ll << 20) + 1, false, "larger"},
        {"16 MiB", 16ll << 20, true, ""},
        {"1 byte", 1, true, ""},
    };
    for (const auto &c : cases) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (c.bytes >= 0)
            put(size_t(c.bytes));
        std::vector<uint8_t> data = {7};
        std::string err;
        EXPECT_EQ(savestate_read_slot(5, data, err), c.read) << c.what << ": " << err;
        if (c.read) {
            EXPECT_EQ(data.size(), size_t(c.bytes)) << c.what;
            EXPECT_TRUE(data == file_bytes(path)) << c.what;
        } else {
            EXPECT_NE(err.find(path), std::string::npos) << c.what << ": " << err;
            EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
            EXPECT_EQ(data, std::vector<uint8_t>{7}) << c.what << ": the caller's buffer is untouched";
        }
    }
    std::vector<uint8_t> data;
    std::string err;
    EXPECT_FALSE(savestate_read_slot(12, data, err));
    EXPECT_FALSE(savestate_read_slot(-1, data, err));
}

// Every file write from here on fails past 4 KiB (the disk as good as full), until lifted.
void limit_file_writes(bool on)
{
    signal(SIGXFSZ, on ? SIG_IGN : SIG_DFL);
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = on ? 4096 : r.rlim_max;
    setrlimit(RLIMIT_FSIZE, &r);
}

bool temporaries_in(const std::string &folder)
{
    for (const auto &e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().find(".tmp") != std::string::npos)
            return true;
    return false;
}

TEST_F(SavestateProtocolMachine, SlotWritesAreWholeOrLeaveNoFile)
{
    ASSERT_EQ(guest_machine_run(60), GuestRunEnd::frame_limit);
    const std::vector<uint8_t> state = state_raw_blob();
    ASSERT_GT(state.size(), 4096u);
    std::string err;
    const uint8_t byte = 1;
    EXPECT_FALSE(savestate_write_slot(12, &byte, 1, err));
    EXPECT_FALSE(savestate_write_slot(-1, &byte, 1, err));
    EXPECT_FALSE(savestate_write_slot(6, nullptr, 1, err));
    EXPECT_FALSE(savestate_write_slot(6, &byte, 0, err));
    EXPECT_EQ(savestate_slot_exists(6), 0);

    // A failed write into an empty slot leaves no file, not even a part of one.
    limit_file_writes(true);
    const bool written = savestate_write_slot(6, state.data(), state.size(), err);
    limit_file_writes(false);
    EXPECT_FALSE(written);
    EXPECT_NE(err.find(savestate_slot_path(6)), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(savestate_slot_path(6)));
    EXPECT_FALSE(temporaries_in(savestate_dir()));

    // A whole write; the slot then loads it.
    ASSERT_TRUE(savestate_write_slot(6, state.data(), state.size(), err)) << err;
    EXPECT_TRUE(file_bytes(savestate_slot_path(6)) == state);
    char reason[64];
    EXPECT_EQ(savestate_slot_compatible(6, reason, sizeof reason), 1) << reason;

    // A failed write of another state over it leaves the earlier state as it was.
    ASSERT_EQ(guest_machine_run(5), GuestRunEnd::frame_limit);
    const std::vector<uint8_t> other = state_raw_blob();
    ASSERT_GT(other.size(), 4096u);
    ASSERT_FALSE(other == state);
    limit_file_writes(true);
    EXPECT_FALSE(savestate_write_slot(6, other.data(), other.size(), err));
    limit_file_writes(false);
    EXPECT_TRUE(file_bytes(savestate_slot_path(6)) == state);
    EXPECT_FALSE(temporaries_in(savestate_dir()));
}

// What the slots refuse to read back (over 16 MiB) or to load (a header of no state of this BIOS and
// game, or a whole header over sections cut short) is refused before it replaces a slot's state;
// another state of this machine replaces it.
TEST_F(SavestateProtocolMachine, SlotWritesRefuseWhatTheSlotsRefuse)
{
    ASSERT_EQ(guest_machine_run(60), GuestRunEnd::frame_limit);
    const std::vector<uint8_t> state = state_raw_blob();
    ASSERT_EQ(guest_machine_run(5), GuestRunEnd::frame_limit);
    const std::vector<uint8_t> later = state_raw_blob();
    ASSERT_FALSE(later == state);
    const auto padded = [&](size_t bytes) {
        std::vector<uint8_t> b = state;
        b.resize(bytes, 0);
        return b;
    };
    std::vector<uint8_t> other_bios = state;
    other_bios[8] ^= 0x01; // the header's BIOS checksum word
    // Whole headers the header check passes, over sections the load finds cut short.
    const std::vector<uint8_t> header_over_cut(state.begin(), state.begin() + 136);
    const std::vector<uint8_t> short_by_one(state.begin(), state.end() - 1);
    uint32_t checksum = 0, entry = 0;
    savestate_get_integrity(&checksum, &entry);
    for (const std::vector<uint8_t> *cut : {&header_over_cut, &short_by_one})
        ASSERT_EQ(boot_state_check_buffer(cut->data(), cut->size(), checksum, entry, nullptr, 0), 1);
    const struct {
        const char *what;
        std::vector<uint8_t> data;
        bool written;
        const char *reason; // in the error, after the path
    } cases[] = {
        {"16 MiB + 1 behind a state's header", padded((16u << 20) + 1), false, "larger"},
        {"100 bytes that are no state", std::vector<uint8_t>(100, 'S'), false, "magic"},
        {"a state of another BIOS", other_bios, false, "bios="},
        {"a whole header over cut sections (136 bytes)", header_over_cut, false, "exceeds the blob"},
        {"a state missing its last byte", short_by_one, false, "exceeds the blob"},
        {"16 MiB behind a state's header", padded(16u << 20), true, ""},
        {"a state of a later moment", later, true, ""},
    };
    const std::string path = savestate_slot_path(6);
    for (const auto &c : cases) {
        std::string err;
        ASSERT_TRUE(savestate_write_slot(6, state.data(), state.size(), err)) << c.what << ": " << err;
        EXPECT_EQ(savestate_write_slot(6, c.data.data(), c.data.size(), err), c.written) << c.what << ": " << err;
        std::vector<uint8_t> back;
        std::string rerr;
        EXPECT_TRUE(savestate_read_slot(6, back, rerr)) << c.what << ": " << rerr;
        EXPECT_TRUE(back == (c.written ? c.data : state)) << c.what << ": the slot's file";
        EXPECT_FALSE(temporaries_in(savestate_dir())) << c.what;
        if (c.written)
            continue;
        EXPECT_NE(err.find(path), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
        char reason[256];
        EXPECT_EQ(savestate_slot_compatible(6, reason, sizeof reason), 1) << c.what << ": " << reason;
    }
}

} // namespace
