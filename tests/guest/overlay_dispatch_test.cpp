// Native overlay dispatch on the whole machine: a guest program boots from its disc through the
// stand-in BIOS, loads its overlay from a disc file into RAM by CD-ROM DMA and calls it. With a
// shard for that code in the cache, the interpreter's call goes through the dispatcher to the shard
// (loaded on demand, gated by the range CRC and the watched pages' generations); the guest sees the
// same results as with the interpreter alone. When the guest rewrites a byte of the loaded code the
// shard is no longer used and the interpreter runs the new code; with the byte put back the shard
// runs again. Expected values: the program's own arithmetic, and the CRC from zlib over the
// overlay file the disc holds.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codeload/overlay_loader.h"
#include "debug/debug_server.h"
#include "guest_machine.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kOvl = 0x80100000u; // where the program loads its overlay
constexpr uint32_t kOvlLen = 0x20;     // the summing function's bytes
constexpr const char *kGame = "SLUS-99999";
constexpr uint32_t kConfigHash = 0x0DDBA11u;

std::string hex8(uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// zlib's CRC-32 of the overlay function as the disc file holds it.
uint32_t overlay_crc()
{
    std::ifstream in(VM_OVL_BIN, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GE(bytes.size(), size_t(kOvlLen)) << VM_OVL_BIN;
    return uint32_t(crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()), kOvlLen));
}

// A shard cache holding the summing function's shard (fixtures/shard.c's loop, built by the host C
// compiler with the extra defines) and its ranges manifest; returns the cache root.
fs::path make_cache(const std::string &tag, const std::vector<std::string> &defines = {})
{
    const fs::path root = fs::temp_directory_path() / ("vm_ovl_" + tag + "_" + std::to_string(getpid())) / "cache";
    fs::remove_all(root.parent_path());
    fs::create_directories(root);
    overlay_loader_init(root.c_str(), kGame, kConfigHash);
    char tier[1024];
    EXPECT_TRUE(overlay_loader_tier_dir("gcc", tier, sizeof tier));
    overlay_loader_reset();
    const uint32_t crc = overlay_crc();
    const fs::path dll = fs::path(tier) / ("00100000_" + hex8(crc) + ".dll");
    fs::create_directories(dll.parent_path());
    HostProcessSpec cc;
    cc.argv = {VM_HOST_CC, "-shared", "-fPIC", "-O1", "-I", VM_SOURCE_DIR, "-o", dll.string(),
               "-DSHARD_LOOP_FUNCS=L(" + hex8(kOvl) + ")"};
    for (const std::string &d : defines)
        cc.argv.push_back("-D" + d);
    cc.argv.push_back(std::string(VM_SOURCE_DIR) + "/tests/codeload/fixtures/shard.c");
    cc.env = {"PATH=/usr/bin:/bin"};
    cc.timeout_ms = 60000;
    HostProcessResult built;
    std::string err;
    EXPECT_TRUE(host_process_run(cc, built, err)) << err;
    EXPECT_EQ(built.exit_code, 0) << built.err;
    chmod(dll.c_str(), 0644);
    std::ofstream(fs::path(dll).replace_extension(".ranges"))
        << "F " << hex8(kOvl) << " " << hex8(crc) << "\nR " << hex8(kOvl) << " " << hex8(kOvlLen) << "\n";
    return root;
}

struct Counters {
    int32_t dlls = 0, invalidations = 0, revalidations = 0;
    uint64_t native = 0, interp = 0, stale = 0;
    uint64_t ci_enter = 0; // interrupt check points in shard code that went on to deliver
};

Counters counters()
{
    Counters c;
    int32_t no_manifest = 0, again = 0;
    uint32_t pc = 0, addr = 0, size = 0;
    overlay_loader_get_counters(&c.dlls, &c.invalidations, &no_manifest, &c.native, &c.interp, &c.stale, &pc, &addr,
                                &size, &again, &c.revalidations);
    overlay_loader_get_ci_skip_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &c.ci_enter);
    return c;
}

struct GuestRun {
    bool ended = false;
    std::string tty;
    Mbox mbox{};
    uint32_t gpr[32] = {};
    Counters counters;
};

// Boots the overlay program's disc and runs it to its end; with cache set the loader is started over it.
GuestRun run_program(const fs::path &cache, const char *disc = "overlay_dma", uint32_t frame_limit = 600)
{
    GuestRun r;
    std::string err;
    const std::string path = std::string(VM_GUEST_PROG_DIR) + "/guest_disc_" + disc + ".cue";
    EXPECT_TRUE(guest_machine_power_on(err, path.c_str())) << err;
    overlay_loader_reset();
    if (!cache.empty())
        overlay_loader_init(cache.c_str(), kGame, kConfigHash);
    r.ended = guest_machine_run(frame_limit);
    r.tty = guest_tty_text();
    r.mbox = guest_mbox();
    std::memcpy(r.gpr, g_guest_machine.cpu.gpr, sizeof r.gpr);
    r.counters = counters();
    overlay_loader_reset();
    return r;
}

void expect_program_results(const GuestRun &r)
{
    ASSERT_TRUE(r.ended) << r.tty;
    EXPECT_EQ(r.mbox.state, MBOX_DONE) << r.tty;
    EXPECT_EQ(r.mbox.failures, 0u) << mbox_failed_lines(r.mbox) << "\n" << r.tty;
    const uint32_t expected[5] = {55, 5050, uint32_t(-55), 55, 10};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(r.mbox.value[i], expected[i]) << "value " << i;
    EXPECT_NE(r.tty.find("overlay: sum(10)=55 sum(100)=5050\noverlay: rewritten sum(10)=-55\n"
                         "overlay: restored sum(10)=55 sum(4)=10\n"),
              std::string::npos)
        << r.tty;
}

TEST(OverlayDispatch, TheShardRunsTheLoadedOverlayWithTheInterpretersResults)
{
    const GuestRun interp = run_program({});
    expect_program_results(interp);
    EXPECT_EQ(interp.counters.native, 0u);

    const GuestRun native = run_program(make_cache("same"));
    expect_program_results(native);
    EXPECT_EQ(native.tty, interp.tty);
    EXPECT_EQ(std::memcmp(&native.mbox, &interp.mbox, sizeof native.mbox), 0);
    for (int i = 0; i < 32; ++i) {
        if (i != 26 && i != 27) { // k0/k1 belong to the interrupt handler, whose timing may differ
            EXPECT_EQ(native.gpr[i], interp.gpr[i]) << "register " << i;
        }
    }
    // The shard was loaded on demand and ran the four calls of the unchanged code.
    EXPECT_EQ(native.counters.dlls, 1);
    EXPECT_EQ(native.counters.native, 4u);
}

TEST(OverlayDispatch, AShardThatComputesOtherwiseShowsWhichCallsRanNatively)
{
    // The shard adds 1000 to each result: the calls it ran stand out in the guest's own output.
    const GuestRun r = run_program(make_cache("bias", {"SHARD_LOOP_BIAS=1000"}));
    ASSERT_TRUE(r.ended) << r.tty;
    EXPECT_NE(r.tty.find("overlay: sum(10)=1055 sum(100)=6050\n"), std::string::npos) << r.tty;
    // The rewritten byte changes the range CRC: the interpreter runs the new code (subu).
    EXPECT_NE(r.tty.find("overlay: rewritten sum(10)=-55\n"), std::string::npos) << r.tty;
    // Put back, the bytes match the shard again and it runs.
    EXPECT_NE(r.tty.find("overlay: restored sum(10)=1055 sum(4)=1010\n"), std::string::npos) << r.tty;
    EXPECT_EQ(r.counters.native, 4u);
    EXPECT_GE(r.counters.invalidations, 1);
    EXPECT_GE(r.counters.stale, 1u);
}

std::vector<char> shadow_dump()
{
    std::vector<char> buf(1 << 16);
    buf.resize(std::min(buf.size() - 1, overlay_loader_dump_shadow(buf.data(), buf.size())));
    return buf;
}

TEST(OverlayDispatch, TheShadowRunCatchesPlantedDifferences)
{
    struct Row {
        const char *name;
        std::vector<std::string> defines;
        uint64_t divergences;
        const char *record; // in the shadow dump's first record
    };
    const Row rows[] = {
        {"wrong register", {"SHARD_LOOP_ICACHE", "SHARD_LOOP_BIAS=1000"}, 1, "\"kind\":2,\"index\":2,\"reg\":2,\"reg_native\":\"0x0000041F\","
                                                         "\"reg_interp\":\"0x00000037\""},
        {"wrong store", {"SHARD_LOOP_ICACHE", "SHARD_LOOP_STORE=0x801F0000u"}, 1, "\"kind\":16,"},
    };
    setenv("PSX_OVERLAY_DIFF", "1", 1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path cache = make_cache(std::string("shadow") + std::to_string(&row - rows), row.defines);
        std::string err;
        ASSERT_TRUE(guest_machine_power_on(err, VM_GUEST_PROG_DIR "/guest_disc_overlay_dma.cue")) << err;
        overlay_loader_reset();
        overlay_loader_init(cache.c_str(), kGame, kConfigHash);
        GuestRun r;
        r.ended = guest_machine_run(600);
        r.tty = guest_tty_text();
        r.mbox = guest_mbox();
        r.counters = counters();
        // The guest always continues from the interpreter's result.
        expect_program_results(r);
        uint64_t calls = 0, divs = 0;
        uint32_t first = 0;
        overlay_loader_get_shadow_summary(&calls, &divs, &first);
        EXPECT_EQ(divs, row.divergences);
        EXPECT_EQ(r.counters.native, 0u);
        const std::vector<char> dump = shadow_dump();
        const std::string text(dump.begin(), dump.end());
        // Caught at the first call; from then on the function is never run natively nor shadowed.
        EXPECT_EQ(calls, 1u) << text;
        EXPECT_EQ(first, kOvl);
        EXPECT_NE(text.find(row.record), std::string::npos) << text;
        EXPECT_NE(text.find("\"addr\":\"0x80100000\""), std::string::npos) << text;
        overlay_loader_reset();
    }
    unsetenv("PSX_OVERLAY_DIFF");
}

TEST(OverlayDispatch, NativeExecutionOffLeavesEveryCallToTheInterpreter)
{
    const fs::path cache = make_cache("off", {"SHARD_LOOP_BIAS=1000"});
    setenv("PSX_OVERLAY_NATIVE_OFF", "1", 1);
    const GuestRun r = run_program(cache);
    unsetenv("PSX_OVERLAY_NATIVE_OFF");
    expect_program_results(r);
    EXPECT_EQ(r.counters.native, 0u);
}

nlohmann::json request(const std::string &line)
{
    std::string reply;
    debug_server_run_line(line, reply);
    nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << reply;
    return j;
}

TEST(OverlayDispatch, TheDebugServerGivesTheDiagnosticsAndWritesOnlyInItsFolder)
{
    // A cache folder whose name needs escaping in JSON.
    const fs::path cache = make_cache("dbg\"quote");
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, VM_GUEST_PROG_DIR "/guest_disc_overlay_dma.cue")) << err;
    overlay_loader_reset();
    overlay_loader_init(cache.c_str(), kGame, kConfigHash);
    setenv("PSX_OVERLAY_FP_LOG", "1", 1);
    ASSERT_TRUE(guest_machine_run(600)) << guest_tty_text();
    unsetenv("PSX_OVERLAY_FP_LOG");
    const fs::path out = cache.parent_path() / "debug_out";
    debug_server_set_output_folder(out);

    nlohmann::json j = request(R"({"cmd":"overlay","id":1,"sub":"status"})");
    ASSERT_TRUE(j.value("ok", false)) << j.dump();
    EXPECT_EQ(j["overlay"]["cache_root"], cache.string());
    EXPECT_EQ(j["overlay"]["native"], 4);
    EXPECT_EQ(j["overlay"]["dlls"], 1);

    j = request(R"({"cmd":"overlay","id":2,"sub":"native_ring"})");
    ASSERT_TRUE(j.value("ok", false)) << j.dump();
    EXPECT_EQ(j["overlay"]["calls_total"], 4);
    ASSERT_EQ(j["overlay"]["recent"].size(), 4u);
    EXPECT_EQ(j["overlay"]["recent"][0]["addr"], "0x80100000");

    j = request(R"({"cmd":"overlay","id":3,"sub":"lazy_at","addr":"80100000"})");
    ASSERT_TRUE(j.value("ok", false)) << j.dump();
    ASSERT_EQ(j["overlay"]["entries"].size(), 1u);
    EXPECT_EQ(j["overlay"]["entries"][0]["loaded"], 1);

    // The fingerprint file goes inside the output folder; a path leading out of it is refused.
    j = request(R"({"cmd":"overlay","id":4,"sub":"fp_write","path":"fp/calls.json"})");
    ASSERT_TRUE(j.value("ok", false)) << j.dump();
    EXPECT_EQ(j["overlay"]["records"], 4);
    std::ifstream in(out / "fp" / "calls.json");
    const nlohmann::json fp = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(fp.is_discarded());
    ASSERT_EQ(fp.size(), 4u);
    EXPECT_EQ(fp[0]["in_regs"][4], "0x0000000A"); // sum(10)
    EXPECT_EQ(fp[0]["out_regs"][2], "0x00000037");
    for (const char *bad : {"../escape.json", "/tmp/escape.json"}) {
        j = request(std::string(R"({"cmd":"overlay","id":5,"sub":"fp_write","path":")") + bad + "\"}");
        EXPECT_FALSE(j.value("ok", true)) << bad;
    }
    EXPECT_FALSE(fs::exists(out.parent_path() / "escape.json"));
    overlay_loader_reset();
}

} // namespace
