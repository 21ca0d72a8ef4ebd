// The [video] fov_scale reader: accepted numbers, range and type errors, files without the key,
// and files that cannot be read or parsed. Every failure gives 1.0 and one line on stderr.
#include "geometry/projection_scale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Each test writes a small TOML file into its own temporary directory, runs the reader on it and
// checks both the returned scale and the text on stderr. SetUp makes the directory, write fills
// settings.toml in it, and load wraps one reader call in a stderr capture, so value and message
// come from the same run.
class ProjectionScale : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        std::string tmpl = (fs::path(VM_TEST_BINARY_DIR) / "projection_scale.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so tmpl must be writable and names the real
        // directory only after this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string &text)
    {
        const fs::path path = dir / "settings.toml";
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the reader opens it. Opening also truncates, so a row never sees the previous
        // row's text.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The value read and what went to stderr.
    std::pair<double, std::string> load(const fs::path &path)
    {
        testing::internal::CaptureStderr();
        const double v = psx_projection_scale_load_config(path);
        return {v, testing::internal::GetCapturedStderr()};
    }
};

// Builds the complete line with its newline; comparing for equality therefore also fails on a
// second message.
std::string rejected(const std::string &why)
{
    return "velmorath: [video] fov_scale ignored (" + why + "); using 1.0 (faithful)\n";
}

TEST_F(ProjectionScale, ValuesAndTheirMessages)
{
    struct Row {
        const char *what;
        const char *text;
        double want;
        const char *why; // nullptr: no message
    };
    // The upper limit is inclusive and zero is excluded. An absent table or key is no error: it
    // gives 1.0 silently.
    const Row rows[] = {
        {"upper limit", "[video]\nfov_scale = 8\n", 8.0, nullptr},
        {"just above", "[video]\nfov_scale = 8.0001\n", 1.0, "must be > 0 and <= 8"},
        {"zero", "[video]\nfov_scale = 0\n", 1.0, "must be > 0 and <= 8"},
        {"negative", "[video]\nfov_scale = -1.5\n", 1.0, "must be > 0 and <= 8"},
        {"not a number", "[video]\nfov_scale = nan\n", 1.0, "must be > 0 and <= 8"},
        {"infinite", "[video]\nfov_scale = inf\n", 1.0, "must be > 0 and <= 8"},
        {"a string", "[video]\nfov_scale = \"wide\"\n", 1.0, "must be a number"},
        {"an integer", "[video]\nfov_scale = 2\n", 2.0, nullptr},
        {"a fraction", "[audio]\nvolume = 3\n[video]\nfov_scale = 1.25\n", 1.25, nullptr},
        {"no [video]", "[audio]\nvolume = 3\n", 1.0, nullptr},
        {"no key", "[video]\nwidth = 640\n", 1.0, nullptr},
    };
    for (const Row &r : rows) {
        const auto [v, err] = load(write(r.text));
        // Exact comparison works because the expected values, such as 1.25, are exact in binary.
        EXPECT_EQ(v, r.want) << r.what;
        EXPECT_EQ(err, r.why ? rejected(r.why) : "") << r.what;
    }
}

TEST_F(ProjectionScale, UnreadableFilesGiveOneDotZero)
{
    struct Row {
        const char *what;
        const char *text; // nullptr: no file
    };
    const Row rows[] = {
        {"missing file", nullptr},
        {"syntax error", "[video\nfov_scale = 2\n"},
        {"video is not a table", "video = 3\n"},
    };
    for (const Row &r : rows) {
        const fs::path path = r.text ? write(r.text) : dir / "absent.toml";
        const auto [v, err] = load(path);
        EXPECT_EQ(v, 1.0) << r.what;
        // rfind from position 0 can match only at the start, so this is a prefix test; the reason
        // in the brackets is left open.
        EXPECT_EQ(err.rfind("velmorath: [video] fov_scale ignored (", 0), 0u) << r.what << ": " << err;
        EXPECT_NE(err.find("); using 1.0 (faithful)\n"), std::string::npos) << r.what << ": " << err;
    }

    // Arrays nested far deeper than a settings file needs are refused before parsing.
    const auto [v, err] = load(write("[video]\nfov_scale = " + std::string(100000, '[') + std::string(100000, ']') + "\n"));
    EXPECT_EQ(v, 1.0);
    // The brackets balance, so the message must name the depth, not a missing bracket.
    EXPECT_NE(err.find("nest deeper"), std::string::npos) << err;
}

} // namespace
