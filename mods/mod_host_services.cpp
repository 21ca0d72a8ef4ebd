// mod_host_services: what plugin code may do that the game itself would: call a guest function and
// take its result (charged, or inside an uncharged window with a budget), put bytes into main RAM,
// upload to sound RAM, play the host's sample banks on the SPU's voices and its private ones, load a
// VRAM rectangle the way the PsyQ library does, and define texture banks of 16-bit texels that GPU
// packets in the registered packet arenas select. Whatever would change guest or device state is
// refused inside a host-output scope of netplay's own view, so that a hook drawing only for this
// player cannot change the shared game. Main thread only; no lock.
#include "mods/mod_runtime.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "audio/spu.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"
#include "runtime/core/mod_memory.h"

namespace {

constexpr uint32_t kPhysical = 0x1FFFFFFF;

bool in_scope() { return psx_mod_host_output_scope() != 0; }

// [address, address + length) inside main RAM (any segment below KSEG2).
bool ram_range(uint32_t address, uint32_t length)
{
    if (address >= 0xC0000000u)
        return false;
    const uint32_t physical = address & kPhysical;
    return physical < g_psx_ram_size && g_psx_ram_size - physical >= length;
}

// ---- texture banks and packet arenas ----

struct ModTextureBank {
    std::unique_ptr<uint16_t[]> pixels; // width x height texels in VRAM word format; null while undefined
    uint32_t width = 0;
    uint32_t height = 0;
};

struct TextureBanks {
    std::unique_ptr<ModTextureBank[]> banks; // 65536, indexed by the id's low 16 bits; made on first use
    uint32_t bank_bytes = 0;                 // all defined banks together, at most 256 MiB
    ModTextureBankResolver resolve_bank = nullptr;
    bool resolving = false;
    bool bank_batching = false;
};

struct ModTexturePacketArena {
    uint32_t start = 0; // physical
    uint32_t length = 0;
};

constexpr uint32_t kMaxBankBytes = 0x10000000u;
constexpr int kMaxArenas = 16;
constexpr uint32_t kPacketBytes = 36;    // command and eight more words
constexpr uint32_t kPrecisionEnd = 76;   // the precision block ends 76 bytes from the packet start
constexpr uint32_t kPrecisionTag = 0x48545031u;

TextureBanks &texture_banks()
{
    static TextureBanks t;
    if (!t.banks)
        t.banks = std::make_unique<ModTextureBank[]>(65536);
    return t;
}

ModTexturePacketArena s_arenas[kMaxArenas];
int s_arena_count = 0;

// The arena holding [physical, physical + bytes), or null.
const ModTexturePacketArena *arena_holding(uint32_t physical, uint32_t bytes)
{
    for (int i = 0; i < s_arena_count; ++i) {
        const ModTexturePacketArena &a = s_arenas[i];
        if (a.length >= bytes && physical >= a.start && physical - a.start <= a.length - bytes)
            return &a;
    }
    return nullptr;
}

float word_float(uint32_t word)
{
    float f;
    std::memcpy(&f, &word, sizeof f);
    return f;
}

} // namespace

// ---- guest calls ----

uint32_t psx_mod_call_guest(CPUState *cpu, uint32_t target, uint32_t return_address, uint32_t a0, uint32_t a1,
                            uint32_t a2, uint32_t a3)
{
    if (!cpu || in_scope())
        return 0;
    uint32_t gpr[32];
    std::memcpy(gpr, cpu->gpr, sizeof gpr);
    const uint32_t pc = cpu->pc, hi = cpu->hi, lo = cpu->lo;
    cpu->gpr[4] = a0;
    cpu->gpr[5] = a1;
    cpu->gpr[6] = a2;
    cpu->gpr[7] = a3;
    cpu->gpr[31] = return_address;
    psx_snapshot_host_call_begin();
    psx_dispatch_call(cpu, target, return_address);
    const uint32_t v0 = cpu->gpr[2];
    std::memcpy(cpu->gpr, gpr, sizeof gpr);
    cpu->pc = pc;
    cpu->hi = hi;
    cpu->lo = lo;
    psx_snapshot_host_call_end();
    return v0;
}

uint32_t psx_mod_call_guest_uncharged_counted(CPUState *cpu, uint32_t target, uint32_t return_address, uint32_t a0,
                                              uint32_t a1, uint32_t a2, uint32_t a3, uint32_t budget, int *charged,
                                              uint64_t *counted)
{
    if (charged)
        *charged = 0;
    if (counted)
        *counted = 0;
    if (!cpu || in_scope())
        return 0;
    // The timing scoreboard: put back when the window keeps its budget, so the caller's guest code
    // sees no trace of the call in its timing.
    const uint64_t muldiv = cpu->muldiv_ready_cycle, gte = cpu->gte_ready_cycle;
    uint8_t stall[PSX_STALL_ENTRIES];
    std::memcpy(stall, cpu->stall, sizeof stall);
    const int32_t latency = cpu->load_latency;
    PsxCycleFreezeSave window{};
    const bool opened = psx_cycle_uncharged_begin(&window, budget) != 0;
    const uint32_t v0 = psx_mod_call_guest(cpu, target, return_address, a0, a1, a2, a3);
    if (!opened)
        return v0; // an outer window counts these cycles
    const uint64_t spent = psx_cycle_uncharged_counted();
    const bool put_back = psx_cycle_uncharged_end(&window) != 0;
    if (put_back) {
        cpu->muldiv_ready_cycle = muldiv;
        cpu->gte_ready_cycle = gte;
        std::memcpy(cpu->stall, stall, sizeof stall);
        cpu->load_latency = latency;
    }
    if (charged)
        *charged = put_back ? 0 : 1;
    if (counted)
        *counted = spent;
    return v0;
}

uint32_t psx_mod_call_guest_uncharged(CPUState *cpu, uint32_t target, uint32_t return_address, uint32_t a0,
                                      uint32_t a1, uint32_t a2, uint32_t a3, uint32_t budget, int *charged)
{
    return psx_mod_call_guest_uncharged_counted(cpu, target, return_address, a0, a1, a2, a3, budget, charged, nullptr);
}

// ---- RAM ----

int psx_mod_dma_write_ram(uint32_t address, const uint8_t *data, uint32_t length, int tag)
{
    if (in_scope())
        return 0;
    return dma_host_cdrom_write(address, data, length, tag);
}

int psx_mod_host_write_ram(uint32_t address, const uint8_t *data, uint32_t length)
{
    if (in_scope() || (!data && length != 0) || !ram_range(address, length))
        return 0;
    uint32_t at = 0;
    for (; at < length && ((address + at) & 3u) != 0; ++at)
        psx_host_write_byte(address + at, data[at]);
    for (; length - at >= 4; at += 4) {
        const uint32_t word = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
                              uint32_t(data[at + 3]) << 24;
        psx_host_write_word(address + at, word);
    }
    for (; at < length; ++at)
        psx_host_write_byte(address + at, data[at]);
    return 1;
}

// ---- the SPU ----

int psx_mod_spu_sample_bank(uint32_t bank, const void *data, uint32_t length)
{
    if (in_scope() || bank > 31 || length > 0x80000u)
        return 0;
    return spu_register_sample_bank(int32_t(bank), data, int32_t(length));
}

int psx_mod_spu_bind_voice_bank(uint32_t voice, uint32_t bank)
{
    if (in_scope() || voice > 23 || bank > 31)
        return 0;
    return spu_bind_next_voice_bank(int32_t(voice), int32_t(bank));
}

int psx_mod_spu_private_voice_play(uint32_t voice, uint32_t bank, const void *params, uint32_t mode)
{
    if (in_scope() || !params || voice > 23 || bank > 31 || mode > 3)
        return 0;
    uint16_t regs[8];
    std::memcpy(regs, params, sizeof regs);
    return spu_private_voice_play(int32_t(voice), int32_t(bank), regs, int32_t(mode));
}

void psx_mod_spu_private_voice_stop(uint32_t mask)
{
    if (!in_scope())
        spu_private_voice_stop(mask);
}

int psx_mod_spu_private_voice_volume(uint32_t voice, int left, int right)
{
    if (in_scope())
        return 0;
    return spu_private_voice_volume(int32_t(voice), uint16_t(left), uint16_t(right));
}

int psx_mod_spu_private_voice_active() { return int(spu_private_voice_active()); }

int psx_mod_spu_upload(uint32_t spu_address, uint32_t ram_address, uint32_t bytes, int stop_after)
{
    if (in_scope() || (spu_address & 7u) || spu_address > 0x7FFFFu || (ram_address & 3u) || (bytes & 3u) ||
        bytes > 0x80000u || !ram_range(ram_address, bytes))
        return 0;
    constexpr uint32_t kTransferAddress = 0x1F801DA6u, kControl = 0x1F801DAAu;
    spu_write(kTransferAddress, spu_address / 8);
    const uint16_t control = uint16_t(spu_ctrl_read() & ~0x0030u);
    spu_write(kControl, control | 0x0020u); // DMA write
    for (uint32_t at = 0; at < bytes; at += 4)
        spu_dma_write(psx_mod_read_word(ram_address + at));
    if (stop_after)
        spu_write(kControl, control);
    return 1;
}

// ---- VRAM ----

int psx_mod_psyq_load_image(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t ram_address)
{
    const PsxModHostPort *host = mod_runtime_host_port();
    if (in_scope() || !host || (ram_address & 3u) || ram_address > 0xBFFFFFFFu || x >= 1024 || width - 1 >= 1024 ||
        y >= 512 || height - 1 >= 512)
        return 0;
    const uint32_t words = (width * height + 1) / 2;
    if (!ram_range(ram_address, words * 4))
        return 0;
    host->gpu_set_gp0_source(ram_address);
    host->gpu_write_gp1(0x04000000u); // DMA direction off
    host->gpu_write_gp0(0x01000000u); // clear the texture cache
    host->gpu_write_gp0(0xA0000000u); // copy a rectangle from the CPU to VRAM
    host->gpu_write_gp0(y << 16 | x);
    host->gpu_write_gp0(height << 16 | width);
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t source = ram_address + 4 * i;
        host->gpu_set_gp0_source(source);
        host->gpu_write_gp0(psx_mod_read_word(source));
    }
    // The library leaves the port as it found it for larger images: DMA from the CPU to GP0.
    if (width * height > 30)
        host->gpu_write_gp1(0x04000002u);
    return 1;
}

// ---- texture banks ----

int psx_mod_define_texture_bank(uint32_t bank_id, uint32_t width, uint32_t height, const void *texels)
{
    const uint32_t index = bank_id & 0xFFFFu;
    if (index == 0 || !texels || width == 0 || width > 1024 || height == 0 || height > 512)
        return 0;
    TextureBanks &t = texture_banks();
    ModTextureBank &b = t.banks[index];
    const uint32_t size = width * height * 2;
    if (b.pixels) // a defined bank never changes
        return b.width == width && b.height == height && std::memcmp(b.pixels.get(), texels, size) == 0 ? 1 : 0;
    if (t.bank_bytes + uint64_t(size) > kMaxBankBytes)
        return 0;
    std::unique_ptr<uint16_t[]> pixels(new (std::nothrow) uint16_t[size / 2]);
    if (!pixels)
        return 0;
    std::memcpy(pixels.get(), texels, size);
    b.pixels = std::move(pixels);
    b.width = width;
    b.height = height;
    t.bank_bytes += size;
    return 1;
}

void psx_mod_set_texture_bank_resolver(ModTextureBankResolver resolver) { texture_banks().resolve_bank = resolver; }

void psx_mod_set_texture_bank_batching(int on) { texture_banks().bank_batching = on != 0; }

int mod_texture_bank_batchable(int32_t bank_selected, int32_t mask_check, int32_t semi)
{
    return bank_selected && !mask_check && texture_banks().bank_batching && (semi == 0 || semi == 1 || semi == 3) ? 1
                                                                                                                  : 0;
}

const uint16_t *mod_texture_bank_pixels(uint64_t bank_id, int32_t *width, int32_t *height)
{
    const uint32_t index = uint32_t(bank_id & 0xFFFFu);
    if (index == 0 || !width || !height)
        return nullptr;
    TextureBanks &t = texture_banks();
    ModTextureBank &b = t.banks[index];
    if (!b.pixels && t.resolve_bank && !t.resolving) {
        // The resolver may define the bank now; it is not entered again while it runs.
        t.resolving = true;
        t.resolve_bank(bank_id, width, height);
        t.resolving = false;
    }
    *width = int32_t(b.width);
    *height = int32_t(b.height);
    return b.pixels.get();
}

uint32_t psx_mod_alloc_texture_packet_memory(uint32_t length, uint32_t alignment)
{
    if (in_scope() || length < 40 || s_arena_count >= kMaxArenas)
        return 0;
    const uint32_t address = psx_mod_gpu_dma_memory_alloc(length, alignment);
    if (address == 0)
        return 0;
    s_arenas[s_arena_count++] = ModTexturePacketArena{address & kPhysical, length};
    return address;
}

uint32_t mod_texture_packet_bank(uint32_t packet_address, const uint32_t *words, int32_t count)
{
    if (count != 9 || !words || (words[0] & 0xFC000000u) != 0x34000000u || s_arena_count == 0)
        return 0;
    if (!arena_holding(packet_address & kPhysical, kPacketBytes))
        return 0;
    return (words[6] >> 24) << 8 | (words[3] >> 24);
}

int mod_texture_packet_precision(uint32_t packet_address, float weights[3], float positions[6])
{
    const uint32_t physical = packet_address & kPhysical;
    if (!weights || !positions || !arena_holding(physical, kPrecisionEnd))
        return 0;
    const uint32_t block = 0x80000000u | (physical + kPacketBytes);
    if (psx_mod_read_word(block) != kPrecisionTag)
        return 0;
    for (int i = 0; i < 3; ++i) {
        const float w = word_float(psx_mod_read_word(block + 4 + 4 * uint32_t(i)));
        if (!std::isfinite(w) || w <= 0.0f || w > 1.0f)
            return 0;
        weights[i] = w;
    }
    for (int i = 0; i < 6; ++i) {
        const float p = word_float(psx_mod_read_word(block + 16 + 4 * uint32_t(i)));
        if (!std::isfinite(p) || std::fabs(p) > 2048.0f)
            return 0;
        positions[i] = p;
    }
    return 1;
}

// ---- the mod-requested internal resolution ----

namespace {
uint32_t s_internal_resolution = 0; // lines, 0 = no request
} // namespace

int psx_mod_set_internal_resolution(uint32_t lines)
{
    if (lines != 0 && (lines < 120 || lines > 8192))
        return 0;
    s_internal_resolution = lines;
    return 1;
}

int32_t psx_mod_internal_resolution_request() { return int32_t(s_internal_resolution); }

void psx_mod_internal_resolution_reset() { s_internal_resolution = 0; }
