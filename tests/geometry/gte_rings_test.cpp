// GTE diagnostic rings: retention of the projection ring, the latch ring for points at the screen
// limits, the per-frame counts, the INTPL ring, and the JSON dumps with their filters and limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "geometry/gte.h"

namespace {

constexpr uint32_t kRTPS = 0x00080001u;
constexpr uint32_t kRTPT = 0x00080030u;
// INTPL is function 0x11, again with sf = 1. It moves IR1-3 towards the far colour by the fraction
// IR0 / 0x1000.
constexpr uint32_t kINTPL = 0x00080011u;

// Identity rotation, H = 1000; V0 = (x, 0, z). The rings record only while armed, so every test
// arms them here (arming an armed ring keeps its records).
CPUState camera()
{
    // A fatal ASSERT needs a function returning void, so a failure to arm is only noted here and
    // the test goes on.
    EXPECT_TRUE(gte_rings_arm());
    CPUState cpu{};
    gte_write_ctrl(&cpu, 0, 0x1000);
    gte_write_ctrl(&cpu, 2, 0x1000);
    gte_write_ctrl(&cpu, 4, 0x1000);
    gte_write_ctrl(&cpu, 26, 1000);
    // All three vertices get depth 0x400. H = 1000 is below twice that, so the division does not
    // overflow, and with x = 0 the points stay away from the screen limits.
    gte_write_data(&cpu, 1, 0x400);
    gte_write_data(&cpu, 3, 0x400);
    gte_write_data(&cpu, 5, 0x400);
    return cpu;
}

std::string dump(int32_t (*fn)(char *, int32_t, int32_t), int32_t count, int32_t *n)
{
    // 64 KiB leaves room for the few objects requested, and the result is read up to its
    // terminating zero. The count returned by the dump goes out through n.
    std::vector<char> buf(1 << 16);
    *n = fn(buf.data(), int32_t(buf.size()), count);
    return buf.data();
}

int occurrences(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The value of the first "key":N in the text.
long long number_after(const std::string &text, const std::string &key)
{
    const size_t at = text.find("\"" + key + "\":");
    // The 3 covers the two quotes and the colon, so the substring starts at the number. A missing
    // key gives -1; a quoted value would make stoll throw.
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 3));
}

TEST(GteRings, ProjectionRingKeepsTheNewest0x40000)
{
    CPUState cpu = camera();
    const uint64_t before = gte_rtp_ring_total();
    // One command more than the ring holds, so the first record of this loop must have been
    // overwritten.
    for (uint32_t i = 0; i < 0x40001; ++i)
        psx_hle_gte_execute(&cpu, kRTPS);
    const uint64_t total = gte_rtp_ring_total();
    ASSERT_EQ(total - before, 0x40001u);

    std::vector<char> buf(4096);
    // The argument after the count picks the end to start from, 0 for the oldest and 1 for the
    // newest. Then come the frame filter, the records to skip and the render view filter, where -1
    // accepts anything. Sequence numbers start at 0: with a total of 0x40001 the oldest kept is 1,
    // the newest 0x40000, and skipping 2 gives 0x3FFFE.
    ASSERT_EQ(gte_rtp_ring_dump_json(buf.data(), int32_t(buf.size()), 1, 0, -1, 0, -1), 1);
    EXPECT_EQ(number_after(buf.data(), "seq"), (long long)uint32_t(total - 0x40000)) << buf.data();
    ASSERT_EQ(gte_rtp_ring_dump_json(buf.data(), int32_t(buf.size()), 1, 1, -1, 0, -1), 1);
    EXPECT_EQ(number_after(buf.data(), "seq"), (long long)uint32_t(total - 1)) << buf.data();
    ASSERT_EQ(gte_rtp_ring_dump_json(buf.data(), int32_t(buf.size()), 1, 1, -1, 2, -1), 1);
    EXPECT_EQ(number_after(buf.data(), "seq"), (long long)uint32_t(total - 3)) << "skip 2";
}

TEST(GteRings, PointAtTheScreenEdgeIsLatchedAndCounted)
{
    // Records outlive a test, so the tests that count or filter by frame use frame numbers of
    // their own.
    s_frame_count = 0x1000;
    CPUState cpu = camera();
    // The third vertex lands right of 1022: SX2 clamps to 1023.
    gte_write_data(&cpu, 4, 0x3000);
    const uint64_t latched = gte_latch_total();
    psx_hle_gte_execute(&cpu, kRTPT);
    ASSERT_EQ(int16_t(gte_read_data(&cpu, 14)), 1023);
    // One RTPT adds one latch record, not one for each vertex, and it also counts as a single
    // projection in nproj below.
    EXPECT_EQ(gte_latch_total(), latched + 1);

    int32_t n = 0;
    const std::string latch = dump(gte_latch_dump_json, 1, &n);
    EXPECT_EQ(n, 1);
    EXPECT_NE(latch.find("\"S2\":[1023,0]"), std::string::npos) << latch;
    EXPECT_NE(latch.find("\"frame\":4096"), std::string::npos) << latch;

    const std::string stats = dump(gte_fstat_dump_json, 1, &n);
    EXPECT_EQ(n, 1);
    EXPECT_NE(stats.find("{\"frame\":4096,\"nproj\":1,\"nsat\":1,\"nflat\":1,\"nintpl\":0,\"nintpl_tiny\":0}"),
              std::string::npos)
        << stats;

    std::vector<char> buf(4096);
    ASSERT_EQ(gte_rtp_ring_dump_json(buf.data(), int32_t(buf.size()), 5, 1, 0x1000, 0, -1), 1) << "frame filter";
    EXPECT_NE(std::string(buf.data()).find("\"cmd\":\"0x00080030\""), std::string::npos) << buf.data();
    EXPECT_EQ(gte_rtp_ring_dump_json(buf.data(), int32_t(buf.size()), 5, 1, 0x1000, 0, 1), 0) << "render_view filter";
}

TEST(GteRings, FrameWithoutProjectionsIsDumpedOnlyAsTheHead)
{
    CPUState cpu = camera();
    s_frame_count = 0x2001;
    psx_hle_gte_execute(&cpu, kRTPS);
    s_frame_count = 0x2002;
    // This must follow the RTPS, which overwrites IR1 with the projected x of 0 and sets IR0 to 0
    // because DQA and DQB are 0.
    gte_write_data(&cpu, 9, 0x400); // IR0 = 0 keeps IR1 as it was: not tiny
    psx_hle_gte_execute(&cpu, kINTPL);

    int32_t n = 0;
    std::string stats = dump(gte_fstat_dump_json, 2, &n);
    EXPECT_EQ(n, 2);
    // Position 0 shows that the dump runs from the newest frame to the oldest, and that the
    // current frame appears even with nproj at 0.
    EXPECT_EQ(stats.find("{\"frame\":8194,\"nproj\":0,\"nsat\":0,\"nflat\":0,\"nintpl\":1,\"nintpl_tiny\":0}"), 0u)
        << stats;
    EXPECT_NE(stats.find("\"frame\":8193,\"nproj\":1"), std::string::npos) << stats;

    // A newer frame takes over as the head, so the entry for 8194 loses that exception.
    s_frame_count = 0x2003;
    psx_hle_gte_execute(&cpu, kRTPS);
    stats = dump(gte_fstat_dump_json, 3, &n);
    EXPECT_EQ(stats.find("\"frame\":8195"), 1u) << stats;
    EXPECT_EQ(stats.find("\"frame\":8194"), std::string::npos) << "older empty entries are skipped: " << stats;
    EXPECT_NE(stats.find("\"frame\":8193"), std::string::npos) << stats;
}

TEST(GteRings, IntplRecordsInputsAndResults)
{
    s_frame_count = 0x3000;
    ASSERT_TRUE(gte_rings_arm());
    // No camera is needed, since INTPL reads only the IR registers and the far colour.
    CPUState cpu{};
    gte_write_data(&cpu, 8, 0x800);  // IR0 one half
    gte_write_data(&cpu, 9, 0x100);
    gte_write_data(&cpu, 10, 0x40);
    gte_write_data(&cpu, 11, 0x10);
    gte_write_ctrl(&cpu, 21, 0x20);  // RFC
    cpu.gpr[31] = 0x80012340u;
    const uint64_t before = gte_intpl_ring_total();
    psx_hle_gte_execute(&cpu, kINTPL);
    EXPECT_EQ(gte_intpl_ring_total(), before + 1);

    std::vector<char> buf(4096);
    ASSERT_EQ(gte_intpl_ring_dump_json(buf.data(), int32_t(buf.size()), 1, 1, 0x3000, 0), 1);
    // Halfway: 0x100 -> 0x90 towards 0x20, 0x40 -> 0x20 and 0x10 -> 0x8 towards 0.
    EXPECT_NE(std::string(buf.data())
                  .find("\"ra\":\"0x80012340\",\"ir0\":2048,\"in\":[256,64,16],\"fc\":[32,0,0],\"mac\":[144,32,8],"
                        "\"out\":[144,32,8]"),
              std::string::npos)
        << buf.data();
    EXPECT_EQ(gte_intpl_ring_dump_json(buf.data(), int32_t(buf.size()), 1, 1, 0x3001, 0), 0) << "frame filter";
}

TEST(GteRings, SmallBuffersGiveNothing)
{
    CPUState cpu = camera();
    psx_hle_gte_execute(&cpu, kRTPS);
    char buf[60];
    // The marker shows that the dump itself ends the string at once when not even one object fits,
    // rather than leaving old bytes for the caller to read.
    buf[0] = 'x';
    EXPECT_EQ(gte_rtp_ring_dump_json(buf, sizeof buf, 10, 1, -1, 0, -1), 0);
    EXPECT_STREQ(buf, "");
    buf[0] = 'x';
    EXPECT_EQ(gte_fstat_dump_json(buf, sizeof buf, 10), 0);
    EXPECT_STREQ(buf, "");
    // With no buffer there is nowhere to put the terminator, so the call must return 0 without
    // writing.
    EXPECT_EQ(gte_rtp_ring_dump_json(nullptr, 0, 10, 1, -1, 0, -1), 0);
}

TEST(GteRings, DumpFillsTheBufferWithWholeObjects)
{
    CPUState cpu = camera();
    for (int i = 0; i < 20; ++i)
        psx_hle_gte_execute(&cpu, kRTPS);
    // Too small for the 100 records requested, so the dump has to stop at an object boundary and
    // return the number it really wrote.
    std::vector<char> buf(3000);
    const int32_t n = gte_rtp_ring_dump_json(buf.data(), int32_t(buf.size()), 100, 1, -1, 0, -1);
    const std::string text = buf.data();
    EXPECT_GT(n, 1);
    EXPECT_EQ(occurrences(text, "{\"seq\""), n);
    // n objects need n - 1 separators. Together with the closing brace at the end, this rules out
    // a cut object or a trailing comma.
    EXPECT_EQ(occurrences(text, "},{"), n - 1);
    EXPECT_EQ(text.back(), '}');
}

} // namespace
