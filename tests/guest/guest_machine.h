// Test support: the emulated machine booted on the stand-in BIOS the way start-up does it (memory_init
// with the built image, the built-in backend activated, the devices with a disc in the drive, the CPU
// record at the reset vector), runs bounded by a number of VBlanks, and readers of the guest TTY and
// of the test programs' result mailbox.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "app/machine.h"
#include "devices/cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "guest/bios_standin.h"
#include "movie/mdec.h"
#include "programs/mbox.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dma.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "runtime/core/timers.h"

struct GuestMachine {
    CPUState cpu;
    uint32_t frames;      // VBlanks of the current run
    uint32_t frame_limit; // the run is stopped at this many
};

inline GuestMachine g_guest_machine;

inline void guest_machine_vblank()
{
    if (++g_guest_machine.frames >= g_guest_machine.frame_limit)
        psx_request_return_to_lobby();
}

// Power on: memory with the stand-in image, backend, devices (the drive with disc mounted, or empty
// for null), CPU at the reset vector.
inline bool guest_machine_power_on(std::string &err, const char *disc = nullptr)
{
    machine_assemble();
    psx_guest_tty_reset();
    psx_cycles_reset_for_boot();
    memory_init(VM_BIOS_IMAGE);
    bios_standin_register();
    const PsxBiosBackend *b = psx_bios_find("OPENBIOS");
    if (!b || !psx_bios_activate(b)) {
        err = "the OPENBIOS backend is not registered";
        return false;
    }
    gpu_init();
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    cdrom_reset();
    cdrom_init(disc);
    if (disc && !cdrom_has_disc()) {
        err = std::string(disc) + ": the drive cannot mount it";
        return false;
    }
    gpu_set_vblank_callback(guest_machine_vblank);
    CPUState &c = g_guest_machine.cpu;
    memory_reset_cpu_record(&c);
    psx_icache_reset();
    c.pc = 0xBFC00000u;
    c.cop0[12] = 0x00400000u;
    memory_set_sr_ptr(&c.cop0[12]);
    psx_irq_set_cause_ptr(&c.cop0[13]);
    return true;
}

// Whether the scheduler loop can start a run on the machine as it stands; why not in why. A run
// stopped at its frame limit leaves the loop by the lobby return (the real program's end of a
// session), which drops the host frames of the guest code it stopped in. A later run therefore does
// not go on exactly where the previous one stopped: the loop resumes the current guest thread at the
// context the guest kernel saved in its TCB at the thread's last exception, and the work done since
// is done again (the sample's own frame counter falls one behind per stop). Before the guest's
// first exception (the sample's first 21 frames or so) that TCB holds no resume pc at all, and the
// loop would halt the process.
inline bool guest_machine_can_continue(std::string &why)
{
    // Read as the loop reads them, but without the memory hooks a run's recorders watch: the process
    // control block at 0x108 (its first word the current TCB), the TCB array at 0x110, its size at 0x114.
    uint32_t pcb = 0, tcb = 0, array = 0, size = 0, pc = 0;
    psx_peek_word(0x80000108u, &pcb);
    if (pcb)
        psx_peek_word(pcb, &tcb);
    psx_peek_word(0x80000110u, &array);
    psx_peek_word(0x80000114u, &size);
    if (array == 0 || tcb - array >= size || (tcb - array) % kTcbSize != 0)
        return true; // no current thread yet: the loop starts at the CPU record's pc (the reset vector)
    psx_peek_word(tcb + 0x88, &pc); // the TCB's saved EPC
    if (psx_is_dispatchable(pc))
        return true;
    char text[320];
    std::snprintf(text, sizeof text,
                  "the machine cannot go on: the current guest thread's TCB 0x%08X holds no resume pc (0x%08X), "
                  "as before the guest's first exception, and a stopped run leaves no other context to go on "
                  "from; power on again, or stop the earlier run after the guest's first exception",
                  tcb, pc);
    why = text;
    return false;
}

// How a run ended. A machine the loop cannot start on is an answer of its own: read as "ended" or as
// "stopped at the limit" it passed a test that ran nothing. Not a bool, so that no caller can take
// one answer for another, and [[nodiscard]], so that a caller that ignores it does not compile.
enum class [[nodiscard]] GuestRunEnd {
    program_ended, // the guest program ended by itself
    frame_limit,   // frame_limit VBlanks passed, the program still running
    cannot_go_on,  // guest_machine_can_continue refused: no VBlank ran, the reason is on stderr
};

inline const char *guest_run_end_name(GuestRunEnd end)
{
    switch (end) {
    case GuestRunEnd::program_ended:
        return "the program ended";
    case GuestRunEnd::frame_limit:
        return "the frame limit passed";
    case GuestRunEnd::cannot_go_on:
        return "the machine cannot go on";
    }
    return "an unknown end";
}

// For test failure messages (GoogleTest prints an enum it cannot name as raw bytes).
inline std::ostream &operator<<(std::ostream &os, GuestRunEnd end) { return os << guest_run_end_name(end); }

// Runs until the guest program ends or frame_limit VBlanks pass. A machine the loop cannot start on
// (guest_machine_can_continue) runs no VBlank: cannot_go_on, and the reason on stderr.
[[nodiscard]] inline GuestRunEnd guest_machine_run(uint32_t frame_limit)
{
    g_guest_machine.frames = 0;
    if (std::string why; !guest_machine_can_continue(why)) {
        std::fprintf(stderr, "guest_machine_run: %s\n", why.c_str());
        return GuestRunEnd::cannot_go_on;
    }
    g_guest_machine.frame_limit = frame_limit;
    psx_clear_return_to_lobby();
    psx_scheduler_run(&g_guest_machine.cpu);
    const bool ended = !psx_return_to_lobby_requested();
    psx_clear_return_to_lobby();
    return ended ? GuestRunEnd::program_ended : GuestRunEnd::frame_limit;
}

inline std::string guest_tty_text()
{
    std::vector<uint8_t> buf(65536);
    const uint64_t n = psx_guest_tty_snapshot(buf.data(), buf.size(), nullptr);
    return std::string(reinterpret_cast<const char *>(buf.data()), size_t(n));
}

inline Mbox guest_mbox()
{
    Mbox m{};
    uint32_t *w = reinterpret_cast<uint32_t *>(&m);
    for (uint32_t i = 0; i < sizeof m / 4; ++i)
        psx_peek_word(MBOX_ADDR + 4 * i, &w[i]);
    return m;
}

// "line 12, line 40" for the failed checks of a program.
inline std::string mbox_failed_lines(const Mbox &m)
{
    std::string s;
    for (uint32_t i = 0; i < m.failures && i < MBOX_MAX_FAILED; ++i)
        s += (s.empty() ? "line " : ", line ") + std::to_string(m.failed_line[i]);
    return s;
}
