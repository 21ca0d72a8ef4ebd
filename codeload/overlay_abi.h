/* overlay_abi: what a native overlay shard is built against (shard ABI 30): the exports the loader
 * looks for and the 52-slot table of runtime entry points it hands to overlay_init. Plain C11 or
 * C++20, includable alone by the outside toolchain (its "include" folder holds a copy with
 * psx_abi.h). The slot order is the ABI: a change of order or meaning needs a new ABI number. */
#ifndef VELMORATH_OVERLAY_ABI_H
#define VELMORATH_OVERLAY_ABI_H

#include "runtime/core/psx_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_OVERLAY_ABI 30
#define PSX_OVERLAY_CALLBACK_SLOTS 52

/* The code generation shards belong to, shared with the outside recompiler: it names the shard
 * cache's folder (cg<version>_<hash>_...). The hash is the savestate header's codegen word; no
 * translated code is linked, so it is a fixed build word. */
#define PSX_CODEGEN_VERSION 18
#define PSX_CODEGEN_HASH 0x5E11A0DBu

/* Shard exports (ELF dynamic symbols of the shared object):
 *   int overlay_abi(void)                          must return PSX_OVERLAY_ABI
 *   uint64_t overlay_pair_id(void)                 exactly when the manifest has a P record, equal to it
 *   void overlay_init(const OverlayCallbacks *)    called once before any function is registered
 *   void func_XXXXXXXX(CPUState *)                 one per F record, the full entry in upper-case hex
 *   void overlay_flush_cycles(void)                charges the shard's batched cycles through slot 3 */

/* The precision shadow's hooks (slot 43 points at one). */
typedef struct OverlayPgxpHooks {
    void (*load)(CPUState *state, uint32_t insn, uint32_t address, uint32_t value);
    void (*store)(CPUState *state, uint32_t insn, uint32_t address, uint32_t value);
    void (*alu)(CPUState *state, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
    void (*muldiv)(CPUState *state, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t a, uint32_t b);
    void (*cop2)(CPUState *state, uint32_t insn, uint32_t value, uint32_t address);
} OverlayPgxpHooks;

typedef struct OverlayCallbacks {
    /* 0  */ int32_t (*dispatch_call)(CPUState *state, uint32_t target, uint32_t return_pc);
    /* 1  */ void (*check_interrupts)(CPUState *state);
    /* 2  */ void (*check_interrupts_at)(CPUState *state, uint32_t target);
    /* 3  */ void (*cpu_charge)(uint32_t cycles);
    /* 4  */ void (*gte_execute)(CPUState *state, uint32_t command);
    /* 5  */ int (*syscall)(CPUState *state, uint32_t v0);
    /* 6  */ void (*unknown_dispatch)(CPUState *state, uint32_t pc, uint32_t key);
    /* 7  */ void (*log_call_entry)(uint32_t entry_pc);
    /* 8  */ void (*restore_state_escape)(void);
    /* 9  */ int32_t *call_bail;
    /* 10 */ uint64_t *bail_first;
    /* 11 */ uint64_t *bail_resolved;
    /* 12 */ uint32_t (*ws_backdrop_x)(int16_t value);
    /* 13 */ int32_t (*ws_x_margin)(void);
    /* 14 */ uint32_t (*ws_sprite_tag)(uint32_t pc, uint32_t value);
    /* 15 */ uint32_t (*ws_backdrop_value)(uint32_t source, int32_t kind_is_2, int32_t param);
    /* 16 */ void (*native_bad_entry)(CPUState *state, uint32_t owner, uint32_t pc);
    /* 17 */ uint32_t (*cyc_load_word_slow)(CPUState *state, uint32_t addr, uint32_t rt, uint32_t mask);
    /* 18 */ uint32_t (*cyc_load_half_slow)(CPUState *state, uint32_t addr, uint32_t rt, uint32_t mask);
    /* 19 */ uint32_t (*cyc_load_byte)(CPUState *state, uint32_t addr, uint32_t rt, uint32_t mask);
    /* 20 */ uint32_t (*cyc_lwc2_read)(CPUState *state, uint32_t addr);
    /* 21 */ void (*icache_fetch)(CPUState *state, uint32_t pc);
    /* 22 */ uint64_t (*muldiv_set)(CPUState *state, uint32_t latency);
    /* 23 */ void (*muldiv_stall)(CPUState *state);
    /* 24 */ int (*mult_latency_s)(int32_t operand);
    /* 25 */ int (*mult_latency_u)(uint32_t operand);
    /* 26 */ void (*gte_stall)(CPUState *state);
    /* 27 */ void (*gte_read)(CPUState *state, uint8_t rt);
    /* 28 */ int (*slice_block)(CPUState *state, uint32_t block_pc, uint32_t insn_count, uint32_t flags);
    /* 29 */ uint32_t (*gte_read_data)(CPUState *state, uint32_t reg);
    /* 30 */ uint32_t (*gte_read_ctrl)(CPUState *state, uint32_t reg);
    /* 31 */ void (*gte_write_data)(CPUState *state, uint32_t reg, uint32_t value);
    /* 32 */ void (*gte_write_ctrl)(CPUState *state, uint32_t reg, uint32_t value);
    /* 33 */ void (*rfe_mark_escape)(void);
    /* 34 */ uint32_t (*ws_player_x_bound)(uint32_t value);
    /* 35 */ void (*gte_precision_store_word)(uint32_t address, uint32_t reg);
    /* 36 */ int32_t (*ws_depth_bound)(int32_t imm);
    /* 37 */ uint32_t (*ws_plane_nx)(uint32_t value);
    /* 38 */ uint32_t (*ws_xclip_bound)(uint32_t value);
    /* 39 */ int32_t (*ws_cull_keep)(uint32_t pc, uint32_t insn, int32_t t, int32_t *out);
    /* 40 */ int32_t (*ws_aspect_cone)(CPUState *state, uint32_t pc, uint32_t insn, int32_t t, int32_t *out);
    /* 41 */ int32_t (*ws_angle)(uint32_t pc, uint32_t insn, int32_t *out);
    /* 42 */ int (*game_text_native_ok)(uint32_t pc);
    /* 43 */ const OverlayPgxpHooks *pgxp;
    /* 44 */ uint32_t (*ws_screen_x_bound)(uint32_t imm);
    /* 45 */ int32_t (*mod_function_entry)(CPUState *state, uint32_t pc);
    /* 46 */ uint32_t *last_store_pc;
    /* 47 */ int32_t (*ws_masked_reject)(uint32_t pc, uint32_t insn, uint32_t value, int32_t taken);
    /* 48 */ int32_t (*ws_nclip_branch)(uint32_t pc, uint32_t insn, uint32_t value, int32_t taken);
    /* 49 */ int32_t (*ws_cull_scale)(uint32_t pc, uint32_t insn, int32_t a, int32_t b, int32_t *out);
    /* 50 */ int32_t (*gte_nclip_exact_sign)(int32_t mac0, uint32_t site);
    /* 51 */ void (*mod_instruction)(CPUState *state, uint32_t pc, uint32_t insn);
} OverlayCallbacks;

PSX_ABI_STATIC_ASSERT(sizeof(OverlayCallbacks) == PSX_OVERLAY_CALLBACK_SLOTS * sizeof(void *),
                      "OverlayCallbacks holds 52 pointer slots");
PSX_ABI_STATIC_ASSERT(offsetof(OverlayCallbacks, native_bad_entry) == 16 * sizeof(void *), "slot 16");
PSX_ABI_STATIC_ASSERT(offsetof(OverlayCallbacks, pgxp) == 43 * sizeof(void *), "slot 43");
PSX_ABI_STATIC_ASSERT(offsetof(OverlayCallbacks, mod_instruction) == 51 * sizeof(void *), "slot 51");

#ifdef __cplusplus
}
#endif

#endif
