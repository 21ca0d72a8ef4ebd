// gpu_snapshot: the 288-byte register snapshot (write, validate-then-restore, co-simulation text),
// the one-slot render-pass checkpoint with the widescreen per-frame state, and the state hash.
// A snapshot is refused whole when its size or any field is out of range. Main thread only.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "runtime/core/interrupts.h"

namespace {

constexpr uint32_t kSnapshotBytes = 288;
// Room for one snapshot with space to spare. The checkpoint and the hash both refuse a snapshot
// that outgrows it.
constexpr uint32_t kPassSlotBytes = 512;

// kPlain is copied as a number, kCmdBuf is 16 separate words, and kPresentWord packs two state
// members into one word.
enum FieldKind : uint8_t { kPlain, kCmdBuf, kPresentWord };

struct Field {
    const char *name;
    uint16_t offset; // in GpuState
    uint8_t width;   // bytes in the snapshot and in the state
    FieldKind kind;
};

// Name, offset and width all come from the member itself. A plain member must be 2 or 4 bytes
// wide, because field_value reads anything but 2 as 4.
#define GPU_FIELD(f) {#f, uint16_t(offsetof(GpuState, f)), uint8_t(sizeof(GpuState::f)), kPlain}

// Snapshot order; the dump prints the first 36 fields, the command buffer, then the transfer block.
constexpr Field kFields[] = {
    GPU_FIELD(texpage_x), GPU_FIELD(texpage_y), GPU_FIELD(semi_transparency), GPU_FIELD(texpage_colors),
    GPU_FIELD(dither_enabled), GPU_FIELD(draw_to_display), GPU_FIELD(texture_disable),
    GPU_FIELD(texture_window_value), GPU_FIELD(set_mask_bit), GPU_FIELD(check_mask_bit), GPU_FIELD(interlace_field),
    GPU_FIELD(reverse_flag), GPU_FIELD(draw_area_left), GPU_FIELD(draw_area_top), GPU_FIELD(draw_area_right),
    GPU_FIELD(draw_area_bottom), GPU_FIELD(draw_offset_x), GPU_FIELD(draw_offset_y), GPU_FIELD(hres1),
    GPU_FIELD(hres2), GPU_FIELD(vres), GPU_FIELD(video_mode), GPU_FIELD(display_depth), GPU_FIELD(vertical_interlace),
    GPU_FIELD(display_disabled), GPU_FIELD(irq1_flag), GPU_FIELD(dma_direction), GPU_FIELD(lcf),
    GPU_FIELD(display_area_x), GPU_FIELD(display_area_y), GPU_FIELD(h_display_x1), GPU_FIELD(h_display_x2),
    GPU_FIELD(v_display_y1), GPU_FIELD(v_display_y2), GPU_FIELD(gpuread_latch), GPU_FIELD(gp0_state),
    {"gp0_cmd_buf", uint16_t(offsetof(GpuState, gp0_cmd_buf)), 64, kCmdBuf},
    GPU_FIELD(gp0_words_collected), GPU_FIELD(gp0_words_needed), GPU_FIELD(gp0_next_source_addr),
    GPU_FIELD(gp0_cmd_source_addr), GPU_FIELD(polyline_color), GPU_FIELD(polyline_prev_x),
    GPU_FIELD(polyline_prev_y), GPU_FIELD(polyline_prev_c), GPU_FIELD(polyline_semi_trans),
    GPU_FIELD(polyline_has_prev), GPU_FIELD(vram_write_x), GPU_FIELD(vram_write_y), GPU_FIELD(vram_write_w),
    GPU_FIELD(vram_write_h), GPU_FIELD(vram_write_col), GPU_FIELD(vram_write_row), GPU_FIELD(vram_write_remaining),
    GPU_FIELD(vram_read_active), GPU_FIELD(vram_read_x), GPU_FIELD(vram_read_y), GPU_FIELD(vram_read_w),
    GPU_FIELD(vram_read_h), GPU_FIELD(vram_read_col), GPU_FIELD(vram_read_row), GPU_FIELD(d24_upload_x1),
    {"d24_present", uint16_t(offsetof(GpuState, d24_present_hold)), 4, kPresentWord},
    GPU_FIELD(d24_prev_disp_h),
};

#undef GPU_FIELD

constexpr uint32_t fields_bytes()
{
    uint32_t n = 0;
    for (const Field &f : kFields)
        n += f.width;
    return n;
}
// Compared with the sum of the table at compile time, so a member that changes size cannot
// silently change the stored layout's length. Swapping two fields goes unnoticed here, yet changes
// what old snapshots mean.
static_assert(fields_bytes() == kSnapshotBytes, "snapshot is 288 bytes");

struct Cursor {
    uint8_t *cur;       // null: count only
    const uint8_t *end; // one past the buffer
    uint32_t count;     // bytes written or read
};

uint32_t field_value(const GpuState &g, const Field &f)
{
    // The low byte is the hold count, bit 8 the skip flag, and bit 9 is set to mark this format. A
    // hold of 3 with skip gives 0x303; no hold and no skip gives 0x200.
    if (f.kind == kPresentWord)
        return uint32_t(g.d24_present_hold & 0xFF) | uint32_t(g.d24_present_skip != 0) << 8 | 1u << 9;
    // memcpy reads the member through its byte offset without breaking alignment or aliasing
    // rules. Signed members come out as their bit pattern, so -1 becomes 0xFFFFFFFF.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&g) + f.offset;
    if (f.width == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Writes the low byte first whatever the host's byte order: 0x1234 at width 2 is stored as 34 12.
void put_le(uint8_t *p, uint32_t v, uint32_t width)
{
    for (uint32_t i = 0; i < width; i++)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_le(const uint8_t *p, uint32_t width)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; i++)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

// With a null cursor it only adds up the size, which lets callers ask for the length before they
// have a buffer. False means the buffer was too short, and the fields before that point have been
// written already.
bool gpu_snap_emit(const GpuState &g, Cursor &c)
{
    if (!c.cur) {
        c.count += kSnapshotBytes;
        return true;
    }
    for (const Field &f : kFields) {
        // Checked before each write, so the cursor never passes end.
        if (!c.end || uint32_t(c.end - c.cur) < f.width)
            return false;
        if (f.kind == kCmdBuf) {
            for (int i = 0; i < 16; i++)
                put_le(c.cur + 4 * i, g.gp0_cmd_buf[i], 4);
        } else {
            put_le(c.cur, field_value(g, f), f.width);
        }
        c.cur += f.width;
        c.count += f.width;
    }
    return true;
}

// Fills g field by field, so a failure leaves it half changed. That is why gpu_snapshot_read
// parses into a copy. Ranges are not checked here.
bool gpu_snap_parse(GpuState &g, Cursor &c)
{
    if (!c.cur)
        return false;
    for (const Field &f : kFields) {
        if (uint32_t(c.end - c.cur) < f.width)
            return false;
        if (f.kind == kCmdBuf) {
            for (int i = 0; i < 16; i++)
                g.gp0_cmd_buf[i] = get_le(c.cur + 4 * i, 4);
        } else if (f.kind == kPresentWord) {
            // Older writers stored a bare hold count without bit 9.
            const uint32_t w = get_le(c.cur, 4);
            // Without bit 9 the skip flag is derived from the count: an old word 3 gives hold 3
            // and skip 1, while 0x203 gives hold 3 and skip 0.
            g.d24_present_skip = (w & 0x200) ? int32_t((w >> 8) & 1) : int32_t((w & 0x1FF) != 0);
            g.d24_present_hold = int32_t(w & 0xFF);
        } else {
            const uint32_t v = get_le(c.cur, f.width);
            // Copies the first f.width bytes of v, which for 2-byte fields are the low half on a
            // little-endian host.
            std::memcpy(reinterpret_cast<uint8_t *>(&g) + f.offset, &v, f.width);
        }
        c.cur += f.width;
        c.count += f.width;
    }
    return true;
}

// Every field within the range its register or the input machine can hold, so that a restored
// state can never index past the command buffer or VRAM.
bool snapshot_fields_valid(const GpuState &g, uint32_t present_word)
{
    // Members that hold a single bit; any value above 1 refuses the snapshot.
    const uint32_t flags[] = {g.dither_enabled, g.draw_to_display, g.texture_disable, g.set_mask_bit,
                              g.check_mask_bit, g.interlace_field, g.reverse_flag, g.hres2, g.vres, g.video_mode,
                              g.display_depth, g.vertical_interlace, g.display_disabled, g.irq1_flag, g.lcf,
                              g.vram_read_active, g.polyline_semi_trans, g.texpage_y};
    for (uint32_t f : flags)
        if (f > 1)
            return false;
    if (g.texpage_x > 15 || g.semi_transparency > 3 || g.texpage_colors > 3 || g.hres1 > 3 || g.dma_direction > 3)
        return false;
    if (g.texture_window_value > 0xFFFFF || g.draw_area_left > 1023 || g.draw_area_top > 1023 ||
        g.draw_area_right > 1023 || g.draw_area_bottom > 1023)
        return false;
    // The range of an 11-bit signed number, the same width gp1_info packs for the offset query.
    if (g.draw_offset_x < -1024 || g.draw_offset_x > 1023 || g.draw_offset_y < -1024 || g.draw_offset_y > 1023)
        return false;
    if (g.display_area_x > 1023 || g.display_area_y > 511 || g.h_display_x1 > 0xFFF || g.h_display_x2 > 0xFFF ||
        g.v_display_y1 > 0x3FF || g.v_display_y2 > 0x3FF)
        return false;
    // 16 is the size of gp0_cmd_buf, so a parameter index stays inside it.
    if (g.gp0_state < 0 || g.gp0_state > 4 || g.gp0_words_needed < 0 || g.gp0_words_needed > 16 ||
        g.gp0_words_collected < 0 || g.gp0_words_collected > g.gp0_words_needed)
        return false;
    // While collecting, the command word is present and at least one word is missing. Otherwise
    // the next word would be stored behind the last expected place.
    if (g.gp0_state == 1 && (g.gp0_words_collected < 1 || g.gp0_words_collected >= g.gp0_words_needed))
        return false;
    // The pending command must be one that collects exactly that many words; any other byte would
    // reach the unknown-command stop or run a command on a short buffer with the next word.
    if (g.gp0_state == 1 && gpu_gp0_command_word_count(uint8_t(g.gp0_cmd_buf[0] >> 24)) != g.gp0_words_needed)
        return false;
    // Colours are 15-bit. The flat polyline handler counts up to 2 only, while the value 3 belongs
    // to the shaded one.
    if (g.polyline_color > 0x7FFF || g.polyline_prev_c > 0x7FFF || g.polyline_has_prev < 0 ||
        g.polyline_has_prev > (g.gp0_state == 3 ? 2 : 3))
        return false;
    // These limits also keep the staging buffer in gp0_commit_cpu_to_vram large enough, since it
    // holds exactly 1024 by 512 pixels.
    if (g.vram_write_x > 1023 || g.vram_write_y > 511 || g.vram_write_w > 1024 || g.vram_write_h > 512)
        return false;
    if (g.gp0_state == 2) {
        // In mid-upload the cursor must lie inside a rectangle that is not empty. The words left
        // may range from 1 to the whole rectangle's need, for example 32768 for 256 by 256 pixels.
        // A count too low for the cursor is accepted and ends the upload early.
        if (g.vram_write_w == 0 || g.vram_write_h == 0 || g.vram_write_col >= g.vram_write_w ||
            g.vram_write_row >= g.vram_write_h || g.vram_write_remaining < 1 ||
            g.vram_write_remaining > int32_t((uint32_t(g.vram_write_w) * g.vram_write_h + 1) / 2))
            return false;
    }
    if (g.vram_read_x > 1023 || g.vram_read_y > 511 || g.vram_read_w > 1024 || g.vram_read_h > 512)
        return false;
    // The read cursor matters only while a readback is active, so leftovers of a finished one are
    // accepted.
    if (g.vram_read_active &&
        (g.vram_read_w == 0 || g.vram_read_h == 0 || g.vram_read_col >= g.vram_read_w || g.vram_read_row >= g.vram_read_h))
        return false;
    // The raw present word is checked because parsing drops its unknown bits. Nothing above bit 9
    // may be set, and the hold may not exceed the 3 that GP1 command 7 starts.
    if (g.d24_upload_x1 > 1024 || g.d24_prev_disp_h > 0x3FF || (present_word & ~0x3FFu) != 0 ||
        (present_word & 0xFF) > 3)
        return false;
    return true;
}

// Widescreen per-frame classification state kept by the render-pass checkpoint.
struct PassPresentation {
    // These arrays take their size from the live tables, so a table that grows is still saved
    // whole.
    uint8_t tags[sizeof ws_tags];
    uint8_t hud_anchor_tags[sizeof ws_hud_anchor_tags];
    uint8_t background_tags[sizeof ws_background_tags];
    uint8_t reveal_clear_tags[sizeof ws_reveal_clear_tags];
    uint8_t screen_mask_tags[sizeof ws_screen_mask_tags];
    uint8_t radial_tags[sizeof ws_radial_screen_mask_tags];
    WsRepeatRectTag repeat_tags[kWsRepeatEntries];
    uint8_t primitive_roles[sizeof ws_primitive_roles];
    uint32_t ui_prepass_count, ui_prepass_node_count;
    uint16_t ui_prepass_rank;
    int auto_ui_dense, shared_ui_copy;
    uint32_t background_tag_frame, background_tags_used;
    int32_t last_tag_stamp;
    uint32_t bg_phase_frame;
    int bg_phase_over;
    // Only the first ui_prepass_count entries are filled by a save; the rest may be left from an
    // earlier checkpoint. The node array below follows its own count in the same way.
    WsUiPrepassEntry ui_prepass[kWsUiPrepassCap];
    uint8_t ui_prepass_nodes[kWsUiPrepassNodeCap][24];
    // Frame values, put back a second time after the renderer calls of the restore.
    int32_t gte_frame;
    uint32_t gte_count, gte_prev_verts;
    int32_t last_gte_stamp, last_world3d_stamp, sust_world3d_stamp;
    int32_t ovh_frame;
    uint32_t ovh_count, ovh_prev;
    int32_t last_ovh_stamp, sust_ovh_stamp;
    uint8_t scene_latch[16];
    WsBackdropExtent bdx;
    uint32_t scene_hold[4];
    int32_t fmv_frame_cache;
    int fmv_cached;
};

// The registers are kept in snapshot form. Beside them stand per-frame values of GpuState that the
// snapshot leaves out and a restored pass needs back.
struct PassState {
    uint8_t regs[kPassSlotBytes]; // one GpuSnapshot
    uint32_t regs_len;            // 0 = no checkpoint
    uint32_t poll_count;
    int32_t doff_min, doff_max;
    uint32_t doff_cnt;
    uint8_t split_left, split_right;
    uint16_t split_w, split_h;
    PassPresentation presentation;
};

// There is one slot: a second save replaces the first, so checkpoints do not nest. Static zeroing
// makes it start out empty.
PassState s_pass;

uint32_t clamp_count(uint32_t n, uint32_t cap) { return n < cap ? n : cap; }

// Kept apart from save_presentation because its counterpart runs twice in a restore. Both lists
// must name the same members, or a value is saved and never put back.
void save_frame_values(PassPresentation &p)
{
    p.gte_frame = ws_gte_frame;
    p.gte_count = ws_gte_count;
    p.gte_prev_verts = ws_gte_prev_verts;
    p.last_gte_stamp = ws_last_gte_stamp;
    p.last_world3d_stamp = ws_last_world3d_stamp;
    p.sust_world3d_stamp = ws_sust_world3d_stamp;
    p.ovh_frame = ws_ovh_frame;
    p.ovh_count = ws_ovh_count;
    p.ovh_prev = ws_ovh_prev;
    p.last_ovh_stamp = ws_last_ovh_stamp;
    p.sust_ovh_stamp = ws_sust_ovh_stamp;
    std::memcpy(p.scene_latch, ws_scene_latch, sizeof p.scene_latch);
    p.bdx = ws_bdx;
    std::memcpy(p.scene_hold, s_ws_scene_hold, sizeof p.scene_hold);
    p.fmv_frame_cache = s_ws_fmv_frame_cache;
    p.fmv_cached = s_ws_fmv_cached;
}

void restore_frame_values(const PassPresentation &p)
{
    ws_gte_frame = p.gte_frame;
    ws_gte_count = p.gte_count;
    ws_gte_prev_verts = p.gte_prev_verts;
    ws_last_gte_stamp = p.last_gte_stamp;
    ws_last_world3d_stamp = p.last_world3d_stamp;
    ws_sust_world3d_stamp = p.sust_world3d_stamp;
    ws_ovh_frame = p.ovh_frame;
    ws_ovh_count = p.ovh_count;
    ws_ovh_prev = p.ovh_prev;
    ws_last_ovh_stamp = p.last_ovh_stamp;
    ws_sust_ovh_stamp = p.sust_ovh_stamp;
    std::memcpy(ws_scene_latch, p.scene_latch, sizeof ws_scene_latch);
    ws_bdx = p.bdx;
    std::memcpy(s_ws_scene_hold, p.scene_hold, sizeof s_ws_scene_hold);
    s_ws_fmv_frame_cache = p.fmv_frame_cache;
    s_ws_fmv_cached = p.fmv_cached;
}

void save_presentation(PassPresentation &p)
{
    std::memcpy(p.tags, ws_tags, sizeof p.tags);
    std::memcpy(p.hud_anchor_tags, ws_hud_anchor_tags, sizeof p.hud_anchor_tags);
    std::memcpy(p.background_tags, ws_background_tags, sizeof p.background_tags);
    std::memcpy(p.reveal_clear_tags, ws_reveal_clear_tags, sizeof p.reveal_clear_tags);
    std::memcpy(p.screen_mask_tags, ws_screen_mask_tags, sizeof p.screen_mask_tags);
    std::memcpy(p.radial_tags, ws_radial_screen_mask_tags, sizeof p.radial_tags);
    std::memcpy(p.repeat_tags, ws_repeat_rect_tags, sizeof p.repeat_tags);
    std::memcpy(p.primitive_roles, ws_primitive_roles, sizeof p.primitive_roles);
    // A live count above the capacity is cut here. The copies below, and those of the restore, use
    // the saved count as their length and so stay inside the arrays.
    p.ui_prepass_count = clamp_count(ws_ui_prepass_count, kWsUiPrepassCap);
    p.ui_prepass_node_count = clamp_count(ws_ui_prepass_node_count, kWsUiPrepassNodeCap);
    p.ui_prepass_rank = ws_ui_prepass_rank;
    p.auto_ui_dense = ws_auto_ui_dense;
    p.shared_ui_copy = ws_shared_ui_copy;
    p.background_tag_frame = ws_background_tag_frame;
    p.background_tags_used = ws_background_tags_used;
    p.last_tag_stamp = ws_last_tag_stamp;
    p.bg_phase_frame = s_bg_phase_frame;
    p.bg_phase_over = s_bg_phase_over;
    std::memcpy(p.ui_prepass, ws_ui_prepass, sizeof(WsUiPrepassEntry) * p.ui_prepass_count);
    // 24 is the node size declared for ui_prepass_nodes; the two must change together.
    std::memcpy(p.ui_prepass_nodes, ws_ui_prepass_nodes, 24 * size_t(p.ui_prepass_node_count));
    save_frame_values(p);
}

void restore_presentation(const PassPresentation &p)
{
    std::memcpy(ws_tags, p.tags, sizeof p.tags);
    std::memcpy(ws_hud_anchor_tags, p.hud_anchor_tags, sizeof p.hud_anchor_tags);
    std::memcpy(ws_background_tags, p.background_tags, sizeof p.background_tags);
    std::memcpy(ws_reveal_clear_tags, p.reveal_clear_tags, sizeof p.reveal_clear_tags);
    std::memcpy(ws_screen_mask_tags, p.screen_mask_tags, sizeof p.screen_mask_tags);
    std::memcpy(ws_radial_screen_mask_tags, p.radial_tags, sizeof p.radial_tags);
    std::memcpy(ws_repeat_rect_tags, p.repeat_tags, sizeof p.repeat_tags);
    std::memcpy(ws_primitive_roles, p.primitive_roles, sizeof p.primitive_roles);
    ws_ui_prepass_count = p.ui_prepass_count;
    ws_ui_prepass_node_count = p.ui_prepass_node_count;
    ws_ui_prepass_rank = p.ui_prepass_rank;
    ws_auto_ui_dense = p.auto_ui_dense;
    ws_shared_ui_copy = p.shared_ui_copy;
    ws_background_tag_frame = p.background_tag_frame;
    ws_background_tags_used = p.background_tags_used;
    ws_last_tag_stamp = p.last_tag_stamp;
    s_bg_phase_frame = p.bg_phase_frame;
    s_bg_phase_over = p.bg_phase_over;
    // Live entries past the saved count are not cleared. The count restored above already puts
    // them out of use.
    std::memcpy(ws_ui_prepass, p.ui_prepass, sizeof(WsUiPrepassEntry) * p.ui_prepass_count);
    std::memcpy(ws_ui_prepass_nodes, p.ui_prepass_nodes, 24 * size_t(p.ui_prepass_node_count));
    restore_frame_values(p);
}

} // namespace

uint32_t gpu_snapshot_bytes()
{
    Cursor c{nullptr, nullptr, 0};
    gpu_snap_emit(g_gpu, c);
    return c.count;
}

// No size is passed in, so the caller must provide at least gpu_snapshot_bytes() bytes.
void gpu_snapshot_write(void *buf)
{
    if (!buf)
        return;
    const uint32_t size = gpu_snapshot_bytes();
    Cursor c{static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size, 0};
    gpu_snap_emit(g_gpu, c);
}

// Returns 1 when the state was replaced. On 0, for a null buffer, a wrong size or a field out of
// range, neither g_gpu nor the renderer has been touched.
int32_t gpu_snapshot_read(const void *buf, uint32_t size)
{
    if (!buf || size != kSnapshotBytes)
        return 0;
    // Starting from the live state keeps the members the snapshot does not carry, such as counters
    // and histories.
    GpuState next = g_gpu;
    Cursor c{const_cast<uint8_t *>(static_cast<const uint8_t *>(buf)), static_cast<const uint8_t *>(buf) + size, 0};
    if (!gpu_snap_parse(next, c))
        return 0;
    // The offset of d24_present in the field table. Adding, removing or resizing a field in front
    // of it moves the word, and this number must follow.
    const uint32_t present_word = get_le(static_cast<const uint8_t *>(buf) + 280, 4);
    if (!snapshot_fields_valid(next, present_word))
        return 0;
    g_gpu = next;
    GpuState &g = g_gpu;
    // From here on, state held outside GpuState is brought in line with the new registers: video
    // timing first, then the widescreen tables, then the renderer.
    psx_video_timing_set_pal(int32_t(g.video_mode));
    gpu_reset_ws_frame_state();
    gpu_reset_ws_tag_tables();
    s_ws_scene_hold[0] = 0;
    s_ws_scene_hold[1] = 1;
    s_ws_scene_hold[2] = 0;
    s_ws_scene_hold[3] = 0;
    gr_set_draw_area(int32_t(g.draw_area_left), int32_t(g.draw_area_top), int32_t(g.draw_area_right),
                     int32_t(g.draw_area_bottom));
    gr_set_dither(int32_t(g.dither_enabled));
    // A snapshot taken in mid-upload continues with pixel words, so the renderer must treat its
    // upload as open; in any other input state it is closed.
    gr_vram_upload_set_open(g.gp0_state == 2);
    ws_nw_sync_target();
    return 1;
}

// The same layout as the ordinary snapshot, so both sizes move together.
uint32_t gpu_cosim_snapshot_bytes() { return gpu_snapshot_bytes(); }

bool gpu_cosim_snapshot_write(void *buf)
{
    if (!buf)
        return false;
    const uint32_t size = gpu_cosim_snapshot_bytes();
    Cursor c{static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size, 0};
    return gpu_snap_emit(g_gpu, c);
}

// Writes pairs of name and hexadecimal value on one line. A buffer that is too small gives a cut
// but terminated text; a null buffer or a size below 2 is left alone.
void gpu_cosim_dump(char *buf, int32_t size)
{
    if (!buf || size < 2)
        return;
    int32_t pos = 0;
    // Formats one piece into the space left; false when the dump must stop.
    auto piece = [&](const char *fmt, auto a, auto b) {
        // One byte is always needed for the terminator, so fewer than two leaves no room for text.
        const int32_t remain = size - pos;
        if (remain < 2)
            return false;
        const int n = std::snprintf(buf + pos, size_t(remain), fmt, a, b);
        if (n < 0) {
            buf[0] = 0;
            return false;
        }
        // snprintf returns the length it wanted, not what it wrote. With 10 bytes left and a piece
        // of 14, pos moves by 9 to the terminator, and the next call sees 1 byte and stops.
        pos += n < remain - 1 ? n : remain - 1;
        return true;
    };
    buf[0] = 0;
    for (const Field &f : kFields) {
        if (f.kind == kPresentWord)
            break;
        if (f.kind == kCmdBuf) {
            for (int i = 0; i < 16; i++)
                if (!piece(" gp0_cmd_buf%d %08x", i, unsigned(g_gpu.gp0_cmd_buf[i])))
                    return;
            continue;
        }
        // First of the 24-bit display fields at the table's end; leaving the loop here keeps all
        // of them out of the text.
        if (std::strcmp(f.name, "d24_upload_x1") == 0)
            break;
        if (!piece(" %s %llx", f.name, static_cast<unsigned long long>(field_value(g_gpu, f))))
            return;
    }
    const int32_t remain = size - pos;
    if (remain < 2)
        return;
    std::snprintf(buf + pos, size_t(remain), "\n");
}

int32_t gpu_pass_checkpoint_save()
{
    const uint32_t size = gpu_snapshot_bytes();
    // Refused before anything is written, so an earlier checkpoint stays usable.
    if (size > kPassSlotBytes)
        return 0;
    Cursor c{s_pass.regs, s_pass.regs + size, 0};
    if (!gpu_snap_emit(g_gpu, c))
        return 0;
    const GpuState &g = g_gpu;
    // A length other than zero is what marks the slot as filled; gpu_pass_checkpoint_restore tests
    // nothing else.
    s_pass.regs_len = size;
    s_pass.poll_count = g.gpustat_poll_count;
    s_pass.doff_min = g.doff_min_this;
    s_pass.doff_max = g.doff_max_this;
    s_pass.doff_cnt = g.doff_cnt_this;
    s_pass.split_left = g.split_left_this;
    s_pass.split_right = g.split_right_this;
    s_pass.split_w = g.split_w_this;
    s_pass.split_h = g.split_h_this;
    save_presentation(s_pass.presentation);
    return 1;
}

// Without a checkpoint this does nothing. Unlike gpu_snapshot_read it parses straight into the
// live state and keeps the widescreen tables by putting the saved ones back.
void gpu_pass_checkpoint_restore()
{
    if (s_pass.regs_len == 0)
        return;
    GpuState &g = g_gpu;
    Cursor c{s_pass.regs, s_pass.regs + s_pass.regs_len, 0};
    gpu_snap_parse(g, c); // written by this process: trusted
    g.gpustat_poll_count = s_pass.poll_count;
    g.doff_min_this = s_pass.doff_min;
    g.doff_max_this = s_pass.doff_max;
    g.doff_cnt_this = s_pass.doff_cnt;
    g.split_left_this = s_pass.split_left;
    g.split_right_this = s_pass.split_right;
    g.split_w_this = s_pass.split_w;
    g.split_h_this = s_pass.split_h;
    restore_presentation(s_pass.presentation);
    // The renderer keeps its own copy of these settings, so each one has to be sent again after
    // the registers change.
    gr_set_texture_window(g.texture_window_value);
    gr_set_draw_area(int32_t(g.draw_area_left), int32_t(g.draw_area_top), int32_t(g.draw_area_right),
                     int32_t(g.draw_area_bottom));
    gr_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
    gr_set_mask_bits(int32_t(g.set_mask_bit), int32_t(g.check_mask_bit));
    gr_set_dither(int32_t(g.dither_enabled));
    ws_nw_sync_target();
    // Has to stay behind the last renderer call; a call added below it could leave its own changes
    // in these values.
    restore_frame_values(s_pass.presentation);
    // The checkpoint is used up: a second restore does nothing until the next save.
    s_pass.regs_len = 0;
}

// Hashes the snapshot bytes, not GpuState itself, so padding and debug counters have no influence.
// Returns 0 when the snapshot does not fit the buffer.
uint64_t gpu_pass_state_hash()
{
    uint8_t buf[kPassSlotBytes];
    const uint32_t size = gpu_snapshot_bytes();
    if (size > sizeof buf)
        return 0;
    Cursor c{buf, buf + size, 0};
    if (!gpu_snap_emit(g_gpu, c))
        return 0;
    uint64_t h = 0x14650fb0739d0383ull;
    // An FNV-1a step for each byte: XOR first, then multiply by the 64-bit FNV prime. The order of
    // the fields therefore affects the result.
    for (uint32_t i = 0; i < size; i++)
        h = (h ^ buf[i]) * 0x100000001b3ull;
    // The poll count is not part of the snapshot, so it is mixed in as one last step. Two states
    // that differ only in polling then hash differently.
    return (h ^ uint64_t(g_gpu.gpustat_poll_count)) * 0x100000001b3ull;
}
