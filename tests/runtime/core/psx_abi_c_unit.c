/* A translated unit written in plain C against the guest ABI header alone, shaped as the outside
 * recompiler emits one: lw v0,0(a0); addiu v0,v0,1; jr ra. */
#include "runtime/core/psx_abi.h"

size_t c_unit_cpustate_size(void) { return sizeof(CPUState); }
size_t c_unit_offset_stall(void) { return offsetof(CPUState, stall); }
size_t c_unit_offset_load_latency(void) { return offsetof(CPUState, load_latency); }

void c_unit_fn_80010000(CPUState *st)
{
    g_psx_cyc_bb_defer++;
    if (st->pc)
        st->pc = 0; /* no resume labels in this function */
    debug_server_log_call_entry(0x80010000u);
    debug_server_cyc_observe(0x00010000u);
    psx_icache_fetch(st, 0x80010000u);
    if (st->gpr[4] & 3u) {
        psx_unaligned_access(st, st->gpr[4], 0x80010000u);
        return;
    }
    st->gpr[2] = psx_cyc_load_word(st, st->gpr[4], 2, 1u << 4);
    psx_cyc_step(st, 1u << 2);
    st->gpr[2] += 1;
    psx_cyc_step(st, 1u << 31);
    psx_cyc_batch_flush();
    psx_check_interrupts_at(st, st->gpr[31]);
    st->pc = st->gpr[31];
    if (g_psx_cyc_bb_defer > 0 && --g_psx_cyc_bb_defer == 0)
        psx_cyc_batch_flush();
}
