// The large diagnostic rings on the whole machine: a plain run of the sample holds none of their
// storage and records nothing into them; armed, each holds its full size and records what the
// sample does (interpreted code, DMA, the drive, GP0, the GTE, SIO0, SPU key-ons, SPU register
// writes in the audio trace; PGXP's rings record only with PGXP on, which this run is not).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "audio/audio_trace.h"
#include "audio/spu.h"
#include "debug/diag_rings.h"
#include "debug/rings.h"
#include "geometry/gte.h"
#include "guest_machine.h"
#include "input/sio_diag.h"
#include "runtime/core/dirty_ram_dispatch.h"

namespace {

constexpr uint32_t kFrames = 120;
constexpr uint64_t kMiB = 1024 * 1024;

// Each ring's full size, from its record layout and record count: the interpreter's block log
// (4,194,304 x 56 bytes) and flow log (65,536 x 48); the DMA trace (16,384 x 80) and CD-ROM
// history (8,192 x 240); the drive's trace (65,536 x 64), command and sector histories (8,192 x 88,
// 8,192 x 160) and timing ring (4,096 x 56); the GP0 ring (1,048,576 x 104); the GTE's projection
// (262,144 x 108), latch (8,192 x 108) and INTPL (131,072 x 56) rings; SIO0's byte trace
// (1,048,576 x 28), card transactions (65,536 x 544) and interrupts (1,048,576 x 40); the SPU's
// event ring (1,048,576 x 32); the audio trace's four taps (4,194,304 stereo frames of 4 bytes
// each) and its event ring (524,288 x 32); PGXP's store (262,144 x 40), triangle (65,536 x 120) and
// word-miss (8,192 x 24) rings.
struct RingSize {
    const char *name;
    uint64_t bytes;
};
const RingSize kSizes[] = {
    {"dirty_ram", 224 * kMiB + 3 * kMiB},
    {"dma", 16384ull * 80 + 8192ull * 240},
    {"cdrom", 65536ull * 64 + 8192ull * 88 + 8192ull * 160 + 4096ull * 56},
    {"gp0", 104 * kMiB},
    {"gte", 262144ull * 108 + 8192ull * 108 + 131072ull * 56},
    {"sio", 1048576ull * 28 + 65536ull * 544 + 1048576ull * 40},
    {"spu_events", 32 * kMiB},
    {"audio_trace", 4 * 16 * kMiB + 16 * kMiB},
    {"pgxp", 262144ull * 40 + 65536ull * 120 + 8192ull * 24},
};

// How many records each ring holds now, by the readers the debug server uses.
struct Recorded {
    uint64_t dirty_ram, dma, cdrom, gp0, gte, sio, spu, audio;
};

Recorded recorded()
{
    Recorded r{};
    r.dirty_ram = g_dirty_ram_block_log_seq;
    r.dma = dma_debug_get_trace(nullptr);
    r.cdrom = cdrom_debug_get_trace(nullptr);
    r.gp0 = gpu_gp0_ring_total();
    r.gte = gte_rtp_ring_total();
    const SioTraceEntry *trace = nullptr;
    uint32_t at = 0;
    sio_get_trace(&trace, &at);
    // SIO0's indexes move armed or not; a record is stored only in an allocated ring.
    r.sio = trace && at > 0 && trace[at - 1].tx != 0 ? at : 0;
    r.spu = spu_event_total();
    r.audio = audio_trace_events_total();
    return r;
}

void disarm_all()
{
    std::string err;
    int32_t n = 0;
    const DiagRing *rings = diag_rings_table(&n);
    for (int32_t i = 0; i < n; ++i)
        ASSERT_TRUE(diag_rings_disarm(rings[i].name, err)) << err;
}

void boot_sample_for(uint32_t frames)
{
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    ASSERT_EQ(guest_machine_run(frames), GuestRunEnd::frame_limit) << guest_tty_text();
}

TEST(DiagRingsMachine, EveryLargeRingIsRegistered)
{
    machine_assemble();
    int32_t n = 0;
    const DiagRing *rings = diag_rings_table(&n);
    // The devices' rings and the debug library's own recorders share the one table.
    int32_t own = 0;
    debug_diag_rings(&own);
    ASSERT_GT(own, 0);
    ASSERT_EQ(n, int32_t(std::size(kSizes)) + own);
    for (const RingSize &want : kSizes) {
        bool found = false;
        for (int32_t i = 0; i < n; ++i)
            found = found || std::strcmp(rings[i].name, want.name) == 0;
        EXPECT_TRUE(found) << want.name << " is not registered (registered: " << diag_rings_names() << ")";
    }
}

TEST(DiagRingsMachine, PlainRunHoldsNoRingAndRecordsNothing)
{
    machine_assemble();
    disarm_all();
    boot_sample_for(kFrames);
    int32_t n = 0;
    const DiagRing *rings = diag_rings_table(&n);
    for (int32_t i = 0; i < n; ++i)
        EXPECT_EQ(rings[i].bytes(), 0u) << rings[i].name;
    EXPECT_EQ(diag_rings_bytes(), 0u);
    const Recorded r = recorded();
    EXPECT_EQ(r.dirty_ram, 0u);
    EXPECT_EQ(r.dma, 0u);
    EXPECT_EQ(r.cdrom, 0u);
    EXPECT_EQ(r.gp0, 0u);
    EXPECT_EQ(r.gte, 0u);
    EXPECT_EQ(r.sio, 0u);
    EXPECT_EQ(r.spu, 0u);
    EXPECT_EQ(r.audio, 0u);
}

TEST(DiagRingsMachine, ArmedRingsHoldTheirSizeAndRecordTheSample)
{
    machine_assemble();
    disarm_all();
    std::string err;
    for (const RingSize &ring : kSizes)
        ASSERT_TRUE(diag_rings_arm(ring.name, err)) << err;
    boot_sample_for(kFrames);
    int32_t n = 0;
    const DiagRing *rings = diag_rings_table(&n);
    uint64_t total = 0;
    for (const RingSize &want : kSizes) {
        for (int32_t i = 0; i < n; ++i) {
            if (std::strcmp(rings[i].name, want.name) == 0) {
                EXPECT_EQ(rings[i].bytes(), want.bytes) << want.name;
            }
        }
        total += want.bytes;
    }
    EXPECT_EQ(diag_rings_bytes(), total);
    const Recorded r = recorded();
    EXPECT_GT(r.dirty_ram, 0u) << "the BIOS kernel and the sample run on the interpreter";
    EXPECT_GT(r.dma, 0u) << "the sample draws through DMA channel 2";
    EXPECT_GT(r.cdrom, 0u) << "the boot reads the disc";
    EXPECT_GT(r.gp0, 0u);
    EXPECT_GT(r.gte, 0u) << "the cube is projected by the GTE";
    EXPECT_GT(r.sio, 0u) << "the pads are read every frame";
    EXPECT_GT(r.spu, 0u) << "the start beep keys a voice on";
    EXPECT_GT(r.audio, 0u) << "SPU register writes are audio trace events";

    // Disarmed again, the storage is gone and the counts start over.
    disarm_all();
    EXPECT_EQ(diag_rings_bytes(), 0u);
    EXPECT_EQ(gpu_gp0_ring_total(), 0u);
    EXPECT_EQ(spu_event_total(), 0u);
}

} // namespace
