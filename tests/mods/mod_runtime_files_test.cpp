// The mod runtime's file tools through a launch's commit: disc fingerprints (a CHD over its decoded
// sectors equals the .bin chdman made it from, by sha256sum), the data file behind a cue sheet, and
// derived discs built by Debian's xdelta3 from patches it made here: verified by size and SHA-256
// before they are published, cached by plan fingerprint, and every way a build fails (a wrong or
// cut patch, a decoder that is missing, fails, hangs or writes without end) reported with nothing left
// behind and nothing committed; an image changed since it was stamped is built again, a patch cannot
// make the decoder start a compressor, and a killed run's temporaries are removed at the next start.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_session.h"
#include "tests/mods/mod_runtime_test_support.h"

namespace fs = std::filesystem;
using namespace VelmorathV4;

namespace {

fs::path sample_bin()
{
    fs::path bin = VM_SAMPLE_CUE;
    return bin.replace_extension(".bin");
}

// A launch of the runtime on root with the disc; false with err.
bool launch(const fs::path &root, const fs::path &disc, std::string &err)
{
    fs::create_directories(root);
    if (!mod_runtime_initialize(root, "game", 0x80010000, {}, err))
        return false;
    return mod_runtime_commit(disc, err, true);
}

struct DecoderGuard {
    DecoderGuard() { ::unsetenv("VELMORATH_XDELTA3"); }
    ~DecoderGuard()
    {
        ::unsetenv("VELMORATH_XDELTA3");
        ::unsetenv("XDELTA");
        mod_runtime_set_decoder_timeout_for_tests(0);
    }
};

} // namespace

TEST(ModRuntimeFiles, FingerprintsFollowTheImageForm)
{
    const std::string bin = modtest::tool_sha256(sample_bin());
    const std::string iso = modtest::tool_sha256(VM_SAMPLE_ISO);
    ASSERT_EQ(bin.size(), 64u);
    struct Row {
        fs::path image;
        std::string expected;
    } rows[] = {
        {VM_SAMPLE_CHD, bin}, // decoded raw sectors, not the compressed file
        {VM_SAMPLE_CUE, bin}, // the sheet's data file
        {sample_bin(), bin},
        {VM_SAMPLE_ISO, iso},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.image.string());
        std::string digest = "stale", err;
        EXPECT_TRUE(sha256_file(r.image, digest, &err)) << err;
        EXPECT_EQ(digest, r.expected);
    }
    std::string digest = "stale";
    EXPECT_TRUE(sha256_file({}, digest, nullptr));
    EXPECT_EQ(digest, "");
}

TEST(ModRuntimeFiles, FingerprintFailuresNameTheImage)
{
    const fs::path dir = modtest::scratch_dir();
    modtest::write_file(dir / "junk.chd", std::string(4096, 'x'));
    const struct {
        fs::path image;
        std::string error;
    } rows[] = {
        {dir / "missing.iso", "cannot fingerprint image: " + (dir / "missing.iso").string()},
        {dir / "junk.chd", "cannot decode image fingerprint: " + (dir / "junk.chd").string()},
    };
    for (const auto &r : rows) {
        std::string digest = "stale", err;
        EXPECT_FALSE(sha256_file(r.image, digest, &err));
        EXPECT_EQ(err, r.error);
        EXPECT_EQ(digest, "");
    }
}

TEST(ModRuntimeFiles, CueSheetsGiveTheirFirstFile)
{
    const fs::path dir = modtest::scratch_dir();
    const fs::path root = dir / "mods";
    const struct {
        const char *name;
        std::string sheet;
        fs::path expected; // empty: no file, with the error below
        std::string error;
    } rows[] = {
        {"indented", "  \tfile \"My Disc (1).bin\" BINARY\n  TRACK 01 MODE2/2352\n", dir / "My Disc (1).bin", ""},
        {"unquoted", "FILE disc.bin BINARY\nFILE second.bin BINARY\n", dir / "disc.bin", ""},
        {"unclosed", "FILE \"broken.bin BINARY\nFILE next.bin BINARY\n", dir / "next.bin", ""},
        {"absolute", "FILE \"/srv/discs/game.bin\" BINARY\n", "/srv/discs/game.bin", ""},
        {"dotted", "FILE \"sub/../disc.bin\" BINARY\r\n", dir / "disc.bin", ""},
        {"none", "REM nothing here\nFILE\n", {}, "disc CUE has no source file: "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path cue = dir / (std::string(r.name) + ".cue");
        modtest::write_file(cue, r.sheet);
        std::string err;
        ASSERT_TRUE(launch(root, cue, err)) << err;
        state().error.clear();
        EXPECT_EQ(raw_image_path(), r.expected);
        EXPECT_EQ(state().error, r.error.empty() ? "" : r.error + cue.string());
    }
    std::string err;
    ASSERT_TRUE(launch(root, dir / "gone.cue", err)) << err;
    EXPECT_EQ(raw_image_path(), fs::path());
    EXPECT_EQ(state().error, "cannot open disc CUE: " + (dir / "gone.cue").string());
    // Any other image is its own data file, a CHD too.
    ASSERT_TRUE(launch(root, VM_SAMPLE_CHD, err)) << err;
    EXPECT_EQ(raw_image_path(), fs::path(VM_SAMPLE_CHD));
}

namespace {

// A stock image, the target a package derives from it and the patches it may ship.
struct DerivedFixture {
    fs::path dir, root, stock, target, patch, wrong_patch, cut_patch;
    std::string target_sha, wrong_sha;
    uint64_t target_size = 0;

    void make()
    {
        dir = modtest::scratch_dir();
        root = dir / "mods";
        stock = dir / "stock.iso";
        target = dir / "target.iso";
        const std::string stock_bytes = modtest::noise(96 * 1024, 1);
        std::string target_bytes = stock_bytes;
        target_bytes.replace(5000, 30, "a derived disc changes this...");
        target_bytes += modtest::noise(3000, 2);
        modtest::write_file(stock, stock_bytes);
        modtest::write_file(target, target_bytes);
        patch = dir / "good.vcdiff";
        ASSERT_TRUE(modtest::make_patch(stock, target, patch));
        // A patch made for another image: what it copies from that image reads other bytes here.
        std::string other = stock_bytes;
        other[40000] ^= 0x5A;
        std::string other_target = target_bytes;
        other_target[40000] ^= 0x5A;
        modtest::write_file(dir / "other.iso", other);
        modtest::write_file(dir / "other_target.iso", other_target);
        wrong_patch = dir / "wrong.vcdiff";
        ASSERT_TRUE(modtest::make_patch(dir / "other.iso", dir / "other_target.iso", wrong_patch));
        wrong_sha = modtest::tool_sha256(dir / "other_target.iso");
        cut_patch = dir / "cut.vcdiff";
        const std::string whole = modtest::read_text(patch);
        modtest::write_file(cut_patch, whole.substr(0, whole.size() / 2));
        target_sha = modtest::tool_sha256(target);
        target_size = target_bytes.size();
    }
};

// Debian's decoder behind a script that first runs the given shell line; the fixture's package on.
void wrap_decoder(const DerivedFixture &f, const std::string &first)
{
    const fs::path script =
        modtest::put_script(f.dir / "wrapped", first + "\nexec " + std::string(VM_XDELTA3) + " \"$@\"");
    ::setenv("VELMORATH_XDELTA3", script.c_str(), 1);
    modtest::put_derived_disc_package(f.root, "derive", f.patch, f.target_size, f.target_sha);
    modtest::enable_packages(f.root, {"derive"});
}

} // namespace

TEST(ModRuntimeFiles, DerivedDiscIsBuiltVerifiedAndMounted)
{
    DecoderGuard guard;
    DerivedFixture f;
    f.make();
    modtest::put_derived_disc_package(f.root, "derive", f.patch, f.target_size, f.target_sha);
    modtest::enable_packages(f.root, {"derive"});
    std::string err;
    ASSERT_TRUE(launch(f.root, f.stock, err)) << err;
    const fs::path cached = f.root / "cache" / (mod_runtime_fingerprint() + ".bin");
    EXPECT_EQ(mod_runtime_fingerprint().size(), 64u);
    EXPECT_EQ(mod_runtime_effective_disc_path(), cached);
    EXPECT_EQ(modtest::tool_sha256(cached), f.target_sha);
    std::vector<std::string> names = modtest::folder_names(f.root / "cache");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{cached.filename().string(), mod_runtime_fingerprint() + ".stamp"}));
    // The stamp: the image's digest, and its size and modification time as python3 reads them.
    EXPECT_EQ(modtest::read_text(f.root / "cache" / (mod_runtime_fingerprint() + ".stamp")),
              f.target_sha + " " +
                  modtest::command_output("python3 -c \"import os,sys; s=os.stat(sys.argv[1]); "
                                          "print(s.st_size, s.st_mtime_ns)\" '" + cached.string() + "'"));
}

TEST(ModRuntimeFiles, FailedBuildsAreReportedAndLeaveNothing)
{
    DecoderGuard guard;
    DerivedFixture f;
    f.make();
    const fs::path scripts = f.dir / "scripts";
    const struct {
        const char *name;
        fs::path patch;
        int64_t size_delta;
        std::string decoder; // VELMORATH_XDELTA3, empty for Debian's
        std::string patch_sha; // declared, empty for the real one
        std::string error;     // the commit's error starts with it
        // The decoder's time: short where its running out is what the row shows, else long (a safety
        // net only), so that a busy machine changes no row's outcome.
        int timeout_ms = 60000;
    } rows[] = {
        {"wrong patch", f.wrong_patch, 0, "", "", "derive: derived disc checksum failed"},
        {"cut patch", f.cut_patch, 0, "", "", "trusted xdelta3 decoder failed with exit code "},
        {"one byte short", f.patch, 1, "", "", "derive: derived disc has the wrong output size"},
        {"patch changed", f.patch, 0, "", std::string(64, 'e'), "derive: derived-disc patch checksum failed"},
        {"no decoder", f.patch, 0, (scripts / "none").string(), "",
         "this mod needs the trusted xdelta3 decoder, but it is missing: " + (scripts / "none").string()},
        {"exit 3", f.patch, 0, modtest::put_script(scripts / "exit3", "exit 3").string(), "",
         "trusted xdelta3 decoder failed with exit code 3"},
        {"hangs", f.patch, 0, modtest::put_script(scripts / "hang", "exec sleep 30").string(), "",
         "trusted xdelta3 decoder did not finish within ", 1000},
        {"runaway", f.patch, 0, modtest::put_script(scripts / "runaway", "for out; do :; done; exec head -c 200000000 /dev/zero > \"$out\"").string(),
         "", "trusted xdelta3 decoder wrote more than the derived disc's size"},
        // The limit at its edge, the decoder kept running after it wrote (its output is the last
        // argument): one byte more than the size is stopped; exactly the size is left to finish (here:
        // until its time is up).
        {"one byte over, then waits", f.patch, 0,
         modtest::put_script(scripts / "over_by_one", "for out; do :; done; head -c " + std::to_string(f.target_size + 1) +
                                                          " /dev/zero > \"$out\"\nexec sleep 30")
             .string(),
         "", "trusted xdelta3 decoder wrote more than the derived disc's size"},
        {"exactly the size, then waits", f.patch, 0,
         modtest::put_script(scripts / "exact_then_wait", std::string(VM_XDELTA3) + " \"$@\" || exit $?\nexec sleep 30")
             .string(),
         "", "trusted xdelta3 decoder did not finish within ", 1000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        mod_runtime_set_decoder_timeout_for_tests(r.timeout_ms);
        fs::remove_all(f.root);
        modtest::put_derived_disc_package(f.root, "derive", r.patch, f.target_size + uint64_t(r.size_delta),
                                          r.patch == f.wrong_patch ? f.wrong_sha : f.target_sha, r.patch_sha);
        modtest::enable_packages(f.root, {"derive"});
        if (r.decoder.empty())
            ::unsetenv("VELMORATH_XDELTA3");
        else
            ::setenv("VELMORATH_XDELTA3", r.decoder.c_str(), 1);
        std::string err;
        EXPECT_FALSE(launch(f.root, f.stock, err));
        EXPECT_EQ(err.rfind(r.error, 0), 0u) << err;
        EXPECT_EQ(mod_runtime_effective_disc_path(), fs::path());
        EXPECT_EQ(mod_runtime_fingerprint(), "") << "nothing was committed";
        EXPECT_EQ(modtest::folder_names(f.root / "cache"), std::vector<std::string>{}) << "no temporary file is left";
        EXPECT_EQ(state().failed_package, "derive");
    }
}

TEST(ModRuntimeFiles, CachedDiscIsReusedAndAWrongSizedOneRebuilt)
{
    DecoderGuard guard;
    DerivedFixture f;
    f.make();
    const fs::path count = f.dir / "runs.txt";
    wrap_decoder(f, "echo run >> '" + count.string() + "'"); // counts the decoder's runs
    std::string err;
    ASSERT_TRUE(launch(f.root, f.stock, err)) << err;
    const fs::path cached = mod_runtime_effective_disc_path();
    EXPECT_EQ(modtest::read_text(count), "run\n");
    ASSERT_TRUE(launch(f.root, f.stock, err)) << err; // the next start, the same plan
    EXPECT_EQ(mod_runtime_effective_disc_path(), cached);
    EXPECT_EQ(modtest::read_text(count), "run\n") << "the cached image is taken without a decoder run";
    // A byte short or a byte long: built again on its size alone, without its bytes being read for
    // the digest (which a changed image of the right size needs, below).
    std::string runs = "run\n";
    for (const int64_t delta : {-1, 1}) {
        SCOPED_TRACE(delta < 0 ? "one byte short" : "one byte long");
        fs::resize_file(cached, uint64_t(int64_t(f.target_size) + delta));
        testing::internal::CaptureStdout();
        const bool ok = launch(f.root, f.stock, err);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << err;
        runs += "run\n";
        EXPECT_EQ(modtest::read_text(count), runs) << "an image of the wrong size is built again";
        EXPECT_EQ(out.find("no longer matches its checksum"), std::string::npos) << out;
        EXPECT_EQ(modtest::tool_sha256(cached), f.target_sha);
    }

    // 20 bytes changed by hand, the size kept (and the time an edit gives it): read again, found
    // wrong, built again.
    {
        std::fstream edit(cached, std::ios::in | std::ios::out | std::ios::binary);
        edit.seekp(6000);
        edit.write("twenty bytes changed", 20);
    }
    fs::last_write_time(cached, fs::last_write_time(cached) + std::chrono::seconds(5));
    ASSERT_NE(modtest::tool_sha256(cached), f.target_sha);
    ASSERT_TRUE(launch(f.root, f.stock, err)) << err;
    runs += "run\n";
    EXPECT_EQ(modtest::read_text(count), runs) << "a changed image is built again";
    EXPECT_EQ(modtest::tool_sha256(cached), f.target_sha);
    EXPECT_EQ(mod_runtime_effective_disc_path(), cached);

    // An image whose stamp is gone (or stale) but whose bytes are right is read again and kept.
    const fs::path stamp = f.root / "cache" / (mod_runtime_fingerprint() + ".stamp");
    const std::string stamped = modtest::read_text(stamp);
    fs::remove(stamp);
    ASSERT_TRUE(launch(f.root, f.stock, err)) << err;
    EXPECT_EQ(modtest::read_text(count), runs) << "a right image is not built again";
    EXPECT_EQ(modtest::read_text(stamp), stamped) << "its stamp is written again";
}

// A patch can name an outside compressor for its output (made from a gzip file) or be compressed
// itself: the decoder is told to start none, so the first gives the plain bytes and the second is
// refused, and no gzip runs either way.
TEST(ModRuntimeFiles, PatchesCannotMakeTheDecoderStartACompressor)
{
    DecoderGuard guard;
    DerivedFixture f;
    f.make();
    const fs::path gz_target = f.dir / "target.iso.gz";
    ASSERT_EQ(std::system(("gzip -n -c '" + f.target.string() + "' > '" + gz_target.string() + "'").c_str()), 0);
    const fs::path names_gzip = f.dir / "names_gzip.vcdiff";
    ASSERT_TRUE(modtest::make_patch(f.stock, gz_target, names_gzip));
    ASSERT_NE(modtest::command_output(std::string(VM_XDELTA3) + " printhdr '" + names_gzip.string() + "'")
                  .find("XDELTA ext comp (output):     gzip"),
              std::string::npos)
        << "the patch names gzip for its output";
    const fs::path gz_patch = f.dir / "patch.vcdiff.gz";
    ASSERT_EQ(std::system(("gzip -n -c '" + f.patch.string() + "' > '" + gz_patch.string() + "'").c_str()), 0);
    const struct {
        const char *name;
        fs::path patch;
        std::string error; // empty: built
    } rows[] = {
        {"output named for gzip", names_gzip, ""},
        {"compressed patch", gz_patch, "trusted xdelta3 decoder failed with exit code 1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(f.root);
        modtest::put_derived_disc_package(f.root, "derive", r.patch, f.target_size, f.target_sha);
        modtest::enable_packages(f.root, {"derive"});
        std::string err;
        const bool built = launch(f.root, f.stock, err);
        EXPECT_EQ(built, r.error.empty()) << err;
        if (built)
            EXPECT_EQ(modtest::tool_sha256(mod_runtime_effective_disc_path()), f.target_sha) << "the plain bytes";
        else
            EXPECT_EQ(err, r.error);
    }
}

// Temporaries of builds in the cache folder: one a killed run left (no writer holds its lock) is
// removed at the next start; one whose writer is alive (this test holds its lock, as a running
// build does) and files of other names stay.
TEST(ModRuntimeFiles, TemporariesOfInterruptedBuildsAreRemovedAtStart)
{
    const fs::path root = modtest::scratch_dir() / "mods";
    const fs::path cache = root / "cache";
    const std::string fp(64, 'c');
    const std::string left = fp + ".tmp.4000001", building = fp + ".tmp.4000002";
    const std::vector<std::string> planted = {left, building, fp + ".bin", fp + ".tmp.", fp + ".tmp.12x", "notes.tmp.12"};
    for (const std::string &name : planted)
        modtest::write_file(cache / name, "bytes");
    const int held = ::open((cache / building).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::string err;
    ASSERT_TRUE(mod_runtime_initialize(root, "game", 0x80010000, {}, err)) << err;
    ::close(held);
    std::vector<std::string> names = modtest::folder_names(cache);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{fp + ".bin", fp + ".tmp.", fp + ".tmp.12x", building, "notes.tmp.12"}));
}

TEST(ModRuntimeFiles, DecoderRunsWithAScrubbedEnvironment)
{
    DecoderGuard guard;
    DerivedFixture f;
    f.make();
    const fs::path seen = f.dir / "env.txt";
    wrap_decoder(f, "env > '" + seen.string() + "'");
    ::setenv("XDELTA", "-B 1", 1); // Debian's xdelta3 would take options from it
    std::string err;
    ASSERT_TRUE(launch(f.root, f.stock, err)) << err;
    const std::string env = modtest::read_text(seen);
    EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("XDELTA"), std::string::npos) << env;
    EXPECT_EQ(env.find("VELMORATH_XDELTA3"), std::string::npos) << env;
    EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}
