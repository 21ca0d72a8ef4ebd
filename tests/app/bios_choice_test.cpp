// BIOS choice: model tokens and name matching, identification by size and CRC-32 against the
// registered backends, the accepted-images text and the mismatch notice.
#include "app/bios_choice.h"

#include <string>
#include <vector>

#include "app/startup_state.h"
#include "runtime/core/bios_backend.h"
#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFix = apptest::kFixtures;

// size and CRC-32 of a fixture file as python's zlib computed them (bios_crc.txt).
bool reference(const std::string &name, uint32_t &size, uint32_t &crc)
{
    for (const std::string &line : apptest::lines_of(apptest::read_file(kFix / "bios_crc.txt"))) {
        // The tab belongs to the match, so a name that is only the start of a longer one does not
        // hit its line.
        if (line.rfind(name + "\t", 0) != 0)
            continue;
        const size_t a = line.find('\t'), b = line.rfind('\t');
        // The size is the decimal text between the first and last tab, the CRC the hexadecimal
        // text after the last: "a.bin", "2048", "000000ff" gives 2048 and 255.
        size = static_cast<uint32_t>(std::stoul(line.substr(a + 1, b - a - 1)));
        crc = static_cast<uint32_t>(std::stoul(line.substr(b + 1), nullptr, 16));
        return true;
    }
    // An unlisted name leaves size and crc as they were, which is why the tests assert the result
    // before using them.
    return false;
}

// backend points at the image inside the same object, so a copied or moved TestBackend would still
// refer to the old one. The name is kept as a pointer too and must outlive the object.
struct TestBackend {
    PsxBiosImage image = {};
    PsxBiosBackend backend = {};
    TestBackend(const char *name, uint32_t size, uint32_t crc, int bundled)
    {
        image.image_id = name;
        image.size = size;
        image.crc32 = crc;
        image.bundled = bundled;
        backend.image = &image;
    }
};

class BiosChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registered backends belong to the test that made them and are gone when it ends, so
        // the registry has to be emptied before the next test looks anything up.
        psx_bios_registry_reset();
        bios_choice_reset();
        startup_state_reset();
        // Set after startup_state_reset(), so that the reset cannot undo it.
        g_headless = 1;
        dir = apptest::scratch_dir();
    }
    fs::path dir;
};

TEST_F(BiosChoice, FileIsIdentifiedBySizeAndCrc)
{
    uint32_t size = 0, crc = 0;
    ASSERT_TRUE(reference("bios_512k_other.bin", size, crc));
    // Same size with one CRC bit flipped, and registered first: a match by size alone would pick
    // this one. SECOND equals RIGHT in both values, so the expected result also shows that the
    // earlier registration wins.
    TestBackend wrong_crc("WRONGCRC", size, crc ^ 1, 0);
    TestBackend right("RIGHT", size, crc, 0);
    TestBackend second("SECOND", size, crc, 0);
    psx_bios_register(&wrong_crc.backend);
    psx_bios_register(&right.backend);
    psx_bios_register(&second.backend);
    uint32_t got_crc = 0;
    uint64_t got_size = 0;
    EXPECT_EQ(bios_backend_for_file(kFix / "bios_512k_other.bin", &got_crc, &got_size), &right.backend);
    EXPECT_EQ(got_crc, crc);
    EXPECT_EQ(got_size, size);
    // A file that cannot be opened leaves the outputs alone.
    got_crc = 7;
    // The 7 set above is a marker: it survives only if the failed open writes nothing.
    EXPECT_EQ(bios_backend_for_file(dir / "none.bin", &got_crc, &got_size), nullptr);
    EXPECT_EQ(got_crc, 7u);
    apptest::write_file(dir / "empty.bin", "");
    // An empty file does open, so unlike the missing one it reports its size, replacing the value
    // left by the first lookup.
    EXPECT_EQ(bios_backend_for_file(dir / "empty.bin", &got_crc, &got_size), nullptr);
    EXPECT_EQ(got_size, 0u);
}

TEST_F(BiosChoice, AcceptedImagesListsTheSelectableBackends)
{
    EXPECT_EQ(bios_accepted_images(), "(this build ships its own BIOS)");
    TestBackend bundled("OPENBIOS", 524288, 1, 1);
    TestBackend a("SCPH-7001", 524288, 2, 0);
    TestBackend b("TINY", 2048, 3, 0);
    psx_bios_register(&bundled.backend);
    // A bundled backend is not something the player can select, so registering it leaves the text
    // as it was with an empty registry.
    EXPECT_EQ(bios_accepted_images(), "(this build ships its own BIOS)");
    psx_bios_register(&a.backend);
    psx_bios_register(&b.backend);
    // Registration order, sizes in units of 1024 bytes: 524288 becomes 512 and 2048 becomes 2.
    EXPECT_EQ(bios_accepted_images(), "SCPH-7001 (512 KB), TINY (2 KB)");
}

TEST_F(BiosChoice, MismatchNoticeNamesSizeCrcAndWhatIsAccepted)
{
    uint32_t size = 0, crc = 0;
    ASSERT_TRUE(reference("bios_1000.bin", size, crc));
    // Long accepted names: the notice text is cut to 511 characters.
    std::vector<std::string> names;
    // Held by pointer because a growing vector of TestBackend would move the objects and break
    // their inner image pointers.
    std::vector<TestBackend *> backends;
    // Six names of 76 characters make 456; with the 53 characters of the sentence introducing them
    // that is 509, and the opening line takes the notice past 511. The list is completed before
    // c_str() is taken, as growth could invalidate those pointers.
    for (int i = 0; i < 6; ++i)
        names.push_back("IMAGE" + std::to_string(i) + std::string(70, 'X'));
    for (const std::string &n : names) {
        backends.push_back(new TestBackend(n.c_str(), 524288, 100, 0));
        psx_bios_register(&backends.back()->backend);
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(validate_bios_for_launch(kFix / "bios_1000.bin"));
    const std::string err = testing::internal::GetCapturedStderr();
    char head[128];
    std::snprintf(head, sizeof head, "BIOS Mismatch: That BIOS (%u bytes, CRC32 %08X) is not one this game can run on:\n",
                  size, crc);
    // rfind with position 0 tests for a prefix: the notice must start with this line.
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_NE(err.find("The game's code was made for these BIOS images only: IMAGE0"), std::string::npos) << err;
    // The title is taken off first, since the limit of 511 applies to the message after it.
    const std::string message = err.substr(std::string("BIOS Mismatch: ").size());
    EXPECT_EQ(message.size(), 511u + 1u); // the cut text and its newline
    for (TestBackend *b : backends)
        delete b;
}

TEST_F(BiosChoice, MatchingFileActivatesItsBackend)
{
    uint32_t size = 0, crc = 0;
    ASSERT_TRUE(reference("bios_512k_other.bin", size, crc));
    TestBackend b("GOOD", size, crc, 0);
    psx_bios_register(&b.backend);
    EXPECT_TRUE(validate_bios_for_launch(kFix / "bios_512k_other.bin"));
    // Success is more than the return value: the matching backend must also have become the active
    // one.
    EXPECT_EQ(psx_bios_active, &b.backend);
}

TEST_F(BiosChoice, BiosPathFindsAModelTokenMatchBesideTheRequest)
{
    // The file differs from the request in letter case and extension, and its content is no BIOS
    // image, so only the model token in the name can produce the match.
    apptest::write_file(dir / "bios" / "scph-1001.rom", "rom");
    const fs::path got = resolve_bios_path((dir / "bios" / "SCPH-1001.bin").c_str(), nullptr);
    EXPECT_EQ(got, dir / "bios" / "scph-1001.rom");
    // An existing file is taken as it is; nothing at all gives the request back unchanged.
    EXPECT_EQ(resolve_bios_path((dir / "bios" / "scph-1001.rom").c_str(), nullptr), dir / "bios" / "scph-1001.rom");
    EXPECT_EQ(resolve_bios_path((dir / "none" / "x-9.bin").c_str(), nullptr), dir / "none" / "x-9.bin");
    // An empty request and a null one both give an empty path.
    EXPECT_EQ(resolve_bios_path("", nullptr), fs::path());
    EXPECT_EQ(resolve_bios_path(nullptr, nullptr), fs::path());
}

} // namespace
