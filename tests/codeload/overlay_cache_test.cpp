// Shard cache and ranges manifests: file names, folder segments, the manifest grammar with every
// malformed form refused with its reason (and nothing loaded), the delay-slot rule over real guest
// words, the scan with its lazy entries, the ABI preflight and its stamp, the codegen-tag warning.
#include <gtest/gtest.h>

#include "codeload/overlay_abi.h"
#include "tests/codeload/shard_test_support.h"

namespace {

using namespace shardtest;

TEST(OverlayCacheNames, Grammar)
{
    struct Row {
        const char *name;
        int ok;
        uint32_t base, crc;
    };
    // An accepted name is eight hex digits, an underscore, eight more and .dll, 21 characters, or
    // the same with a third eight-digit field, 30 characters. Hex digits may be in either case but
    // the extension must be lower case. The third field has to be valid hex, yet it is not handed
    // back.
    const Row rows[] = {
        {"0001000a_DEADBEEF.dll", 1, 0x0001000Au, 0xDEADBEEFu},
        {"00010000_00000000_0123abcd.dll", 1, 0x00010000u, 0},
        {"0001000a_DEADBEEF_1.dll", 0, 0, 0},          // 26 characters
        {"0001000a-DEADBEEF.dll", 0, 0, 0},            // no '_' at 8
        {"0001000a_DEADBEEG.dll", 0, 0, 0},            // bad hex
        {"0001000a_DEADBEEF.so", 0, 0, 0},
        {"0001000a_DEADBEEF.DLL", 0, 0, 0},
        {"00010000_00000000-0123abcd.dll", 0, 0, 0},   // no '_' at 17
        {"00010000_00000000_0123abcx.dll", 0, 0, 0},   // third field not hex
        {"", 0, 0, 0},
    };
    for (const Row &row : rows) {
        uint32_t base = 0, crc = 0;
        EXPECT_EQ(psx_overlay_cache_name_parse(row.name, &base, &crc), row.ok) << row.name;
        // The outputs are compared for accepted names alone, so the test sets no rule for what a
        // refused name leaves in them.
        if (row.ok) {
            EXPECT_EQ(base, row.base) << row.name;
            EXPECT_EQ(crc, row.crc) << row.name;
        }
    }
    uint32_t v = 0;
    EXPECT_EQ(parse_hex8("12345678", &v), 1);
    EXPECT_EQ(v, 0x12345678u);
    // Seven digits fail because the eighth character read is the terminator, which is not a hex
    // digit.
    EXPECT_EQ(parse_hex8("1234567", &v), 0);
}

// Puts one good shard in the gcc tier before the cache is initialised, so the scan meets it. Tests
// then replace the manifest beside it and either parse that text directly or load the shard
// against it.
struct ManifestFixture : LoaderFixture {
    Cache cache;
    fs::path dll;
    void SetUp() override
    {
        LoaderFixture::SetUp();
        cache = make_cache("manifest");
        dll = good_shard(cache.tier("gcc"));
        cache.init();
    }
    // Parses text as the manifest of the fixture shard.
    ManifestRecord *parse(const std::string &text, int32_t *count, int32_t *prov = nullptr, uint32_t *seg = nullptr,
                          uint64_t *pair = nullptr, int32_t *has_pair = nullptr)
    {
        // Writes over the shard's real manifest instead of using a separate file, so a later
        // load_one_dll on the same shard reads exactly the text just parsed. The caller owns the
        // returned records and releases them with std::free.
        write_text(manifest_of(dll), text);
        return parse_manifest(manifest_of(dll).c_str(), count, pair, has_pair, prov, seg);
    }
};

// Every malformed manifest gives its reason, and the shard beside it loads nothing.
TEST_F(ManifestFixture, MalformedManifestsAreRefusedWithTheirReason)
{
    // F and R together form a valid two-line manifest: the function at 0x80100000 and its one
    // range of 0xC bytes, three guest words. Rows add a fault around them, so the line number in a
    // reason counts these two lines as well.
    const std::string F = "F 80100000 " + hex8(ram_crc(kFn, 12)) + "\n";
    const std::string R = "R 80100000 0000000C\n";
    struct Row {
        const char *name;
        std::string text;
        const char *reason;
    };
    // Some faults are reported by line as it is read, others by function once its ranges are
    // known. The same fault can read differently by position: an entry outside its ranges is named
    // as such when another function follows, but the last function is just called malformed.
    // Ranges exclude their end, so 0x80100000 plus 0xC does not hold 0x8010000C. RAM ends at
    // 0x80800000, and 0x807FFFF0 plus 0x14 runs four bytes past it. The F record padded with 118
    // zeros is 11 + 118 = 129 bytes, one over its limit.
    const Row rows[] = {
        {"truncated F record", "F 80100000\n", "line 1: missing field"},
        {"truncated R record", F + "R 80100000\n", "line 2: missing field"},
        {"bad hex", "F 8010G000 00000000\n" + R, "line 1: bad hex"},
        {"nine digits", "F 180100000 00000000\n" + R, "line 1: too many digits"},
        {"text after the fields", F + "R 80100000 0000000C x\n", "line 2: text after the last field"},
        {"no F record", "# nothing\n", "no F record"},
        {"F without ranges", F, "function 0x80100000 is malformed"},
        {"overlapping ranges", F + R + "R 80100008 00000008\n", "function 0x80100000 is malformed"},
        {"kuseg-form range", F + "R 00100000 0000000C\n", "function 0x80100000 is malformed"},
        {"unaligned range", F + "R 80100002 0000000C\n", "function 0x80100000 is malformed"},
        {"zero-length range", F + "R 80100000 0\n", "line 2: zero-length range"},
        {"kuseg-form range before the last function", "F 80100100 0\nR 00100100 00000010\n" + F + R,
         "function 0x80100100 is malformed"},
        {"overlapping ranges before the last function",
         "F 80100100 0\nR 80100100 00000010\nR 80100108 00000008\n" + F + R, "function 0x80100100 is malformed"},
        {"17 ranges", F + [] {
             std::string t;
             for (int i = 0; i < 17; ++i)
                 t += "R " + hex8(0x80100000u + 16u * uint32_t(i)) + " 00000010\n";
             return t;
         }(),
         "line 18: more than 16 ranges"},
        {"S after F", F + R + "S 00000000\n", "line 3: S record repeated or after an F record"},
        {"two S records", "S 80000000\nS 80000000\n" + F + R, "line 2: S record repeated or after an F record"},
        {"S with no segment", "S 20000000\n" + F + R, "line 1: S record names no segment"},
        {"kseg0 F in a kseg1 manifest", "S A0000000\n" + F + R, "line 2: F entry outside the manifest's segment"},
        {"two P records", "P 1\nP 2\n" + F + R, "line 2: second P record"},
        {"seventeen-digit P", "P 11234567812345678\n" + F + R, "line 1: too many digits"},
        {"159-byte limit", std::string(160, '#') + "\n" + F + R, "line 1: line longer than 159 bytes"},
        {"128-byte limit", "F 80100000 " + std::string(118, '0') + "\n" + R, "line 1: line longer than 128 bytes"},
        {"NUL byte", F + R + std::string("# a\0b\n", 6), "line 3: non-ASCII or NUL byte"},
        {"non-ASCII byte", F + R + "# caf\xC3\xA9\n", "line 3: non-ASCII or NUL byte"},
        {"entry twice", F + R + F + R, "entry 0x80100000 listed twice"},
        {"entry outside its ranges", "F 80100000 0\nR 80100010 00000010\n" + F + R, "entry 0x80100000 outside its ranges"},
        {"entry one past its range", "F 80100010 0\nR 80100000 00000010\n" + F + R, "entry 0x80100010 outside its ranges"},
        {"last entry one past its range", F + R + "F 8010000C 0\nR 80100000 0000000C\n",
         "function 0x8010000C is malformed"},
        {"range one word past the end of RAM", "F 807FFFF0 0\nR 807FFFF0 00000014\n" + F + R,
         "range 0x807FFFF0+0x14 outside RAM"},
    };
    for (const Row &row : rows) {
        // Starts at -1 so that the zero expected below proves the parser wrote the count on
        // failure.
        int32_t count = -1;
        ManifestRecord *recs = parse(row.text, &count);
        EXPECT_EQ(recs, nullptr) << row.name;
        // Freeing null does nothing; the call matters when the expectation above fails and records
        // did come back.
        std::free(recs);
        EXPECT_EQ(count, 0) << row.name;
        const std::string want = manifest_of(dll).string() + ": " + row.reason;
        // The loader keeps one last message, so the parser's has to be checked before load_one_dll
        // replaces it with its own, which quotes the same reason in brackets.
        EXPECT_EQ(std::string(overlay_loader_last_msg()), want) << row.name;
        EXPECT_EQ(load_one_dll(dll.c_str(), nullptr), 0) << row.name;
        EXPECT_EQ(std::string(overlay_loader_last_msg()),
                  "no/empty manifest " + manifest_of(dll).string() + " \xE2\x80\x94 DLL left to interpreter (" +
                      row.reason + ")")
            << row.name;
        EXPECT_EQ(overlay_loader_candidate_count(), 0) << row.name;
        EXPECT_EQ(overlay_loader_loaded_count(), 0) << row.name;
        // A result of -1 from run_fn means that no native code ran for the function.
        EXPECT_EQ(run_fn(), -1) << row.name;
    }
}

TEST_F(ManifestFixture, WellFormedEdgeCases)
{
    const std::string crc = hex8(ram_crc(kFn, 12));
    const std::string F = "F 80100000 " + crc + "\n";
    const std::string R = "R 80100000 0000000C\n";
    const std::string prov = "# velmorath overlay provenance hosted-v1";
    ASSERT_EQ(prov.size(), 40u);
    struct Row {
        const char *name;
        std::string text;
        int32_t provenance;
        uint64_t pair;
        int32_t has_pair;
    };
    // The first row pads a 19-byte record with 109 spaces to exactly 128 bytes, showing that the
    // CR is not counted. Provenance is 0 when absent, 1 for hosted, 2 for orphan and -1 when
    // repeated or unrecognised, and none of these stops the parse. In the last row 0x800FFFF4 plus
    // 0x10 ends at 0x80100004, so the entry is the final word covered.
    const Row rows[] = {
        {"128 bytes then CR", "F 80100000 " + crc + std::string(128 - 19, ' ') + "\r\n" + R, 0, 0, 0},
        {"R before F ignored", "R 80200000 00000004\n" + F + R, 0, 0, 0},
        {"hosted provenance with CR", prov + "\r\n" + F + R, 1, 0, 0},
        {"orphan provenance", "# velmorath overlay provenance orphan-v1\n" + F + R, 2, 0, 0},
        {"provenance twice", prov + "\n" + prov + "\n" + F + R, -1, 0, 0},
        {"odd provenance", "# velmorath overlay provenance hosted-v2\n" + F + R, -1, 0, 0},
        {"sixteen-digit pair", "P 0123456789ABCDEF\n" + F + R, 0, 0x0123456789ABCDEFull, 1},
        {"other lines ignored", "Fx 1 2\nX 1\n\n   " + F + "\t" + R + "# end", 0, 0, 0},
        {"explicit kseg0 segment", "S 80000000\n" + F + R, 0, 0, 0},
        {"entry at its range's last word", F + "R 800FFFF4 00000010\n", 0, 0, 0},
    };
    for (const Row &row : rows) {
        // The nines are values no row expects, so an output the parser failed to write would show
        // up.
        int32_t count = 0, provenance = 9, has_pair = 9;
        uint32_t seg = 0;
        uint64_t pair = 9;
        ManifestRecord *recs = parse(row.text, &count, &provenance, &seg, &pair, &has_pair);
        // This has to be an assertion, not an expectation, because the lines below read through
        // the pointer.
        ASSERT_NE(recs, nullptr) << row.name << ": " << overlay_loader_last_msg();
        EXPECT_EQ(count, 1) << row.name;
        EXPECT_EQ(recs[0].entry, kFn) << row.name;
        EXPECT_EQ(recs[0].nranges, 1) << row.name;
        // Without an S record the segment defaults to kseg0, so this holds for rows with and
        // without one.
        EXPECT_EQ(seg, 0x80000000u) << row.name;
        EXPECT_EQ(provenance, row.provenance) << row.name;
        EXPECT_EQ(pair, row.pair) << row.name;
        EXPECT_EQ(has_pair, row.has_pair) << row.name;
        std::free(recs);
    }
    // A function whose range ends exactly at the end of RAM, before the fixture's own.
    {
        int32_t n = 0;
        // 0x807FFFF0 plus 0x10 is 0x80800000, just inside the limit. The zero checksum passes
        // because parsing does not compare it with RAM, and the single digit shows that fields may
        // be shorter than eight.
        ManifestRecord *two = parse("F 807FFFF0 0\nR 807FFFF0 00000010\n" + F + R, &n);
        ASSERT_NE(two, nullptr) << overlay_loader_last_msg();
        EXPECT_EQ(n, 2);
        EXPECT_EQ(two[0].length[0], 0x10u);
        std::free(two);
    }
    // A kseg1 manifest with a kseg1 entry (its ranges are written in kseg0 form).
    int32_t count = 0;
    uint32_t seg = 0;
    ManifestRecord *recs = parse("S A0000000\nF A0100000 " + crc + "\n" + R, &count, nullptr, &seg);
    ASSERT_NE(recs, nullptr) << overlay_loader_last_msg();
    EXPECT_EQ(seg, 0xA0000000u);
    std::free(recs);
}

// A manifest naming another segment than its folder is refused at load; the folder's segment comes
// from its last component alone.
TEST_F(ManifestFixture, SegmentOfTheFolderMustMatch)
{
    // The manifest is consistent in itself, with a kseg1 entry under a kseg1 S record, so it
    // parses; what fails is the comparison with the tier folder, which counts as kseg0.
    write_text(manifest_of(dll), "S A0000000\nF A0100000 " + hex8(ram_crc(kFn, 12)) + "\nR 80100000 0000000C\n");
    EXPECT_EQ(load_one_dll(dll.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              "manifest " + manifest_of(dll).string() +
                  " names segment 0xA0000000, not its directory's 0x80000000 -- DLL left to interpreter");
    struct Row {
        const char *folder;
        const char *segment; // "" when a kseg0 manifest is accepted there
    };
    // Folder names match without regard to case, and the whole name must match: seg-kusegx is no
    // segment folder and so counts as kseg0, which the manifest written below agrees with.
    const Row rows[] = {
        {"seg-kuseg", "0x00000000"}, {"SEG-KSEG1", "0xA0000000"}, {"seg-kseg0", ""}, {"seg-kusegx", ""},
    };
    for (const Row &row : rows) {
        const fs::path copy = cache.tier("gcc") / row.folder / dll.filename();
        fs::create_directories(copy.parent_path());
        // Overwriting is needed because copy_file throws by default when the target is left from
        // an earlier run.
        fs::copy_file(dll, copy, fs::copy_options::overwrite_existing);
        write_text(manifest_of(copy), manifest_text(kFn, ram_crc(kFn, 12), {{kFn, 12}}));
        const int32_t got = load_one_dll(copy.c_str(), nullptr);
        if (row.segment[0]) {
            EXPECT_EQ(got, 0) << row.folder;
            EXPECT_EQ(std::string(overlay_loader_last_msg()),
                      "manifest " + manifest_of(copy).string() + " names segment 0x80000000, not its directory's " +
                          row.segment + " -- DLL left to interpreter")
                << row.folder;
        } else {
            EXPECT_EQ(got, 1) << row.folder << ": " << overlay_loader_last_msg();
        }
    }
}

// Checks the rule on raw instruction words: every branch or jump inside the ranges must have its
// delay slot covered by some range, and that slot must not hold another branch. Branch forms the
// rule does not accept make the whole set fail.
TEST(OverlayDelaySlots, RuleOverGuestWords)
{
    CPUState cpu = {};
    core_reset(cpu);
    constexpr uint32_t A = 0x80100000u;
    // In order these encode a no-op, a return through ra, an always-taken beq and an addiu that
    // puts a0 plus 5 in v0.
    const uint32_t nop = 0, jr_ra = 0x03E00008u, beq = 0x10000003u, addiu = 0x24820005u;
    struct Row {
        const char *name;
        std::vector<uint32_t> words;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        int32_t want;
    };
    // With 8 bytes covered, the return at A + 4 has its slot at A + 8, outside the range, so the
    // result is 0; adding a range of 4 bytes at A + 8 makes it 1. The ranges need not be one
    // block. A load in a JAL's slot is accepted, while an empty or unaligned set is refused.
    const Row rows[] = {
        {"return with its slot", {addiu, jr_ra, nop}, {{A, 12}}, 1},
        {"slot outside the range", {addiu, jr_ra, nop}, {{A, 8}}, 0},
        {"slot in a second range", {addiu, jr_ra, nop}, {{A, 8}, {A + 8, 4}}, 1},
        {"branch in the slot", {beq, jr_ra, nop}, {{A, 12}}, 0},
        {"branch-likely", {0x50000001u, nop, nop}, {{A, 12}}, 0},
        {"unknown REGIMM", {0x04020001u, nop, nop}, {{A, 12}}, 0},
        {"coprocessor branch", {0x49000001u, nop, nop}, {{A, 12}}, 0},
        {"JAL then a load", {0x0C040000u, 0x8C820000u, nop}, {{A, 12}}, 1},
        {"BLTZAL with its slot", {0x04900001u, nop, nop}, {{A, 12}}, 1},
        {"REGIMM in the slot", {0x04000001u, 0x04010001u, nop}, {{A, 12}}, 0},
        {"unaligned range", {addiu, jr_ra, nop}, {{A + 2, 8}}, 0},
        {"no range", {addiu, jr_ra, nop}, {}, 0},
    };
    for (const Row &row : rows) {
        put_words(A, row.words.data(), row.words.size());
        std::vector<uint32_t> s, l;
        for (const auto &[a, n] : row.ranges) {
            s.push_back(a);
            l.push_back(n);
        }
        EXPECT_EQ(ranges_delay_slots_hashed(s.data(), l.data(), int32_t(s.size())), row.want) << row.name;
    }
    // Seventeen ranges are one more than a manifest function may have. The result is 0 even though
    // the word the last row left at A is a plain addiu with no slot to check.
    std::vector<uint32_t> s(17, A), l(17, 4);
    EXPECT_EQ(ranges_delay_slots_hashed(s.data(), l.data(), 17), 0);
}

// A function whose manifest splits a branch from its delay slot never runs natively.
TEST_F(LoaderFixture, DelaySlotSplitNeverRuns)
{
    const Cache cache = make_cache("split");
    const fs::path dll = good_shard(cache.tier("gcc"));
    // The checksum is taken over the same 8 bytes that the range covers, so it matches guest
    // memory and cannot be what keeps the function out.
    write_text(manifest_of(dll), manifest_text(kFn, ram_crc(kFn, 8), {{kFn, 8}}));
    cache.init();
    // The library itself loads, hence 1; the refusal is per function and shows as a registered
    // count of zero.
    EXPECT_EQ(load_one_dll(dll.c_str(), nullptr), 1);
    EXPECT_EQ(overlay_loader_registered_count(), 0);
    EXPECT_EQ(run_fn(), -1);
}

TEST_F(LoaderFixture, ScanIndexesBothTiersAndTheirSegments)
{
    const Cache cache = make_cache("scan");
    const fs::path a = good_shard(cache.tier("gcc"));
    // A kuseg shard of another function in the gcc tier's kuseg folder.
    const uint32_t words[3] = {0x24820007u, 0x03E00008u, 0};
    put_words(0x80110000u, words, 3);
    // The file name and F entry use the kuseg address 0x00110000, while the words, the checksum
    // and the range use the kseg0 form 0x80110000 of the same memory.
    const fs::path b = cache.tier("gcc") / "seg-kuseg" / ("00110000_" + hex8(ram_crc(0x80110000u, 12)) + ".dll");
    std::string err;
    ASSERT_TRUE(build_shard(b, {funcs_define({0x00110000u}), "SHARD_ADDEND=7"}, err)) << err;
    write_text(manifest_of(b), "S 00000000\n" + manifest_text(0x00110000u, ram_crc(0x80110000u, 12), {{0x80110000u, 12}}));
    // Names of another form are not shards.
    write_text(cache.tier("tcc") / "00100000_00000000_1.dll", "x");
    write_text(cache.tier("tcc") / "notes.txt", "x");

    ::testing::internal::CaptureStderr();
    // Set around the init call alone, since the scan prints its inventory to stderr during init
    // and later tests should not inherit the setting.
    setenv("PSX_OVERLAY_CACHE_INVENTORY", "1", 1);
    cache.init();
    unsetenv("PSX_OVERLAY_CACHE_INVENTORY");
    const std::string inventory = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(overlay_loader_cache_index_count(), 2);
    EXPECT_EQ(overlay_loader_lazy_manifest_count(), 2);
    // Candidates are looked up by physical address, so the function at 0x80100000 is found as
    // 0x00100000. The match is on the entry itself: four bytes further on is not a candidate.
    EXPECT_EQ(overlay_loader_is_candidate(0x00100000u), 1);
    EXPECT_EQ(overlay_loader_is_candidate(0x00110000u), 1);
    EXPECT_EQ(overlay_loader_is_candidate(0x00100004u), 0);
    EXPECT_EQ(inventory, "overlay cache scan: 2 shared library file(s) indexed [arch=linux-x64]\n"
                         "  [0] " + a.filename().string() + " (region=0x00100000, functions=1)\n"
                         "  [1] " + b.filename().string() + " (region=0x00110000, functions=1)\n");
    // Every folder that passed the preflight carries the stamp.
    EXPECT_TRUE(fs::exists(cache.tier("gcc") / ".abi_0000001e.ok"));
    EXPECT_TRUE(fs::exists(cache.tier("gcc") / "seg-kuseg" / ".abi_0000001e.ok"));
    // Nothing is loaded by the scan: the kuseg function loads only when asked.
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    EXPECT_EQ(load_one_dll(b.c_str(), nullptr), 1);
    // The argument goes in a0 and the result comes back in v0, so 1 plus the addend 7 gives the 8
    // checked below.
    cpu.gpr[4] = 1;
    ASSERT_EQ(overlay_loader_dispatch(&cpu, 0x00110000u), 1);
    EXPECT_EQ(cpu.gpr[2], 8u);
    // The kseg0 address of the kuseg function is not its candidate.
    EXPECT_EQ(overlay_loader_dispatch(&cpu, 0x80110000u), 0);
}

TEST_F(LoaderFixture, PreflightRejectsStaleAbiUnlessStamped)
{
    const Cache cache = make_cache("preflight");
    good_shard(cache.tier("gcc"));
    // Builds a second shard that reports ABI 29, which is 0x1D, while this runtime expects 0x1E.
    // The explicit file name keeps it apart from the good shard in the same folder.
    const fs::path stale = good_shard(cache.tier("gcc"), {"SHARD_ABI=29"}, VM_HOST_CC, "00200000_00000000.dll");
    // A stamp of another ABI version does not count.
    write_text(cache.tier("gcc") / ".abi_0000001d.ok", "");
    cache.init();
    EXPECT_EQ(overlay_loader_cache_index_count(), 1);
    // One rejected shard is enough to withhold the stamp, so the next scan of this folder sweeps
    // it again.
    EXPECT_FALSE(fs::exists(cache.tier("gcc") / ".abi_0000001e.ok"));
    EXPECT_TRUE(fs::exists(stale)); // never deleted
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              "abi preflight: rejected 1 stale DLL(s), kept 1 in " + cache.tier("gcc").string());
    // The kept shard is loaded on demand by the first dispatch of its function.
    EXPECT_EQ(run_fn(), 15);
    EXPECT_EQ(overlay_loader_loaded_count(), 1);

    // With this ABI's stamp the sweep is skipped: the stale shard is indexed and refused at load.
    overlay_loader_reset();
    write_text(cache.tier("gcc") / ".abi_0000001e.ok", "");
    cache.init();
    EXPECT_EQ(overlay_loader_cache_index_count(), 2);
    EXPECT_EQ(load_one_dll(stale.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              "ABI/flavor mismatch in " + stale.string() +
                  ": dll=0x1D runtime=0x1E \xE2\x80\x94 rejecting without pathname deletion");
}

TEST_F(LoaderFixture, ShardsUnderAnotherCodegenTagAreReported)
{
    const Cache cache = make_cache("cgtag");
    // Places a good shard beside the folder this build reads, under a tag whose first hash
    // differs, so the scan indexes nothing and reports the mismatch.
    const fs::path other = cache.root / kGame / "gcc" / "linux-x64" / "cg18_00000000_gc00000000_f0";
    good_shard(other);
    cache.init();
    EXPECT_EQ(overlay_loader_cache_index_count(), 0);
    char mine[128];
    std::snprintf(mine, sizeof mine, "cg18_5e11a0db_gc%08x_f0", kConfigHash);
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              std::string("*** OVERLAY CACHE HASH MISMATCH: this build reads gcc/") + mine +
                  " but shards exist under gcc/cg18_00000000_gc00000000_f0. The autocompile is writing to a DIFFERENT "
                  "codegen/config hash than this runtime reads -> ALL overlays run INTERPRETED (slow). Fix "
                  "overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS build's framework.");
}

TEST_F(LoaderFixture, BiosResidentShardsArePreloaded)
{
    const Cache cache = make_cache("resident");
    const fs::path dll = good_shard(cache.tier("gcc"));
    fs::path tag = dll;
    // The marker shares the shard's path with the extension changed to .resident, and it must
    // exist before init, because the preload happens there and not at the first dispatch.
    tag.replace_extension(".resident");
    write_text(tag, "velmorath bios resident shard v1\n");
    cache.init();
    EXPECT_EQ(cache_path_is_bios_resident(dll.c_str()), 1);
    EXPECT_EQ(overlay_loader_loaded_count(), 1);
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              "preloaded 1 exact-guarded BIOS resident shard(s), 1 candidates");
    EXPECT_EQ(run_fn(), 15);
    // The lookup takes the physical address and needs the checksum to match as well: the right
    // address with checksum 0 is not found.
    EXPECT_EQ(overlay_loader_has_cached_crc(0x00100000u, ram_crc(kFn, 12)), 1);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x00100000u, 0), 0);
}

} // namespace

#include "snapshots/savestate.h"

namespace {

// The cache folder's codegen words are the ones savestates carry.
TEST(OverlayCacheLayout, CodegenWordsMatchTheSavestates)
{
    EXPECT_EQ(uint32_t(PSX_CODEGEN_HASH), kStateCodegenHash);
    EXPECT_EQ(uint32_t(PSX_CODEGEN_VERSION), kStateCodegenVersion);
    const fs::path root = shardtest::scratch("layout") / "cache";
    // The last argument is the config hash, which reappears in lower-case hex as gc00c0ffee in the
    // folder name checked below.
    overlay_loader_init(root.c_str(), shardtest::kGame, 0x00C0FFEEu);
    char dir[1024];
    ASSERT_TRUE(overlay_loader_tier_dir("tcc", dir, sizeof dir));
    EXPECT_EQ(std::string(dir), root.string() + "/SLUS-12345/tcc/linux-x64/cg18_5e11a0db_gc00c0ffee_f0");
    // Twenty bytes cannot hold the path, and the call must report failure instead of returning a
    // shortened folder name.
    EXPECT_FALSE(overlay_loader_tier_dir("tcc", dir, 20));
    // Clears the global root and game set above so that they do not carry over into another test.
    overlay_loader_reset();
}

} // namespace
