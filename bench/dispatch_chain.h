// dispatch_chain: the dispatcher benchmarks' workload: a BIOS table of 4,000 rows (the size of a
// translated BIOS) whose native functions each leave a far row's address in pc, until a chain of
// 1,000 dispatches is done.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/core/bios_backend.h"
#include "runtime/core/cycles.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_abi.h"

namespace dispatch_chain {

constexpr uint32_t kRows = 4000;
constexpr uint32_t kChain = 1000;

inline std::vector<PsxBiosTableRow> g_rows;
inline PsxBiosTable g_table;
inline uint32_t g_left = 0;

// Jumps to a row far away in the table until the chain is done.
inline void hop(CPUState *st)
{
    if (--g_left == 0) {
        st->pc = 0;
        return;
    }
    const uint32_t i = (g_left * 2654435761u) % kRows;
    st->pc = 0xA0000000u | g_rows[i].key;
}

inline void bench_dispatch(CPUState *st, uint32_t pc) { psx_dispatch_impl(st, pc, 0, &g_table); }

// Resets what the dispatcher reads and makes the chain's table the active BIOS backend.
inline void install()
{
    psx_cycles_reset_for_boot();
    interrupts_reset();
    fntrace_reset();
    psx_bios_registry_reset();
    g_rows.clear();
    for (uint32_t i = 0; i < kRows; ++i)
        g_rows.push_back({0x1FC00000u + 8u * i, 0, hop}); // below the kernel and shell windows
    g_table = psx_bios_openbios_table(g_rows.data(), kRows);
    static PsxBiosImage image = {};
    static PsxBiosBackend backend = {&image, bench_dispatch, nullptr, nullptr, 0, nullptr, 0};
    psx_bios_activate(&backend);
}

// One chain from the table's first row.
inline void run(CPUState &cpu)
{
    g_left = kChain;
    psx_dispatch(&cpu, 0xBFC00000u);
}

} // namespace dispatch_chain
