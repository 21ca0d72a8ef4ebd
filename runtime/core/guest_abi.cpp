// guest_abi: the charge-batch globals of the guest ABI and the per-image dispatch of translated game
// code (which addresses have a translated row, and whether the bytes it came from are intact).
// Main thread only.
#include "runtime/core/psx_abi.h"

#include "runtime/core/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/vsync_query.h"

uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
int32_t g_psx_cyc_bb_defer = 0;
uint32_t *g_psx_cyc_local_acc = nullptr;
int32_t g_psx_cps_mode = 0;

namespace {

struct GameImageState {
    const PsxGameImage *image = nullptr; // the translated game image, null when none is linked
};

GameImageState s;

// The row that pc's index word names, or null.
const PsxImageRow *row_of(uint32_t pc)
{
    const PsxGameImage *img = s.image;
    if (!img || (pc & 3u))
        return nullptr;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (phys < img->index_base)
        return nullptr;
    const uint32_t word = (phys - img->index_base) >> 2;
    if (word >= img->index_words)
        return nullptr;
    const uint32_t n = img->index[word];
    if (n == 0 || n > img->row_count)
        return nullptr;
    return &img->rows[n - 1];
}

// The row whose own address is pc ("a row of its own"), with a valid code-range span.
const PsxImageRow *own_row(uint32_t pc)
{
    const PsxImageRow *row = row_of(pc);
    if (!row || (row->address & 0x1FFFFFFFu) != (pc & 0x1FFFFFFFu))
        return nullptr;
    const PsxGameImage *img = s.image;
    if (row->range_first > img->range_count || row->range_count > img->range_count - row->range_first)
        return nullptr;
    return row;
}

const uint32_t *ranges_of(const PsxImageRow *row)
{
    // PsxCodeRange is two u32 fields, the {address, length} pairs the text guard takes.
    return reinterpret_cast<const uint32_t *>(s.image->ranges + row->range_first);
}

} // namespace

void psx_game_image_register(const PsxGameImage *image) { s.image = image; }

int psx_game_image_registered() { return s.image ? 1 : 0; }

int psx_game_address_in_text(uint32_t pc)
{
    const PsxGameImage *img = s.image;
    if (!img)
        return 0;
    const uint32_t phys = (pc & 0x1FFFFFFFu) & ~0xFFu;
    return phys >= img->text_lo && phys < img->text_hi;
}

int psx_game_is_function_entry(uint32_t pc)
{
    const PsxImageRow *row = row_of(pc);
    return row && (row->address & 0x1FFFFFFFu) == (pc & 0x1FFFFFFFu);
}

int psx_game_text_native_ok(uint32_t pc)
{
    const PsxImageRow *row = own_row(pc);
    return row && dirty_ram_text_native_ok_ranges_from(ranges_of(row), row->range_count);
}

int psx_game_text_native_ok_full(uint32_t pc)
{
    const PsxImageRow *row = own_row(pc);
    return row && dirty_ram_text_native_ok_ranges(ranges_of(row), row->range_count);
}

int psx_dispatch_game_compiled(CPUState *state, uint32_t pc)
{
    if (!psx_game_text_native_ok(pc))
        return 0;
    const PsxImageRow *row = own_row(pc);
    psx_check_interrupts_dispatch_entry(state, pc);
    state->pc = row->resume_label;
    if (!psx_vsync_query_hle_try(state, pc))
        row->fn(state);
    return 1;
}
