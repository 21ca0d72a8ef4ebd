// The committed mod plan in the running machine, on the sample booted from its disc through the
// stand-in BIOS as start-up does it: a test mod (a package written here for a plugin this test
// registers) whose guarded RAM write changes a text the sample prints once the game's entry is
// dispatched, whose disc overlay changes the greeting in SAMPLE.EXE's sector as the drive reads it,
// whose activation appends a disc extent and a CD-DA track from a verified resource, and whose hooks
// on the sample's isin (function entry, filter, instruction) run with the plugin-call context put back.
// Then savestate loads, live options and the menu's edits, guest memory and the counters.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "devices/cdrom/disc_drive.h"
#include "geometry/widescreen.h"
#include "guest_machine.h"
#include "host/host_video.h"
#include "host/savestate_hooks.h"
#include "mods/mod_plugins.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_session.h"
#include "render/passes/render_pass.h"
#include "runtime/core/memory.h"
#include "tests/mods/mod_runtime_test_support.h"

namespace fs = std::filesystem;
using namespace VelmorathV4;

namespace {

std::string read_all(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string hex(const std::string &bytes)
{
    static const char k[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(k[c >> 4]);
        out.push_back(k[c & 15]);
    }
    return out;
}

// A symbol of the sample's ELF as mipsel nm prints it.
uint32_t symbol(const std::string &name)
{
    const std::string out = modtest::command_output(std::string(VM_MIPS_NM) + " " + VM_SAMPLE_ELF);
    const size_t at = out.find(" T " + name + "\n");
    if (at == std::string::npos || at < 8)
        return 0;
    return uint32_t(std::stoul(out.substr(at - 8, 8), nullptr, 16));
}

// The sample's program file: entry, load address, and guest addresses of what it holds.
struct SampleExe {
    std::string bytes;
    uint32_t entry = 0, load = 0;
    SampleExe() : bytes(read_all(VM_SAMPLE_EXE))
    {
        std::memcpy(&entry, bytes.data() + 0x10, 4);
        std::memcpy(&load, bytes.data() + 0x18, 4);
    }
    uint32_t address_of(const std::string &text) const { return load + uint32_t(bytes.find(text)) - 0x800; }
    uint32_t word_at(uint32_t address) const
    {
        uint32_t w = 0;
        std::memcpy(&w, bytes.data() + (address - load) + 0x800, 4);
        return w;
    }
};

struct Seen {
    int activations = 0, vblanks = 0, savestates = 0, entries = 0, filters = 0, instructions = 0, options = 0;
    uint32_t entry_regs[32] = {}, insn_regs[32] = {};
    bool context_during_entry = false, context_null_in_instruction = false;
    uint32_t extent_first = 0, cdda_first = 0, cdda_count = 0;
    int accept = 1;
    int filter_finishes = 0;
    CPUState *finish_for = nullptr; // the entry hook asks to finish the function for this CPU
    int finish_answer = -1;         // what psx_mod_finish_function answered it
};
Seen g_seen;

void on_activation()
{
    ++g_seen.activations;
    psx_mod_append_disc_extent("media", 0, 2, &g_seen.extent_first);
    const PSXModCddaTrack track = {"media", 2 * 2336, 3, 0};
    psx_mod_append_cdda_tracks(&track, 1, &g_seen.cdda_first, &g_seen.cdda_count);
}
void on_vblank() { ++g_seen.vblanks; }
void on_savestate() { ++g_seen.savestates; }
void on_isin_entry(CPUState *cpu, uint32_t)
{
    if (g_seen.entries++ == 0)
        std::memcpy(g_seen.entry_regs, cpu->gpr, sizeof g_seen.entry_regs);
    g_seen.context_during_entry = state().current_cpu == cpu && state().current_plugin &&
                                  state().current_plugin->id == "test.hooks" && psx_mod_function_entry_active();
    if (g_seen.finish_for)
        g_seen.finish_answer = psx_mod_finish_function(g_seen.finish_for);
    cpu->gpr[0] = 0;
}
int on_isin_filter(CPUState *, uint32_t)
{
    ++g_seen.filters;
    return g_seen.filter_finishes; // 0: the function runs
}
void on_isin_insn(CPUState *cpu, uint32_t)
{
    if (g_seen.instructions++ == 0)
        std::memcpy(g_seen.insn_regs, cpu->gpr, sizeof g_seen.insn_regs);
    g_seen.context_null_in_instruction = state().current_cpu == nullptr && state().current_plugin;
}
int on_option(const char *, const char *)
{
    ++g_seen.options;
    return g_seen.accept;
}

// The test mod below root for the sample disc; media is its verified resource.
struct Faults {
    // A disc patch whose expected bytes are not on the disc: 1 none of them, 2 all but the last.
    int disc_guard = 0;
    // A RAM write whose expected bytes are not in the program: 1 all but the last, 2 all but the first.
    int ram_guard = 0;
};

void put_test_mod(const fs::path &root, const fs::path &media_file, const SampleExe &exe, Faults faults)
{
    const std::string iso = read_all(VM_SAMPLE_ISO);
    const uint64_t greeting = iso.find("hello from the guest");
    const std::string media = read_all(media_file);
    const fs::path dir = root / "installed" / "test-mod" / "1.0.0";
    modtest::write_file(dir / "greet.bin", "hello from the disc!");
    std::string m = "format_version = 10\nid = \"test-mod\"\nversion = \"1.0.0\"\nname = \"Test mod\"\n"
                    "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" +
                    modtest::tool_sha256(fs::path(VM_SAMPLE_CUE).replace_extension(".bin")) +
                    "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"
                    "[[option]]\nfeature = \"main\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\nmin = 1\n"
                    "max = 9\ndefault = 1\n"
                    "[[option]]\nfeature = \"main\"\nid = \"present_rate\"\nlabel = \"Presents\"\n"
                    "type = \"integer\"\nmin = 0\nmax = 1000\ndefault = 120\n"
                    "[[plugin]]\nfeature = \"main\"\nid = \"test.hooks\"\n"
                    "[[plugin]]\nfeature = \"main\"\nid = \"test.filter\"\n"
                    "[[resource]]\nfeature = \"main\"\nid = \"media\"\nlabel = \"Media\"\nsize = " +
                    std::to_string(media.size()) + "\nsha256 = \"" + modtest::tool_sha256(media_file) + "\"\n" +
                    "[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = " +
                    std::to_string(exe.address_of("MDEC picture decoded")) + "\nexpected = \"" +
                    hex(faults.ram_guard == 1   ? "MDEC picture decodeX"
                        : faults.ram_guard == 2 ? "XDEC picture decoded"
                                                : "MDEC picture decoded") +
                    "\"\nreplace = \"" + hex("MDEC picture patched") + "\"\n" +
                    "[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = " + std::to_string(greeting) +
                    "\nfile = \"greet.bin\"\nsha256 = \"" + modtest::text_sha256("hello from the disc!") +
                    "\"\nexpected_sha256 = \"" + modtest::text_sha256("hello from the guest") + "\"\n";
    if (faults.disc_guard) {
        // At the start of the greeting's own sector, expecting other bytes than the disc holds.
        const uint64_t start = greeting - greeting % 2048;
        std::string wrong = iso.substr(start, 4);
        if (faults.disc_guard == 1) {
            for (char &c : wrong)
                c = char(c ^ 0xFF);
        } else {
            wrong.back() = char(wrong.back() ^ 0xFF);
        }
        m += "[[patch]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = " + std::to_string(start) +
             "\nexpected = \"" + hex(wrong) + "\"\nreplace = \"" + hex("MODS") + "\"\n";
    }
    modtest::write_file(dir / "manifest.toml", m);
    modtest::write_file(root / "state.toml", "format_version = 2\n[[feature]]\npackage_id = \"test-mod\"\nid = \"main\"\n"
                                             "enabled = true\n[feature.resources]\nmedia = \"" +
                                                 media_file.string() + "\"\n");
}

void register_test_plugin(uint32_t isin, uint32_t isin_word)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    ASSERT_TRUE(mod_register_activation_plugin("test.hooks", on_activation));
    ASSERT_TRUE(mod_register_vblank_plugin("test.hooks", on_vblank));
    ASSERT_TRUE(mod_register_savestate_plugin("test.hooks", on_savestate));
    ASSERT_EQ(psx_mod_register_function_entry_plugin("test.hooks", isin, on_isin_entry), 1);
    ASSERT_EQ(psx_mod_register_function_filter_plugin("test.filter", isin | 0xA0000000u, on_isin_filter), 1);
    ASSERT_EQ(psx_mod_register_instruction_plugin("test.hooks", isin, isin_word, on_isin_insn), 1);
    ASSERT_EQ(psx_mod_register_option_changed_plugin("test.hooks", on_option), 1);
}

// Mods committed and activated for the sample as start-up does it, then the machine booted on it.
struct ModdedSample {
    SampleExe exe;
    fs::path dir, root;
    uint32_t isin = 0;

    void start(Faults faults = {})
    {
        g_seen = Seen();
        isin = symbol("isin");
        ASSERT_NE(isin, 0u);
        register_test_plugin(isin, exe.word_at(isin));
        const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
        dir = cfgtest::scratch_root() / (std::string("ModRuntimeMachine.") + info->name());
        fs::remove_all(dir);
        root = dir / "mods";
        std::string media = modtest::noise(2 * 2336 + 3 * 2352, 9);
        for (int s = 0; s < 2; ++s) // each extent body carries its subheader twice
            std::memcpy(&media[size_t(s) * 2336 + 4], &media[size_t(s) * 2336], 4);
        modtest::write_file(dir / "media.bin", media);
        put_test_mod(root, dir / "media.bin", exe, faults);
        std::string err;
        ASSERT_TRUE(mod_runtime_initialize(root, "", exe.entry, VM_SAMPLE_EXE, err)) << err;
        ASSERT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, true)) << err;
        mod_runtime_activate_plugins();
        ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
        mod_runtime_enable_disc_patches();
    }
};

} // namespace

TEST(ModRuntimeMachine, ThePlanChangesTheRunningSample)
{
    ModdedSample m;
    m.start();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(guest_machine_run(40), GuestRunEnd::frame_limit);
    const std::string tty = guest_tty_text();
    EXPECT_NE(tty.find("Velmorath sample: hello from the disc!\n"), std::string::npos) << tty;
    EXPECT_NE(tty.find("Velmorath sample: MDEC picture patched\n"), std::string::npos) << tty;
    EXPECT_EQ(g_seen.activations, 1);
    EXPECT_GE(g_seen.vblanks, 35);
    EXPECT_GT(g_seen.entries, 100) << "isin runs many times a frame";
    EXPECT_EQ(g_seen.filters, g_seen.entries) << "the filter at the same physical address, through KSEG1";
    EXPECT_EQ(g_seen.instructions, g_seen.entries);
    EXPECT_TRUE(g_seen.context_during_entry);
    EXPECT_TRUE(g_seen.context_null_in_instruction);
    EXPECT_EQ(std::memcmp(g_seen.entry_regs, g_seen.insn_regs, sizeof g_seen.entry_regs), 0)
        << "the function starts with the registers the entry hook saw";
    EXPECT_EQ(g_seen.entry_regs[31] != 0, true);
    EXPECT_EQ(state().current_plugin, nullptr);
    EXPECT_EQ(state().current_cpu, nullptr);
    EXPECT_EQ(psx_mod_function_entry_active(), 0);
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 2);
    EXPECT_EQ(g_psx_mod_instruction_hooks, 1);
}

// Instruction hooks on the frame loop's VBlank wait, `while (vblanks == seen);`, which compiles to
// lw; nop; beq back to the lw; nop (the branch's delay slot), followed by the call of gfx_end_frame:
// each pass through the loop runs its four words once, and the word after it runs once per exit.
// The interpreter's fast form must stop short of each hooked word, also when it is a delay slot whose
// branch is not hooked: a word fires as often alone as among hooked neighbours.
std::map<uint32_t, int> g_word_calls;
void on_word(CPUState *, uint32_t address) { ++g_word_calls[address]; }

// The sample booted with one package that runs the plugin, then 40 frames; the hooks' counts.
std::map<uint32_t, int> run_with_words(const SampleExe &exe, const std::string &plugin)
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    const fs::path root =
        cfgtest::scratch_root() / (std::string("ModRuntimeMachine.") + info->name()) / plugin;
    fs::remove_all(root);
    modtest::write_file(root / "installed" / "words" / "1.0.0" / "manifest.toml",
                        "format_version = 10\nid = \"words\"\nversion = \"1.0.0\"\nname = \"Words\"\n"
                        "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
                        "default_enabled = true\n[[plugin]]\nfeature = \"main\"\nid = \"" +
                            plugin + "\"\n");
    std::string err;
    EXPECT_TRUE(mod_runtime_initialize(root, "", exe.entry, VM_SAMPLE_EXE, err)) << err;
    EXPECT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, true)) << err;
    mod_runtime_activate_plugins();
    EXPECT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    g_word_calls.clear();
    EXPECT_EQ(guest_machine_run(40), GuestRunEnd::frame_limit);
    return g_word_calls;
}

TEST(ModRuntimeMachine, InstructionHooksFireAtEveryWordOfALoop)
{
    SampleExe exe;
    const uint32_t main_at = symbol("main");
    ASSERT_NE(main_at, 0u);
    uint32_t head = 0; // the lw the wait's beq branches back to (beq rs, rt, -3)
    for (uint32_t a = main_at; a < main_at + 0x1000 && !head; a += 4)
        if ((exe.word_at(a) >> 26) == 0x04 && (exe.word_at(a) & 0xFFFFu) == 0xFFFDu && (exe.word_at(a - 8) >> 26) == 0x23)
            head = a - 8;
    ASSERT_NE(head, 0u) << "the sample's VBlank wait";
    const uint32_t lw = head, nop = head + 4, beq = head + 8, slot = head + 12, call = head + 16;
    ASSERT_EQ(exe.word_at(slot), 0u) << "the delay slot holds a nop";
    ASSERT_EQ(exe.word_at(call) >> 26, 0x03u) << "the call after the wait";
    static bool registered = false;
    if (!registered) {
        registered = true;
        for (const uint32_t w : {lw, nop, beq, slot, call})
            ASSERT_EQ(psx_mod_register_instruction_plugin("test.words", w, exe.word_at(w), on_word), 1);
        ASSERT_EQ(psx_mod_register_instruction_plugin("test.slot", slot, 0, on_word), 1);
        ASSERT_EQ(psx_mod_register_instruction_plugin("test.head", lw, exe.word_at(lw), on_word), 1);
        ASSERT_EQ(psx_mod_register_instruction_plugin("test.call", call, exe.word_at(call), on_word), 1);
    }
    std::map<uint32_t, int> all = run_with_words(exe, "test.words");
    EXPECT_EQ(g_psx_mod_instruction_hooks, 5);
    // The run's end may come between two words of the last pass.
    const int passes = all[lw];
    EXPECT_GT(passes, 1000) << "the wait spins many times a frame";
    EXPECT_LE(passes - all[nop], 1) << "the word after the load, by fall-through";
    EXPECT_LE(all[nop] - all[beq], 1) << "the branch";
    EXPECT_GE(all[nop], all[beq]);
    EXPECT_EQ(all[slot], all[beq]) << "the branch's delay slot, once a branch";
    EXPECT_GT(all[call], 5) << "the call after the wait, once a frame loop";
    EXPECT_LT(all[call], 40);
    // Each word alone, its neighbours run in the fast form.
    for (const auto &[plugin, word] : {std::pair<const char *, uint32_t>{"test.slot", slot}, {"test.head", lw},
                                       {"test.call", call}}) {
        std::map<uint32_t, int> alone = run_with_words(exe, plugin);
        EXPECT_EQ(alone.size(), 1u) << plugin;
        EXPECT_EQ(alone[word], all[word]) << plugin;
    }
}

TEST(ModRuntimeMachine, TheDriveSeesPatchesExtentsAndAddedTracks)
{
    ModdedSample m;
    m.start();
    if (HasFatalFailure())
        return;
    const std::string iso = read_all(VM_SAMPLE_ISO);
    const std::string media = read_all(m.dir / "media.bin");
    const uint32_t stock_sectors = uint32_t(iso.size() / 2048);
    PS1::ISOReader *disc = iso_open(VM_SAMPLE_CUE);
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(g_seen.extent_first, stock_sectors);
    EXPECT_EQ(iso_sector_count(disc), stock_sectors + 2);
    EXPECT_EQ(iso_track_count(disc), 2);
    EXPECT_EQ(iso_track_start_lba(disc, 2), stock_sectors);
    uint8_t user[2048], raw[2352];
    ASSERT_EQ(iso_read_sector(disc, int(stock_sectors + 1), user, sizeof user), 1);
    EXPECT_EQ(std::memcmp(user, media.data() + 2336 + 8, 2048), 0);
    ASSERT_EQ(iso_read_raw_sector(disc, int(stock_sectors), raw, sizeof raw), 1);
    const uint32_t n = stock_sectors + 150;
    const uint8_t header[4] = {uint8_t((n / 4500) / 10 * 16 + (n / 4500) % 10), uint8_t((n / 75 % 60) / 10 * 16 + n / 75 % 60 % 10),
                               uint8_t((n % 75) / 10 * 16 + n % 75 % 10), 2};
    EXPECT_EQ(std::memcmp(raw + 12, header, 4), 0);
    EXPECT_EQ(std::memcmp(raw + 16, media.data(), 2336), 0);
    // The greeting's sector reads patched, its neighbour stock.
    const size_t greeting = iso.find("hello from the guest");
    const int sector = int(greeting / 2048);
    ASSERT_EQ(iso_read_sector(disc, sector, user, sizeof user), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(user) + greeting % 2048, 20), "hello from the disc!");
    ASSERT_EQ(iso_read_sector(disc, sector + 1, user, sizeof user), 1);
    EXPECT_EQ(std::memcmp(user, iso.data() + size_t(sector + 1) * 2048, 2048), 0);
    ASSERT_EQ(iso_read_raw_sector(disc, sector, raw, sizeof raw), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw) + 24 + greeting % 2048, 20), "hello from the disc!")
        << "a Form 1 raw read gets the user patches too";
    // The added CD-DA layout: track 1 stands for the data, the added track from sector 150.
    EXPECT_EQ(g_seen.cdda_first, 150u);
    EXPECT_EQ(g_seen.cdda_count, 3u);
    EXPECT_EQ(iso_cdda_track_count(disc), 2);
    EXPECT_EQ(iso_cdda_track_start_lba(disc, 2), 150u);
    ASSERT_EQ(iso_read_cdda_sector(disc, 151, raw, sizeof raw), 1);
    EXPECT_EQ(std::memcmp(raw, media.data() + 2 * 2336 + 2352, 2352), 0);
    // Files of the effective disc, looked up as the guest would.
    char text[64] = {};
    uint32_t size = 0, first = 0;
    ASSERT_EQ(psx_mod_read_disc_file("sample.exe", nullptr, 0, &size), 1);
    EXPECT_EQ(size, uint32_t(m.exe.bytes.size()));
    std::vector<uint8_t> file;
    std::string err;
    ASSERT_TRUE(mod_runtime_read_disc_file_sectors("\\SAMPLE.EXE", 0, file, first, size, &err)) << err;
    const std::string body(file.begin(), file.begin() + size);
    EXPECT_NE(body.find("hello from the disc!"), std::string::npos);
    EXPECT_EQ(body.find("hello from the guest"), std::string::npos);
    EXPECT_EQ(psx_mod_read_disc_file("SAMPLE.EXE/X", text, sizeof text, &size), 0) << "a file is no folder";
    EXPECT_FALSE(mod_runtime_read_disc_file_sectors("NONE.BIN", 0, file, first, size, &err));
    EXPECT_EQ(err, "NONE.BIN: not found on the disc");
    iso_close(disc);
}

TEST(ModRuntimeMachine, AFailedDiscGuardLeavesTheDiscStock)
{
    for (const int guard : {1, 2}) {
        SCOPED_TRACE(guard == 1 ? "no expected byte on the disc" : "only the last expected byte differs");
        ModdedSample m;
        m.start({guard, 0});
        if (HasFatalFailure())
            return;
        EXPECT_EQ(guest_machine_run(40), GuestRunEnd::frame_limit);
        EXPECT_TRUE(state().disc_guard_failed);
        const std::string tty = guest_tty_text();
        EXPECT_NE(tty.find("Velmorath sample: hello from the guest\n"), std::string::npos)
            << "once a guard failed no sector is patched: " << tty;
        uint32_t size = 0;
        EXPECT_EQ(psx_mod_read_disc_file("SAMPLE.EXE", nullptr, 0, &size), 0) << "and no file of the disc is read";
    }
}

TEST(ModRuntimeMachine, SavestateLoadsLayTheWritesAgain)
{
    ModdedSample m;
    m.start();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(guest_machine_run(40), GuestRunEnd::frame_limit);
    const uint32_t at = m.exe.address_of("MDEC picture decoded");
    const auto text_at = [&] {
        std::string t;
        for (uint32_t i = 0; i < 20; ++i)
            t.push_back(char(psx_read_byte(at + i)));
        return t;
    };
    ASSERT_EQ(text_at(), "MDEC picture patched");
    // A state from an unmodded run: its RAM holds the stock text.
    for (uint32_t i = 0; i < 20; ++i)
        psx_host_write_byte(at + i, uint8_t("MDEC picture decoded"[i]));
    psx_frontend_on_savestate_loaded();
    EXPECT_EQ(text_at(), "MDEC picture patched");
    EXPECT_EQ(g_seen.savestates, 1);
}

TEST(ModRuntimeMachine, APlanRejectedAtTheEntryStaysRejectedAfterALoad)
{
    for (const int guard : {1, 2}) {
        SCOPED_TRACE(guard == 1 ? "the last expected byte differs" : "the first expected byte differs");
        ModdedSample m;
        m.start({0, guard});
        if (HasFatalFailure())
            return;
        EXPECT_EQ(guest_machine_run(40), GuestRunEnd::frame_limit);
        const uint32_t at = m.exe.address_of("MDEC picture decoded");
        EXPECT_TRUE(state().first_dispatch_done);
        EXPECT_EQ(guest_tty_text().find("MDEC picture patched"), std::string::npos);
        EXPECT_EQ(char(psx_read_byte(at)), 'M');
        psx_frontend_on_savestate_loaded();
        EXPECT_EQ(char(psx_read_byte(at + 13)), 'd') << "a rejected plan is not laid over a loaded state";
        EXPECT_EQ(g_seen.savestates, 0);
    }
}

TEST(ModRuntimeMachine, LiveOptionsAndMenuEdits)
{
    ModdedSample m;
    m.start();
    if (HasFatalFailure())
        return;
    char out[16];
    EXPECT_EQ(psx_mod_option_live_capable("test-mod", "main"), 1);
    EXPECT_EQ(psx_mod_option_value("test-mod", "main", "level", out, sizeof out), 1);
    EXPECT_STREQ(out, "1");
    EXPECT_EQ(psx_mod_set_option_live("test-mod", "main", "level", "5"), 1);
    EXPECT_EQ(psx_mod_option_value("test-mod", "main", "level", out, sizeof out), 1);
    EXPECT_STREQ(out, "5");
    EXPECT_EQ(psx_mod_option_value("test-mod", "main", "level", out, 1), 0) << "no room for the NUL";
    EXPECT_STREQ(out, "");
    g_seen.accept = 0;
    EXPECT_EQ(psx_mod_set_option_live("test-mod", "main", "level", "7"), 0);
    EXPECT_EQ(psx_mod_option_value("test-mod", "main", "level", out, sizeof out), 1);
    EXPECT_STREQ(out, "5") << "a refused change puts the earlier live value back";
    EXPECT_EQ(g_seen.options, 2);
    // The menu's edits: stored and resolved for the next launch; the committed plan stays.
    const std::string committed = mod_runtime_fingerprint();
    EXPECT_EQ(psx_mod_feature_set_option("test-mod", "main", "level", "3"), 1);
    EXPECT_EQ(state().manager.feature_option_value("test-mod", "main", "level"), "3");
    EXPECT_TRUE(state().last_plan.ok);
    EXPECT_NE(state().last_plan.fingerprint, committed);
    EXPECT_EQ(mod_runtime_fingerprint(), committed);
    EXPECT_EQ(psx_mod_feature_set_option("test-mod", "main", "level", "12"), 0);
    EXPECT_NE(std::string(psx_mod_last_error()), "");
    EXPECT_EQ(psx_mod_feature_enable("test-mod", "main", 0), 1);
    EXPECT_FALSE(state().manager.feature_enabled("test-mod", "main"));
    EXPECT_EQ(psx_mod_save_selection(), 1);
    EXPECT_NE(read_all(m.root / "state.toml").find("enabled = false"), std::string::npos);
}

// A mod that turns render passes on names the option that holds its present rate.
TEST(ModRuntimeMachine, RenderPassRateComesFromTheModsOption)
{
    ModdedSample m;
    m.start();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(psx_mod_activate_render_pass_rate("test-mod", "main", "present_rate", 1), 1);
    EXPECT_EQ(host_video_state().frame_interpolation_fps, 120);
    EXPECT_EQ(psx_mod_set_option_live("test-mod", "main", "present_rate", "90"), 1);
    EXPECT_EQ(psx_mod_activate_render_pass_rate("test-mod", "main", "present_rate", 1), 1);
    EXPECT_EQ(host_video_state().frame_interpolation_fps, 90);
    EXPECT_EQ(psx_mod_activate_render_pass_rate("test-mod", "main", "no_such_option", 1), 1);
    EXPECT_EQ(host_video_state().frame_interpolation_fps, 0) << "without a value: the display refresh";
}

TEST(ModRuntimeMachine, GuestMemoryCountersAndGuestFunctions)
{
    ModdedSample m;
    m.start();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(guest_machine_run(40), GuestRunEnd::frame_limit);
    psx_mod_write_word(0x80100000, 0x12345678);
    EXPECT_EQ(psx_mod_read_word(0xA0100000), 0x12345678u) << "any segment of RAM";
    EXPECT_EQ(psx_mod_read_half(0x80100002), 0x1234u);
    EXPECT_EQ(psx_mod_read_byte(0x80100001), 0x56u);
    psx_mod_write_code_word(0x80100004, 0x03E00008);
    EXPECT_EQ(psx_mod_read_word(0x80100004), 0x03E00008u);
    const uint32_t block = psx_mod_alloc_guest_memory(64, 16);
    EXPECT_GE(block, 0x9F000000u);
    EXPECT_EQ(block % 16, 0u);
    EXPECT_EQ(psx_mod_read_word(block), 0u);
    EXPECT_EQ(psx_mod_alloc_guest_memory(64, 3), 0u) << "alignment not a power of two";
    // The forwarders reach the GPU and the widescreen layer.
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    EXPECT_EQ(psx_mod_display_width(), di.width);
    EXPECT_EQ(psx_mod_display_height(), di.height);
    EXPECT_EQ(psx_mod_display_width(), 320);
    EXPECT_EQ(psx_mod_widescreen_x_margin(), psx_ws_x_margin());
    // Counters: the 129th name goes to the overflow.
    static char names[140][12];
    for (int i = 0; i < 140; ++i) {
        std::snprintf(names[i], sizeof names[i], "test.c%d", i);
        psx_mod_counter_add(names[i], 2);
    }
    const char *seen[128];
    uint64_t values[128], overflow = 0;
    const int n = psx_mod_counters_snapshot(seen, values, nullptr, 128, &overflow);
    EXPECT_EQ(n, 128);
    EXPECT_GE(overflow, 2u * (140 - (128 - 1)));
    // A guest function in its window answers a dispatch with the caller's return address.
    static int calls = 0;
    ASSERT_TRUE(mod_register_guest_function_plugin("test.hooks", 0x0F000100, [](CPUState *c, uint32_t) {
        ++calls;
        c->gpr[2] = 42;
    }));
    mod_runtime_activate_plugins();
    CPUState cpu = {};
    cpu.gpr[31] = 0x80010040;
    EXPECT_EQ(psx_mod_dispatch_guest_function(&cpu, 0x8F000100), 1);
    EXPECT_EQ(cpu.pc, 0x80010040u);
    EXPECT_EQ(cpu.gpr[2], 42u);
    EXPECT_EQ(psx_mod_dispatch_guest_function(&cpu, 0xCF000100), 0) << "not at or above 0xC0000000";
    EXPECT_EQ(psx_mod_dispatch_guest_function(&cpu, 0x8F000104), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(psx_mod_finish_function(&cpu), 0) << "outside a hook";
    // A filter that finishes the function: the call returns to ra at once, the context put back.
    g_seen.filter_finishes = 1;
    const int before = g_seen.entries;
    cpu.pc = 0;
    EXPECT_EQ(psx_mod_function_entry(&cpu, m.isin), 1);
    EXPECT_EQ(cpu.pc, 0x80010040u);
    EXPECT_EQ(g_seen.entries, before + 1) << "the entry hook before it ran";
    EXPECT_EQ(state().current_plugin, nullptr);
    EXPECT_EQ(psx_mod_function_entry(&cpu, m.isin + 4), 0) << "no hook there";
}

// An entry hook may finish the function only for the CPU it was called with; an instruction hook
// runs only while both the word fetched and the word in memory are the one it hooked.
TEST(ModRuntimeMachine, HooksActOnlyOnTheirOwnCpuAndWord)
{
    ModdedSample m;
    m.start();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(guest_machine_run(40), GuestRunEnd::frame_limit); // the game is loaded and running
    CPUState cpu = {};
    CPUState other = {};
    cpu.gpr[31] = 0x80010040;
    struct Row {
        const char *name;
        CPUState *finish_for;
        int answer;   // of psx_mod_finish_function inside the hook
        int32_t done; // psx_mod_function_entry: 1 finished (back at ra), 0 the function runs
    };
    const Row rows[] = {
        {"its own CPU", &cpu, 1, 1},
        {"another CPU", &other, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        cpu.pc = 0x12345678;
        g_seen.finish_for = row.finish_for;
        g_seen.finish_answer = -1;
        EXPECT_EQ(psx_mod_function_entry(&cpu, m.isin), row.done);
        EXPECT_EQ(g_seen.finish_answer, row.answer);
        EXPECT_EQ(cpu.pc, row.done ? 0x80010040u : 0x12345678u);
        EXPECT_EQ(state().current_cpu, nullptr);
    }
    g_seen.finish_for = nullptr;

    const uint32_t word = m.exe.word_at(m.isin);
    ASSERT_EQ(psx_mod_read_word(m.isin), word);
    const int before = g_seen.instructions;
    psx_mod_instruction(&cpu, m.isin, word);
    EXPECT_EQ(g_seen.instructions, before + 1) << "the hooked word, fetched and in memory";
    psx_mod_instruction(&cpu, m.isin, word ^ 1);
    EXPECT_EQ(g_seen.instructions, before + 1) << "another word fetched";
    // The function's first word replaced in memory after it was fetched (a decoded block kept).
    psx_mod_write_code_word(m.isin, 0x00000000);
    psx_mod_instruction(&cpu, m.isin, word);
    EXPECT_EQ(g_seen.instructions, before + 1) << "memory no longer holds the hooked word";
    psx_mod_write_code_word(m.isin, word);
    psx_mod_instruction(&cpu, m.isin, word);
    EXPECT_EQ(g_seen.instructions, before + 2);
}
