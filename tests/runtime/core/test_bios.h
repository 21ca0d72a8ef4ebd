// Test support: a BIOS backend made of hand-written native functions that follow the guest ABI the
// way translated code does (leave the next guest address in pc and return; a plain return is
// pc = ra). A test fills the table with its rows, then activates the backend.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"

struct TestBios {
    std::vector<PsxBiosTableRow> rows;
    PsxBiosTable table;
    PsxBiosImage image;
    std::vector<PsxBiosKernelBody> bodies;
    std::vector<PsxBiosPatchRange> patches;
    PsxBiosBackend backend;
};

inline TestBios g_tb;

inline void test_bios_dispatch(CPUState *st, uint32_t pc) { psx_dispatch_impl(st, pc, 0, &g_tb.table); }
inline void test_bios_dispatch_call(CPUState *st, uint32_t pc, uint32_t ret)
{
    psx_dispatch_impl(st, pc, ret, &g_tb.table);
}

// Clean core, then a backend over rows ({key, 0, fn}, any order) with the OpenBIOS windows.
inline void test_bios_install(CPUState &cpu, std::vector<PsxBiosTableRow> rows,
                              std::vector<PsxBiosKernelBody> bodies = {})
{
    core_reset(cpu);
    psx_irq_set_cause_ptr(&cpu.cop0[13]);
    memory_set_sr_ptr(&cpu.cop0[12]);
    g_tb = TestBios{};
    g_tb.rows = std::move(rows);
    std::sort(g_tb.rows.begin(), g_tb.rows.end(),
              [](const PsxBiosTableRow &a, const PsxBiosTableRow &b) { return a.key < b.key; });
    g_tb.bodies = std::move(bodies);
    g_tb.table = psx_bios_openbios_table(g_tb.rows.data(), uint32_t(g_tb.rows.size()));
    g_tb.image = PsxBiosImage{0x500, 0x4BA0, 0x1E4D4, 0, 0, 0x80000, 0, 0, "", "TESTBIOS", 1};
    g_tb.backend = PsxBiosBackend{&g_tb.image,
                                  test_bios_dispatch,
                                  test_bios_dispatch_call,
                                  g_tb.bodies.data(),
                                  uint32_t(g_tb.bodies.size()),
                                  nullptr,
                                  0};
    psx_bios_activate(&g_tb.backend);
}

// Adds (or replaces) a row of the installed backend's table, keeping it sorted.
inline void test_bios_set_row(uint32_t key, PsxTranslatedFn fn)
{
    for (PsxBiosTableRow &r : g_tb.rows) {
        if (r.key == key) {
            r.fn = fn;
            return;
        }
    }
    g_tb.rows.push_back({key, 0, fn});
    std::sort(g_tb.rows.begin(), g_tb.rows.end(),
              [](const PsxBiosTableRow &a, const PsxBiosTableRow &b) { return a.key < b.key; });
    g_tb.table = psx_bios_openbios_table(g_tb.rows.data(), uint32_t(g_tb.rows.size()));
}

// Writes a guest word in RAM directly (no bus side effects).
inline void ram_w(uint32_t addr, uint32_t v) { psx_host_write_word(addr, v); }
inline uint32_t ram_r(uint32_t addr)
{
    uint32_t v = 0;
    psx_peek_word(addr, &v);
    return v;
}

// Tests that look at psx_crash.txt work in a directory of their own, so that test programs run in
// parallel in the same build folder never read each other's file. Called before each such check:
// enters the directory once per process and removes the file.
inline void crash_file_reset()
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "crash_dir.XXXXXX";
        if (mkdtemp(tmpl) && chdir(tmpl) == 0) {
            dir = tmpl;
            std::atexit([] {
                std::remove("psx_crash.txt");
                if (chdir("..") == 0)
                    rmdir(dir.c_str());
            });
        }
    }
    std::remove("psx_crash.txt");
}

// Contents of psx_crash.txt in the working directory ("" when missing).
inline std::string read_crash_file()
{
    std::string out;
    std::FILE *f = std::fopen("psx_crash.txt", "r");
    if (!f)
        return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// Kernel tables: process control block at 0x80002000 whose first word is the current TCB; an
// array of n TCBs at 0x80003000.
constexpr uint32_t kPcb = 0x80002000u;
constexpr uint32_t kTcbArray = 0x80003000u;
inline uint32_t tcb_at(uint32_t i) { return kTcbArray + i * kTcbSize; }
inline void kernel_tables(uint32_t n, uint32_t current)
{
    ram_w(0x80000108u, kPcb);
    ram_w(0x80000110u, kTcbArray);
    ram_w(0x80000114u, n * kTcbSize);
    ram_w(kPcb, current);
}
