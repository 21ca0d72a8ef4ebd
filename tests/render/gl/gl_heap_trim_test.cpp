// The heap pages the driver's start-up shader builds leave free go back to the system early in a
// run: free pages in the middle of the C library's heap stay resident until the 300th buffer swap
// gives them back. The process's resident size is read from /proc/self/statm. A test program of
// its own, since the swap count is the process's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "render/gl/gl_renderer_present.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

double resident_mib()
{
    long size = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1.0;
    const int n = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return n == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : -1.0;
}

TEST(GlHeapTrim, FreePagesInTheHeapGoBackAtTheThreeHundredthSwap)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the heap is given back through the GNU C library";
#endif
    std::vector<uint16_t> vram(1024 * 512);
    gltest::Headless gl;
    std::string err;
    testing::internal::CaptureStdout();
    const bool ok = gl.start(vram.data(), 1, err);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << err;
    for (int i = 0; i < 10; i++)
        gl_swap_now();
    // 32 MiB in 64 KiB blocks (below the size the library maps on its own), every other one freed:
    // the kept ones hold the freed ones in the middle of the heap.
    std::vector<void *> blocks(512);
    for (void *&b : blocks) {
        b = std::malloc(64 * 1024);
        ASSERT_NE(b, nullptr);
        std::memset(b, 0x5A, 64 * 1024);
    }
    for (size_t i = 0; i < blocks.size(); i += 2) {
        std::free(blocks[i]);
        blocks[i] = nullptr;
    }
    const double held = resident_mib();
    for (int i = 10; i < 299; i++)
        gl_swap_now();
    const double before = resident_mib();
    EXPECT_GT(before, held - 4.0) << "the freed blocks stay resident until the trim";
    gl_swap_now();
    const double after = resident_mib();
    EXPECT_LT(after, before - 12.0) << "held " << held << " MiB, before " << before << " MiB, after " << after;
    for (void *b : blocks)
        std::free(b);
    gl.stop();
}

} // namespace
