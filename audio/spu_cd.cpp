// spu_cd: the CD-audio input ring. The drive pushes decoded 44,100 Hz frames; the mixer pops one per
// rendered sample while the SPU is enabled. Eight seconds deep; overflow keeps the newest audio.
// Main thread only (the drive pushes from the thread that mixes).
#include <cstddef>

#include "audio/audio_trace.h"
#include "audio/spu.h"
#include "audio/spu_state.h"
#include "runtime/core/cycles.h"

namespace {

struct CdState {
    uint32_t read_pos;      // oldest frame
    uint32_t write_pos;     // next free slot
    uint32_t count;         // frames held
    uint64_t push_frames;   // frames ever pushed
    uint64_t overflow;      // frames dropped: ring full or push larger than the ring
    uint64_t underflow;     // samples mixed with the ring empty while CD audio was on, after a push
};

CdState s_cd;
uint32_t s_ring[kSpuCdFrames]; // left in the low half, right in the high half

inline uint32_t pack(int16_t l, int16_t r) { return uint32_t(uint16_t(l)) | uint32_t(uint16_t(r)) << 16; }

} // namespace

// Slots outside the held frames are never read, so emptying the ring needs no 1.4 MB clear.
void spu_cd_reset_all() { s_cd = CdState{}; }

void spu_cd_audio_reset() { spu_cd_reset_all(); }

void spu_cd_audio_push(const int16_t *frames, int32_t count)
{
    spu_catch_up();
    if (!frames || count <= 0)
        return;
    const int16_t *src = frames;
    uint32_t n = uint32_t(count);
    if (n > kSpuCdFrames) {
        s_cd.overflow += n - kSpuCdFrames;
        src += size_t(n - kSpuCdFrames) * 2;
        n = kSpuCdFrames;
    }
    if (s_cd.count + n > kSpuCdFrames) {
        const uint32_t surplus = s_cd.count + n - kSpuCdFrames;
        s_cd.read_pos = (s_cd.read_pos + surplus) % kSpuCdFrames;
        s_cd.count -= surplus;
        s_cd.overflow += surplus;
    }
    for (uint32_t i = 0; i < n; ++i) {
        s_ring[s_cd.write_pos] = pack(src[2 * i], src[2 * i + 1]);
        if (++s_cd.write_pos == kSpuCdFrames)
            s_cd.write_pos = 0;
    }
    s_cd.count += n;
    s_cd.push_frames += n;
    audio_trace_pcm(1, src, int32_t(n));
    audio_trace_event(7, int32_t(uint32_t(psx_get_cycle_count())), s_cd.count);
}

void spu_cd_pop(int32_t *l, int32_t *r, bool cd_enabled)
{
    if (s_cd.count == 0) {
        *l = 0;
        *r = 0;
        if (cd_enabled && s_cd.push_frames != 0)
            s_cd.underflow++;
        return;
    }
    const uint32_t f = s_ring[s_cd.read_pos];
    if (++s_cd.read_pos == kSpuCdFrames)
        s_cd.read_pos = 0;
    s_cd.count--;
    *l = int16_t(uint16_t(f));
    *r = int16_t(uint16_t(f >> 16));
}

uint32_t spu_cd_frames() { return s_cd.count; }

void spu_cd_stats(uint64_t *pushed, uint64_t *overflow, uint64_t *underflow)
{
    *pushed = s_cd.push_frames;
    *overflow = s_cd.overflow;
    *underflow = s_cd.underflow;
}

uint32_t spu_cd_snapshot_bytes() { return 4 + 4 * s_cd.count; }

void spu_cd_snapshot_write(void *buf)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    const uint32_t n = s_cd.count;
    for (uint32_t k = 0; k < 4; ++k)
        p[k] = uint8_t(n >> (8 * k));
    uint32_t pos = s_cd.read_pos;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t f = s_ring[pos];
        if (++pos == kSpuCdFrames)
            pos = 0;
        uint8_t *q = p + 4 + 4 * size_t(i);
        q[0] = uint8_t(f);
        q[1] = uint8_t(f >> 8);
        q[2] = uint8_t(f >> 16);
        q[3] = uint8_t(f >> 24);
    }
}

int32_t spu_cd_snapshot_read(const void *data, uint32_t len)
{
    if (!data || len < 4)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint32_t n = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (n > kSpuCdFrames || uint64_t(len) != 4 + 4 * uint64_t(n))
        return 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *q = p + 4 + 4 * size_t(i);
        s_ring[i] = uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
    }
    s_cd.read_pos = 0;
    s_cd.write_pos = n == kSpuCdFrames ? 0 : n;
    s_cd.count = n;
    return 1;
}
