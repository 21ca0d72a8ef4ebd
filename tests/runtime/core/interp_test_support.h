// Test support for the interpreter: a BIOS backend with an empty table (every RAM address goes to the
// dirty-RAM path), a PS-X EXE loader that copies the text into RAM the way a loader would (and marks
// it as loaded code), and a run under the scheduler to the program's top-level return.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core_test_support.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/ps1_exe.h"
#include "runtime/core/scheduler.h"

inline PsxBiosTable g_interp_test_table = {nullptr, 0, 0, 0, 0, 0, 0, 0};
inline const PsxBiosImage kInterpTestImage = {0, 0, 0, 0, 0, 0x80000, 0, 0, "", "interp-test", 0};

inline void interp_test_dispatch(CPUState *state, uint32_t pc) { psx_dispatch_impl(state, pc, 0, &g_interp_test_table); }
inline void interp_test_dispatch_call(CPUState *state, uint32_t pc, uint32_t return_pc)
{
    psx_dispatch_impl(state, pc, return_pc, &g_interp_test_table);
}

inline const PsxBiosBackend kInterpTestBackend = {&kInterpTestImage, interp_test_dispatch, interp_test_dispatch_call,
                                                  nullptr, 0, nullptr, 0};

// Clean core, the test backend active, the CPU's SR and Cause wired to the bus and interrupt controller.
inline void interp_test_reset(CPUState &cpu)
{
    core_reset(cpu);
    psx_bios_activate(&kInterpTestBackend);
    memory_set_sr_ptr(&cpu.cop0[12]);
    psx_irq_set_cause_ptr(&cpu.cop0[13]);
}

// Loads the EXE's text at its load address; pc at its entry, ra 0 (the top-level return).
inline bool interp_test_load_exe(CPUState &cpu, const char *path, std::string &err)
{
    auto exe = Velmorath::PS1ExeParser::parse_file(path, err);
    if (!exe)
        return false;
    const uint32_t at = exe->header.load_address() & 0x1FFFFFFFu;
    const uint32_t size = uint32_t(exe->code.size());
    if (at + size > memory_get_ram_bytes()) {
        err = "text outside RAM";
        return false;
    }
    std::memcpy(memory_get_ram_ptr() + at, exe->code.data(), size);
    dirty_ram_mark_executable_range(at, size);
    cpu.pc = exe->header.initial_pc();
    cpu.gpr[28] = exe->header.initial_gp();
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = 0;
    return true;
}

inline uint32_t ram_word_at(uint32_t address)
{
    uint32_t v;
    std::memcpy(&v, memory_get_ram_ptr() + (address & 0x1FFFFCu), 4);
    return v;
}

inline void ram_store_word(uint32_t address, uint32_t value)
{
    std::memcpy(memory_get_ram_ptr() + (address & 0x1FFFFCu), &value, 4);
}
