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

// The RAM exception vector jumps to a handler that counts the interrupt in the word at 0x80000F00,
// acknowledges every I_STAT source and returns with JR k0 / RFE.
// Installs n handler words at 0x80001000 behind a RAM exception vector that jumps there.
inline void interp_test_install_handler_words(const uint32_t *handler, uint32_t n)
{
    const uint32_t vector[] = {0x3C1A8000u, 0x275A1000u, 0x03400008u, 0x00000000u}; // lui/addiu k0; jr k0; nop
    for (uint32_t i = 0; i < sizeof vector / 4; ++i)
        ram_store_word(0x80000080u + 4 * i, vector[i]);
    for (uint32_t i = 0; i < n; ++i)
        ram_store_word(0x80001000u + 4 * i, handler[i]);
    dirty_ram_mark_executable_range(0x80, 0x10);
    dirty_ram_mark_executable_range(0x1000, 4 * n);
}

inline void interp_test_install_irq_handler()
{
    const uint32_t handler[] = {
        0x3C1A8000u, // lui   k0, 0x8000
        0x8F5B0F00u, // lw    k1, 0x0F00(k0)
        0x00000000u, // nop
        0x277B0001u, // addiu k1, k1, 1
        0xAF5B0F00u, // sw    k1, 0x0F00(k0)
        0x3C1A1F80u, // lui   k0, 0x1F80
        0xAF401070u, // sw    zero, 0x1070(k0)   acknowledge every source
        0x401A7000u, // mfc0  k0, EPC
        0x00000000u, // nop
        0x03400008u, // jr    k0
        0x42000010u, // rfe
    };
    interp_test_install_handler_words(handler, sizeof handler / 4);
}

// The native function at 0x80030000 that the JAL/JALR fixture calls: v0 = a0 * 100, plain return;
// registered as translated code with the text around it as baseline.
inline void interp_test_native_times_100(CPUState *state)
{
    state->gpr[2] = state->gpr[4] * 100;
    state->pc = 0;
}

inline const PsxImageRow kInterpTestNativeRows[] = {{0x80030000u, 0, 0, 1, interp_test_native_times_100}};
inline const PsxCodeRange kInterpTestNativeRanges[] = {{0x80030000u, 0x40}};
inline const uint16_t kInterpTestNativeIndex[0x40 / 4] = {1};
inline const PsxGameImage kInterpTestNativeImage = {kInterpTestNativeRows, 1, kInterpTestNativeIndex, 0x30000, 0x40 / 4,
                                                    kInterpTestNativeRanges, 1, 0x30000, 0x30100};

inline void interp_test_register_native_image()
{
    psx_game_image_register(&kInterpTestNativeImage);
    dirty_ram_register_text_image(0x80030000u, memory_get_ram_ptr() + 0x30000, 0x100);
}
