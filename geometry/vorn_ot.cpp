// vorn_ot: the store between the debug observer that spots ordering tables and the GTE path.
#include "geometry/vorn_ot.h"

namespace {

struct VornOt {
    uint32_t last, code, glow, box, sibling;
};

// Static storage starts at zero, and valid() refuses 0, so a zero slot means nothing was noted.
VornOt s;

// The mask drops bits 2 to 14: 0x800F7FFC passes, 0x800F0002 fails on alignment and 0x800F8000 on
// bit 15.
bool valid(uint32_t a) { return (a & ~0x7FFCu) == 0x800F0000u; }

} // namespace

uint32_t psx_vorn_note_wood_batch_ot(uint32_t a)
{
    if (valid(a))
        s.last = a;
    return s.last;
}

uint32_t psx_vorn_note_wood_batch_ot_tagged(uint32_t a, uint32_t tag)
{
    if (!valid(a))
        return s.last;
    // An unknown tag still updates this slot.
    s.last = a;
    if (tag == kVornTagCode)
        s.code = a;
    else if (tag == kVornTagGlow)
        s.glow = a;
    else if (tag == kVornTagBox)
        s.box = a;
    return a;
}

uint32_t psx_vorn_note_sibling_ot_hint(uint32_t a)
{
    if (valid(a))
        s.sibling = a;
    return s.sibling;
}

uint32_t psx_vorn_wood_batch_ot() { return s.code ? s.code : s.glow ? s.glow : s.box ? s.box : s.last; }

uint32_t psx_vorn_sibling_ot_hint() { return s.sibling; }
