// interpreter: R3000A instruction semantics on CPUState. The common path of an instruction is the
// load-delay settle, the executed-pc bit, the inline I-cache probe and cycle step, and one switch;
// hooks, site rewrites and PGXP updates each cost one flag test while they are off. The semantics
// live in interpreter_exec.h so the dirty-RAM loop can run them without a call.
#include "runtime/core/interpreter.h"

#include "runtime/core/interpreter_exec.h"

uint8_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char *g_unsupported_reason = nullptr;
uint64_t g_dirty_ram_aborts = 0;
uint64_t g_dirty_ram_insns_run = 0;
int32_t g_interp_fast_paths = 1;
int32_t g_interp_recheck = 0;
uint64_t g_interp_fast_runs = 0;

using namespace interp_detail;

uint32_t psx_cyc_dep_res_mask(uint32_t insn) { return dep_res_mask(insn); }

uint32_t fetch_word(uint32_t address) { return ram_word(address); }

void exec_delay_slot(CPUState *ctx, uint32_t slot_pc) { delay_slot_word(ctx, slot_pc, ram_word(slot_pc)); }

int32_t exec_one_fetched_inner(CPUState *c, uint32_t pc, uint32_t insn, uint32_t *next_pc)
{
    return exec_inner<false>(c, pc, insn, next_pc);
}

int32_t exec_one_fetched(CPUState *c, uint32_t pc, uint32_t insn, uint32_t *next_pc)
{
    return exec_one<false>(c, pc, insn, next_pc);
}

void dirty_ram_ld_delay_flush(uint32_t *gpr)
{
    if (!s_ld.armed)
        return;
    s_ld.armed = 0;
    s_ld.age = 0;
    if (s_ld.rt != 0)
        gpr[s_ld.rt] = s_ld.val;
    gpr[0] = 0;
}

void dirty_ram_ld_delay_discard() { s_ld = LoadDelaySlot{}; }

void dirty_ram_ld_delay_save(DirtyRamLdDelayRecord *out)
{
    if (!out)
        return;
    *out = DirtyRamLdDelayRecord{s_ld.rt, s_ld.val, uint32_t(s_ld.age), uint32_t(s_ld.armed)};
}

void dirty_ram_ld_delay_restore(const DirtyRamLdDelayRecord *in)
{
    if (!in)
        return;
    s_ld.rt = in->rt & 31u;
    s_ld.val = in->value;
    s_ld.age = int32_t(in->age);
    s_ld.armed = int32_t(in->armed);
}

int32_t dirty_ram_ld_delay_armed() { return s_ld.armed; }

void interp_init() {}
int32_t interp_step() { return 0; }
int32_t interp_run() { return 0; }
int32_t interp_hit_breakpoint() { return 0; }
int32_t interp_break_add(uint32_t) { return -1; }
int32_t interp_break_remove(uint32_t) { return 0; }
void interp_break_clear_all() {}
void interp_trace_enable(int32_t) {}
uint32_t interp_trace_count() { return 0; }
uint32_t interp_trace_get(uint32_t) { return 0; }
