// Test harness for the drive: a clean core, a clock the test moves (stepping the drive and the DMA
// controller to each of their deadlines, as the device scheduler does), interrupt line 2 read from
// I_STAT, DMA channel 3 programmed through its registers, and a recorder in place of the SPU's CD input.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/cdrom/cdrom.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "tests/runtime/core/core_test_support.h"

namespace cdrom_test {

inline std::string fixture(const char *name) { return std::string(VM_DRIVE_FIXTURES) + "/" + name; }

inline std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// What the drive pushed into the SPU's CD input.
struct AudioRecorder {
    std::vector<int16_t> frames; // interleaved stereo
    std::vector<int> pushes;     // frame count of each push
    int resets = 0;
};

inline AudioRecorder g_audio;

inline const CdromAudioSink kRecorderSink = {
    [](const int16_t *frames, int count) {
        g_audio.pushes.push_back(count);
        g_audio.frames.insert(g_audio.frames.end(), frames, frames + 2 * count);
    },
    [] { g_audio.resets++; },
};

constexpr uint32_t kDmaMadr3 = 0x1F8010B0, kDmaBcr3 = 0x1F8010B4, kDmaChcr3 = 0x1F8010B8, kDpcr = 0x1F8010F0;

class Drive : public ::testing::Test {
protected:
    CPUState cpu{};

    void SetUp() override
    {
        core_reset(cpu);
        psx_machine_set_cdrom(cdrom_machine_port()); // the drive on the core's bus, DMA and device step
        memory_set_sr_ptr(&cpu.cop0[12]);
        psx_irq_set_cause_ptr(&cpu.cop0[13]);
        g_audio = AudioRecorder{};
        cdrom_set_audio_sink(&kRecorderSink);
        // The diagnostic rings record only while armed; the drive's tests read them.
        ASSERT_TRUE(cdrom_debug_rings_arm());
        cdrom_reset();
    }

    void TearDown() override
    {
        cdrom_reset();
        cdrom_set_audio_sink(nullptr);
        psx_machine_reset_ports();
    }

    void mount(const std::string &path)
    {
        cdrom_init(path.c_str());
        ASSERT_EQ(cdrom_has_disc(), 1) << path;
    }

    uint64_t now() const { return psx_cycle_count; }

    // One step of the clock, at most max cycles: to the drive's or the DMA controller's next event,
    // and at most 16,384 cycles, as the device service does.
    void step(uint64_t max)
    {
        uint32_t d = cdrom_cycles_to_irq(0xFFFFFFFFu);
        const uint32_t dd = dma_cycles_to_internal_event();
        d = dd < d ? dd : d;
        d = d < 0x4000u ? d : 0x4000u;
        if (d == 0)
            d = 1;
        const uint32_t n = max < d ? uint32_t(max) : d;
        psx_cycle_count += n;
        cdrom_advance(n);
        dma_advance(n);
    }

    // Moves the clock by n cycles.
    void run(uint64_t n)
    {
        const uint64_t end = psx_cycle_count + n;
        while (psx_cycle_count < end)
            step(end - psx_cycle_count);
    }

    // Runs until line 2 is raised (I_STAT bit 2), at most limit cycles; returns the cycle or 0.
    uint64_t run_until_irq(uint64_t limit)
    {
        const uint64_t end = psx_cycle_count + limit;
        while (!(i_stat & 4u) && psx_cycle_count < end)
            step(end - psx_cycle_count);
        return (i_stat & 4u) ? psx_cycle_count : 0;
    }

    // Runs until the flag register shows a value, at most limit cycles; returns it (0 = none).
    uint8_t run_until_flag(uint64_t limit)
    {
        const uint64_t end = psx_cycle_count + limit;
        while (flag() == 0 && psx_cycle_count < end)
            step(end - psx_cycle_count);
        return flag();
    }

    static void w(uint32_t reg, uint8_t v) { cdrom_write(0x1F801800u + reg, v); }
    static uint8_t r(uint32_t reg) { return uint8_t(cdrom_read(0x1F801800u + reg)); }

    static void send(uint8_t cmd, std::initializer_list<uint8_t> params = {})
    {
        w(0, 0);
        for (uint8_t p : params)
            w(2, p);
        w(0, 0);
        w(1, cmd);
    }

    static uint8_t flag()
    {
        w(0, 1);
        return r(3) & 7;
    }

    static std::vector<uint8_t> response()
    {
        std::vector<uint8_t> v;
        while ((r(0) & 0x20) && v.size() < 16)
            v.push_back(r(1));
        return v;
    }

    // Acknowledges every flag bit at the drive and line 2 at the interrupt controller.
    static void ack()
    {
        w(0, 1);
        w(3, 0x1F);
        i_stat &= ~4u;
    }

    // Sends a command and returns its first response after acknowledging it.
    std::vector<uint8_t> ask(uint8_t cmd, std::initializer_list<uint8_t> params = {}, uint8_t want_flag = 3)
    {
        send(cmd, params);
        EXPECT_EQ(run_until_flag(100000), want_flag) << "command 0x" << std::hex << int(cmd);
        std::vector<uint8_t> resp = response();
        ack();
        return resp;
    }

    // Waits for the next interrupt value and returns {flag, response} after acknowledging it.
    std::pair<uint8_t, std::vector<uint8_t>> next(uint64_t limit)
    {
        const uint8_t f = run_until_flag(limit);
        std::vector<uint8_t> resp = response();
        ack();
        return {f, resp};
    }

    static void enable_dma3() { dma_write(kDpcr, dma_read(kDpcr) | 0x8000u); }

    // One DMA transfer of words from the drive into RAM at addr; runs until it completes.
    void dma_in(uint32_t addr, uint32_t words)
    {
        dma_write(kDmaMadr3, addr);
        dma_write(kDmaBcr3, 0x00010000u | words);
        dma_write(kDmaChcr3, 0x11000000u);
        for (int i = 0; i < 100 && (dma_read(kDmaChcr3) & 0x01000000u); ++i)
            run(words + 16);
    }

    static uint8_t bcd(int32_t v) { return uint8_t((v / 10) * 16 + v % 10); }

    // Setloc to an LBA; returns the response.
    std::vector<uint8_t> setloc(int32_t lba)
    {
        const int32_t a = lba + 150;
        return ask(0x02, {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)});
    }
};

} // namespace cdrom_test
