// Donor media against images made by real tools: a ROM in its three byte orders, a disc as an ISO,
// Mode 1 and Mode 2 BIN/CUE and CHDs from chdman, each checked against the SHA-256 python's hashlib
// computed for the canonical bytes; and every refusal with its text.
#include "mods/mod_package_manager.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/mods/mod_test_support.h"

using namespace VelmorathV4;
namespace fs = std::filesystem;

namespace {

const fs::path kMedia = fs::path(VM_MOD_FIXTURES) / "media";

// Expected identity of one fixture, counted over the canonical bytes and not over the container
// file on disk, which is why one Digest serves several dumps of the same media.
struct Digest {
    uint64_t size = 0;
    std::string sha;
};

// Scans digests.txt for the first line whose leading field equals name; fields are
// whitespace-separated in the order name, size, hash. An unknown name records a test failure but
// does not stop the caller, which goes on with size 0 and an empty hash.
Digest digest(const std::string &name)
{
    std::ifstream in(kMedia / "digests.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string n;
        Digest d;
        fields >> n >> d.size >> d.sha;
        if (n == name)
            return d;
    }
    ADD_FAILURE() << "no digest for " << name;
    return {};
}

// Runs load_mod_media and folds the outcome into one string, "ok" or the refusal text, so a test
// can state its expectation in one comparison. It also checks on each call that the return value,
// the error text and the media pointer agree.
std::string load(const fs::path &path, const std::string &format, uint64_t size, const std::string &sha,
                 std::shared_ptr<const std::vector<uint8_t>> *out = nullptr)
{
    // Both outputs start out dirty, with three zero bytes and the text "stale". A success that
    // leaves the old error, or a refusal that leaves the old media, then fails the checks below.
    std::shared_ptr<const std::vector<uint8_t>> media = std::make_shared<const std::vector<uint8_t>>(3);
    std::string error = "stale";
    const bool ok = load_mod_media(path, format, size, sha, media, &error);
    EXPECT_EQ(ok, error.empty()) << error;
    EXPECT_EQ(ok, media != nullptr);
    if (ok) {
        EXPECT_EQ(media->size(), size);
    }
    if (out)
        *out = media;
    return ok ? "ok" : error;
}

TEST(ModMedia, AnyByteOrderOfARomGivesTheBigEndianBytes)
{
    const Digest rom = digest("rom");
    std::shared_ptr<const std::vector<uint8_t>> z64, v64, n64;
    EXPECT_EQ(load(kMedia / "rom.z64", "n64-rom", rom.size, rom.sha, &z64), "ok");
    EXPECT_EQ(load(kMedia / "rom.v64", "n64-rom", rom.size, rom.sha, &v64), "ok");
    EXPECT_EQ(load(kMedia / "rom.n64", "n64-rom", rom.size, rom.sha, &n64), "ok");
    // The loads above use EXPECT and carry on after a failure, leaving null pointers, so this must
    // stop the test before they are dereferenced.
    ASSERT_TRUE(z64 && v64 && n64);
    EXPECT_EQ(*v64, *z64);
    EXPECT_EQ(*n64, *z64);
    EXPECT_EQ((*z64)[0], 0x80);
    // As a plain file the byte-swapped dump is only its own bytes.
    EXPECT_EQ(load(kMedia / "rom.v64", "file", rom.size, rom.sha), "donor SHA-256 does not match");
    EXPECT_EQ(load(kMedia / "rom.bad", "n64-rom", rom.size, rom.sha), "unrecognized N64 ROM byte order");
    // The hash belongs to the full ROM, so getting the size text here also shows that the size is
    // refused before any hash comparison.
    EXPECT_EQ(load(kMedia / "rom60.z64", "n64-rom", 60, rom.sha), "invalid N64 ROM size");
}

TEST(ModMedia, AnN64RomOfMoreThan64MiB)
{
    const fs::path big = modtest::scratch_dir() / "big.z64";
    // The file has to exist first because resize_file does not create one. The new length is 64
    // MiB (0x4000000) plus 4, so it is over the limit yet still a whole number of 4-byte words.
    modtest::write_file(big, "");
    fs::resize_file(big, 0x4000004); // sparse: the size is judged before anything is read
    EXPECT_EQ(load(big, "n64-rom", 0x4000004, std::string(64, 'a')), "invalid N64 ROM size");
    fs::remove(big);
}

TEST(ModMedia, AFileIsTakenAsItIs)
{
    const Digest plain = digest("plain");
    EXPECT_EQ(load(kMedia / "plain.bin", "file", plain.size, plain.sha), "ok");
    EXPECT_EQ(load(kMedia / "plain.bin", "file", plain.size - 1, plain.sha), "donor file size does not match");
    std::string other = plain.sha;
    // Changes one digit but keeps the hash well formed, for example '7' becomes '0' and '0'
    // becomes '1', so the refusal comes from the comparison and not from the format check.
    other[10] = other[10] == '0' ? '1' : '0';
    EXPECT_EQ(load(kMedia / "plain.bin", "file", plain.size, other), "donor SHA-256 does not match");
    const std::string missing = load(kMedia / "missing.bin", "file", plain.size, plain.sha);
    EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
}

TEST(ModMedia, IdentityIsCheckedBeforeTheFileIsTouched)
{
    // Nothing exists at this path, so opening the file before checking the identity would give a
    // different error from the ones in the rows.
    const fs::path nowhere = "/nonexistent/donor.bin";
    const struct {
        const char *name;
        std::string format;
        uint64_t size;
        std::string sha;
        std::string error;
    } rows[] = {
        {"capital digit", "file", 10, std::string(63, 'a') + "A", "invalid donor size or SHA-256"},
        {"63 digits", "file", 10, std::string(63, 'a'), "invalid donor size or SHA-256"},
        {"size 0", "file", 0, std::string(64, 'a'), "invalid donor size or SHA-256"},
        {"size past 512 MiB", "file", 0x20000001, std::string(64, 'a'), "invalid donor size or SHA-256"},
        {"format in capitals", "PSX-DISC", 10, std::string(64, 'a'), "unsupported donor media format"},
        {"folder", "folder", 10, std::string(64, 'a'), "unsupported donor media format"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(load(nowhere, r.format, r.size, r.sha), r.error);
    }
}

TEST(ModMedia, EveryDiscFormGivesTheDataTrackUserBytes)
{
    const Digest disc = digest("disc");
    std::shared_ptr<const std::vector<uint8_t>> iso;
    ASSERT_EQ(load(kMedia / "disc.iso", "psx-disc", disc.size, disc.sha, &iso), "ok");
    // The same size and hash are asked of each form, so sector framing and audio tracks must not
    // reach the result.
    const char *const forms[] = {"mode1.cue", "mode2.cue", "mode1.chd", "mode2.chd", "mixed.cue"};
    for (const char *form : forms) {
        SCOPED_TRACE(form);
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        ASSERT_EQ(load(kMedia / form, "psx-disc", disc.size, disc.sha, &bytes), "ok");
        EXPECT_EQ(*bytes, *iso);
    }
}

TEST(ModMedia, DiscsThatAreNotOneDataVolume)
{
    const Digest disc = digest("disc");
    EXPECT_EQ(load(kMedia / "disc.iso", "psx-disc", disc.size + 2048, disc.sha), "donor data-track size does not match");
    EXPECT_EQ(load(kMedia / "audio_first.cue", "psx-disc", disc.size, disc.sha), "donor data-track size does not match");
    EXPECT_EQ(load(kMedia / "nondata.cue", "psx-disc", disc.size, disc.sha), "donor volume contains a non-data sector");
    // The declared size is 40 sectors, 81920 bytes, instead of disc.size, so that the missing
    // volume is what gets reported and not a size mismatch.
    EXPECT_EQ(load(kMedia / "blank.iso", "psx-disc", 40 * 2048, disc.sha), "donor disc is not a 2048-byte ISO9660 volume");
    EXPECT_EQ(load(kMedia / "missing.cue", "psx-disc", disc.size, disc.sha), "cannot open donor disc");
    EXPECT_EQ(load(kMedia / "plain.bin", "psx-disc", disc.size, disc.sha), "cannot read donor volume sector");
}

} // namespace
