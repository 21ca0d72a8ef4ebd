// Tests of the checksum module: CRC-32 against zlib, SHA-256 against the FIPS 180-4 vectors and
// sha256sum, FNV-1a 64 against the published vectors and the program's own basis.
#include "runtime/core/checksum.h"

#include "runtime/core/checksum_internal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Compares each checksum with an independent answer: zlib for CRC-32, fixed digests and the
// sha256sum program for SHA-256, fixed values for FNV-1a. The same data goes through one-shot
// calls, piecewise updates and, for CRC-32 and SHA-256, the internal kernels, and the results must
// agree. random_bytes makes input that its seed fully determines, so a failing size or split can
// be reproduced. File tests take an empty folder from scratch_dir, fill it with write_file and
// hash it with psx_sha256_file; hex turns raw digests into comparable text.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// zlib takes and returns finished CRC values and does the inversion itself, so the result compares
// directly with crc32_compute but only with the inverted state of the update functions.
uint32_t zlib_crc(const uint8_t *p, size_t n)
{
    return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

// Only casts the pointer; the length is lost, so callers pass it separately and leave out the
// terminator.
const uint8_t *bytes(const char *s)
{
    return reinterpret_cast<const uint8_t *>(s);
}

// High half of each byte first, so 0xAB becomes "ab". Lower case is needed to match the digest
// table and the output of sha256sum.
std::string hex(const uint8_t *d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string sha_hex(const void *data, size_t n)
{
    uint8_t out[32];
    psx_sha256_compute(data, n, out);
    return hex(out, 32);
}

// A scratch folder of this test case's own, so parallel test processes never share files.
std::filesystem::path scratch_dir()
{
    // GoogleTest gives a test info only while a test runs, so this may be called only from within
    // one. The folder carries the test name without its suite, so callers in different suites need
    // different test names.
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    auto dir = std::filesystem::path(VM_TEST_BINARY_DIR) / "checksum_tmp" / info->name();
    // Removes what an earlier run left behind; the missing-file test relies on an empty folder.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void write_file(const std::filesystem::path &path, const std::vector<uint8_t> &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    // A failed ASSERT leaves only this helper; the calling test continues.
    ASSERT_TRUE(f.good()) << path;
}

// ---------------------------------------------------------------------------------------------
// CRC-32

TEST(Crc32, CheckValueAndEmpty)
{
    EXPECT_EQ(crc32_compute(bytes("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(crc32_compute(nullptr, 0), 0u);
    // With no bytes the running state comes back as it was, without inversion, and a null pointer
    // is accepted.
    EXPECT_EQ(crc32_update(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(Crc32, MatchesZlibForEverySplitPoint)
{
    // Sizes just below, at and above 8, 16, 64 and 128 bytes, where block loops hand over to their
    // tails.
    const size_t sizes[] = {1, 7, 8, 9, 15, 16, 63, 64, 65, 127, 128, 129, 200, 1000, 4099};
    for (size_t size : sizes) {
        auto buf = random_bytes(size, static_cast<uint32_t>(size));
        const uint32_t want = zlib_crc(buf.data(), size);
        ASSERT_EQ(crc32_compute(buf.data(), size), want) << "size " << size;
        // Both ends are included, so the first or the second piece may be empty.
        for (size_t split = 0; split <= size; split++) {
            // The update function works on the raw register: it starts at all ones, passes between
            // pieces unchanged and is inverted once at the end. Inverting between pieces would
            // break the chain.
            uint32_t c = crc32_update(0xFFFFFFFFu, buf.data(), split);
            c = crc32_update(c, buf.data() + split, size - split);
            ASSERT_EQ(~c, want) << "size " << size << " split " << split;
        }
    }
}

// Both kernels over every length up to several folding blocks, at every start alignment.
TEST(Crc32, KernelsMatchZlibAtEveryLengthAndAlignment)
{
    auto buf = random_bytes(700, 99);
    // The clmul kernel may run only where this reports support; elsewhere the table kernel is
    // tested alone.
    const bool clmul = crc32_clmul_available();
    for (size_t off = 0; off < 16; off++) {
        // The bound lets a range end exactly at the buffer's last byte, for example off 15 with n
        // 685.
        for (size_t n = 0; off + n <= buf.size(); n++) {
            const uint8_t *p = buf.data() + off;
            const uint32_t want = zlib_crc(p, n);
            ASSERT_EQ(~crc32_update_tables(0xFFFFFFFFu, p, n), want) << "tables off " << off << " n " << n;
            if (clmul) {
                ASSERT_EQ(~crc32_update_clmul(0xFFFFFFFFu, p, n), want) << "clmul off " << off << " n " << n;
            }
        }
    }
}

TEST(Crc32, LargeBufferMatchesZlib)
{
    // 3 MiB is a multiple of 16, so the extra 13 bytes leave a tail after the long run of full
    // blocks.
    auto buf = random_bytes((3u << 20) + 13, 7);
    const uint32_t want = zlib_crc(buf.data(), buf.size());
    EXPECT_EQ(crc32_compute(buf.data(), buf.size()), want);
    EXPECT_EQ(~crc32_update_tables(0xFFFFFFFFu, buf.data(), buf.size()), want);
    if (crc32_clmul_available()) {
        EXPECT_EQ(~crc32_update_clmul(0xFFFFFFFFu, buf.data(), buf.size()), want);
    }
}

// ---------------------------------------------------------------------------------------------
// SHA-256

struct ShaCase {
    const char *name;
    // A string rather than a pointer, so the length travels along and long messages can be built
    // by repetition.
    std::string message;
    const char *digest;
};

std::vector<ShaCase> sha_cases()
{
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two-block 56 bytes", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"112 bytes",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"one million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // 55 bytes still fit the marker and length in one block; 56 need a second.
        {"55 a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 a", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"64 a", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
}

TEST(Sha256, KnownVectors)
{
    for (const auto &c : sha_cases()) {
        EXPECT_EQ(sha_hex(c.message.data(), c.message.size()), c.digest) << c.name;

        // The same message again in one-byte updates, so full blocks can form only inside the
        // context's buffer.
        PsxSha256Ctx ctx;
        psx_sha256_init(&ctx);
        for (char ch : c.message)
            psx_sha256_update(&ctx, &ch, 1);
        uint8_t out[32];
        psx_sha256_final(&ctx, out);
        EXPECT_EQ(hex(out, 32), c.digest) << c.name << " fed byte by byte";
    }
}

// Uneven chunk sizes cross the block buffer in every way; the digest must not depend on them.
TEST(Sha256, ChunkingDoesNotChangeTheDigest)
{
    auto msg = random_bytes(1000, 5);
    // Lengths 0, 37, 74 up to 999. As 37 shares no factor with 64, they end at many different
    // places within a block.
    for (size_t n = 0; n <= msg.size(); n += 37) {
        const std::string want = sha_hex(msg.data(), n);
        for (size_t chunk : {1u, 3u, 63u, 64u, 65u, 130u}) {
            PsxSha256Ctx ctx;
            psx_sha256_init(&ctx);
            for (size_t pos = 0; pos < n; pos += chunk) {
                // The last chunk is cut to what remains: n = 74 with chunk 65 feeds 65 and then 9
                // bytes.
                psx_sha256_update(&ctx, msg.data() + pos, std::min(chunk, n - pos));
                // An empty update between chunks must leave the context as it is.
                psx_sha256_update(&ctx, msg.data(), 0);
            }
            uint8_t out[32];
            psx_sha256_final(&ctx, out);
            ASSERT_EQ(hex(out, 32), want) << "n " << n << " chunk " << chunk;
        }
    }
}

TEST(Sha256, KernelsAgree)
{
    if (!sha256_shani_available())
        GTEST_SKIP() << "CPU has no SHA extensions";
    // 40 blocks of 64 bytes, enough for the largest count below.
    auto msg = random_bytes(64 * 40, 11);
    // An arbitrary state will do: the kernels only transform the state they get, and the two
    // results are compared with each other, not with a known digest.
    const uint32_t start[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (size_t nblocks : {1u, 2u, 17u, 40u}) {
        uint32_t a[8], b[8];
        // The kernels update the state in place, so each needs its own copy.
        std::copy(start, start + 8, a);
        std::copy(start, start + 8, b);
        sha256_blocks_portable(a, msg.data(), nblocks);
        sha256_blocks_shani(b, msg.data(), nblocks);
        ASSERT_TRUE(std::equal(a, a + 8, b)) << "nblocks " << nblocks;
    }
}

// The portable kernel alone, through the one-shot digest's steps, meets the vectors too.
TEST(Sha256, PortableKernelMeetsVectors)
{
    for (const auto &c : sha_cases()) {
        PsxSha256Ctx ctx;
        psx_sha256_init(&ctx);
        const auto *p = reinterpret_cast<const uint8_t *>(c.message.data());
        // For the 112-byte message this is one block, leaving a tail of 48 bytes; one million
        // bytes are exactly 15625 blocks with no tail.
        size_t whole = c.message.size() / 64;
        sha256_blocks_portable(ctx.state, p, whole);
        // Calling the kernel directly bypasses the byte count, which the final padding encodes.
        // With 112 bytes it is set to 64 here and the update below brings it to 112.
        ctx.total = whole * 64;
        psx_sha256_update(&ctx, p + whole * 64, c.message.size() - whole * 64);
        uint8_t out[32];
        psx_sha256_final(&ctx, out);
        EXPECT_EQ(hex(out, 32), c.digest) << c.name;
    }
}

TEST(Sha256File, MissingFileLeavesOutUntouched)
{
    auto dir = scratch_dir();
    uint8_t out[32];
    // A fill pattern, so that any write to out on failure shows.
    std::fill(out, out + 32, 0xAB);
    EXPECT_EQ(psx_sha256_file((dir / "absent.bin").c_str(), out), PSX_SHA256_FILE_OPEN_FAILED);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0xAB);
}

// A directory opens for reading on Linux but every read fails: that is a read failure.
TEST(Sha256File, UnreadableStreamIsAReadFailure)
{
    auto dir = scratch_dir();
    uint8_t out[32];
    std::fill(out, out + 32, 0xCD);
    EXPECT_EQ(psx_sha256_file(dir.c_str(), out), PSX_SHA256_FILE_READ_FAILED);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0xCD);
}

TEST(Sha256File, EmptyFile)
{
    auto path = scratch_dir() / "empty.bin";
    write_file(path, {});
    uint8_t out[32];
    ASSERT_EQ(psx_sha256_file(path.c_str(), out), PSX_SHA256_FILE_OK);
    // The digest of the empty message, as in the "empty" row of sha_cases.
    EXPECT_EQ(hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Runs the system tool and returns the 64 hex digits at the start of its output. Failures come
// back as short texts that can never equal a digest, so the caller's comparison fails and prints
// the reason.
std::string sha256sum_of(const std::filesystem::path &path)
{
    const std::string p = path.string();
    // Single quotes protect everything in a shell word except a single quote itself.
    if (p.find('\'') != std::string::npos)
        return "unquotable path";
    const std::string cmd = "sha256sum -b '" + p + "'";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe)
        return "popen failed";
    char line[256] = {};
    size_t got = fread(line, 1, sizeof line - 1, pipe);
    // Closed before the checks, so the pipe is released and the exit status known on either path.
    int status = pclose(pipe);
    if (status != 0 || got < 64)
        return "sha256sum failed";
    return std::string(line, 64);
}

// Sizes around the 1 MiB read chunk, and one of several MiB.
TEST(Sha256File, MatchesSha256sumAndComputeOnLargeFiles)
{
    auto dir = scratch_dir();
    const size_t sizes[] = {(1u << 20) - 1, 1u << 20, (1u << 20) + 1, (5u << 20) + 4321};
    for (size_t size : sizes) {
        // Seeding with the size gives each file its own content.
        auto data = random_bytes(size, static_cast<uint32_t>(size));
        auto path = dir / ("data_" + std::to_string(size) + ".bin");
        write_file(path, data);
        uint8_t out[32];
        ASSERT_EQ(psx_sha256_file(path.c_str(), out), PSX_SHA256_FILE_OK) << size;
        EXPECT_EQ(hex(out, 32), sha_hex(data.data(), data.size())) << size;
        EXPECT_EQ(hex(out, 32), sha256sum_of(path)) << size;
    }
}

// ---------------------------------------------------------------------------------------------
// FNV-1a 64

TEST(Fnv1a64, PublishedVectorsWithStandardBasis)
{
    struct {
        const char *text;
        uint64_t want;
    } rows[] = {
        {"", 0xcbf29ce484222325ull},
        {"a", 0xaf63dc4c8601ec8cull},
        {"foobar", 0x85944171f73967e8ull},
    };
    // The empty row shows that hashing no bytes returns the basis itself.
    for (const auto &r : rows)
        EXPECT_EQ(fnv1a64_update(FNV1A64_STANDARD_BASIS, bytes(r.text), std::strlen(r.text)), r.want) << r.text;
}

TEST(Fnv1a64, ProgramBasis)
{
    struct {
        const char *text;
        uint64_t want;
    } rows[] = {
        {"", 0x14650fb0739d0383ull},
        {"a", 0x44bd8ad473cd9906ull},
        {"foobar", 0x88fad7c0a8ff07f2ull},
    };
    // The decimal form of the value in the empty row below. Another basis changes each digest: "a"
    // gives 0x44bd8ad473cd9906 here and 0xaf63dc4c8601ec8c with the standard one.
    EXPECT_EQ(FNV1A64_BASIS, 1469598103934665603ull);
    for (const auto &r : rows)
        EXPECT_EQ(fnv1a64_update(FNV1A64_BASIS, bytes(r.text), std::strlen(r.text)), r.want) << r.text;
}

// FNV-1a has no finishing step, so the result for one piece serves as the basis for the next.
TEST(Fnv1a64, ChainsAcrossPieces)
{
    auto buf = random_bytes(100, 3);
    const uint64_t whole = fnv1a64_update(FNV1A64_BASIS, buf.data(), buf.size());
    for (size_t split = 0; split <= buf.size(); split++) {
        uint64_t h = fnv1a64_update(FNV1A64_BASIS, buf.data(), split);
        ASSERT_EQ(fnv1a64_update(h, buf.data() + split, buf.size() - split), whole) << "split " << split;
    }
}

} // namespace
