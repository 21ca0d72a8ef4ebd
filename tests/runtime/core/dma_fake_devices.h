// Fake device ports for the DMA tests, put in the machine tables: a GPU that records GP0 words with their sources, a CD-ROM
// drive with a queue of data words, an MDEC with switchable readiness and an SPU that records.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "runtime/core/dma.h"
#include "runtime/core/machine.h"

struct FakeDmaDevices {
    uint32_t gp0_source = 0;
    std::vector<std::pair<uint32_t, uint32_t>> gp0; // {source, word}
    uint32_t gpuread = 0xC0DE0000;                  // next GPUREAD word (increments)
    std::deque<uint32_t> cd_words;                  // data the drive holds
    uint32_t cd_sector_words = 512;
    int32_t cd_lba = 1234;
    bool mdec_in_ready = true;
    uint32_t mdec_in_take_max = 0xFFFFFFFF;          // words a run call accepts at most
    std::vector<uint32_t> mdec_in;
    uint32_t mdec_out_left = 0;                      // words the MDEC can hand out
    uint32_t mdec_out_next = 0xD0000000;
    std::vector<uint32_t> spu_in;
    uint32_t spu_out_next = 0x5B000000;
};

inline FakeDmaDevices g_dev;

// The GPU, CD-ROM, MDEC and SPU ports of the machine tables, each slot recording into g_dev.
inline const PsxGpuPort kFakeGpu = {
    nullptr,
    []() { return g_dev.gpuread++; },
    [](uint32_t word) { g_dev.gp0.push_back({g_dev.gp0_source, word}); },
    nullptr,
    [](uint32_t source) { g_dev.gp0_source = source; },
    nullptr,
    nullptr,
};

inline const PsxCdromPort kFakeCdrom = {
    nullptr,
    nullptr,
    []() { return g_dev.cd_words.empty() ? 0 : 1; },
    []() {
        uint32_t w = g_dev.cd_words.front();
        g_dev.cd_words.pop_front();
        return w;
    },
    []() { return g_dev.cd_sector_words; },
    []() { return g_dev.cd_lba; },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

inline const PsxMdecPort kFakeMdec = {
    nullptr,
    nullptr,
    nullptr,
    []() { return g_dev.mdec_in_ready ? 1 : 0; },
    []() { return g_dev.mdec_out_left ? 1 : 0; },
    [](uint32_t word) { g_dev.mdec_in.push_back(word); },
    [](const uint32_t *words, uint32_t count) {
        uint32_t n = count < g_dev.mdec_in_take_max ? count : g_dev.mdec_in_take_max;
        g_dev.mdec_in.insert(g_dev.mdec_in.end(), words, words + n);
        return n;
    },
    []() {
        g_dev.mdec_out_left--;
        return g_dev.mdec_out_next++;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

inline const PsxSpuPort kFakeSpu = {
    nullptr, nullptr, [](uint32_t word) { g_dev.spu_in.push_back(word); }, []() { return g_dev.spu_out_next++; },
    nullptr, nullptr,
};

inline void use_fake_dma_devices()
{
    g_dev = FakeDmaDevices{};
    psx_machine_set_gpu(&kFakeGpu);
    psx_machine_set_cdrom(&kFakeCdrom);
    psx_machine_set_mdec(&kFakeMdec);
    psx_machine_set_spu(&kFakeSpu);
}

// Back to no devices on the bus.
inline void drop_fake_dma_devices() { psx_machine_reset_ports(); }
