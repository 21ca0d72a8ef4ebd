// present_image_ring: small thumbnails of the last 600 presented frames, so that a developer can see
// what the player saw. 120 rows of at most 720 RGB565 pixels per slot keep ten seconds at 60 Hz in
// about 100 MB, allocated only when PSX_PRESENT_IMAGE_RING or a request ("present_images") arms the
// ring. Producers write a slot first and advance the index afterwards; no lock.
#include "debug/rings.h"
#include "debug/diag_rings.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int32_t kSlots = 600;
constexpr int32_t kRows = 120;
constexpr int32_t kMaxWidth = 720;

// One slot takes 172,800 bytes of pixels plus 16 of header, whatever the thumbnail's width; 600 of
// them make 103,689,600 bytes.
struct ImageSlot {
    uint32_t frame;    // frame tag
    uint32_t sequence; // push sequence, from 1
    int32_t width;     // thumbnail width
    int32_t valid;
    uint16_t pixels[kRows * kMaxWidth]; // RGB565, row-major, width pixels per row used
};

struct ImageRing {
    int32_t enabled;   // -1 not resolved yet, 0 off, 1 on
    int32_t frozen;
    int32_t next;      // next slot to write
    uint32_t sequence; // last sequence handed out
    ImageSlot *slots;  // kSlots slots, allocated on first use
};

ImageRing s_ring = {-1, 0, 0, 0, nullptr};

// Resolves the switch and allocates on first need. The frozen test comes first, so a frozen ring
// neither reads the environment nor allocates.
bool ring_ready()
{
    if (s_ring.frozen)
        return false;
    if (s_ring.enabled < 0) {
        const char *v = std::getenv("PSX_PRESENT_IMAGE_RING");
        // Only the first character counts: unset, empty, "0" and "01" mean off, "yes" means on.
        s_ring.enabled = (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    if (!s_ring.enabled)
        return false;
    if (!s_ring.slots) {
        // Zeroed memory leaves valid at 0 in each slot, so the readers see an empty ring before
        // the first push.
        s_ring.slots = static_cast<ImageSlot *>(std::calloc(kSlots, sizeof(ImageSlot)));
        if (!s_ring.slots) {
            // Turning the ring off keeps later pushes from retrying the allocation on every frame;
            // arm_images can try again.
            s_ring.enabled = 0;
            return false;
        }
    }
    return true;
}

// Source range [lo, hi) that thumbnail cell i of n covers in a source of size src: at least one
// source pixel, never past the source's end.
void cell_range(int32_t src, int32_t i, int32_t n, int32_t *lo, int32_t *hi)
{
    *lo = int32_t(int64_t(src) * i / n);
    *hi = int32_t(int64_t(src) * (i + 1) / n);
    // Needed when the source is smaller than the grid: with 60 rows for 120 cells, cell 0 computes
    // [0, 0) and is widened to [0, 1), sharing row 0 with cell 1.
    if (*hi < *lo + 1)
        *hi = *lo + 1;
    if (*hi > src)
        *hi = src;
}

} // namespace

int32_t present_image_ring_thumb_w(int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0)
        return 0;
    // Keeps the aspect ratio at 120 rows, rounding to nearest: 320x240 gives 160. A 1000x100
    // source would need 1200, so it is cut to 720 and looks squeezed.
    int64_t tw = (int64_t(w) * kRows + h / 2) / h;
    if (tw < 1)
        tw = 1;
    return int32_t(tw > kMaxWidth ? kMaxWidth : tw);
}

int32_t present_image_ring_accepting() { return ring_ready() ? 1 : 0; }

// Averages the source pixels under each thumbnail cell. The stride counts pixels, not bytes,
// because it is added to a uint32_t pointer. Bad arguments are rejected before ring_ready, so they
// cannot cause an allocation.
void present_image_ring_push_argb(uint32_t frame, const uint32_t *argb, int32_t src_w, int32_t src_h, int32_t stride)
{
    if (!argb || src_w <= 0 || src_h <= 0 || !ring_ready())
        return;
    ImageSlot &slot = s_ring.slots[s_ring.next];
    const int32_t tw = present_image_ring_thumb_w(src_w, src_h);
    // Cleared before the pixels change and set again after the header is filled in, because
    // readers skip slots that are not valid.
    slot.valid = 0;
    for (int32_t r = 0; r < kRows; ++r) {
        int32_t y0, y1;
        cell_range(src_h, r, kRows, &y0, &y1);
        for (int32_t c = 0; c < tw; ++c) {
            int32_t x0, x1;
            cell_range(src_w, c, tw, &x0, &x1);
            uint64_t sr = 0, sg = 0, sb = 0, n = 0;
            for (int32_t y = y0; y < y1; ++y) {
                const uint32_t *row = argb + int64_t(y) * stride;
                for (int32_t x = x0; x < x1; ++x) {
                    sr += (row[x] >> 16) & 0xFF;
                    sg += (row[x] >> 8) & 0xFF;
                    sb += row[x] & 0xFF;
                    n++;
                }
            }
            const uint32_t R = n ? uint32_t(sr / n) : 0, G = n ? uint32_t(sg / n) : 0, B = n ? uint32_t(sb / n) : 0;
            // R 200, G 100, B 50 pack to 0xCB26, which copy_slot expands to 200, 100, 48. Rows
            // start kMaxWidth pixels apart even when the thumbnail is narrower.
            slot.pixels[r * kMaxWidth + c] = uint16_t(((R << 8) & 0xF800) | ((G << 3) & 0x07E0) | (B >> 3));
        }
    }
    slot.frame = frame;
    // The counter survives disarming, so pictures pushed after re-arming continue the numbering
    // instead of reusing old sequences.
    slot.sequence = ++s_ring.sequence;
    slot.width = tw;
    slot.valid = 1;
    s_ring.next = (s_ring.next + 1) % kSlots;
}

void present_image_ring_set_frozen(int32_t flag) { s_ring.frozen = flag != 0; }

int32_t present_image_ring_frozen() { return s_ring.frozen; }

// Scans every slot rather than assuming that frame tags rise with slot order. With no pictures
// both limits are 0, so the count is what tells an empty ring from one holding frame 0.
int32_t present_image_ring_span(uint32_t *out_min, uint32_t *out_max, int32_t *out_count)
{
    uint32_t lo = 0, hi = 0;
    int32_t count = 0;
    for (int32_t i = 0; s_ring.slots && i < kSlots; ++i) {
        const ImageSlot &slot = s_ring.slots[i];
        if (!slot.valid)
            continue;
        if (count == 0 || slot.frame < lo)
            lo = slot.frame;
        if (count == 0 || slot.frame > hi)
            hi = slot.frame;
        count++;
    }
    if (out_min)
        *out_min = lo;
    if (out_max)
        *out_max = hi;
    if (out_count)
        *out_count = count;
    return count;
}

namespace {

// Hands over a new[] buffer that the receiver must release with delete[]. Rows are packed to the
// thumbnail's width here, unlike in the slot. The low bits stay zero, so white comes back as 248,
// 252, 248.
int32_t copy_slot(const ImageSlot &slot, uint8_t **out_pixels, int32_t *out_w, int32_t *out_h)
{
    uint8_t *rgb = new (std::nothrow) uint8_t[size_t(slot.width) * kRows * 3];
    if (!rgb)
        return 0;
    for (int32_t r = 0; r < kRows; ++r) {
        for (int32_t c = 0; c < slot.width; ++c) {
            const uint16_t p = slot.pixels[r * kMaxWidth + c];
            uint8_t *o = rgb + (size_t(r) * size_t(slot.width) + size_t(c)) * 3;
            o[0] = uint8_t((p >> 8) & 0xF8);
            o[1] = uint8_t((p >> 3) & 0xFC);
            o[2] = uint8_t((p << 3) & 0xF8);
        }
    }
    *out_pixels = rgb;
    if (out_w)
        *out_w = slot.width;
    if (out_h)
        *out_h = kRows;
    return 1;
}

bool arm_images()
{
    s_ring.enabled = 1;
    // Overrides the environment and any earlier allocation failure. A frozen ring counts as armed
    // although ring_ready refuses it; storage then waits for the first use after unfreezing.
    return ring_ready() || s_ring.frozen;
}

void disarm_images()
{
    std::free(s_ring.slots);
    s_ring.slots = nullptr;
    // Set to 0 rather than -1, so the next push does not consult the environment and arm the ring
    // again.
    s_ring.enabled = 0;
    s_ring.next = 0;
}

uint64_t images_bytes() { return s_ring.slots ? uint64_t(kSlots) * sizeof(ImageSlot) : 0; }

} // namespace

// If several slots carry the same frame tag, the lowest slot index wins, which need not be the
// newest picture; the sequence lookup tells them apart.
int32_t present_image_ring_get_rgb(uint32_t frame, uint8_t **out_pixels, int32_t *out_w, int32_t *out_h)
{
    if (!out_pixels || !s_ring.slots)
        return 0;
    for (int32_t i = 0; i < kSlots; ++i) {
        const ImageSlot &slot = s_ring.slots[i];
        if (slot.valid && slot.frame == frame)
            return copy_slot(slot, out_pixels, out_w, out_h);
    }
    return 0;
}

int32_t present_image_ring_get_sequence_rgb(uint32_t sequence, uint8_t **out_pixels, int32_t *out_w, int32_t *out_h,
                                            uint32_t *out_frame)
{
    if (!out_pixels || !s_ring.slots)
        return 0;
    for (int32_t i = 0; i < kSlots; ++i) {
        const ImageSlot &slot = s_ring.slots[i];
        if (!slot.valid || slot.sequence != sequence)
            continue;
        // Written before the copy, so the frame tag is filled in even if copy_slot then fails for
        // lack of memory.
        if (out_frame)
            *out_frame = slot.frame;
        return copy_slot(slot, out_pixels, out_w, out_h);
    }
    return 0;
}

uint32_t present_image_ring_sequence_span(uint32_t *out_min, uint32_t *out_max)
{
    uint32_t lo = 0, hi = 0;
    bool any = false;
    for (int32_t i = 0; s_ring.slots && i < kSlots; ++i) {
        const ImageSlot &slot = s_ring.slots[i];
        if (!slot.valid)
            continue;
        if (!any || slot.sequence < lo)
            lo = slot.sequence;
        if (!any || slot.sequence > hi)
            hi = slot.sequence;
        any = true;
    }
    if (out_min)
        *out_min = lo;
    if (out_max)
        *out_max = hi;
    // The newest sequence held, or 0 when there is no picture, since numbering starts at 1.
    return hi;
}

const DiagRing *present_image_diag_ring()
{
    // Static storage keeps the returned pointer valid for the life of the program.
    static constexpr DiagRing kRing = {"present_images", arm_images, disarm_images, images_bytes};
    return &kRing;
}
