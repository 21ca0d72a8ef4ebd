// machine: what the guest machine core reaches of the devices and services around it. The core
// declares these tables and calls through them; start-up fills them once, when it brings the devices
// up and before the first guest instruction (app/machine.h assembles the machine). Until then every
// slot holds the core's inert answer (no device on the bus, no service recording or taking over), so
// the core runs alone in its own tests. Also the few flags and observer words the services above
// set and the core's hot paths read. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/psx_abi.h"

// ---- Devices on the bus -----------------------------------------------------------------------
// Register reads of an absent device answer 0; its writes are dropped; it has no events.

struct PsxGpuPort {
    uint32_t (*read_gpustat)();
    uint32_t (*read_gpuread)();
    void (*write_gp0)(uint32_t word);
    void (*write_gp1)(uint32_t word);
    void (*set_gp0_source)(uint32_t source);
    void (*vblank_tick)();
    void (*vblank_clear_deferred_present)();
};

// What the DMA history keeps of the drive at the start and end of a CD-ROM transfer.
struct PsxCdromDmaView {
    int32_t fifo_pos;    // FIFO read position in bytes
    int32_t sector_len;  // current sector's length (expected size when none is loaded)
    uint8_t mode;        // drive mode byte
    uint8_t has_data;    // unread sector data remains
    uint16_t reserved;
    uint32_t state;      // status byte, bit 8 reading, bit 9 a response pending
    int32_t lba;         // the sector in the FIFO (the last one delivered), -1 when none
};

struct PsxCdromPort {
    uint32_t (*read)(uint32_t phys);
    void (*write)(uint32_t phys, uint32_t value);
    int (*dma_ready)();
    uint32_t (*dma_read)();
    uint32_t (*dma_sector_word_count)();
    int32_t (*get_setloc_lba)();
    void (*dma_view)(PsxCdromDmaView *out);
    uint32_t (*cycles_to_irq)(uint32_t mask);
    void (*advance)(uint32_t cycles);
    int (*load_in_progress)();
    void (*notify_game_started)();
    // 1 when nothing is in flight: advance changes nothing and no interrupt is coming (may be null).
    int (*quiet)();
};

struct PsxSioPort {
    uint32_t (*read)(uint32_t phys);
    void (*write)(uint32_t phys, uint32_t value);
    uint32_t (*tick)(int32_t cycles);
    uint32_t (*cycles_to_irq)(uint32_t mask);
    void (*advance)(uint32_t cycles);
    uint32_t (*get_seq)();
    int (*card_protocol_active)();
    void (*card_handoff_on_imask)(uint32_t old_mask, uint32_t new_mask);
    // 1 when no transfer is timed: advance changes nothing and no interrupt is coming (may be null).
    int (*quiet)();
};

struct PsxSpuPort {
    uint16_t (*read)(uint32_t phys);
    void (*write)(uint32_t phys, uint32_t value);
    void (*dma_write)(uint32_t word);
    uint32_t (*dma_read)();
    uint16_t (*ctrl_read)(); // SPUCNT; bit 6 is the SPU interrupt enable
    // The audio trace's event ring (diagnostic only).
    void (*trace_event)(uint16_t kind, int32_t value, uint32_t extra);
};

struct PsxMdecPort {
    uint32_t (*read)(uint32_t phys);
    void (*write)(uint32_t phys, uint32_t value);
    void (*write_masked)(uint32_t phys, uint32_t value, uint32_t lane_mask);
    int (*dma_write_ready)();
    int (*dma_read_ready)();
    void (*dma_write_word)(uint32_t word);
    uint32_t (*dma_write_words)(const uint32_t *words, uint32_t count);
    uint32_t (*dma_read_word)();
    void (*debug_dma_in_start)(uint32_t addr, uint32_t words);
    void (*debug_dma_in_end)(uint32_t addr, uint32_t words);
    void (*debug_dma_out_start)(uint32_t addr, uint32_t words);
    void (*debug_dma_out_end)(uint32_t addr, uint32_t words);
};

// The GTE as the interpreter reaches it, and the precision shadow's update hooks (called only while
// g_pgxp_interp_hooks is set; pgxp_invalidate_word only for DMA and host stores). Stores (and SWC2)
// reach pgxp_store (pgxp_cop2) before the bus write, so that a word stored to a device port can take
// its record along; every other hook runs after its instruction.
struct PsxGtePort {
    void (*execute)(CPUState *state, uint32_t command);
    uint32_t (*read_data)(CPUState *state, uint32_t reg);
    void (*write_data)(CPUState *state, uint32_t reg, uint32_t value);
    uint32_t (*read_ctrl)(CPUState *state, uint32_t reg);
    void (*write_ctrl)(CPUState *state, uint32_t reg, uint32_t value);
    void (*precision_store_word)(uint32_t address, uint32_t reg);
    void (*pgxp_invalidate_word)(uint32_t addr);
    void (*pgxp_load)(CPUState *state, uint32_t insn, uint32_t address, uint32_t value);
    void (*pgxp_store)(CPUState *state, uint32_t insn, uint32_t address, uint32_t value);
    void (*pgxp_alu)(CPUState *state, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
    void (*pgxp_muldiv)(CPUState *state, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t a, uint32_t b);
    void (*pgxp_cop2)(CPUState *state, uint32_t insn, uint32_t value, uint32_t address);
};

// The widescreen layer: the linked-list hooks of GPU DMA and the per-site predicates the
// interpreter consults (only while g_ws_interp_sites_live is set). Inert: the view is not widened,
// so each answers its plain value (see geometry/widescreen.h for each one's meaning).
struct PsxWidescreenPort {
    void (*begin_linked_list)();
    void (*end_linked_list)();
    void (*set_gp0_linked_list_node)(uint32_t node_addr, uint32_t payload_words);
    void (*restore_linked_list_rank)(int32_t rank);
    void (*prepass_linked_list)(uint32_t start_addr);
    void (*validate_linked_list_header)(uint32_t node_addr, uint32_t header);
    void (*validate_linked_list_node)(uint32_t node_addr, uint32_t payload_words);

    int32_t (*is_cull_bltz_site)(uint32_t pc);
    int32_t (*is_cull_bgez_site)(uint32_t pc);
    int32_t (*is_cull_bias_site)(uint32_t pc);
    int32_t (*is_cull_bias_lower_site)(uint32_t pc);
    int32_t (*is_cull_depth_site)(uint32_t pc);
    int32_t (*is_cull_slti_site)(uint32_t pc);
    int32_t (*is_cull_slti_lower_site)(uint32_t pc);
    int32_t (*is_cull_vxrange_site)(uint32_t pc);
    int32_t (*is_cull_range_site)(uint32_t pc);
    int32_t (*is_cull_negsub_site)(uint32_t pc);
    int32_t (*is_cull_plane_nx_site)(uint32_t pc);
    int32_t (*is_cull_xclip_load_site)(uint32_t pc);
    int32_t (*is_cull_clip_edge_x_load_site)(uint32_t pc);
    int32_t (*is_cull_branch_keep_site)(uint32_t pc);
    int32_t (*is_local_viewport_width_site)(uint32_t pc);
    int32_t (*is_backdrop_site)(uint32_t pc);
    int32_t (*is_signed_x_bound_site)(uint32_t pc, uint32_t insn);

    int32_t (*x_margin)();
    int32_t (*masked_reject_site)(uint32_t pc, uint32_t insn, uint32_t value, int32_t taken);
    int32_t (*nclip_branch)(uint32_t pc, uint32_t insn, uint32_t value, int32_t taken);
    int32_t (*auto_cull_on)();
    int32_t (*is_cull_w_imm)(uint32_t imm);
    int32_t (*func_has_screen_cull)(const uint32_t *words, int32_t count);
    int32_t (*cull_bltz_at)(const uint32_t *words, int32_t count, int32_t index);
    int32_t (*cull_bltz)(int32_t value);
    int32_t (*cull_bgez)(int32_t value);
    int32_t (*angle_site)(uint32_t pc, uint32_t insn, int32_t *out);
    uint32_t (*activation_margin)();
    uint32_t (*screen_x_bound)(uint32_t imm);
    uint32_t (*player_x_bound)(uint32_t value);
    int32_t (*aspect_cone_site)(CPUState *state, uint32_t pc, uint32_t insn, int32_t t, int32_t *out);
    int32_t (*cull_keep_site)(uint32_t pc, uint32_t insn, int32_t t, int32_t *out);
    int32_t (*cull_scale_site)(uint32_t pc, uint32_t insn, int32_t a, int32_t b, int32_t *out);
    int32_t (*depth_bound)(int32_t imm);
    int32_t (*cull_slti)(int32_t value, int32_t imm);
    int32_t (*cull_slti_lower)(int32_t value, int32_t imm);
    int32_t (*cull_sltiu)(uint32_t value, uint32_t imm);
    int32_t (*cull_vxrange)(uint32_t value, int32_t imm);
    uint32_t (*local_viewport_width)(uint32_t value);
    uint32_t (*plane_nx)(uint32_t value);
    uint32_t (*xclip_bound)(uint32_t value);
    int32_t (*clip_edge_x)(int32_t value, int32_t width);
    int32_t (*clip_edge_width)();
    uint32_t (*backdrop_x)(int16_t value);
    int32_t (*backdrop_preload)();
    uint32_t (*backdrop_value)(uint32_t source, int32_t kind_is_2, int32_t param);
    void (*backdrop_ring_note)(uint32_t pc, int32_t kind, int32_t param, uint32_t source, uint32_t result, int32_t s7,
                               int32_t camera, uint32_t flags, uint32_t s4, uint32_t s0);
};

// ---- Services ---------------------------------------------------------------------------------

// Registers and pc an overlay fingerprint record compares.
struct OverlayRegsSnapshot {
    uint32_t gpr[32];
    uint32_t hi;
    uint32_t lo;
};

// Native shards for overlay code and the capture store. Inert: nothing matches, nothing recorded.
struct PsxOverlayPort {
    int32_t (*dispatch)(CPUState *state, uint32_t pc);
    int32_t (*is_candidate)(uint32_t phys);
    int32_t (*call_native)(CPUState *state, uint32_t target);
    uint32_t (*resident_crc_at)(uint32_t phys, uint32_t *flag);
    int32_t (*fp_enabled)();
    void (*regs_snap)(OverlayRegsSnapshot *out, const CPUState *state);
    void (*fp_log)(uint32_t pc, const OverlayRegsSnapshot *before, const CPUState *state, int32_t ran_native);
    int32_t (*shadow_native_thread_switch_bail)();
    void (*shadow_escape_fixup)(uint32_t escape_epoch, uint32_t exc_setjmp_epoch);
    void (*shadow_scheduler_escape_fixup)();
    void (*note_code_write)();
    void (*active_write_check)(uint32_t addr, uint32_t size);
    void (*resync_validation_after_restore)();
    void (*capture_before_dma)(uint32_t ram_addr, uint32_t length);
    void (*capture_on_dma)(uint32_t ram_addr, uint32_t length, const uint8_t *bytes);
};

// The mod runtime's hooks into guest execution; asked only while the matching g_psx_mod_* flag is
// set. Inert: no hook takes over.
struct PsxModPort {
    int32_t (*dispatch_guest_function)(CPUState *state, uint32_t pc);
    int32_t (*function_entry)(CPUState *state, uint32_t pc);
    int32_t (*function_entry_active)();
    void (*function_entry_context_save)(void *record32);
    void (*function_entry_context_restore)(const void *record32);
    void (*instruction)(CPUState *state, uint32_t pc, uint32_t insn);
    void (*on_dispatch)(uint32_t pc);
    int (*host_output_scope)();
};

using ParityReadFn = uint32_t (*)(uint32_t addr);

// Savestates, rewind, the self-check, the parity and device traces and the netplay interface.
// Inert: nothing pending, nothing armed, no session.
struct PsxSnapshotPort {
    void (*savestate_poll)(CPUState *state, uint32_t resume_pc);
    void (*rewind_poll)(CPUState *state, uint32_t resume_pc);
    void (*selfcheck_poll)(CPUState *state, uint32_t resume_pc);
    int (*selfcheck_enabled)();
    void (*boot_state_trigger_capture)(CPUState *state);
    int32_t (*parity_trace_is_armed)();
    void (*parity_trace_record)(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t value,
                                ParityReadFn reader, CPUState *state);
    void (*parity_trace_note_write)(uint32_t addr, uint32_t size, uint32_t pc);
    void (*device_trace_note)(uint32_t source, uint32_t value);
    int (*netplay_active)();
    void (*netplay_poll_snap)(CPUState *state, uint32_t resume_pc);
    int (*netplay_rb_recover_null_pc)(CPUState *state, uint32_t *out_pc);
};

// Built by the core's render-pass store for every non-arena store during a pass.
struct RenderPassStoreTarget {
    uint8_t *ram;              // guest RAM
    uint32_t ram_size;         // 2 or 8 MiB
    uint8_t *scratchpad;
    uint32_t scratchpad_size;  // always 1024
    uint32_t isolated;         // the store met cache isolation and was performed already
    void (*mmio_write)(uint32_t addr, uint32_t value, uint32_t size);
};

// Mod render passes. Inert: every read allowed, every store refused as "anything else" (5).
struct PsxRenderPassPort {
    int (*mmio_read_allowed)(uint32_t addr, uint32_t size);
    int32_t (*store_to)(RenderPassStoreTarget *target, uint32_t addr, uint32_t value, uint32_t size);
};

// Text translation's per-dispatch hook. Inert: changes nothing.
struct PsxXlatePort {
    void (*on_dispatch)(CPUState *state, uint32_t pc);
};

// The debug server and the diagnostic recorders. Inert: nothing recorded, nothing paused; the fatal
// stop writes its message to stderr and ends the process with status 1.
struct PsxDebugPort {
    void (*fatal_halt)(const char *message); // must not return
    void (*crash_trace_dump)(const char *reason, const char *extra);
    uint64_t (*dispatch_seq_get)();
    uint32_t (*dispatch_ring_get)(uint64_t seq);
    void (*cyc_observe)(uint32_t block_pc);
    int32_t (*dirty_break_maybe_pause)(uint32_t pc, CPUState *state);
    void (*wait_if_paused)();
    void (*log_thread_event)(int32_t kind, CPUState *state, uint32_t tcb_a, uint32_t tcb_b, uint32_t value);
    void (*log_restore_event)(int32_t kind, uint32_t pc, uint32_t code);
    void (*trace_dispatch)(uint32_t phys);
    void (*unknown_dispatch_record)(uint32_t target, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1);
    void (*trace_write_check)(uint32_t phys, uint32_t old_value, uint32_t new_value, uint8_t size);
    void (*trace_mmio_read)(uint32_t phys, uint32_t value, uint8_t size);
    void (*trace_mmio_write)(uint32_t phys, uint32_t value, uint8_t size);
    void (*trace_ram_read_watch)(uint32_t phys, uint32_t value);
    int (*card_data_writes_check)(uint32_t phys, uint32_t value, uint8_t size);
    void (*poll)();
    void (*event_ring_record)(uint32_t kind, uint32_t detail);
    void (*event_ring_record_aux)(uint16_t kind, uint8_t aux, uint32_t value);
    void (*gpu_timeline_note)(uint8_t kind, uint32_t a, uint32_t b);
    void (*starvation_ring_pc_sample)();
    void (*starvation_watchdog_check)();
    // A guest function entered through a call (the interpreter's JAL and JALR), while
    // g_debug_call_entry_on asks for it.
    void (*log_call_entry)(uint32_t entry_pc);
};

// ---- Filling the tables (start-up; tests) ------------------------------------------------------
// Each copies the table; a null table restores the inert one and a null slot keeps its inert answer.
void psx_machine_set_gpu(const PsxGpuPort *port);
void psx_machine_set_cdrom(const PsxCdromPort *port);
void psx_machine_set_sio(const PsxSioPort *port);
void psx_machine_set_spu(const PsxSpuPort *port);
void psx_machine_set_mdec(const PsxMdecPort *port);
void psx_machine_set_gte(const PsxGtePort *port);
void psx_machine_set_widescreen(const PsxWidescreenPort *port);
void psx_machine_set_overlay(const PsxOverlayPort *port);
void psx_machine_set_mods(const PsxModPort *port);
void psx_machine_set_snapshots(const PsxSnapshotPort *port);
void psx_machine_set_render_pass(const PsxRenderPassPort *port);
void psx_machine_set_xlate(const PsxXlatePort *port);
void psx_machine_set_debug(const PsxDebugPort *port);
// Every table back to inert.
void psx_machine_reset_ports();

// The copy every layer's hook table uses: slot by slot from port, keeping inert's slot where port's
// is null; a null port restores inert whole. Tables hold function pointers only.
void psx_port_fill(void *live, const void *port, const void *inert, size_t bytes);
template <typename Port> void psx_port_set(Port &live, const Port *port, const Port &inert)
{
    static_assert(sizeof(Port) % sizeof(void (*)()) == 0, "hook tables hold function pointers only");
    psx_port_fill(&live, port, &inert, sizeof(Port));
}

// The fatal stop as the core calls it: the debug port's, then (should that return) the inert one.
[[noreturn]] void psx_machine_fatal(const char *message);
// 1 while the CD-ROM drive is loading data (the registered drive's answer).
int psx_machine_cd_load_in_progress();

// ---- Flags and observer words the services set and the core's hot paths read ----------------
extern int32_t g_pgxp_interp_hooks;            // the precision shadow wants the interpreter's hooks
extern int32_t g_ws_interp_sites_live;         // a widescreen predicate may answer other than plain
extern int32_t g_ws_bd_from_interp;            // set by the interpreter's backdrop rewrite
extern uint32_t g_ws_backdrop_lo;              // its value range, read by the backdrop layer
extern uint32_t g_ws_backdrop_hi;
extern int32_t g_psx_mod_guest_functions;      // guest-function plugins installed
extern int32_t g_psx_mod_instruction_hooks;    // instruction hooks installed
extern int32_t g_psx_mod_function_entry_hooks; // function-entry hooks installed
extern uint32_t g_overlay_shards_loaded;       // shards loaded; 0 = no address is a candidate
extern void (*g_overlay_flush_pending_cycles)(void); // charges cycles pending in shard code; null = unset
extern int32_t g_boot_state_cpu_timing_restored; // a loaded state carried the CPU timing section
extern uint32_t g_debug_current_func_addr;     // key of the last dispatch-table hit
extern CPUState *debug_cpu_ptr;                // the guest CPU record, registered at start-up
extern uint32_t s_frame_count;                 // the debug server's frame counter
extern int32_t g_ram_read_watch_active;        // a RAM read watch is armed
extern int32_t g_debug_cyc_observe_on;         // the per-block observer wants the interpreter's calls
extern int32_t g_debug_call_entry_on;          // the call-entry observer wants the interpreter's calls
// The block addresses (physical) the per-block observer watches while g_debug_cyc_observe_on is set:
// the interpreter's fast form stops at each of them to report it, so an armed observer costs the
// fast form only the stops. The slow form reports every instruction. At most kPsxBlockWatchMax.
constexpr int32_t kPsxBlockWatchMax = 32;
extern uint32_t g_debug_block_watch[kPsxBlockWatchMax];
extern int32_t g_debug_block_watch_n;
// One bit per 4 KiB page of the 8 MiB RAM window: a watched address lies in that page.
extern uint8_t g_debug_block_watch_pages[256];
void psx_block_watch_set(const uint32_t *phys, int32_t n);
// Guest-store observers (the debug server's write watch, the parity trace, the card-data watch): the
// core calls them only while one is armed, so the stores of a plain run make no calls at all. A
// service sets its bit when it arms and clears it when it disarms.
enum : uint32_t {
    kPsxStoreObserveDebug = 1u << 0,    // debug.trace_write_check
    kPsxStoreObserveParity = 1u << 1,   // snap.parity_trace_note_write
    kPsxStoreObserveCardData = 1u << 2, // debug.card_data_writes_check
};
extern uint32_t g_psx_store_observers;
void psx_machine_observe_stores(uint32_t bits, bool on);
