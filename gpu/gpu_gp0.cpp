// gpu_gp0: the GP0 input machine (commands, parameters, upload data, polylines), command execution,
// CPU<->VRAM transfer set-up and commit with their histories, and the GP1 display commands.
// Main thread only.
#include <cstdio>
#include <cstdlib>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/rings.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gr_backend.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"

namespace {

// Words per command byte; -1 polylines, 0 no such command.
constexpr int8_t word_count_of(uint8_t op)
{
    if (op == 0x02)
        return 3;
    if (op < 0x20)
        return 1;
    if (op < 0x40) {
        // Four neighbouring opcodes share one size, so the low two bits drop out of the index.
        // 0x2C gives (0x2C - 0x20) >> 2 = 3 and so 9 words: the command, four vertices and four
        // texture words.
        constexpr int8_t poly[8] = {4, 7, 5, 9, 6, 9, 8, 12};
        return poly[(op - 0x20) >> 2];
    }
    if (op < 0x48)
        return 3;
    if (op < 0x50)
        return -1;
    if (op < 0x58)
        return 4;
    if (op < 0x60)
        return -1;
    if (op < 0x80) {
        // Fixed-size rectangles go without the size word: 0x64 gives index 1 and 4 words, while
        // 0x74 gives index 5 and 3 words.
        constexpr int8_t rect[8] = {3, 4, 2, 3, 2, 3, 2, 3};
        return rect[(op - 0x60) >> 2];
    }
    if (op < 0xA0)
        return 4;
    // The count covers the three-word header alone. Upload pixels follow in input state 2, where
    // vram_write_remaining counts them.
    if (op < 0xE0)
        return 3;
    if (op < 0xF0)
        return 1;
    return op == 0xFF ? 1 : 0;
}

// Filled at compile time by running the function over all 256 byte values, so classifying a word
// at run time is a single load.
struct WordCountTable {
    int8_t n[256];
    constexpr WordCountTable() : n()
    {
        for (int i = 0; i < 256; i++)
            n[i] = word_count_of(uint8_t(i));
    }
};

constexpr WordCountTable kWordCounts;

// Declared noreturn because start_command would otherwise go on with a count of zero;
// psx_fatal_halt must therefore not come back.
[[noreturn]] void halt(const char *format, uint32_t op, uint32_t word)
{
    char msg[96];
    std::snprintf(msg, sizeof msg, format, op, word);
    psx_fatal_halt(msg);
}

// The destructor puts the old phase back on every return path of gpu_write_gp0, so an enclosing
// phase survives the write.
struct ExecPhaseScope {
    uint32_t saved;
    ExecPhaseScope() : saved(g_exec_phase) { g_exec_phase = 4; }
    ~ExecPhaseScope() { g_exec_phase = saved; }
};

// Dropping the top three bits folds the guest's address mirrors together: 0x80001000 is tested as
// 0x1000. The + 4 demands that the whole word lies inside RAM.
bool in_guest_ram(uint32_t addr) { return uint64_t(addr & 0x1FFFFFFF) + 4 <= g_psx_ram_size; }

// Needs the vram_write rectangle already set. The list is no ring: it keeps the first 128 uploads
// and ignores later ones.
void open_upload_history(GpuState &g)
{
    if (g.a0_history_count >= 128)
        return;
    GpuUploadHistoryEntry &e = g.a0_history[g.a0_history_count];
    e = GpuUploadHistoryEntry{};
    e.x = g.vram_write_x;
    e.y = g.vram_write_y;
    e.w = g.vram_write_w;
    e.h = g.vram_write_h;
    e.function = g_debug_current_func_addr;
    e.frame = s_frame_count;
    if (const CPUState *cpu = debug_cpu_ptr) {
        e.sp = cpu->gpr[29];
        e.ra = cpu->gpr[31];
        e.s1 = cpu->gpr[17];
        e.s2 = cpu->gpr[18];
        e.a0 = cpu->gpr[4];
        e.a1 = cpu->gpr[5];
        // The walk up the stack ends at the first address outside RAM, so the remaining places
        // keep the values of the fresh entry.
        for (uint32_t i = 0; i < 10; i++) {
            const uint32_t addr = e.sp + 4 * i;
            if (!in_guest_ram(addr))
                break;
            e.stack[i] = psx_read_word(addr);
        }
    }
    g.a0_capture_slot = g.a0_history_count++;
}

// The pixels are in g_vram by now, stored one by one by upload_pixel. Reading them back from there
// gives the renderer the result after masking, packed to w pixels per row.
void gp0_commit_cpu_to_vram()
{
    // At 1 MiB this is too large for the stack. It holds the largest rectangle the header can
    // describe, 1024 by 512.
    static uint16_t pixels[1024 * 512]; // staging buffer of the finished upload
    GpuState &g = g_gpu;
    const uint32_t x = g.vram_write_x, y = g.vram_write_y, w = g.vram_write_w, h = g.vram_write_h;
    for (uint32_t i = 0; i < h; i++) {
        const uint16_t *row = g_vram + ((y + i) & 0x1FF) * 1024;
        for (uint32_t j = 0; j < w; j++)
            pixels[i * w + j] = row[(x + j) & 0x3FF];
    }
    gr_vram_upload_commit(int32_t(x), int32_t(y), int32_t(w), int32_t(h), pixels);
    // In 24-bit display mode, uploads of at least 256 columns push the known right edge outwards,
    // never back. An upload at x = 640 with w = 480 would end at 1120 and is clamped to 1024.
    // Nothing is noted while the hold set by a height change is running.
    if ((g.display_depth & 1) && w >= 256 && g.d24_present_hold <= 0) {
        const uint32_t edge = x + w < 1024 ? x + w : 1024;
        g.d24_upload_x1 = g.d24_upload_x1 > edge ? g.d24_upload_x1 : edge;
    }
    g.gp0_state = 0;
    g.vram_write_remaining = 0;
    g.a0_capture_slot = -1;
    g_gpu_upper.xlate_vram_upload(int32_t(x), int32_t(y), int32_t(w), int32_t(h));
}

// One uploaded pixel; returns false when the rectangle completed (and was committed).
bool upload_pixel(GpuState &g, uint16_t pixel)
{
    const uint32_t x = (g.vram_write_x + g.vram_write_col) & 0x3FF;
    const uint32_t y = (g.vram_write_y + g.vram_write_row) & 0x1FF;
    // A protected pixel is skipped but still uses up its source pixel, so the cursor below must
    // advance in either case.
    if (!(g.check_mask_bit && (gr_vram_read(int32_t(x), int32_t(y)) & 0x8000))) {
        g_vram[y * 1024 + x] = g.set_mask_bit ? uint16_t(pixel | 0x8000) : pixel;
        if (g_psx_vram_dirty_tracking)
            gpu_vram_dirty_mark_row_impl(y);
    }
    if (++g.vram_write_col < g.vram_write_w)
        return true;
    g.vram_write_col = 0;
    if (++g.vram_write_row < g.vram_write_h)
        return true;
    gp0_commit_cpu_to_vram();
    return false;
}

// The low half is the left pixel. With an odd pixel count the last high half is padding: a 3 by 1
// upload takes two words, and the second one completes the rectangle on its low half.
void upload_word(GpuState &g, uint32_t w)
{
    if (g.a0_capture_slot >= 0) {
        GpuUploadHistoryEntry &e = g.a0_history[g.a0_capture_slot];
        if (e.words_seen < 4)
            e.first_words[e.words_seen] = w;
        e.words_seen++;
    }
    if (!upload_pixel(g, uint16_t(w)))
        return;
    if (!upload_pixel(g, uint16_t(w >> 16)))
        return;
    // A full upload ends inside upload_pixel before this reaches zero. The count decides only when
    // it is lower than the pixels left, which a restored snapshot may hold.
    if (--g.vram_write_remaining <= 0)
        gp0_commit_cpu_to_vram();
}

// The drawing offset is added on arrival, so the stored previous vertex is already in VRAM
// coordinates and must not be offset again.
void polyline_vertex(const GpuState &g, uint32_t w, int32_t *x, int32_t *y)
{
    parse_vertex(w, x, y);
    *x += g.draw_offset_x;
    *y += g.draw_offset_y;
}

// An oversized segment is dropped on its own. The callers still move the previous vertex, so the
// line resumes from the far end.
bool segment_fits(const GpuState &g, int32_t x, int32_t y)
{
    return std::abs(x - g.polyline_prev_x) <= 1023 && std::abs(y - g.polyline_prev_y) <= 511;
}

// Only the top four bits of each half are compared, so 0x55555555 and 0x50005000 both end a
// polyline.
bool is_terminator(uint32_t w) { return (w & 0xF000F000u) == 0x50005000u; }

void flat_polyline_word(GpuState &g, uint32_t w)
{
    // The end mark counts only after two vertices; before that, a matching word is taken as a
    // coordinate.
    if (is_terminator(w) && g.polyline_has_prev >= 2) {
        g.gp0_state = 0;
        return;
    }
    int32_t x, y;
    polyline_vertex(g, w, &x, &y);
    if (g.polyline_has_prev == 0) {
        g.polyline_has_prev = 1;
    } else {
        if (segment_fits(g, x, y))
            gr_draw_line(g.polyline_prev_x, g.polyline_prev_y, x, y, g.polyline_color);
        g.polyline_has_prev = 2;
    }
    g.polyline_prev_x = x;
    g.polyline_prev_y = y;
}

void shaded_polyline_word(GpuState &g, uint32_t w)
{
    // Here polyline_has_prev says what comes next: 0 the first vertex, 1 the second colour, 2 a
    // vertex, 3 a colour or the end mark. The mark is looked for only in place of a colour, and
    // only after one full segment.
    switch (g.polyline_has_prev) {
    case 0:
        polyline_vertex(g, w, &g.polyline_prev_x, &g.polyline_prev_y);
        g.polyline_prev_c = g.polyline_color;
        g.polyline_has_prev = 1;
        return;
    case 3:
        if (is_terminator(w)) {
            g.gp0_state = 0;
            return;
        }
        [[fallthrough]];
    case 1:
        g.polyline_color = gpu_color15(w);
        g.polyline_has_prev = 2;
        return;
    default: {
        int32_t x, y;
        polyline_vertex(g, w, &x, &y);
        if (segment_fits(g, x, y))
            gr_draw_shaded_line(g.polyline_prev_x, g.polyline_prev_y, g.polyline_prev_c, x, y, g.polyline_color);
        g.polyline_prev_x = x;
        g.polyline_prev_y = y;
        g.polyline_prev_c = g.polyline_color;
        g.polyline_has_prev = 3;
        return;
    }
    }
}

void start_command(GpuState &g, uint32_t w)
{
    const uint8_t op = uint8_t(w >> 24);
    const int32_t n = kWordCounts.n[op];
    if (n == 0)
        halt("GPU GP0 unknown command 0x%02X (word 0x%08X)", op, w);
    // Polylines have no fixed length and never reach gp0_execute_command, so their counters, ring
    // record and blending set-up are handled here. The ring gets the command word alone.
    if (n < 0) {
        g.polyline_semi_trans = (w >> 25) & 1;
        g.polyline_color = g.polyline_prev_c = gpu_color15(w);
        g.polyline_has_prev = 0;
        gr_set_semi_transparency(int32_t(g.polyline_semi_trans), int32_t(g.semi_transparency));
        // Bit 28 is the shading bit: 0x48 enters state 3 (flat), 0x58 enters state 4 (shaded).
        g.gp0_state = (w & (1u << 28)) ? 4 : 3;
        g.gp0_draw_count++;
        g.gp0_opcode_count[op]++;
        gp0_ring_record(&w, 1);
        return;
    }
    g.gp0_cmd_buf[0] = w;
    // Latched at the first word, because gpu_set_gp0_source may change the next source while the
    // parameters are still coming in.
    g.gp0_cmd_source_addr = g.gp0_next_source_addr;
    if (n == 1) {
        g.gp0_words_collected = g.gp0_words_needed = 1;
        gp0_execute_command();
        return;
    }
    g.gp0_state = 1;
    g.gp0_words_collected = 1;
    g.gp0_words_needed = n;
}

// Keeps up to four different bases in order of first appearance. With 0, 320, 640, 512 listed, 256
// pushes out the 0. A known base returns early and does not move to the end.
void note_display_base(GpuState &g, uint32_t x)
{
    if (gpu_fb_listed(x))
        return;
    if (g.ws_fb_n == 4) {
        for (int i = 1; i < 4; i++)
            g.ws_fb_base[i - 1] = g.ws_fb_base[i];
        g.ws_fb_n = 3;
    }
    g.ws_fb_base[g.ws_fb_n++] = uint16_t(x);
}

// The answer goes into gpuread_latch for a later read. Selectors without a case leave the previous
// answer in place.
void gp1_info(GpuState &g, uint32_t w)
{
    switch (w & 0xF) {
    case 2:
        g.gpuread_latch = g.texture_window_value;
        return;
    case 3:
        g.gpuread_latch = (g.draw_area_top << 10) | g.draw_area_left;
        return;
    case 4:
        g.gpuread_latch = (g.draw_area_bottom << 10) | g.draw_area_right;
        return;
    case 5:
        // Both offsets are signed and are cut to 11 bits each: x = -1 becomes 0x7FF, y = -1
        // becomes 0x3FF800.
        g.gpuread_latch = ((uint32_t(g.draw_offset_y) << 11) & 0x3FF800) | (uint32_t(g.draw_offset_x) & 0x7FF);
        return;
    case 7:
        g.gpuread_latch = 2;
        return;
    case 8:
        g.gpuread_latch = 0;
        return;
    default:
        return;
    }
}

} // namespace

int32_t gpu_gp0_command_word_count(uint8_t op) { return kWordCounts.n[op]; }

bool gpu_fb_listed(uint32_t x)
{
    for (int i = 0; i < g_gpu.ws_fb_n; i++)
        if (g_gpu.ws_fb_base[i] == x)
            return true;
    return false;
}

namespace {

// The precision shadow learns which place of the command a word takes, so that a word the CPU stored
// to the port keeps the record it carried (a place a DMA word fills is cleared there).
void pgxp_port_word(const GpuState &g, uint32_t w)
{
    const bool from_port = g.gp0_next_source_addr == kPgxpGp0Port;
    int32_t place = -1;
    // The place is the index this word is about to take, so the call must come before
    // gpu_write_gp0 stores it and raises gp0_words_collected. Port words outside a fixed-length
    // command are passed on with place -1.
    if (g.gp0_state == 0 && from_port)
        place = 0;
    else if (g.gp0_state == 1 && g.gp0_cmd_source_addr == kPgxpGp0Port)
        place = int32_t(g.gp0_words_collected);
    if (from_port || place >= 0)
        pgxp_gp0_port_word(place, from_port ? 1 : 0, w);
}

} // namespace

void gpu_write_gp0(uint32_t w)
{
    ExecPhaseScope phase;
    GpuState &g = g_gpu;
    g.gp0_write_count++;
    if (g_pgxp_active) [[unlikely]]
        pgxp_port_word(g, w);
    // States: 0 waits for a command, 1 collects parameters, 2 takes upload pixels, 3 and 4 take
    // flat and shaded polyline words.
    switch (g.gp0_state) {
    case 0:
        start_command(g, w);
        return;
    case 1:
        g.gp0_cmd_buf[g.gp0_words_collected++] = w;
        if (g.gp0_words_collected < g.gp0_words_needed)
            return;
        // Must be cleared before execution: gp0_setup_cpu_to_vram moves the state on to 2, and
        // clearing it afterwards would turn the pixel data into commands.
        g.gp0_state = 0;
        gp0_execute_command();
        return;
    case 2:
        upload_word(g, w);
        return;
    case 3:
        flat_polyline_word(g, w);
        return;
    default:
        shaded_polyline_word(g, w);
        return;
    }
}

void gp0_execute_command()
{
    GpuState &g = g_gpu;
    const uint32_t w0 = g.gp0_cmd_buf[0];
    const uint8_t op = uint8_t(w0 >> 24);
    g.gp0_opcode_count[op]++;
    gp0_ring_record(g.gp0_cmd_buf, g.gp0_words_needed);
    ws_background_phase(w0);
    if (g_bg2d_host_size != 0 || ws_view_camera_addr != 0)
        ws_view_step(op);
    // Outside 0x20 to 0x7F nothing is drawn as a primitive, so the widescreen drawing steps and
    // the doubled dispatch are skipped.
    if (op < 0x20 || op >= 0x80) {
        if (w0 < 0x02000000u)
            g.gp0_nop_count++;
        else if (op == 0x02)
            g.gp0_fill_count++;
        else if (op >= 0x80 && op < 0xE0)
            g.gp0_copy_count++;
        else if (op >= 0xE1 && op <= 0xE6)
            g.gp0_env_count++;
        gp0_dispatch_command(op);
        return;
    }
    ws_drawing_steps(op);
    g.gp0_draw_count++;
    if (!ws_shared_ui_applies(op)) {
        gp0_dispatch_command(op);
        return;
    }
    // The same buffered command is dispatched twice, with the copy number telling the passes
    // apart. The -1 afterwards marks that no copy is running. The draw counter rises once for
    // both.
    ws_shared_ui_copy = 0;
    gp0_dispatch_command(op);
    ws_shared_ui_copy = 1;
    gp0_dispatch_command(op);
    ws_shared_ui_copy = -1;
}

void gp0_setup_cpu_to_vram()
{
    GpuState &g = g_gpu;
    const uint32_t w1 = g.gp0_cmd_buf[1], w2 = g.gp0_cmd_buf[2];
    const uint32_t x = w1 & 0x3FF, y = (w1 >> 16) & 0x1FF;
    // A size field of zero means the full extent: 1024 columns here, 512 rows below.
    const uint32_t w = (w2 & 0x3FF) ? (w2 & 0x3FF) : 1024;
    const uint32_t h = ((w2 >> 16) & 0x1FF) ? ((w2 >> 16) & 0x1FF) : 512;
    g.vram_write_x = uint16_t(x);
    g.vram_write_y = uint16_t(y);
    g.vram_write_w = uint16_t(w);
    g.vram_write_h = uint16_t(h);
    gr_vram_upload_begin(int32_t(x), int32_t(y), int32_t(w), int32_t(h));
    open_upload_history(g);
    g.vram_write_col = g.vram_write_row = 0;
    // Two pixels per word, rounded up: 3 by 3 pixels need 5 words.
    g.vram_write_remaining = int32_t((w * h + 1) / 2);
    g.gp0_state = 2;
}

void gp0_setup_vram_to_cpu()
{
    GpuState &g = g_gpu;
    const uint32_t w1 = g.gp0_cmd_buf[1], w2 = g.gp0_cmd_buf[2];
    g.vram_read_x = uint16_t(w1 & 0x3FF);
    g.vram_read_y = uint16_t((w1 >> 16) & 0x1FF);
    g.vram_read_w = uint16_t((w2 & 0x3FF) ? (w2 & 0x3FF) : 1024);
    g.vram_read_h = uint16_t(((w2 >> 16) & 0x1FF) ? ((w2 >> 16) & 0x1FF) : 512);
    // Unlike the upload list this history is a ring of 256; the 257th readback overwrites slot 0.
    const int32_t slot = int32_t(g.c0_history_count_fwd & 0xFF);
    g.c0_history_count_fwd++;
    GpuReadbackHistoryEntry &e = g.c0_history_fwd[slot];
    e = GpuReadbackHistoryEntry{};
    e.x = g.vram_read_x;
    e.y = g.vram_read_y;
    e.w = g.vram_read_w;
    e.h = g.vram_read_h;
    e.function = g_debug_current_func_addr;
    e.frame = s_frame_count;
    if (const CPUState *cpu = debug_cpu_ptr) {
        e.sp = cpu->gpr[29];
        e.s1 = cpu->gpr[17];
    }
    g.c0_capture_slot_fwd = slot;
    g.vram_read_col = g.vram_read_row = 0;
    g.vram_read_active = 1;
}

void gpu_write_gp1(uint32_t w)
{
    GpuState &g = g_gpu;
    // Only six bits select the command, so 0x43 acts as 0x03.
    const uint32_t c = (w >> 24) & 0x3F;
    if (c >= 0x10 && c <= 0x1F) {
        gp1_info(g, w);
        return;
    }
    switch (c) {
    case 0x00:
        gpu_reset_state(0);
        return;
    case 0x01:
        // An upload cut off here is closed without a commit. Pixels already stored in g_vram stay
        // there.
        if (g.gp0_state == 2)
            gr_vram_upload_set_open(0);
        g.gp0_state = g.gp0_words_collected = g.gp0_words_needed = 0;
        g.vram_write_remaining = 0;
        return;
    case 0x02:
        g.irq1_flag = 0;
        return;
    case 0x03:
        // Acts only on the step from enabled to disabled, so it has to test display_disabled
        // before the new value is stored.
        if ((w & 1) && !g.display_disabled && ws_mode == 2 && ws_clear_reveal && g.ws_fb_n > 0) {
            for (int i = 0; i < g.ws_fb_n; i++)
                gr_wide_clear_margins(g.ws_fb_base[i], 0, 512, 0, 3);
        }
        g.display_disabled = w & 1;
        return;
    case 0x04:
        g.dma_direction = w & 3;
        return;
    case 0x05:
        g.display_area_x = w & 0x3FF;
        g.display_area_y = (w >> 10) & 0x1FF;
        note_display_base(g, g.display_area_x);
        gpu_timeline_note(2, g.display_area_x, g.display_area_y);
        return;
    case 0x06:
        g.h_display_x1 = w & 0xFFF;
        g.h_display_x2 = (w >> 12) & 0xFFF;
        return;
    case 0x07: {
        const uint32_t y1 = w & 0x3FF, y2 = (w >> 10) & 0x3FF;
        const uint32_t height = y2 > y1 ? y2 - y1 : 0;
        // A new display height in 24-bit mode forgets the upload edge and starts a hold of 3. An
        // empty range (y2 <= y1) counts as height 0 and triggers this too, but is not remembered
        // as the previous height.
        if ((g.display_depth & 1) && g.d24_prev_disp_h != 0 && height != g.d24_prev_disp_h) {
            g.d24_upload_x1 = 0;
            g.d24_present_hold = 3;
        }
        g.v_display_y1 = y1;
        g.v_display_y2 = y2;
        if (y2 > y1)
            g.d24_prev_disp_h = height;
        return;
    }
    case 0x08: {
        g.hres1 = w & 3;
        g.vres = (w >> 2) & 1;
        g.video_mode = (w >> 3) & 1;
        psx_video_timing_set_pal(int32_t(g.video_mode));
        const uint32_t depth = (w >> 4) & 1;
        // Compared before the new depth is stored; an edge measured under the other pixel format
        // no longer applies.
        if (depth != g.display_depth)
            g.d24_upload_x1 = 0;
        g.display_depth = depth;
        g.vertical_interlace = (w >> 5) & 1;
        if (!g.vertical_interlace)
            g.interlace_field = 0;
        g.hres2 = (w >> 6) & 1;
        g.reverse_flag = (w >> 7) & 1;
        return;
    }
    default:
        halt("GPU GP1 unknown command 0x%02X (word 0x%08X)", c, w);
    }
}
