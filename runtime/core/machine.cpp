// machine: the core's tables of the devices and services around it, their inert answers and the
// flags the services above set. Start-up (app/) fills the tables; tests fill the slots they need.
#include "runtime/core/machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/machine_internal.h"

// Keeps the core's calls to its devices and services valid whether or not anything is registered.
// The core calls straight through g_machine, which starts as a copy of the kInert tables. A
// psx_machine_set call goes through psx_port_set to psx_port_fill, which merges the caller's table
// with the inert one slot by slot, so no slot is left null. The flags and observer words are
// separate plain globals that start at zero; neither the setters nor the port reset touch them.
int32_t g_pgxp_interp_hooks = 0;
int32_t g_ws_interp_sites_live = 0;
int32_t g_ws_bd_from_interp = 0;
uint32_t g_ws_backdrop_lo = 0;
uint32_t g_ws_backdrop_hi = 0;
int32_t g_psx_mod_guest_functions = 0;
int32_t g_psx_mod_instruction_hooks = 0;
int32_t g_psx_mod_function_entry_hooks = 0;
uint32_t g_overlay_shards_loaded = 0;
void (*g_overlay_flush_pending_cycles)(void) = nullptr;
int32_t g_boot_state_cpu_timing_restored = 0;
uint32_t g_debug_current_func_addr = 0;
uint32_t g_debug_last_store_pc = 0;
CPUState *debug_cpu_ptr = nullptr;
uint32_t s_frame_count = 0;
int32_t g_ram_read_watch_active = 0;
uint32_t g_psx_store_observers = 0;

// Bits are set and cleared without counting: one clear disarms an observer however often it was
// armed. Several bits may go in one call, and the others keep their state, so clearing 1 from 3
// leaves 2.
void psx_machine_observe_stores(uint32_t bits, bool on)
{
    if (on)
        g_psx_store_observers |= bits;
    else
        g_psx_store_observers &= ~bits;
}
int32_t g_debug_cyc_observe_on = 0;
int32_t g_debug_call_entry_on = 0;
uint32_t g_debug_block_watch[kPsxBlockWatchMax] = {};
int32_t g_debug_block_watch_n = 0;
uint8_t g_debug_block_watch_pages[256] = {};

// Replaces the whole watch set, both the address list and the page bitmap that mirrors it. With n
// of zero or less the array is not read, so a null phys is fine there and clears the set.
void psx_block_watch_set(const uint32_t *phys, int32_t n)
{
    // The clamp keeps the loop inside g_debug_block_watch: a count of 40 keeps the first 32
    // addresses and drops the rest without a report.
    n = n < 0 ? 0 : n > kPsxBlockWatchMax ? kPsxBlockWatchMax : n;
    // The loop only ORs bits in, so pages of the previous set must be wiped first or they would
    // stay flagged.
    std::memset(g_debug_block_watch_pages, 0, sizeof g_debug_block_watch_pages);
    for (int32_t i = 0; i < n; ++i) {
        // Dropping the top three bits folds the cached and uncached mirrors onto one physical
        // address: 0x80012345 and 0xA0012345 both become 0x00012345.
        const uint32_t p = phys[i] & 0x1FFFFFFFu;
        g_debug_block_watch[i] = p;
        // There are 2048 pages of 4 KiB, eight to a byte. For 0x00012345 the page is 0x12, so byte
        // 2 gets bit 2 (mask 0x04). The bound keeps the index below 256; an address at or above 8
        // MiB stays in the list but has no page bit.
        if (p < 0x800000u)
            g_debug_block_watch_pages[p >> 15] |= uint8_t(1u << ((p >> 12) & 7u));
    }
    // Entries past n keep their old values, so a reader must stop at this count.
    g_debug_block_watch_n = n;
}

namespace {

// ---- Inert answers: no device on the bus, no service listening ----

uint32_t zero_u() { return 0; }
uint32_t zero_u_at(uint32_t) { return 0; }
int zero_i() { return 0; }
int32_t zero_i_at(uint32_t) { return 0; }
// The largest distance an unsigned count can hold, so taking the minimum with another source's
// distance yields the other one. Zero here would mean an interrupt due at once.
uint32_t never(uint32_t) { return 0xFFFFFFFFu; }
void none() {}
void none_u(uint32_t) {}
void none_uu(uint32_t, uint32_t) {}
void none_uuu(uint32_t, uint32_t, uint32_t) {}
void none_cpu_pc(CPUState *, uint32_t) {}

// The inert tables are filled by position, in the order the struct declares its slots. Two slots
// of the same signature can be swapped without a compile error, so a slot added or moved in the
// header must be matched here.
const PsxGpuPort kInertGpu = {zero_u, zero_u, none_u, none_u, none_u, none, none};

void no_dma_view(PsxCdromDmaView *out)
{
    *out = PsxCdromDmaView{};
    // Zero is a valid sector number, so the cleared record needs -1 to say that no sector is held.
    out->lba = -1;
}
int32_t no_lba() { return -1; }
// Without a drive a transfer still needs a sector size: the plain data payload.
uint32_t no_sector_words() { return 2048 / 4; }

// A missing drive or SIO0 has nothing in flight.
int quiet_i() { return 1; }

const PsxCdromPort kInertCdrom = {zero_u_at, none_uu, zero_i, zero_u, no_sector_words, no_lba,
                                  no_dma_view, never, none_u, zero_i, none, quiet_i};

uint32_t no_tick(int32_t) { return 0; }

const PsxSioPort kInertSio = {zero_u_at, none_uu, no_tick, never, none_u, zero_u, zero_i, none_uu, quiet_i};

void no_trace_event(uint16_t, int32_t, uint32_t) {}

uint16_t spu_zero_at(uint32_t) { return 0; }
uint16_t spu_zero() { return 0; }

const PsxSpuPort kInertSpu = {spu_zero_at, none_uu, none_u, zero_u, spu_zero, no_trace_event};

uint32_t take_none(const uint32_t *, uint32_t) { return 0; }

const PsxMdecPort kInertMdec = {zero_u_at, none_uu, none_uuu, zero_i, zero_i, none_u, take_none, zero_u,
                                none_uu, none_uu, none_uu, none_uu};

void gte_none(CPUState *, uint32_t) {}
uint32_t gte_zero(CPUState *, uint32_t) { return 0; }
void gte_none_w(CPUState *, uint32_t, uint32_t) {}
void pgxp_none_ls(CPUState *, uint32_t, uint32_t, uint32_t) {}
void pgxp_none_alu(CPUState *, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pgxp_none_muldiv(CPUState *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

// pgxp_none_ls also fills the last slot, pgxp_cop2: its signature is the same, though it takes
// value before address.
const PsxGtePort kInertGte = {gte_none,     gte_zero,      gte_none_w,    gte_zero,       gte_none_w,
                              none_uu,      none_u,        pgxp_none_ls,  pgxp_none_ls,   pgxp_none_alu,
                              pgxp_none_muldiv, pgxp_none_ls};

// The widescreen layer's plain answers: the view is not widened.
void ws_rank(int32_t) {}
int32_t ws_site2(uint32_t, uint32_t) { return 0; }
int32_t ws_zero() { return 0; }
// Hands back the branch decision the caller already made, so the guest's own outcome stands.
int32_t ws_taken(uint32_t, uint32_t, uint32_t, int32_t taken) { return taken; }
int32_t ws_window(const uint32_t *, int32_t) { return 0; }
int32_t ws_window_at(const uint32_t *, int32_t, int32_t) { return 0; }
int32_t ws_bltz(int32_t v) { return v < 0; }
int32_t ws_bgez(int32_t v) { return v >= 0; }
// Answers 0 and leaves the out parameter unwritten, as do ws_no_cone, ws_no_keep and ws_no_scale
// below. A caller may read it only after a nonzero answer.
int32_t ws_no_site_out(uint32_t, uint32_t, int32_t *) { return 0; }
uint32_t ws_same(uint32_t v) { return v; }
int32_t ws_no_cone(CPUState *, uint32_t, uint32_t, int32_t, int32_t *) { return 0; }
int32_t ws_no_keep(uint32_t, uint32_t, int32_t, int32_t *) { return 0; }
int32_t ws_no_scale(uint32_t, uint32_t, int32_t, int32_t, int32_t *) { return 0; }
int32_t ws_same_i(int32_t v) { return v; }
int32_t ws_lt(int32_t v, int32_t imm) { return v < imm; }
// Compares unsigned, where ws_vxrange compares signed: for 0xFFFFFFFF against 320 this gives 0,
// while ws_vxrange sees -1 and gives 1.
int32_t ws_ltu(uint32_t v, uint32_t imm) { return v < imm; }
int32_t ws_vxrange(uint32_t v, int32_t imm) { return int32_t(v) < imm; }
int32_t ws_edge_x(int32_t v, int32_t) { return v; }
int32_t ws_edge_width() { return 320; }
// Going through uint16_t zero-extends: -1 becomes 0x0000FFFF, not 0xFFFFFFFF.
uint32_t ws_backdrop_x(int16_t v) { return uint32_t(uint16_t(v)); }
uint32_t ws_backdrop_value(uint32_t source, int32_t, int32_t) { return source; }
void ws_ring_note(uint32_t, int32_t, int32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t) {}

// The sixteen zero_i_at entries in a row answer the site predicates that take only a pc; ws_site2
// follows for the one that also takes the instruction. A miscount among them shifts the answers
// that follow.
const PsxWidescreenPort kInertWidescreen = {
    none, none, none_uu, ws_rank, none_u, none_uu, none_uu,
    zero_i_at, zero_i_at, zero_i_at, zero_i_at, zero_i_at, zero_i_at, zero_i_at, zero_i_at, zero_i_at,
    zero_i_at, zero_i_at, zero_i_at, zero_i_at, zero_i_at, zero_i_at, zero_i_at, ws_site2,
    ws_zero, ws_taken, ws_taken, ws_zero, zero_i_at, ws_window, ws_window_at, ws_bltz, ws_bgez,
    ws_no_site_out, zero_u, ws_same, ws_same, ws_no_cone, ws_no_keep, ws_no_scale, ws_same_i, ws_lt, ws_lt,
    ws_ltu, ws_vxrange, ws_same, ws_same, ws_same, ws_edge_x, ws_edge_width, ws_backdrop_x, ws_zero,
    ws_backdrop_value, ws_ring_note,
};

int32_t ov_no_match(CPUState *, uint32_t) { return 0; }
// Clears the flag as well as returning 0, so a caller's uninitialised variable is never read back;
// a null flag is accepted.
uint32_t ov_crc(uint32_t, uint32_t *flag)
{
    if (flag)
        *flag = 0;
    return 0;
}
// Does real work even when inert, so the caller's snapshot holds the registers instead of
// uninitialised memory.
void ov_snap(OverlayRegsSnapshot *out, const CPUState *state)
{
    std::memcpy(out->gpr, state->gpr, sizeof out->gpr);
    out->hi = state->hi;
    out->lo = state->lo;
}
void ov_fp_log(uint32_t, const OverlayRegsSnapshot *, const CPUState *, int32_t) {}
void ov_capture(uint32_t, uint32_t, const uint8_t *) {}

const PsxOverlayPort kInertOverlay = {ov_no_match, zero_i_at, ov_no_match, ov_crc,  zero_i,
                                      ov_snap,     ov_fp_log, zero_i,      none_uu, none,
                                      none,        none_uu,   none,        none_uu, ov_capture};

// The caller must supply at least 32 bytes. They are zeroed so that the record is defined even
// though the matching restore ignores it.
void mod_context(void *record32) { std::memset(record32, 0, 32); }
void mod_context_restore(const void *) {}
void mod_none_insn(CPUState *, uint32_t, uint32_t) {}

const PsxModPort kInertMods = {ov_no_match, ov_no_match, zero_i, mod_context, mod_context_restore,
                               mod_none_insn, none_u, zero_i};

void snap_none(CPUState *) {}
int32_t snap_unarmed() { return 0; }
void parity_none(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, ParityReadFn, CPUState *) {}
// Leaves the out pc unwritten; 0 tells the caller there is none to use.
int net_no_pc(CPUState *, uint32_t *) { return 0; }

const PsxSnapshotPort kInertSnapshots = {none_cpu_pc, none_cpu_pc, none_cpu_pc, zero_i,      snap_none,
                                         snap_unarmed, parity_none, none_uuu,    none_uu,     zero_i,
                                         none_cpu_pc,  net_no_pc};

int pass_read_allowed(uint32_t, uint32_t) { return 1; }
int32_t pass_refuse(RenderPassStoreTarget *, uint32_t, uint32_t, uint32_t) { return 5; }

const PsxRenderPassPort kInertRenderPass = {pass_read_allowed, pass_refuse};

const PsxXlatePort kInertXlate = {none_cpu_pc};

[[noreturn]] void inert_fatal(const char *message)
{
    std::fprintf(stderr, "velmorath: FATAL: %s\n", message ? message : "(fatal)");
    // _Exit runs no exit handlers or destructors and need not flush stdio, so buffered output
    // would be lost without these two flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}
void no_dump(const char *, const char *) {}
uint64_t no_seq() { return 0; }
uint32_t no_ring(uint64_t) { return 0; }
int32_t no_pause(uint32_t, CPUState *) { return 0; }
void no_thread_event(int32_t, CPUState *, uint32_t, uint32_t, uint32_t) {}
void no_restore_event(int32_t, uint32_t, uint32_t) {}
void no_unknown(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void no_write_check(uint32_t, uint32_t, uint32_t, uint8_t) {}
void no_mmio(uint32_t, uint32_t, uint8_t) {}
int no_card_write(uint32_t, uint32_t, uint8_t) { return 0; }
void no_event_aux(uint16_t, uint8_t, uint32_t) {}
void no_timeline(uint8_t, uint32_t, uint32_t) {}

// The first slot is the only one here with an effect: inert_fatal ends the process, while the
// others drop their arguments or answer 0.
const PsxDebugPort kInertDebug = {inert_fatal,   no_dump,        no_seq,         no_ring,   none_u,
                                  no_pause,      none,           no_thread_event, no_restore_event,
                                  none_u,        no_unknown,     no_write_check, no_mmio,   no_mmio,
                                  none_uu,       no_card_write,  none,           none_uu,   no_event_aux,
                                  no_timeline,   none,           none,           none_u};

} // namespace

// A null function pointer is all-zero bytes on the hosts this builds for.
void psx_port_fill(void *live, const void *port, const void *inert, size_t bytes)
{
    using Slot = void (*)();
    if (!port) {
        std::memcpy(live, inert, bytes);
        return;
    }
    auto *dst = static_cast<unsigned char *>(live);
    const auto *src = static_cast<const unsigned char *>(port);
    const auto *def = static_cast<const unsigned char *>(inert);
    // Only whole slots are copied. With 8-byte pointers the GPU table's seven slots sit at offsets
    // 0 to 48 of its 56 bytes; the size assertion in psx_port_set rules out a leftover tail.
    for (size_t off = 0; off + sizeof(Slot) <= bytes; off += sizeof(Slot)) {
        Slot f;
        // Slots move by memcpy because the tables arrive as untyped bytes; reading them through a
        // cast Slot pointer would break the aliasing rules.
        std::memcpy(&f, src + off, sizeof f);
        // A null slot falls back to the inert answer, not to what live held before. Registering a
        // second table with a single slot set therefore drops the rest of the first.
        if (!f)
            std::memcpy(&f, def + off, sizeof f);
        std::memcpy(dst + off, &f, sizeof f);
    }
}

// Must stay below the inert tables it copies, since objects in one source file are initialised in
// order of definition. Each port has its own type, so swapping two tables here fails to compile.
PsxMachinePorts g_machine = {kInertGpu,      kInertCdrom,   kInertSio,   kInertSpu,      kInertMdec,
                             kInertGte,      kInertWidescreen, kInertOverlay, kInertMods, kInertSnapshots,
                             kInertRenderPass, kInertXlate, kInertDebug};

// In each setter the live table, the argument and the inert table must share one Port type, so
// pairing a port with another's inert table does not compile.
void psx_machine_set_gpu(const PsxGpuPort *port) { psx_port_set(g_machine.gpu, port, kInertGpu); }
void psx_machine_set_cdrom(const PsxCdromPort *port) { psx_port_set(g_machine.cdrom, port, kInertCdrom); }
void psx_machine_set_sio(const PsxSioPort *port) { psx_port_set(g_machine.sio, port, kInertSio); }
void psx_machine_set_spu(const PsxSpuPort *port) { psx_port_set(g_machine.spu, port, kInertSpu); }
void psx_machine_set_mdec(const PsxMdecPort *port) { psx_port_set(g_machine.mdec, port, kInertMdec); }
void psx_machine_set_gte(const PsxGtePort *port) { psx_port_set(g_machine.gte, port, kInertGte); }
void psx_machine_set_widescreen(const PsxWidescreenPort *port) { psx_port_set(g_machine.ws, port, kInertWidescreen); }
void psx_machine_set_overlay(const PsxOverlayPort *port) { psx_port_set(g_machine.overlay, port, kInertOverlay); }
void psx_machine_set_mods(const PsxModPort *port) { psx_port_set(g_machine.mods, port, kInertMods); }
void psx_machine_set_snapshots(const PsxSnapshotPort *port) { psx_port_set(g_machine.snap, port, kInertSnapshots); }
void psx_machine_set_render_pass(const PsxRenderPassPort *port) { psx_port_set(g_machine.pass, port, kInertRenderPass); }
void psx_machine_set_xlate(const PsxXlatePort *port) { psx_port_set(g_machine.xlate, port, kInertXlate); }
void psx_machine_set_debug(const PsxDebugPort *port) { psx_port_set(g_machine.debug, port, kInertDebug); }

// Restores the tables only. The g_ flags, the observer bits and the block watch keep their values,
// so a test that set them must clear them itself.
void psx_machine_reset_ports()
{
    g_machine = PsxMachinePorts{kInertGpu,        kInertCdrom, kInertSio,     kInertSpu,  kInertMdec,
                                kInertGte,        kInertWidescreen, kInertOverlay, kInertMods, kInertSnapshots,
                                kInertRenderPass, kInertXlate, kInertDebug};
}

// Returning from a noreturn function is undefined, so inert_fatal stands behind the port's
// handler. If that handler does return, the message is written to stderr here before the process
// ends.
void psx_machine_fatal(const char *message)
{
    g_machine.debug.fatal_halt(message);
    inert_fatal(message);
}

// Needs no null check, as the slot is filled even with no drive registered; the inert drive
// answers 0.
int psx_machine_cd_load_in_progress() { return g_machine.cdrom.load_in_progress(); }
