// mod_runtime_memory: guest memory as plugins reach it: reads and writes through the bus on the
// host's behalf, code words marked as changed code, the mod arenas' allocators, and the host-output
// scope of netplay's own-view mode, in which reads only peek and writes are dropped so that nothing
// a hook does can change the shared guest state. Main thread only.
#include "mods/mod_runtime.h"

#include <algorithm>

#include "mods/mod_runtime_state.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/memory.h"
#include "runtime/core/mod_memory.h"

using namespace VelmorathV4;

namespace {

bool peeking() { return psx_mod_host_output_scope() != 0; }

// Writes are dropped inside a host-output scope, and from a host-output plugin in own-view mode.
bool write_blocked()
{
    const RuntimeMods &s = state();
    if (mod_runtime_host_output_depth() > 0)
        return s.own_view_committed;
    return s.own_view_committed && s.current_plugin && s.current_plugin->netplay_host_output;
}

uint32_t peek_aligned(uint32_t address)
{
    uint32_t word = 0;
    return psx_peek_word(address & ~3u, &word) ? word : 0;
}

uint32_t ho_peek_word(uint32_t address) { return peek_aligned(address); }
uint32_t ho_peek_half(uint32_t address) { return (peek_aligned(address) >> (8 * (address & 2))) & 0xFFFF; }
uint32_t ho_peek_byte(uint32_t address) { return (peek_aligned(address) >> (8 * (address & 3))) & 0xFF; }
void ho_drop(uint32_t, uint32_t) {}

} // namespace

namespace VelmorathV4 {

void mod_runtime_host_output_bus(CPUState *copy)
{
    copy->read_word = ho_peek_word;
    copy->write_word = ho_drop;
    copy->read_half = ho_peek_half;
    copy->write_half = ho_drop;
    copy->read_byte = ho_peek_byte;
    copy->write_byte = ho_drop;
}

} // namespace VelmorathV4

uint32_t psx_mod_read_byte(uint32_t address) { return peeking() ? ho_peek_byte(address) : psx_read_byte(address) & 0xFF; }

uint32_t psx_mod_read_half(uint32_t address)
{
    return peeking() ? ho_peek_half(address) : psx_read_half(address) & 0xFFFF;
}

uint32_t psx_mod_read_word(uint32_t address) { return peeking() ? ho_peek_word(address) : psx_read_word(address); }

void psx_mod_write_byte(uint32_t address, uint32_t value)
{
    if (!write_blocked())
        psx_host_write_byte(address, value & 0xFF);
}

void psx_mod_write_half(uint32_t address, uint32_t value)
{
    if (!write_blocked())
        psx_host_write_half(address, value & 0xFFFF);
}

void psx_mod_write_word(uint32_t address, uint32_t value)
{
    if (!write_blocked())
        psx_host_write_word(address, value);
}

void psx_mod_write_code_word(uint32_t address, uint32_t word)
{
    if (write_blocked())
        return;
    psx_host_write_word(address, word);
    // Translated code and overlay shards over the word are looked at again before they run.
    dirty_ram_mark_executable_range(address & 0x1FFFFFFF, 4);
}

uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t alignment)
{
    return peeking() ? 0 : psx_mod_memory_alloc(size, alignment);
}

uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t alignment)
{
    return peeking() ? 0 : psx_mod_gpu_dma_memory_alloc(size, alignment);
}

// ---- forwarding to the widescreen layer and the GPU ----

namespace {

const PsxModDisplayPort *s_display = nullptr;

} // namespace

void mod_runtime_set_display_port(const PsxModDisplayPort *port) { s_display = port; }

int32_t psx_mod_widescreen_x_margin() { return s_display ? s_display->ws_x_margin() : 0; }

int32_t psx_mod_widescreen_view_x_margin() { return s_display ? s_display->ws_view_x_margin() : 0; }

int psx_mod_tag_hud_primitive(uint32_t packet, int32_t side)
{
    return s_display ? s_display->tag_hud_primitive(packet, side) : 0;
}

int psx_mod_anchor_hud_primitive(uint32_t packet, int32_t side)
{
    return s_display ? s_display->anchor_hud_primitive(packet, side) : 0;
}

int psx_mod_tag_screen_mask_quad(uint32_t packet) { return s_display ? s_display->tag_screen_mask_quad(packet) : 0; }

int psx_mod_tag_radial_screen_mask_quad(uint32_t packet, float radius)
{
    return s_display ? s_display->tag_radial_screen_mask_quad(packet, radius) : 0;
}

int psx_mod_tag_world_primitive(uint32_t packet, int32_t world)
{
    return s_display ? s_display->tag_world_primitive(packet, world) : 0;
}

void psx_mod_set_adaptive_backdrop_preload(int on)
{
    if (s_display)
        s_display->set_adaptive_backdrop_preload(on != 0);
}

int32_t psx_mod_display_width()
{
    int32_t w = 0, h = 0;
    if (s_display)
        s_display->display_size(&w, &h);
    return std::min<int32_t>(w, 640);
}

int32_t psx_mod_display_height()
{
    int32_t w = 0, h = 0;
    if (s_display)
        s_display->display_size(&w, &h);
    return std::min<int32_t>(h, 512);
}
