/* psx_abi: the guest ABI that translated MIPS code, overlay shards and BIOS modules are compiled against.
 * Holds the CPUState layout (fixed: translated code addresses its fields directly), the hot-path globals,
 * the inline cycle-charging, load-delay and unaligned-word helpers, the per-image table shape and the
 * runtime entry points. Plain C11 or C++20; includes nothing of the project. Main thread only. */
#ifndef VELMORATH_PSX_ABI_H
#define VELMORATH_PSX_ABI_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#define PSX_ABI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PSX_ABI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- The guest CPU record ---------------------------------------------------------------------- */

typedef uint32_t (*PsxReadFn)(uint32_t addr);
typedef void (*PsxWriteFn)(uint32_t addr, uint32_t value);

/* Load-delay scoreboard slots beyond the 32 per-register counters. */
enum {
    PSX_STALL_NONE = 32,     /* dummy entry; also "no register" */
    PSX_STALL_CONSULT = 33,  /* index of the entry the next step consults */
    PSX_STALL_RETIRED = 34,  /* register whose load retired last */
    PSX_STALL_PENDING = 35,  /* register whose load is in its delay slot */
    PSX_STALL_ENTRIES = 36
};

typedef struct CPUState {
    uint32_t gpr[32];              /* r0..r31; r0 reads 0 */
    uint32_t pc;                   /* resume label on entry, next guest address on exit (0 = plain return) */
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];             /* 8 BadVaddr, 12 SR, 13 Cause, 14 EPC */
    uint32_t gte_data[32];
    uint32_t gte_ctrl[32];
    PsxReadFn read_word;           /* psx_read_word */
    PsxWriteFn write_word;         /* psx_write_word */
    PsxReadFn read_half;           /* psx_read_half */
    PsxWriteFn write_half;         /* psx_write_half */
    PsxReadFn read_byte;           /* psx_read_byte */
    PsxWriteFn write_byte;         /* psx_write_byte */
    uint64_t muldiv_ready_cycle;   /* cycle at which the multiply/divide unit is free */
    uint64_t gte_ready_cycle;      /* cycle at which the GTE is free */
    uint8_t stall[PSX_STALL_ENTRIES]; /* load-delay scoreboard */
    int32_t load_latency;          /* latency of the load in its delay slot; low byte retires into stall */
} CPUState;

PSX_ABI_STATIC_ASSERT(sizeof(void *) == 8, "the guest ABI is laid out for 64-bit hosts");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, gpr) == 0, "CPUState.gpr");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, pc) == 128, "CPUState.pc");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, hi) == 132, "CPUState.hi");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, lo) == 136, "CPUState.lo");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, cop0) == 140, "CPUState.cop0");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, gte_data) == 268, "CPUState.gte_data");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, gte_ctrl) == 396, "CPUState.gte_ctrl");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, read_word) == 528, "CPUState.read_word");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, write_word) == 536, "CPUState.write_word");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, read_half) == 544, "CPUState.read_half");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, write_half) == 552, "CPUState.write_half");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, read_byte) == 560, "CPUState.read_byte");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, write_byte) == 568, "CPUState.write_byte");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, muldiv_ready_cycle) == 576, "CPUState.muldiv_ready_cycle");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, gte_ready_cycle) == 584, "CPUState.gte_ready_cycle");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, stall) == 592, "CPUState.stall");
PSX_ABI_STATIC_ASSERT(offsetof(CPUState, load_latency) == 628, "CPUState.load_latency");
PSX_ABI_STATIC_ASSERT(sizeof(CPUState) == 632, "CPUState size");

/* ---- Hot-path globals read inline by translated code ------------------------------------------- */

extern uint64_t psx_cycle_count;          /* the guest clock (committed cycles) */
extern uint64_t psx_next_service_cycle;   /* next device service; 0 = at the next charge */
extern int32_t psx_in_device_service;     /* nonzero inside a device service: charges only add */
extern uint32_t g_psx_cyc_batch;          /* cycles charged, not yet on the clock */
extern uint32_t g_psx_cyc_batch_limit;    /* batch size at which it is flushed */
extern int32_t g_psx_cyc_bb_defer;        /* translated-function nesting; > 0 = batch unlimited */
extern uint32_t *g_psx_cyc_local_acc;     /* when set, charges go to this counter */
extern uint32_t g_psx_gcs_recip_q16;      /* guest cycle scale, Q16; 0x10000 = unscaled */
extern uint32_t g_psx_gcs_frac;           /* fraction carried between scaled charges */
extern int32_t g_psx_gcs_batch;           /* scaled charges are batched too */
extern int32_t g_ls_replay_active;        /* load/store shadow replay: charges take the slow path */
extern int32_t g_event_step_conservative; /* conservative stepping: charges take the slow path */
extern int32_t g_ls_mode;                 /* load/store shadow on: loads take the slow path */
extern int32_t g_ds_recording;            /* data-shard recording: loads take the slow path */
extern int32_t g_psx_load_delay;          /* load-delay model: 1 on, 0 off, < 0 not read yet */
extern uint8_t *g_psx_ram;                /* main RAM (8 MiB buffer) */
extern uint32_t g_psx_ram_mask;           /* live RAM size - 1 */
extern int32_t g_psx_precise_slice;       /* every block asks the slice engine first */
extern uint32_t g_debug_last_store_pc;    /* guest pc of the last store, set before each store */
extern int32_t g_psx_cps_mode;            /* set to 1 by every translated image's static constructor */

/* ---- Runtime entry points ---------------------------------------------------------------------- */

/* Bus (the CPUState callbacks). */
uint32_t psx_read_word(uint32_t addr);
uint32_t psx_read_half(uint32_t addr);
uint32_t psx_read_byte(uint32_t addr);
void psx_write_word(uint32_t addr, uint32_t value);
void psx_write_half(uint32_t addr, uint32_t value);
void psx_write_byte(uint32_t addr, uint32_t value);

/* Cycle accounting: devices serviced up to the clock; the careful charge path. */
void psx_devices_service_to_now(void);
void psx_advance_cycles_slow(uint32_t n);

/* Load timing outside the inline RAM path. */
int psx_load_delay_enabled(void);
uint32_t psx_cyc_load_word_slow(CPUState *ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_load_half_slow(CPUState *ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_load_byte(CPUState *ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_lwc2_read(CPUState *ctx, uint32_t addr);

/* Multiply/divide and GTE interlocks. */
int psx_mult_latency_s(int32_t operand);
int psx_mult_latency_u(uint32_t operand);
uint64_t psx_muldiv_set(CPUState *ctx, uint32_t latency);
void psx_muldiv_stall(CPUState *ctx);
void psx_gte_stall(CPUState *ctx);
void psx_gte_read(CPUState *ctx, uint8_t rt);

/* Instruction cache: called per block and per new 16-byte line. */
void psx_icache_fetch(CPUState *ctx, uint32_t pc);

/* GTE (COP2). */
void gte_execute(CPUState *state, uint32_t command);
uint32_t gte_read_data(CPUState *state, uint32_t reg);
void gte_write_data(CPUState *state, uint32_t reg, uint32_t value);
uint32_t gte_read_ctrl(CPUState *state, uint32_t reg);
void gte_write_ctrl(CPUState *state, uint32_t reg, uint32_t value);
void gte_precision_store_word(uint32_t address, uint32_t reg);

/* Interrupt checks, slices, traps, escapes. */
void psx_check_interrupts_at(CPUState *state, uint32_t next_pc);
int psx_slice_block_impl(CPUState *state, uint32_t block_pc, uint32_t insn_count, uint32_t flags);
int psx_syscall(CPUState *state, uint32_t v0);
void psx_break(CPUState *state, uint32_t code, uint32_t pc);
void psx_arith_overflow(CPUState *state);
void psx_unaligned_access(CPUState *state, uint32_t addr, uint32_t pc);
void psx_unknown_dispatch(CPUState *state, uint32_t pc, uint32_t key);
void psx_rfe_mark_escape(void);
void psx_restore_state_escape(void);

/* Observers. */
void debug_server_log_call_entry(uint32_t entry_pc);
void debug_server_cyc_observe(uint32_t block_pc);

/* ---- Per-image tables ------------------------------------------------------------------------- */

typedef void (*PsxTranslatedFn)(CPUState *state);

/* One dispatchable address: function entries have resume label 0. */
typedef struct PsxImageRow {
    uint32_t address;
    uint32_t resume_label;
    uint32_t range_first;   /* index of the first code range */
    uint32_t range_count;
    PsxTranslatedFn fn;
} PsxImageRow;

/* A span of guest code that a row's native code was translated from ({u32 start, u32 length}). */
typedef struct PsxCodeRange {
    uint32_t start;
    uint32_t length;
} PsxCodeRange;

/* What the recompiler emits for one game image. */
typedef struct PsxGameImage {
    const PsxImageRow *rows;
    uint32_t row_count;
    const uint16_t *index;      /* one per word of the index window: 0 = no row, else row + 1 */
    uint32_t index_base;        /* physical address of the index window's first word */
    uint32_t index_words;
    const PsxCodeRange *ranges;
    uint32_t range_count;
    uint32_t text_lo;           /* physical text range [text_lo, text_hi), 256-byte granular */
    uint32_t text_hi;
} PsxGameImage;

/* Installs the game image (null removes it). */
void psx_game_image_register(const PsxGameImage *image);
/* 1 while a game image is registered (the game has translated text), else 0. */
int psx_game_image_registered();
int psx_game_address_in_text(uint32_t pc);
int psx_game_is_function_entry(uint32_t pc);
int psx_game_text_native_ok(uint32_t pc);
int psx_game_text_native_ok_full(uint32_t pc);
/* Runs the translated row at pc when its code is intact; 1 = ran, 0 = nothing done. */
int psx_dispatch_game_compiled(CPUState *state, uint32_t pc);

/* ---- Inline helpers ---------------------------------------------------------------------------- */

/* Adds n to the clock and services the devices when the deadline is reached. */
static inline void psx_cyc__commit(uint32_t n)
{
    if (g_ls_replay_active | g_event_step_conservative) {
        psx_advance_cycles_slow(n);
        return;
    }
    psx_cycle_count += n;
    if (psx_in_device_service)
        return;
    if (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle)
        psx_devices_service_to_now();
}

/* A batch never carries the clock more than 64 cycles, nor past the next deadline. */
static inline void psx_cyc__set_limit(void)
{
    uint64_t d = psx_next_service_cycle > psx_cycle_count ? psx_next_service_cycle - psx_cycle_count : 0;
    g_psx_cyc_batch_limit = d == 0 ? 1u : (d < 64 ? (uint32_t)d : 64u);
}

/* Scales n by the guest cycle scale, carrying the fraction; call only when scaled. */
static inline uint32_t psx_cyc__scale(uint32_t n)
{
    uint64_t acc = (uint64_t)n * g_psx_gcs_recip_q16 + g_psx_gcs_frac;
    g_psx_gcs_frac = (uint32_t)(acc & 0xFFFFu);
    return (uint32_t)(acc >> 16);
}

/* Adds n cycles (and any open batch) to the clock at once. */
static inline void psx_advance_cycles(uint32_t n)
{
    uint32_t b = g_psx_cyc_batch;
    if (b) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        uint32_t sum = b + n;
        if (sum < b)
            psx_cyc__commit(b);
        else
            n = sum;
    }
    if (n == 0)
        return;
    psx_cyc__commit(n);
}

/* Charges scaled CPU cycles without batching. */
static inline void psx_cpu_charge(uint32_t n)
{
    if (g_psx_gcs_recip_q16 != 0x10000u) {
        n = psx_cyc__scale(n);
        if (n == 0)
            return;
    }
    psx_advance_cycles(n);
}

/* Hands every batched and locally accumulated cycle to the clock. */
static inline void psx_cyc_batch_flush(void)
{
    uint32_t *acc = g_psx_cyc_local_acc;
    if (acc && *acc) {
        uint32_t s = *acc;
        g_psx_cyc_local_acc = NULL;
        *acc = 0;
        psx_advance_cycles(s);
        g_psx_cyc_local_acc = acc;
    }
    uint32_t b = g_psx_cyc_batch;
    if (b == 0)
        return;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    psx_cyc__commit(b);
}

/* The full charge rules; psx_cyc_charge handles the common case inline first. */
static inline void psx_cyc__charge_general(uint32_t n)
{
    if (g_psx_gcs_recip_q16 != 0x10000u) {
        if (!g_psx_gcs_batch) {
            psx_cpu_charge(n);
            return;
        }
        n = psx_cyc__scale(n);
        if (n == 0)
            return;
        if (g_ls_replay_active | g_event_step_conservative) {
            psx_advance_cycles(n);
            return;
        }
        if (psx_in_device_service) {
            psx_cycle_count += n;
            return;
        }
        uint32_t sb = g_psx_cyc_batch;
        if (sb + n < sb) {
            psx_advance_cycles(n);
            return;
        }
        if (sb == 0)
            psx_cyc__set_limit();
        if (sb + n < g_psx_cyc_batch_limit)
            g_psx_cyc_batch = sb + n;
        else
            psx_advance_cycles(n);
        return;
    }
    if (g_ls_replay_active | g_event_step_conservative) {
        psx_advance_cycles(n);
        return;
    }
    if (psx_in_device_service) {
        psx_cycle_count += n;
        return;
    }
    uint32_t *acc = g_psx_cyc_local_acc;
    if (acc) {
        uint32_t v = *acc;
        uint32_t nv = v + n;
        if (nv >= v && nv <= 0x0FFFFFFFu) {
            *acc = nv;
            return;
        }
        g_psx_cyc_local_acc = NULL;
        *acc = 0;
        psx_advance_cycles(v);
        g_psx_cyc_local_acc = acc;
        *acc = n;
        return;
    }
    uint32_t b = g_psx_cyc_batch;
    uint32_t nb = b + n;
    if (nb >= b) {
        if (g_psx_cyc_bb_defer > 0) {
            g_psx_cyc_batch = nb;
            return;
        }
        if (b == 0)
            psx_cyc__set_limit();
        if (nb < g_psx_cyc_batch_limit) {
            g_psx_cyc_batch = nb;
            return;
        }
    }
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    if (nb < b) {
        psx_cycle_count += b;
        psx_cycle_count += n;
    } else {
        psx_cycle_count += nb;
    }
    if (psx_in_device_service)
        return;
    if (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle)
        psx_devices_service_to_now();
}

/* Charges CPU cycles with batching; the device deadline is tested only when a batch closes. */
static inline void psx_cyc_charge(uint32_t n)
{
    /* Common case: unscaled, no special mode, no accumulator, an open batch with room left. */
    uint32_t b = g_psx_cyc_batch;
    uint32_t nb = b + n;
    uint32_t special = (g_psx_gcs_recip_q16 ^ 0x10000u) | (uint32_t)g_ls_replay_active |
                       (uint32_t)g_event_step_conservative | (uint32_t)psx_in_device_service;
    if (__builtin_expect(special == 0 && g_psx_cyc_local_acc == NULL && nb >= b, 1)) {
        if (g_psx_cyc_bb_defer > 0 || (b != 0 && nb < g_psx_cyc_batch_limit)) {
            g_psx_cyc_batch = nb;
            return;
        }
    }
    psx_cyc__charge_general(n);
}

/* Issue cycle plus clearing the named registers' credit: the first two charges of every instruction. */
static inline void psx_cyc__issue(CPUState *state, uint32_t mask)
{
    uint8_t *st = state->stall;
    uint8_t s = st[PSX_STALL_CONSULT];
    if (st[s])
        st[s]--;
    else
        psx_cyc_charge(1);
    mask &= ~1u;
    while (mask) {
        st[__builtin_ctz(mask)] = 0;
        mask &= mask - 1;
    }
}

/* The pending load retires into the scoreboard: its register gets the load's remaining latency and
 * becomes the one the next issue consults. Always inlined: the interpreter's step runs it for every
 * instruction, where a call costs as much as the step. */
__attribute__((always_inline)) static inline void psx_cyc__retire(CPUState *state)
{
    uint8_t *st = state->stall;
    uint8_t p = st[PSX_STALL_PENDING];
    st[p] = (uint8_t)state->load_latency;
    st[PSX_STALL_RETIRED] = p;
    if (p != PSX_STALL_NONE)
        st[PSX_STALL_CONSULT] = p;
    st[PSX_STALL_PENDING] = PSX_STALL_NONE;
}

/* The per-instruction step: issue, then retire the pending load into the scoreboard. */
static inline void psx_cyc_step(CPUState *state, uint32_t mask)
{
    psx_cyc__issue(state, mask);
    psx_cyc__retire(state);
}

/* A main-RAM load after its issue cycle: the pending load retires (a load into the same register
 * replaces it instead), the consulted credit ends and this load's latency starts. Returns its RAM
 * cycles, 7, or 5 directly behind another load; the caller charges them, then marks rt pending. */
__attribute__((always_inline)) static inline uint32_t psx_cyc__load_begin(CPUState *state, uint32_t rt)
{
    uint8_t *st = state->stall;
    uint8_t p = st[PSX_STALL_PENDING];
    uint8_t d = p == rt ? 0 : p;
    st[d] = (uint8_t)state->load_latency;
    st[PSX_STALL_RETIRED] = d;
    st[PSX_STALL_PENDING] = PSX_STALL_NONE;
    if (d != PSX_STALL_NONE)
        st[d] = 0;
    else
        st[st[PSX_STALL_CONSULT]] = 0;
    st[PSX_STALL_CONSULT] = 0;
    state->load_latency = 5;
    return d == PSX_STALL_NONE ? 7u : 5u;
}

/* Load-delay model of a main-RAM load into rt: 7 cycles, or 5 directly behind another load. */
static inline void psx_cyc__ram_load_timing(CPUState *state, uint32_t rt, uint32_t mask)
{
    if (g_psx_load_delay < 0)
        psx_load_delay_enabled();
    if (!g_psx_load_delay)
        return;
    psx_cyc__issue(state, mask);
    psx_cyc_charge(psx_cyc__load_begin(state, rt));
    state->stall[PSX_STALL_PENDING] = (uint8_t)rt;
}

/* Aligned word load; main RAM is read straight from host memory (the host is little-endian). */
static inline uint32_t psx_cyc_load_word(CPUState *state, uint32_t addr, uint32_t rt, uint32_t mask)
{
    uint32_t phys = addr & 0x1FFFFFFFu;
    if (g_ls_mode | g_ds_recording | (phys >= 0x800000u))
        return psx_cyc_load_word_slow(state, addr, rt, mask);
    psx_cyc__ram_load_timing(state, rt, mask);
    uint32_t v;
    memcpy(&v, g_psx_ram + (phys & g_psx_ram_mask), 4);
    return v;
}

/* Aligned halfword load, zero-extended. */
static inline uint32_t psx_cyc_load_half(CPUState *state, uint32_t addr, uint32_t rt, uint32_t mask)
{
    uint32_t phys = addr & 0x1FFFFFFFu;
    if (g_ls_mode | g_ds_recording | (phys >= 0x800000u))
        return psx_cyc_load_half_slow(state, addr, rt, mask);
    psx_cyc__ram_load_timing(state, rt, mask);
    uint16_t v;
    memcpy(&v, g_psx_ram + (phys & g_psx_ram_mask), 2);
    return v;
}

/* LWL: merges the high end of an unaligned word into rt (little-endian R3000A). */
static inline uint32_t psx_lwl(CPUState *state, uint32_t addr, uint32_t old, uint32_t rt, uint32_t mask)
{
    uint32_t w = psx_cyc_load_word(state, addr & ~3u, rt, mask);
    switch (addr & 3u) {
    case 0: return (w << 24) | (old & 0x00FFFFFFu);
    case 1: return (w << 16) | (old & 0x0000FFFFu);
    case 2: return (w << 8) | (old & 0x000000FFu);
    default: return w;
    }
}

/* LWR: merges the low end of an unaligned word into rt. */
static inline uint32_t psx_lwr(CPUState *state, uint32_t addr, uint32_t old, uint32_t rt, uint32_t mask)
{
    uint32_t w = psx_cyc_load_word(state, addr & ~3u, rt, mask);
    switch (addr & 3u) {
    case 0: return w;
    case 1: return (w >> 8) | (old & 0xFF000000u);
    case 2: return (w >> 16) | (old & 0xFFFF0000u);
    default: return (w >> 24) | (old & 0xFFFFFF00u);
    }
}

/* SWL: stores the high end of v; read-merge-write of the aligned word through the bus callbacks. */
static inline void psx_swl(CPUState *state, uint32_t addr, uint32_t v)
{
    uint32_t a = addr & ~3u;
    uint32_t m = state->read_word(a);
    switch (addr & 3u) {
    case 0: m = (m & 0xFFFFFF00u) | (v >> 24); break;
    case 1: m = (m & 0xFFFF0000u) | (v >> 16); break;
    case 2: m = (m & 0xFF000000u) | (v >> 8); break;
    default: m = v; break;
    }
    state->write_word(a, m);
}

/* SWR: stores the low end of v. */
static inline void psx_swr(CPUState *state, uint32_t addr, uint32_t v)
{
    uint32_t a = addr & ~3u;
    uint32_t m = state->read_word(a);
    switch (addr & 3u) {
    case 0: m = v; break;
    case 1: m = (m & 0x000000FFu) | (v << 8); break;
    case 2: m = (m & 0x0000FFFFu) | (v << 16); break;
    default: m = (m & 0x00FFFFFFu) | (v << 24); break;
    }
    state->write_word(a, m);
}

#ifdef __cplusplus
}
#endif

#endif
