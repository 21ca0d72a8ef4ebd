// bios_standin: the stand-in BIOS backend. The two native functions below do what the ROM code of
// guest/bios/rom/reset.S does, instruction by instruction, the way translated code would: each
// instruction is fetched and charged, loads take their load timing, and control leaves through pc.
#include "guest/bios_standin.h"

#include "guest/bios/layout.h"
#include "guest/bios_standin_image.h"
#include "runtime/core/icache.h"
#include "runtime/core/load_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"

namespace {

constexpr uint32_t kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11, kT4 = 12, kT5 = 13, kT6 = 14, kA0 = 4, kRa = 31;

constexpr uint32_t bit(uint32_t r) { return 1u << r; }

// One instruction at pc: fetched (each 16-byte line once) and issued with the registers it reads.
void step(CPUState *st, uint32_t pc, uint32_t reads)
{
    if ((pc & 0xFu) == 0)
        psx_icache_fetch(st, pc);
    psx_cyc_step(st, 1u | reads);
}

// lw dest, addr: load timing, then the value through the bus.
uint32_t load_word(CPUState *st, uint32_t pc, uint32_t addr, uint32_t dest, uint32_t base)
{
    if ((pc & 0xFu) == 0)
        psx_icache_fetch(st, pc);
    psx_cyc_load_timing(st, addr, 4, dest, 1u | bit(base));
    return st->read_word(addr);
}

// bios_reset: copies the kernel the ROM header names into RAM and jumps to its entry.
void standin_reset(CPUState *st)
{
    constexpr uint32_t base = BIOS_ROM_KSEG1;
    constexpr uint32_t hdr = BIOS_ROM_KSEG1 + BIOS_OFF_HEADER;
    uint32_t *r = st->gpr;
    psx_icache_fetch(st, base);
    step(st, base + 0x00, 0);
    step(st, base + 0x04, bit(kT0));
    r[kT0] = hdr;
    r[kT5] = load_word(st, base + 0x08, hdr + BIOS_HDR_MAGIC, kT5, kT0);
    step(st, base + 0x0C, 0);
    step(st, base + 0x10, bit(kT6));
    r[kT6] = BIOS_KERNEL_MAGIC;
    r[kT1] = load_word(st, base + 0x14, hdr + BIOS_HDR_RAM, kT1, kT0);
    step(st, base + 0x18, bit(kT5) | bit(kT6));
    r[kT2] = load_word(st, base + 0x1C, hdr + BIOS_HDR_ROM, kT2, kT0);
    if (r[kT5] != r[kT6]) {
        // The ROM code spins here; a damaged image is better reported than hung on.
        trap_crash("stand-in BIOS: the ROM carries no kernel header (damaged image)");
    }
    r[kT3] = load_word(st, base + 0x20, hdr + BIOS_HDR_SIZE, kT3, kT0);
    r[kT4] = load_word(st, base + 0x24, hdr + BIOS_HDR_ENTRY, kT4, kT0);
    step(st, base + 0x28, bit(kT2) | bit(kT3));
    r[kT3] = r[kT2] + r[kT3];
    for (;;) {
        step(st, base + 0x2C, bit(kT2) | bit(kT3));
        step(st, base + 0x30, 0);
        if (r[kT2] == r[kT3])
            break;
        r[kT5] = load_word(st, base + 0x34, r[kT2], kT5, kT2);
        step(st, base + 0x38, bit(kT2));
        r[kT2] += 4;
        step(st, base + 0x3C, bit(kT5) | bit(kT1));
        st->write_word(r[kT1], r[kT5]);
        step(st, base + 0x40, 0);
        step(st, base + 0x44, bit(kT1));
        r[kT1] += 4;
        psx_check_interrupts_at(st, base + 0x2C);
    }
    step(st, base + 0x48, bit(kT4));
    step(st, base + 0x4C, 0);
    psx_check_interrupts_at(st, r[kT4]);
    st->pc = r[kT4];
}

// bios_tty_putc: one character to the debug serial port, which the runtime shows as its guest TTY.
void standin_tty_putc(CPUState *st)
{
    constexpr uint32_t at = BIOS_ROM_KSEG1 + BIOS_OFF_TTY;
    uint32_t *r = st->gpr;
    step(st, at, 0);
    r[kT0] = 0x1F800000u;
    step(st, at + 4, bit(kRa));
    step(st, at + 8, bit(kT0) | bit(kA0));
    psx_guest_tty_putchar(r[kA0] & 0xFFu);
    psx_check_interrupts_at(st, r[kRa]);
    st->pc = r[kRa];
}

// Sorted by key (physical address).
constexpr PsxBiosTableRow kRows[] = {
    {0x1FC00000u + BIOS_OFF_RESET, 0, standin_reset},
    {0x1FC00000u + BIOS_OFF_TTY, 0, standin_tty_putc},
};

// No kernel or shell windows: the kernel runs from RAM on the interpreter, so no table key maps there.
constexpr PsxBiosTable kTable = {kRows, sizeof kRows / sizeof kRows[0], 0, 0, 0, 0, 0, 0};

void standin_dispatch(CPUState *st, uint32_t pc) { psx_dispatch_impl(st, pc, 0, &kTable); }

void standin_dispatch_call(CPUState *st, uint32_t pc, uint32_t return_pc)
{
    psx_dispatch_impl(st, pc, return_pc, &kTable);
}

constexpr uint32_t kKernelPhys = kBiosStandinKernelRam & 0x1FFFFFFFu;

constexpr PsxBiosImage kImage = {
    kKernelPhys,
    kKernelPhys + kBiosStandinKernelLoadBytes,
    kBiosStandinKernelRomOffset,
    0, // no shell: the kernel boots the disc itself, so there is nothing for boot skip to skip
    kBiosStandinDeliverEventRet,
    kBiosStandinSize,
    kBiosStandinCrc32,
    kBiosStandinWordsum,
    kBiosStandinSha256,
    "OPENBIOS",
    1,
};

constexpr PsxBiosBackend kBackend = {&kImage, standin_dispatch, standin_dispatch_call, nullptr, 0, nullptr, 0};

} // namespace

const PsxBiosBackend *bios_standin_backend() { return &kBackend; }

void bios_standin_register()
{
    bool listed = false;
    for (uint32_t i = 0; i < psx_bios_builtin_registry_count; ++i)
        listed = listed || psx_bios_builtin_registry[i] == &kBackend;
    if (!listed)
        psx_bios_builtin_add(&kBackend);
    psx_bios_register(&kBackend);
}

bool bios_standin_boot_failure(std::string &why)
{
    if (psx_bios_active != &kBackend)
        return false;
    const uint8_t *ram = memory_get_ram_ptr();
    const uint32_t at = BIOS_BOOT_REPORT & 0x1FFFFFFFu;
    if (!ram || memory_get_ram_bytes() < at + BIOS_BOOT_REPORT_BYTES)
        return false;
    const uint8_t *report = ram + at;
    const uint32_t magic = uint32_t(report[0]) | uint32_t(report[1]) << 8 | uint32_t(report[2]) << 16 |
                           uint32_t(report[3]) << 24;
    if (magic != BIOS_BOOT_REPORT_MAGIC)
        return false;
    why.clear();
    // Bounded by the block, whatever a stray store left in it.
    for (uint32_t i = 4; i < BIOS_BOOT_REPORT_BYTES && report[i]; ++i)
        why += char(report[i] >= 0x20 && report[i] < 0x7F ? report[i] : '?');
    return true;
}
