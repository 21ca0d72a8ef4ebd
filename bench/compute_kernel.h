// Benchmark support: the compute-bound PS-X EXE of bench/interpreter_guest/compute.c run on the
// interpreter alone under the scheduler, to its top-level return, with no BIOS and no devices beyond
// the core's own: the interpreter benchmark's measurement, shared with exe_bench's peer of the real
// program running the same kernel from a disc.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/core/bios_backend.h"
#include "runtime/core/cycle_scale.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/icache.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/interp_sites.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/ps1_exe.h"
#include "runtime/core/scheduler.h"

namespace compute_kernel {

inline PsxBiosTable g_table = {nullptr, 0, 0, 0, 0, 0, 0, 0};
inline const PsxBiosImage kImage = {0, 0, 0, 0, 0, 0x80000, 0, 0, "", "interp-bench", 0};
inline void dispatch(CPUState *state, uint32_t pc) { psx_dispatch_impl(state, pc, 0, &g_table); }
inline void dispatch_call(CPUState *state, uint32_t pc, uint32_t ret) { psx_dispatch_impl(state, pc, ret, &g_table); }
inline const PsxBiosBackend kBackend = {&kImage, dispatch, dispatch_call, nullptr, 0, nullptr, 0};

struct Kernel {
    std::optional<Velmorath::PS1Executable> exe;
    CPUState cpu{};
};

// Loads the EXE and resets the core around an empty backend; false with err naming the file.
inline bool load(Kernel &k, const char *path, std::string &err)
{
    k.exe = Velmorath::PS1ExeParser::parse_file(path, err);
    if (!k.exe)
        return false;
    k.cpu = CPUState{};
    memory_reset();
    psx_cycles_reset_for_boot();
    psx_devices_set_event_sources(nullptr);
    psx_icache_reset();
    interrupts_reset();
    psx_scheduler_reset();
    psx_bios_registry_reset();
    psx_bios_activate(&kBackend);
    memory_set_sr_ptr(&k.cpu.cop0[12]);
    psx_irq_set_cause_ptr(&k.cpu.cop0[13]);
    return true;
}

// One run of the program from a fresh copy of its code; returns the instructions interpreted and
// puts the program's result (v0) in *result.
inline uint64_t run(Kernel &k, uint32_t *result)
{
    const Velmorath::PS1Executable &exe = *k.exe;
    const uint32_t at = exe.header.load_address() & 0x1FFFFFFFu;
    std::memcpy(memory_get_ram_ptr() + at, exe.code.data(), exe.code.size());
    dirty_ram_mark_executable_range(at, uint32_t(exe.code.size()));
    memory_reset_cpu_record(&k.cpu);
    k.cpu.pc = exe.header.initial_pc();
    k.cpu.gpr[28] = exe.header.initial_gp();
    k.cpu.gpr[29] = 0x801FFF00u;
    k.cpu.gpr[31] = 0;
    const uint64_t before = g_dirty_ram_insns_run;
    psx_scheduler_run(&k.cpu);
    *result = k.cpu.gpr[2];
    return g_dirty_ram_insns_run - before;
}

} // namespace compute_kernel
