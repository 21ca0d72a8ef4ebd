// Rewind's movie check against the drive: while the drive streams XA audio (the XA test disc read
// with ADPCM playback on), rewind's interval in force is the movie interval; once a pause stops the
// stream, the interval again. The query is the drive's own, as start-up wires it.
#include <gtest/gtest.h>

#include "snapshots/rewind.h"
#include "tests/devices/cdrom/cdrom_harness.h"

namespace {

using cdrom_test::fixture;

const RewindMovieQueries kDriveOnly = {nullptr, nullptr, cdrom_xa_stream_active};

class RewindXa : public cdrom_test::Drive {
protected:
    void SetUp() override
    {
        Drive::SetUp();
        mount(fixture("xa.bin"));
        psx_rewind_reset();
        psx_rewind_set_interval(15);
        psx_rewind_set_movie_queries(&kDriveOnly);
    }
    void TearDown() override
    {
        psx_rewind_set_movie_queries(nullptr);
        psx_rewind_reset();
        Drive::TearDown();
    }
};

TEST_F(RewindXa, StreamingXaAudioTakesTheMovieInterval)
{
    ASSERT_EQ(psx_rewind_interval_now(), 15u) << "a drive at rest plays no movie";
    ask(0x0E, {0x48}); // XA-ADPCM on, the channel filter on
    ask(0x0D, {1, 0}); // file 1, channel 0: the stereo stream
    setloc(0);
    ask(0x06);
    ASSERT_EQ(psx_rewind_interval_now(), 15u) << "reading alone is no movie";
    bool streaming = false;
    for (int i = 0; i < 40 && !streaming; ++i) {
        const uint8_t f = run_until_flag(20000000);
        if (f == 0)
            break;
        response();
        ack();
        if (f == 1) {
            w(0, 0);
            w(3, 0x80);
            while (cdrom_dma_ready())
                cdrom_dma_read();
        }
        streaming = cdrom_xa_stream_active() != 0;
    }
    ASSERT_TRUE(streaming) << "the drive reached the XA sectors";
    EXPECT_EQ(psx_rewind_interval_now(), 4u);
    ask(0x09); // Pause
    next(5000000);
    ASSERT_EQ(cdrom_xa_stream_active(), 0);
    EXPECT_EQ(psx_rewind_interval_now(), 15u);
}

} // namespace
