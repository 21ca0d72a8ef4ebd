// The mod host services and the built-in plugins on the sample, booted from its disc through the
// stand-in BIOS as start-up does it, with a test mod (a package written here for a plugin this test
// registers) committed and activated. The plugin's function-entry hook on the sample's isin calls
// isin again through the guest-call services; its VBlank callback writes RAM, uploads to
// sound RAM, plays the host sample banks, loads VRAM rectangles, defines texture banks and writes
// texture packets into an arena. Expected values come from the sample's sine table (sin by the C
// library), from the bytes written and from the console's register layout. The built-in plugins are
// enabled by packages of the ids they read and shown by the setters they reach.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "audio/spu.h"
#include "geometry/motion.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "guest_machine.h"
#include "host/host_video.h"
#include "host/internal_res.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "input/local_mouse.h"
#include "input/mod_controller.h"
#include "input/pad_sampling.h"
#include "input/sio.h"
#include "mods/mod_plugins.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_session.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/memory.h"
#include "tests/mods/mod_runtime_test_support.h"
#include "textures/gpu_hd_textures.h"

namespace fs = std::filesystem;
using namespace VelmorathV4;

namespace {

// A symbol of the sample's ELF (any type) as mipsel nm prints it; 0 when absent.
uint32_t symbol(const std::string &name)
{
    const std::string out = modtest::command_output(std::string(VM_MIPS_NM) + " " + VM_SAMPLE_ELF);
    for (const char *type : {" T ", " B ", " b ", " D ", " A "}) {
        const size_t at = out.find(type + name + "\n");
        if (at != std::string::npos && at >= 8)
            return uint32_t(std::stoul(out.substr(at - 8, 8), nullptr, 16));
    }
    return 0;
}

int32_t sample_sine(int a) { return int32_t(std::lround(std::sin(a * M_PI / 128.0) * 4096.0)); }

struct GuestCalls {
    bool ran = false;
    uint32_t v0 = 0, v0_uncharged = 0;
    bool registers_kept = false, timing_kept = false;
    int charged_within = -1, charged_past = -1, charged_nested = -1;
    uint64_t counted_within = 0, counted_past = 0, counted_nested = 1;
    uint64_t clock_within = 1, clock_past = 0;
};

struct Services {
    bool ran = false;
    uint32_t scratch = 0; // free main RAM past the sample's image
    uint32_t words[3] = {};
    int host_write = -1, host_write_past_end = -1, dma = -1, dma_unaligned = -1;
    uint32_t dma_word = 0;
    int bank = -1, bank_again = -1, bank_other = -1, bind = -1, bind_missing = -1;
    int play = -1, volume = -1, volume_bad = -1;
    uint32_t active_after_play = 0;
    int upload = -1, upload_misaligned = -1, upload_odd = -1;
    uint16_t control_after_upload = 0xFFFF;
    uint8_t sound_ram[64] = {};
    int image_small = -1, image_large = -1, image_outside = -1;
    uint32_t dma_dir_small = 9, dma_dir_large = 9;
    uint16_t vram_small[3] = {};
    int tbank = -1, tbank_same = -1, tbank_differs = -1, tbank_too_wide = -1;
    uint32_t arena = 0, arena_short = 1;
    uint32_t packet_bank = 99, packet_bank_past_end = 99, other_command = 99;
    int precision = -1, precision_zero_weight = -1;
    float weights[3] = {}, positions[6] = {};
};

GuestCalls g_calls;
Services g_svc;
uint32_t g_isin = 0, g_upload_picture = 0, g_picture = 0;
int g_vblanks = 0;

bool g_game_runs = false; // the sample's isin was entered: the game, not the BIOS, runs

void on_isin(CPUState *cpu, uint32_t)
{
    g_game_runs = true;
    if (g_calls.ran || g_vblanks < 3)
        return;
    g_calls.ran = true;
    CPUState before = *cpu;
    g_calls.v0 = psx_mod_call_guest(cpu, g_isin, cpu->gpr[31], 32, 0, 0, 0);
    g_calls.registers_kept = std::memcmp(before.gpr, cpu->gpr, sizeof cpu->gpr) == 0 && before.pc == cpu->pc &&
                             before.hi == cpu->hi && before.lo == cpu->lo;
    // Within a generous budget the clock and the timing scoreboard are put back.
    before = *cpu;
    const uint64_t clock = psx_get_cycle_count();
    g_calls.v0_uncharged = psx_mod_call_guest_uncharged_counted(cpu, g_isin, cpu->gpr[31], 96, 0, 0, 0, 1000000,
                                                                &g_calls.charged_within, &g_calls.counted_within);
    g_calls.clock_within = psx_get_cycle_count() - clock;
    g_calls.timing_kept = before.muldiv_ready_cycle == cpu->muldiv_ready_cycle &&
                          before.gte_ready_cycle == cpu->gte_ready_cycle &&
                          std::memcmp(before.stall, cpu->stall, sizeof cpu->stall) == 0 &&
                          before.load_latency == cpu->load_latency;
    // Past a budget of 1000 cycles the window thaws and the cycles stay charged: the sample's upload
    // of its square's picture, handed the picture it uploaded at start (so VRAM keeps what it shows).
    const uint64_t clock2 = psx_get_cycle_count();
    psx_mod_call_guest_uncharged_counted(cpu, g_upload_picture, cpu->gpr[31], g_picture, 0, 0, 0, 1000,
                                         &g_calls.charged_past, &g_calls.counted_past);
    g_calls.clock_past = psx_get_cycle_count() - clock2;
    // Inside an open uncharged window a call opens none of its own.
    PsxCycleFreezeSave outer{};
    if (psx_cycle_uncharged_begin(&outer, 0)) {
        psx_mod_call_guest_uncharged_counted(cpu, g_isin, cpu->gpr[31], 8, 0, 0, 0, 0, &g_calls.charged_nested,
                                             &g_calls.counted_nested);
        psx_cycle_uncharged_end(&outer);
    }
}

uint32_t float_word(float f)
{
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}

void run_services()
{
    Services &s = g_svc;
    s.ran = true;
    const uint32_t base = s.scratch;
    // RAM: a byte, a word and a byte from an odd address; a range past the end of RAM is refused.
    const uint8_t six[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    for (uint32_t i = 0; i < 3; ++i)
        psx_host_write_word(base + 4 * i, 0);
    s.host_write = psx_mod_host_write_ram(base + 3, six, 6);
    for (uint32_t i = 0; i < 3; ++i)
        psx_peek_word(base + 4 * i, &s.words[i]);
    s.host_write_past_end = psx_mod_host_write_ram(0x801FFFFEu, six, 4);
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    s.dma = psx_mod_dma_write_ram(base + 16, eight, 8, -1);
    psx_peek_word(base + 20, &s.dma_word);
    s.dma_unaligned = psx_mod_dma_write_ram(base + 18, eight, 8, -1);

    // The host sample banks and the private voices.
    uint8_t adpcm[32] = {};
    adpcm[0] = 0x0C;
    adpcm[17] = 0x01; // the second block ends the sample
    for (int i = 2; i < 16; ++i)
        adpcm[i] = uint8_t(0x17 * i);
    s.bank = psx_mod_spu_sample_bank(3, adpcm, sizeof adpcm);
    s.bank_again = psx_mod_spu_sample_bank(3, adpcm, sizeof adpcm);
    adpcm[5] ^= 0xFF;
    s.bank_other = psx_mod_spu_sample_bank(3, adpcm, sizeof adpcm);
    s.bind = psx_mod_spu_bind_voice_bank(5, 3);
    s.bind_missing = psx_mod_spu_bind_voice_bank(5, 9);
    const uint16_t regs[8] = {0x3FFF, 0x3FFF, 0x1000, 0, 0x00FF, 0x0000, 0, 0};
    s.play = psx_mod_spu_private_voice_play(2, 3, regs, 0);
    s.active_after_play = uint32_t(psx_mod_spu_private_voice_active());
    s.volume = psx_mod_spu_private_voice_volume(2, 0x2000, 0x1000);
    s.volume_bad = psx_mod_spu_private_voice_volume(24, 0, 0);
    psx_mod_spu_private_voice_stop(1u << 2);

    // Sound RAM from main RAM through the SPU's DMA port.
    uint8_t sound[64];
    for (int i = 0; i < 64; ++i)
        sound[i] = uint8_t(i * 7 + 1);
    psx_mod_host_write_ram(base + 0x100, sound, sizeof sound);
    s.upload = psx_mod_spu_upload(0x2000, base + 0x100, sizeof sound, 1);
    s.control_after_upload = spu_ctrl_read();
    std::memcpy(s.sound_ram, spu_get_ram() + 0x2000, sizeof s.sound_ram);
    s.upload_misaligned = psx_mod_spu_upload(0x2004, base + 0x100, 64, 1);
    s.upload_odd = psx_mod_spu_upload(0x2000, base + 0x100, 6, 1);

    // VRAM rectangles: three texels (two words) and then 31 (16 words), as the PsyQ library sends them.
    const uint16_t texels[32] = {0x7C00, 0x03E0, 0x001F, 0x1234};
    psx_mod_host_write_ram(base + 0x200, reinterpret_cast<const uint8_t *>(texels), sizeof texels);
    s.image_small = psx_mod_psyq_load_image(1008, 500, 3, 1, base + 0x200);
    s.dma_dir_small = (gpu_read_gpustat() >> 29) & 3;
    std::memcpy(s.vram_small, gpu_get_vram_ptr() + 500 * 1024 + 1008, sizeof s.vram_small);
    s.image_outside = psx_mod_psyq_load_image(1024, 0, 1, 1, base + 0x200);
    s.image_large = psx_mod_psyq_load_image(960, 500, 31, 1, base + 0x200);
    s.dma_dir_large = (gpu_read_gpustat() >> 29) & 3;

    // Texture banks and a packet arena.
    const uint16_t bank[4] = {0x8001, 0x8002, 0x8003, 0x8004};
    s.tbank = psx_mod_define_texture_bank(5, 2, 2, bank);
    s.tbank_same = psx_mod_define_texture_bank(0x10005, 2, 2, bank);
    const uint16_t other[4] = {0x8001, 0x8002, 0x8003, 0x8005};
    s.tbank_differs = psx_mod_define_texture_bank(5, 2, 2, other);
    s.tbank_too_wide = psx_mod_define_texture_bank(6, 1025, 1, bank);
    s.arena_short = psx_mod_alloc_texture_packet_memory(39, 4);
    s.arena = psx_mod_alloc_texture_packet_memory(80, 4);
    const uint32_t packet[9] = {0x34808080u, 0x00100010u, 0x00000000u, 0x05808080u, 0x00100020u,
                                0x00000000u, 0x01808080u, 0x00200010u, 0x00000000u};
    for (uint32_t i = 0; i < 9; ++i)
        psx_mod_write_word(s.arena + 4 * i, packet[i]);
    const float block[9] = {1.0f, 0.5f, 0.25f, 16.25f, 16.5f, 32.75f, 16.0f, 16.125f, 31.5f};
    psx_mod_write_word(s.arena + 36, 0x48545031u);
    for (uint32_t i = 0; i < 9; ++i)
        psx_mod_write_word(s.arena + 40 + 4 * i, float_word(block[i]));
    uint32_t words[9];
    for (uint32_t i = 0; i < 9; ++i)
        words[i] = psx_mod_read_word(s.arena + 4 * i);
    s.packet_bank = mod_texture_packet_bank(s.arena, words, 9);
    s.packet_bank_past_end = mod_texture_packet_bank(s.arena + 48, words, 9);
    words[0] = 0x30808080u;
    s.other_command = mod_texture_packet_bank(s.arena, words, 9);
    s.precision = mod_texture_packet_precision(s.arena, s.weights, s.positions);
    psx_mod_write_word(s.arena + 44, float_word(0.0f));
    float w[3], p[6];
    s.precision_zero_weight = mod_texture_packet_precision(s.arena, w, p);
}

// VBlanks of the game proper (the BIOS boots it first).
void on_vblank()
{
    if (g_game_runs && ++g_vblanks == 8)
        run_services();
}

// A resolver that defines bank 7 when it is asked for it, and asks for another bank meanwhile.
int g_resolver_calls = 0;
void resolve_bank(uint64_t id, int32_t *, int32_t *)
{
    ++g_resolver_calls;
    int32_t w = 0, h = 0;
    mod_texture_bank_pixels(8, &w, &h); // not answered by calling this resolver again
    if ((id & 0xFFFF) == 7) {
        const uint16_t px[2] = {0x8421, 0x8842};
        psx_mod_define_texture_bank(id, 2, 1, px);
    }
}

void register_services_plugin()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    ASSERT_TRUE(mod_register_vblank_plugin("test.services", on_vblank));
    ASSERT_EQ(psx_mod_register_function_entry_plugin("test.services", g_isin, on_isin), 1);

}

// A package of one feature "main" on by default, with the sections given, and state.toml.
void put_mod(const fs::path &root, const std::string &id, const std::string &sections, const std::string &state = "")
{
    modtest::put_package(root, "installed", id, "1.0.0",
                         "[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n" + sections);
    if (!state.empty())
        modtest::write_file(root / "state.toml", "format_version = 2\n" + state);
}

fs::path test_dir()
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    const fs::path dir = cfgtest::scratch_root() / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Mods committed and activated as start-up does it, then the machine booted on the sample.
// The entry of the sample's program, from its PS-X EXE header.
uint32_t sample_entry()
{
    std::ifstream in(VM_SAMPLE_EXE, std::ios::binary);
    char header[0x14] = {};
    in.read(header, sizeof header);
    uint32_t entry = 0;
    std::memcpy(&entry, header + 0x10, 4);
    return entry;
}

bool start_sample(const fs::path &root, std::string &err)
{
    machine_assemble();
    if (!mod_runtime_initialize(root, "", sample_entry(), VM_SAMPLE_EXE, err) || !mod_runtime_commit(VM_SAMPLE_CUE, err, true))
        return false;
    mod_runtime_activate_plugins();
    if (!guest_machine_power_on(err, VM_SAMPLE_CUE))
        return false;
    mod_runtime_enable_disc_patches();
    return true;
}

} // namespace

TEST(ModServicesMachine, APluginReachesEveryHostServiceOnTheSample)
{
    g_isin = symbol("isin");
    const uint32_t end = symbol("_end");
    g_upload_picture = symbol("gfx_upload_picture");
    g_picture = symbol("picture");
    ASSERT_NE(g_upload_picture, 0u);
    ASSERT_NE(g_picture, 0u);
    ASSERT_NE(g_isin, 0u);
    ASSERT_NE(end, 0u);
    register_services_plugin();
    g_calls = GuestCalls();
    g_svc = Services();
    g_svc.scratch = (end + 0x1000u) & ~0xFFFu;
    g_vblanks = 0;
    g_game_runs = false;
    const fs::path root = test_dir() / "mods";
    put_mod(root, "svc", "[[plugin]]\nfeature = \"main\"\nid = \"test.services\"\n");
    std::string err;
    ASSERT_TRUE(start_sample(root, err)) << err;
    psx_mod_set_texture_bank_resolver(resolve_bank);
    EXPECT_EQ(guest_machine_run(40), GuestRunEnd::frame_limit);

    // Guest calls: isin(32) and isin(96) of the sample's table, the caller's registers untouched.
    ASSERT_TRUE(g_calls.ran);
    EXPECT_EQ(int32_t(g_calls.v0), sample_sine(32));
    EXPECT_EQ(int32_t(g_calls.v0_uncharged), sample_sine(96));
    EXPECT_TRUE(g_calls.registers_kept) << "v0, pc, hi and lo included";
    EXPECT_EQ(g_calls.charged_within, 0);
    EXPECT_GT(g_calls.counted_within, 10u) << "the function's cycles were counted";
    EXPECT_EQ(g_calls.clock_within, 0u) << "and not charged";
    EXPECT_TRUE(g_calls.timing_kept);
    EXPECT_EQ(g_calls.charged_past, 1);
    EXPECT_GT(g_calls.counted_past, 1000u);
    EXPECT_GE(g_calls.clock_past, g_calls.counted_past) << "past its budget the call is charged";
    EXPECT_EQ(g_calls.charged_nested, 0);
    EXPECT_EQ(g_calls.counted_nested, 0u) << "the outer window counts a nested call";

    const Services &s = g_svc;
    ASSERT_TRUE(s.ran);
    EXPECT_EQ(s.host_write, 1);
    EXPECT_EQ(s.words[0], 0x11000000u);
    EXPECT_EQ(s.words[1], 0x55443322u);
    EXPECT_EQ(s.words[2], 0x00000066u);
    EXPECT_EQ(s.host_write_past_end, 0);
    EXPECT_EQ(s.dma, 1);
    EXPECT_EQ(s.dma_word, 0x08070605u);
    EXPECT_EQ(s.dma_unaligned, 0);

    EXPECT_EQ(s.bank, 1);
    EXPECT_EQ(s.bank_again, 1) << "the same bytes again";
    EXPECT_EQ(s.bank_other, 0) << "a defined bank never changes";
    EXPECT_EQ(s.bind, 1);
    EXPECT_EQ(s.bind_missing, 0);
    EXPECT_EQ(s.play, 1);
    EXPECT_EQ(s.active_after_play, 1u << 2);
    EXPECT_EQ(s.volume, 1);
    EXPECT_EQ(s.volume_bad, 0);

    EXPECT_EQ(s.upload, 1);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(s.sound_ram[i], uint8_t(i * 7 + 1)) << i;
    EXPECT_EQ(s.control_after_upload & 0x30, 0) << "the transfer mode stopped";
    EXPECT_EQ(s.upload_misaligned, 0);
    EXPECT_EQ(s.upload_odd, 0);

    EXPECT_EQ(s.image_small, 1);
    EXPECT_EQ(s.vram_small[0], 0x7C00);
    EXPECT_EQ(s.vram_small[1], 0x03E0);
    EXPECT_EQ(s.vram_small[2], 0x001F);
    EXPECT_EQ(s.dma_dir_small, 0u) << "a small image leaves the DMA direction off";
    EXPECT_EQ(s.image_outside, 0);
    EXPECT_EQ(s.image_large, 1);
    EXPECT_EQ(s.dma_dir_large, 2u) << "a larger one leaves DMA from the CPU to GP0";

    EXPECT_EQ(s.tbank, 1);
    EXPECT_EQ(s.tbank_same, 1) << "0x10005 names bank 5";
    EXPECT_EQ(s.tbank_differs, 0);
    EXPECT_EQ(s.tbank_too_wide, 0);
    int32_t w = 0, h = 0;
    const uint16_t *px = mod_texture_bank_pixels(0x20005, &w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(px[3], 0x8004) << "the first texels stay";
    px = mod_texture_bank_pixels(7, &w, &h);
    ASSERT_NE(px, nullptr) << "the resolver defined it on demand";
    EXPECT_EQ(px[1], 0x8842);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(g_resolver_calls, 1) << "asking for another bank inside the resolver does not call it again";
    EXPECT_EQ(mod_texture_bank_pixels(0x30000, &w, &h), nullptr);

    EXPECT_EQ(s.arena_short, 0u);
    EXPECT_EQ(s.arena & 0xFF800000u, 0x80800000u) << "from the GPU-DMA arena";
    EXPECT_EQ(s.packet_bank, 0x0105u);
    EXPECT_EQ(s.packet_bank_past_end, 0u);
    EXPECT_EQ(s.other_command, 0u);
    EXPECT_EQ(s.precision, 1);
    const float weights[3] = {1.0f, 0.5f, 0.25f}, positions[6] = {16.25f, 16.5f, 32.75f, 16.0f, 16.125f, 31.5f};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.weights[i], weights[i]);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(s.positions[i], positions[i]);
    EXPECT_EQ(s.precision_zero_weight, 0);
    psx_mod_set_texture_bank_resolver(nullptr);
}

TEST(ModServicesMachine, BankBatchingFollowsItsSwitch)
{
    struct Row {
        int batching, bank, mask, semi, want;
    } rows[] = {{1, 1, 0, 0, 1}, {1, 1, 0, 1, 1}, {1, 1, 0, 3, 1}, {1, 1, 0, 2, 0}, {1, 1, 0, -1, 0},
                {1, 1, 1, 0, 0}, {1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}};
    for (const Row &r : rows) {
        psx_mod_set_texture_bank_batching(r.batching);
        EXPECT_EQ(mod_texture_bank_batchable(r.bank, r.mask, r.semi), r.want)
            << r.batching << r.bank << r.mask << r.semi;
    }
    psx_mod_set_texture_bank_batching(0);
}

// ---- the built-in plugins ----

struct BuiltinRun {
    std::string out, err;
};

// Commits the packages under root and activates them as start-up does, with the host's mod-settable
// values at their start-up reset.
BuiltinRun activate(const fs::path &root)
{
    machine_assemble();
    HostVideoState &hv = host_video_state();
    hv.mod_disc_speed_divisor = hv.mod_disc_instant_rate = -1;
    hv.mod_load_wall_multiplier = 0;
    hv.mod_load_release_frames = 6;
    hv.bezel_path.clear();
    psx_pgxp_session_reset();
    psx_mod_internal_resolution_reset();
    std::string err;
    EXPECT_TRUE(mod_runtime_initialize(root, "", 0, VM_SAMPLE_EXE, err)) << err;
    EXPECT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, true)) << err;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mod_runtime_activate_plugins();
    BuiltinRun r;
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

std::string option(const std::string &id, const std::string &type, const std::string &def,
                   const std::string &range = "")
{
    return "[[option]]\nfeature = \"main\"\nid = \"" + id + "\"\nlabel = \"" + id + "\"\ntype = \"" + type +
           "\"\n" + range + "default = " + def + "\n";
}


TEST(ModBuiltinPlugins, SpeedPluginsReadTheirPackagesOptions)
{
    const std::string fast = "psx.enhancement.fast-loading", cd = "psx.enhancement.cd-speed";
    const std::string wide = "min = -10\nmax = 10000\n";
    struct Row {
        const char *name, *fast_values, *cd_values;
        int32_t multiplier, divisor, instant;
        const char *err;
    } rows[] = {
        {"uncapped wins", "uncapped = true\nmultiplier = 8\n", "instant = true\n", 0, 0, 32, ""},
        {"a multiplier", "multiplier = 8\n", "multiplier = 2\n", 8, 2, -1, ""},
        {"zero and negative give the default", "multiplier = 0\n", "multiplier = -3\n", 4, 4, -1, ""},
        {"above the setter's range", "multiplier = 5000\n", "instant = true\ninstant_budget = 300\n", 0, -1, -1,
         // The plan runs its plugins in package order: cd-speed before fast-loading.
         "velmorath: mod rejected disc speed (divisor 0, instant budget 300)\n"
         "velmorath: mod rejected load acceleration (multiplier 5000, release frames 0)\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path root = test_dir() / "mods";
        // The feature ids are fixed by the plugins: "fast-loading" and "cd-speed".
        modtest::put_package(root, "installed", fast, "1.0.0",
                             "[[feature]]\nid = \"fast-loading\"\nname = \"F\"\n[[plugin]]\nfeature = \"fast-loading\"\n"
                             "id = \"psx.fast-loading\"\n" +
                                 std::string("[[option]]\nfeature = \"fast-loading\"\nid = \"uncapped\"\nlabel = \"U\"\n"
                                             "type = \"boolean\"\ndefault = \"false\"\n[[option]]\nfeature = \"fast-loading\"\n"
                                             "id = \"multiplier\"\nlabel = \"M\"\ntype = \"integer\"\n") +
                                 wide + "default = 4\n");
        modtest::put_package(root, "installed", cd, "1.0.0",
                             "[[feature]]\nid = \"cd-speed\"\nname = \"C\"\n[[plugin]]\nfeature = \"cd-speed\"\n"
                             "id = \"psx.cd-speed\"\n" +
                                 std::string("[[option]]\nfeature = \"cd-speed\"\nid = \"instant\"\nlabel = \"I\"\n"
                                             "type = \"boolean\"\ndefault = \"false\"\n[[option]]\nfeature = \"cd-speed\"\n"
                                             "id = \"instant_budget\"\nlabel = \"B\"\ntype = \"integer\"\n") +
                                 wide + "default = 32\n[[option]]\nfeature = \"cd-speed\"\nid = \"multiplier\"\n"
                                        "label = \"M\"\ntype = \"integer\"\n" + wide + "default = 4\n");
        modtest::write_file(root / "state.toml",
                            "format_version = 2\n[[feature]]\npackage_id = \"" + fast +
                                "\"\nid = \"fast-loading\"\nenabled = true\n[feature.values]\n" + r.fast_values +
                                "[[feature]]\npackage_id = \"" + cd + "\"\nid = \"cd-speed\"\nenabled = true\n"
                                "[feature.values]\n" + r.cd_values);
        const BuiltinRun run = activate(root);
        const HostVideoState &hv = host_video_state();
        EXPECT_EQ(hv.mod_load_wall_multiplier, r.multiplier);
        EXPECT_EQ(hv.mod_load_release_frames, r.err[0] ? 6 : 0);
        EXPECT_EQ(hv.mod_disc_speed_divisor, r.divisor);
        EXPECT_EQ(hv.mod_disc_instant_rate, r.instant);
        EXPECT_EQ(run.err, r.err);
    }
}

TEST(ModBuiltinPlugins, PgxpBezelHdTexturesAndRam)
{
    const fs::path dir = test_dir();
    const fs::path root = dir / "mods";
    // PGXP with CPU mode on and culling off.
    modtest::put_package(root, "installed", "psx.enhancement.pgxp", "1.0.0",
                         "[[feature]]\nid = \"pgxp\"\nname = \"P\"\ndefault_enabled = true\n[[plugin]]\nfeature = \"pgxp\"\n"
                         "id = \"psx.pgxp\"\n[[option]]\nfeature = \"pgxp\"\nid = \"cpu_mode\"\nlabel = \"C\"\n"
                         "type = \"boolean\"\ndefault = \"true\"\n[[option]]\nfeature = \"pgxp\"\nid = \"culling\"\n"
                         "label = \"K\"\ntype = \"boolean\"\ndefault = \"false\"\n");
    // A bezel of any package, its artwork bound.
    modtest::write_file(dir / "bezel.png", "not read here");
    const std::string bezel = "[[plugin]]\nfeature = \"main\"\nid = \"psx.bezel\"\n[[resource]]\nfeature = \"main\"\n"
                              "id = \"artwork\"\nlabel = \"A\"\nformat = \"file\"\n";
    put_mod(root, "frame", bezel);
    // HD textures of the pack the package names, without a "replacements" option; 8 MB of RAM.
    fs::create_directories(dir / "pack");
    put_mod(root, "hd", "[[plugin]]\nfeature = \"main\"\nid = \"psx.hd-textures\"\n[[resource]]\nfeature = \"main\"\n"
                        "id = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n" +
                            option("dump", "boolean", "\"false\""));
    put_mod(root, "ram", "[[plugin]]\nfeature = \"main\"\nid = \"psx.8mb-ram\"\n");
    modtest::write_file(root / "state.toml",
                        "format_version = 2\n[[feature]]\npackage_id = \"frame\"\nid = \"main\"\nenabled = true\n"
                        "[feature.resources]\nartwork = \"" + (dir / "bezel.png").string() +
                            "\"\n[[feature]]\npackage_id = \"hd\"\nid = \"main\"\nenabled = true\n[feature.resources]\n"
                            "pack = \"" + (dir / "pack").string() + "\"\n");
    const BuiltinRun run = activate(root);
    int32_t cpu = -1, cull = -1;
    EXPECT_EQ(pgxp_mod_requested(&cpu, &cull), 1);
    EXPECT_EQ(cpu, 1);
    EXPECT_EQ(cull, 0);
    EXPECT_EQ(host_video_state().bezel_path, (dir / "bezel.png").string());
    EXPECT_NE(run.out.find("velmorath: mod selected bezel artwork " + (dir / "bezel.png").string() + "\n"),
              std::string::npos) << run.out;
    HdTexturesDiag diag{};
    gpu_hd_textures_get_diag(&diag);
    EXPECT_EQ(std::string(diag.root ? diag.root : ""), (dir / "pack").string()) << run.err;
    EXPECT_EQ(diag.replacements, 1) << "no option: replacements on";
    EXPECT_EQ(diag.dump, 0);

    // The RAM size request takes effect at the guest's reset: the bus then holds 8 MiB without mirrors.
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    EXPECT_EQ(g_psx_ram_size, 0x800000u);
    psx_host_write_word(0x80100000u, 0x11111111u);
    psx_host_write_word(0x80700000u, 0x77777777u);
    EXPECT_EQ(psx_read_word(0x80100000u), 0x11111111u);
    EXPECT_EQ(psx_read_word(0x80700000u), 0x77777777u);
    EXPECT_EQ(guest_machine_run(3), GuestRunEnd::frame_limit) << "the sample runs on 8 MiB";
    gpu_hd_textures_shutdown();

    // Without the plugin the next reset is back at 2 MiB, where 0x80700000 mirrors 0x80100000; a
    // bezel package without a bound picture says so and sets nothing.
    fs::remove_all(root / "installed" / "ram");
    fs::remove_all(root / "installed" / "frame");
    put_mod(root, "bare-frame", bezel);
    const BuiltinRun bare = activate(root);
    EXPECT_NE(bare.out.find("velmorath: bezel artwork enabled with no image selected\n"), std::string::npos) << bare.out;
    EXPECT_EQ(host_video_state().bezel_path, "");
    ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    EXPECT_EQ(g_psx_ram_size, 0x200000u);
    psx_host_write_word(0x80100000u, 0x11111111u);
    EXPECT_EQ(psx_read_word(0x80700000u), 0x11111111u);
    gpu_hd_textures_shutdown();
}

TEST(ModBuiltinPlugins, InternalResolutionRequests)
{
    psx_mod_internal_resolution_reset();
    struct Row {
        uint32_t lines;
        int ok;
        int32_t kept;
    } rows[] = {{1080, 1, 1080}, {119, 0, 1080}, {8193, 0, 1080}, {120, 1, 120}, {8192, 1, 8192}, {0, 1, 0}};
    for (const Row &r : rows) {
        EXPECT_EQ(psx_mod_set_internal_resolution(r.lines), r.ok) << r.lines;
        EXPECT_EQ(psx_mod_internal_resolution_request(), r.kept) << r.lines;
    }
    // The display code takes a request in place of the configured resolution.
    HostVideoState &hv = host_video_state();
    const int32_t configured = hv.video_internal_res, env = hv.video_internal_res_env;
    hv.video_internal_res = 480;
    hv.video_internal_res_env = 0;
    EXPECT_EQ(psx_ir_requested_target(), 480);
    ASSERT_EQ(psx_mod_set_internal_resolution(960), 1);
    EXPECT_EQ(psx_ir_requested_target(), 960);
    psx_mod_internal_resolution_reset();
    EXPECT_EQ(psx_ir_requested_target(), 480);
    hv.video_internal_res = configured;
    hv.video_internal_res_env = env;
}

// ---- what mods add to the pads, on the sample ----

namespace {

struct PadSeen {
    int source_calls = 0, transform_calls = 0, policy_calls = 0;
    uint32_t transform_in_flags = 0;
    std::vector<uint32_t> mouse_kinds;
    uint64_t clock = 0;
};
PadSeen g_pads;
bool g_mouse_captured = false;

// The mod's controller: D-pad right held (active low).
int pad_source(PSXModControllerState *out)
{
    ++g_pads.source_calls;
    *out = PSXModControllerState{28, 0xFFFFu & ~0x0020u, 0x80, 0x80, 0x80, 0x80, 1};
    return 1;
}
// The mod's transform adds triangle to whatever the pad holds.
int pad_transform(const PSXModPadFrame *in, PSXModPadOutput *out)
{
    ++g_pads.transform_calls;
    g_pads.transform_in_flags = in->flags;
    out->buttons = in->buttons & ~0x1000u;
    return 1;
}
// The mod's presentation policy: analog always.
int pad_policy(const PSXModControllerPolicyQuery *)
{
    ++g_pads.policy_calls;
    return 1;
}
// The mod's mouse: once captured it holds the right stick at (200, 40).
const PSXModMousePolicy kMousePolicy = {32, 0, [](uint32_t) { return 1; },
                                        [](const PSXModMouseEvent *e) { g_pads.mouse_kinds.push_back(e->kind); },
                                        [](uint64_t, PSXModMouseStick *st) { *st = PSXModMouseStick{16, 1, 200, 40}; }};

void pads_activate()
{
    static const PSXModPadTransform transform = {24, 0xF, 1, 0, pad_transform};
    psx_mod_set_controller_source(0, pad_source);
    psx_mod_set_controller_source_connected(0, 1);
    psx_mod_set_pad_transform(0, &transform);
    psx_mod_set_controller_presentation_policy(0, pad_policy, 1, 0);
    psx_mod_set_local_mouse_policy(&kMousePolicy);
}

const LocalMouseServices kMouseHost = {
    nullptr,
    [](void *, SDL_Window *, bool on) { return g_mouse_captured = on, true; },
    [](void *, uint32_t) {},
    [](void *, const char *) {},
    [](void *) { return g_pads.clock; },
    [](void *, SDL_Window *) { return true; },
    [](void *) { return g_mouse_captured ? uint32_t(SDL_BUTTON_LMASK) : 0u; },
    [](void *) { return false; },
};

// The host frame's part that matters here: the mouse's frame, a click into the window at the
// tenth, the pads sampled into SIO; then the harness's own count.
int g_pad_frames = 0;
void pads_vblank()
{
    g_pads.clock += 16'666'667;
    mod_controller_source_begin_frame();
    psx_local_mouse_begin(nullptr, true);
    if (++g_pad_frames == 10) {
        SDL_Event click{};
        click.type = SDL_MOUSEBUTTONDOWN;
        click.button.timestamp = uint32_t(g_pads.clock / 1'000'000);
        click.button.button = SDL_BUTTON_LEFT;
        psx_local_mouse_event(&click);
    }
    sample_pad_into_sio(-1);
    guest_machine_vblank();
}

} // namespace

TEST(ModServicesMachine, APluginsControllerTransformPolicyAndMouseReachTheSamplesPad)
{
    static bool registered = false;
    if (!registered) {
        registered = true;
        ASSERT_TRUE(mod_register_activation_plugin("test.pads", pads_activate));
    }
    g_pads = PadSeen();
    g_pad_frames = 0;
    g_mouse_captured = false;
    const uint32_t pad1 = symbol("pad1");
    ASSERT_NE(pad1, 0u);
    const fs::path root = test_dir() / "mods";
    put_mod(root, "pads", "[[plugin]]\nfeature = \"main\"\nid = \"test.pads\"\n");
    input_config_reset();
    psx_keybinds_reset();
    input_players()[0].source = kSourceKeyboard;
    input_players()[0].pad_mode = kPadModeDigital; // the policy makes it analog
    set_offline_pad_count(1);
    psx_local_mouse_clear();
    psx_local_mouse_set_services(&kMouseHost);
    mod_controller_source_reset();
    mod_pad_transform_reset();
    mod_controller_policy_reset();
    std::string err;
    ASSERT_TRUE(start_sample(root, err)) << err;
    refresh_player_devices();
    gpu_set_vblank_callback(pads_vblank);
    EXPECT_EQ(guest_machine_run(40), GuestRunEnd::frame_limit);

    EXPECT_GT(g_pads.source_calls, 20);
    EXPECT_GT(g_pads.transform_calls, 20);
    EXPECT_NE(g_pads.transform_in_flags & 8u, 0u) << "the transform sees the mod source's pad";
    EXPECT_GT(g_pads.policy_calls, 0);
    EXPECT_NE(std::find(g_pads.mouse_kinds.begin(), g_pads.mouse_kinds.end(), 1u), g_pads.mouse_kinds.end())
        << "the click captured the mouse";
    EXPECT_TRUE(g_mouse_captured);
    // What the sample's BIOS pad buffer holds: an analog pad (0x73), right and triangle held, the
    // right stick where the mouse put it.
    uint32_t w0 = 0, w1 = 0;
    ASSERT_TRUE(psx_peek_word(pad1 & ~3u, &w0) && psx_peek_word((pad1 & ~3u) + 4, &w1));
    ASSERT_EQ(pad1 & 3u, 0u);
    EXPECT_EQ(w0 & 0xFF, 0x00u) << "the read succeeded";
    EXPECT_EQ((w0 >> 8) & 0xFF, 0x73u);
    EXPECT_EQ(uint16_t(~(w0 >> 16)), 0x1020u);
    EXPECT_EQ(w1 & 0xFF, 200u);
    EXPECT_EQ((w1 >> 8) & 0xFF, 40u);

    mod_controller_source_reset();
    mod_pad_transform_reset();
    mod_controller_policy_reset();
    psx_local_mouse_clear();
    psx_local_mouse_set_services(nullptr);
    set_offline_pad_count(2);
}

// ---- motion sets and projection capture, on the sample ----

namespace {

struct MotionSeen {
    MotionSet *set = nullptr;
    ProjectionHistory *history = nullptr;
    uint32_t counter = 0; // the sample's VBlank count in RAM
    int frames = 0, paired_frames = 0;
    uint32_t value = 0;                   // the counter at the last frame
    int32_t early = -1, late = -1;        // blends a quarter and three quarters of the way
    int early_kind = -9, late_kind = -9;
    ProjectionStats projections{};
};
MotionSeen g_motion;

// Each VBlank of the game: the counter tracked into this frame's snapshot and paired with the last
// one; the frame's projections captured and matched with the previous frame's.
void motion_vblank()
{
    MotionSeen &m = g_motion;
    if (!g_game_runs)
        return;
    if (!m.set) {
        m.set = psx_motion_set_create(8);
        m.history = psx_projection_create(1024);
        psx_projection_capture_begin(m.history);
        return;
    }
    psx_projection_capture_end(m.history, 1, 0.0);
    psx_projection_stats(m.history, &m.projections);
    psx_projection_capture_begin(m.history);
    psx_motion_begin(m.set, ++m.frames);
    psx_motion_track(m.set, 6, m.counter, 1);
    const double limits[2] = {4.0, 0.0};
    MotionPrepareStats stats{};
    if (psx_motion_prepare(m.set, limits, &stats) == 1)
        ++m.paired_frames;
    m.value = psx_mod_read_word(m.counter);
    m.early_kind = psx_motion_blend_at(m.set, 6, m.counter, 0.25, &m.early);
    m.late_kind = psx_motion_blend_at(m.set, 6, m.counter, 0.75, &m.late);
}

void motion_entry(CPUState *, uint32_t) { g_game_runs = true; }

} // namespace

TEST(ModServicesMachine, APluginsMotionSetAndProjectionHistoryFollowTheSample)
{
    static bool registered = false;
    g_isin = symbol("isin");
    if (!registered) {
        registered = true;
        ASSERT_TRUE(mod_register_vblank_plugin("test.motion", motion_vblank));
        ASSERT_EQ(psx_mod_register_function_entry_plugin("test.motion", g_isin, motion_entry), 1);
    }
    g_motion = MotionSeen();
    g_motion.counter = symbol("vblanks");
    ASSERT_NE(g_motion.counter, 0u);
    g_game_runs = false;
    const fs::path root = test_dir() / "mods";
    put_mod(root, "motion", "[[plugin]]\nfeature = \"main\"\nid = \"test.motion\"\n");
    std::string err;
    ASSERT_TRUE(start_sample(root, err)) << err;
    EXPECT_EQ(guest_machine_run(40), GuestRunEnd::frame_limit);

    ASSERT_GT(g_motion.frames, 10);
    EXPECT_EQ(g_motion.paired_frames, g_motion.frames - 1) << "every frame pairs with the last, but the first";
    // The counter moves by one a VBlank: a quarter of the way rounds back to the last value, three
    // quarters on to this one.
    EXPECT_EQ(g_motion.early_kind, 1);
    EXPECT_EQ(g_motion.late_kind, 1);
    EXPECT_EQ(uint32_t(g_motion.early), g_motion.value - 1);
    EXPECT_EQ(uint32_t(g_motion.late), g_motion.value);
    // The turning cube is projected by RTPT in every frame.
    EXPECT_GT(g_motion.projections.captured, 2u);
    EXPECT_GT(g_motion.projections.blended + g_motion.projections.identical, 0u)
        << "the frames' projections were matched with the previous frame's";
    psx_motion_set_destroy(g_motion.set);
    psx_projection_destroy(g_motion.history);
}

// ---- widescreen primitive tags, on the sample ----

namespace {

struct HudSeen {
    int tagged = 0, refused = 0;
    uint32_t last_node = 0;
};
HudSeen g_hud;

// Each text packet of the sample (a draw-mode word, then its glyph sprites) is tagged as left-side
// HUD at its first glyph: the packet's node lies two words before that glyph.
void on_glyph(CPUState *cpu, uint32_t)
{
    const uint32_t glyph = cpu->gpr[4];
    if ((psx_mod_read_word(glyph - 4) >> 24) != 0xE1)
        return;
    if (psx_mod_tag_hud_primitive(glyph - 8, -1)) {
        ++g_hud.tagged;
        g_hud.last_node = glyph - 8;
    } else {
        ++g_hud.refused;
    }
}

} // namespace

TEST(ModServicesMachine, APluginsHudTagsReachTheWidescreenLayer)
{
    static bool registered = false;
    if (!registered) {
        registered = true;
        const uint32_t glyph = symbol("gfx_glyph");
        ASSERT_NE(glyph, 0u);
        ASSERT_EQ(psx_mod_register_function_entry_plugin("test.hud", glyph, on_glyph), 1);
    }
    g_hud = HudSeen();
    const fs::path root = test_dir() / "mods";
    put_mod(root, "hud", "[[plugin]]\nfeature = \"main\"\nid = \"test.hud\"\n");
    std::string err;
    ASSERT_TRUE(start_sample(root, err)) << err;
    EXPECT_EQ(guest_machine_run(40), GuestRunEnd::frame_limit);
    EXPECT_GT(g_hud.tagged, 20) << "the sample prints several lines a frame";
    EXPECT_EQ(g_hud.refused, 0);
    // The widescreen layer holds the last packet's role: left-side HUD, keyed by its RAM address.
    const uint32_t key = g_hud.last_node & 0x7FFFFCu;
    int found = 0;
    for (const WsPrimitiveRole &r : ws_primitive_roles)
        if (r.key == key && r.hud_side == -1)
            ++found;
    EXPECT_EQ(found, 1);
}

// ---- the host-output scope of netplay's own view ----

namespace {

struct ScopeSeen {
    int calls = 0;
    int in_scope = -1, write = -1, dma = -1, bank = -1, upload = -1, image = -1, arena = -1, play = -1;
    uint32_t call = 99;
};
ScopeSeen g_scope;

// A host-output plugin's hook runs on a private CPU copy; everything that would change the shared game
// refuses there.
void on_isin_host_output(CPUState *cpu, uint32_t)
{
    if (g_scope.calls++)
        return;
    const uint8_t bytes[4] = {1, 2, 3, 4};
    const uint16_t regs[8] = {0x3FFF, 0x3FFF, 0x1000, 0, 0x00FF, 0, 0, 0};
    g_scope.in_scope = psx_mod_host_output_scope();
    g_scope.write = psx_mod_host_write_ram(0x80100000u, bytes, 4);
    g_scope.dma = psx_mod_dma_write_ram(0x80100000u, bytes, 4, -1);
    g_scope.bank = psx_mod_spu_sample_bank(7, bytes, 16);
    g_scope.upload = psx_mod_spu_upload(0x2000, 0x80100000u, 4, 1);
    g_scope.image = psx_mod_psyq_load_image(0, 0, 1, 1, 0x80100000u);
    g_scope.arena = int(psx_mod_alloc_texture_packet_memory(80, 4));
    g_scope.play = psx_mod_spu_private_voice_play(1, 3, regs, 0);
    g_scope.call = psx_mod_call_guest(cpu, g_isin, cpu->gpr[31], 64, 0, 0, 0);
}

} // namespace

TEST(ModServicesMachine, TheHostOutputScopeRefusesWhatWouldChangeTheGame)
{
    static bool registered = false;
    g_isin = symbol("isin");
    if (!registered) {
        registered = true;
        ASSERT_EQ(psx_mod_register_function_entry_plugin("test.output", g_isin, on_isin_host_output), 1);
    }
    g_scope = ScopeSeen();
    const fs::path root = test_dir() / "mods";
    put_mod(root, "output", "[[plugin]]\nfeature = \"main\"\nid = \"test.output\"\nnetplay = \"host_output\"\n");
    std::string err;
    machine_assemble();
    ASSERT_TRUE(mod_runtime_initialize(root, "", sample_entry(), VM_SAMPLE_EXE, err)) << err;
    // Netplay without content negotiation keeps the feature for this player's own view.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mod_runtime_commit_netplay_view(VM_SAMPLE_CUE, err)) << err;
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("velmorath: netplay keeps output/main for this player's own view only"), std::string::npos)
        << said;
    mod_runtime_activate_plugins();
    ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    EXPECT_EQ(guest_machine_run(40), GuestRunEnd::frame_limit);
    ASSERT_GT(g_scope.calls, 0);
    EXPECT_EQ(g_scope.in_scope, 1);
    EXPECT_EQ(g_scope.write, 0);
    EXPECT_EQ(g_scope.dma, 0);
    EXPECT_EQ(g_scope.bank, 0);
    EXPECT_EQ(g_scope.upload, 0);
    EXPECT_EQ(g_scope.image, 0);
    EXPECT_EQ(g_scope.arena, 0);
    EXPECT_EQ(g_scope.play, 0);
    EXPECT_EQ(g_scope.call, 0u);
    std::string ignored;
    mod_runtime_clear_for_netplay(&ignored);
}
