// The precision shadow's acceptance windows, checkpoint rollback and suppression, and the motion
// toolkit's blending and projection replay. Expected 16.16 values are written out by hand from the
// pixel distances the cases name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "geometry/gte.h"
#include "geometry/motion.h"
#include "geometry/pgxp.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/memory.h"
#include "tests/runtime/core/interp_test_support.h"

namespace {

constexpr uint32_t kScratch = 0x1F800100u; // the scratchpad always has records
// One pixel in 16.16 fixed point: a quarter pixel is 16384 and 0.75 px is 49152.
constexpr int32_t kPx = 65536;

// Packs x into the low half and y into the high half. The cast through uint16_t keeps a negative x
// from spilling its sign bits into y: word_of(-5, 6) is 0x0006FFFB.
uint32_t word_of(int32_t sx, int32_t sy) { return uint32_t(uint16_t(sx)) | uint32_t(uint16_t(sy)) << 16; }

// A projected vertex at (x, y) in 16.16 stored into memory as SWC2 does.
void store_vertex(uint32_t addr, int32_t x, int32_t y, uint16_t z, uint32_t word)
{
    // The push has to come first: it makes this vertex the newest screen position, which is what
    // register 14 (SXY2) then stores.
    pgxp_gte_push_sxy(x, y, z, word);
    pgxp_store_gte_reg(addr, 14);
}

// Every test starts with the shadow on, a tolerance of half a pixel, and the position fallback and
// preserve-projection off; a test that needs other settings changes them itself.
class PgxpShadow : public ::testing::Test {
protected:
    void SetUp() override
    {
        CPUState cpu{};
        interp_test_reset(cpu);
        // A fatal failure here skips the test body, so no case runs with the shadow off.
        ASSERT_EQ(pgxp_set_enabled(1), 1);
        pgxp_set_tolerance(0.5f);
        pgxp_set_position_fallback(0);
        pgxp_set_preserve_projection(0);
    }
    void TearDown() override
    {
        // These settings outlive the fixture object, so they are put back for whatever test runs
        // next in the same process.
        pgxp_set_position_fallback(1);
        pgxp_set_preserve_projection(0);
        pgxp_set_enabled(0);
    }
};

struct WindowCase {
    const char *name;
    // Kept apart from the word because the drawn position can differ from the word's halves:
    // 0x0800 is 2048 as a 16-bit half but -2048 as an 11-bit signed number.
    int32_t sx, sy;        // the integer position the GPU draws
    uint32_t word;         // the packet word
    int32_t x, y;          // the precise position stored
    int preserve;          // preserve-projection window on
    float tolerance;
    int want;              // 2 precise, 0 integer
    // Read only when want is 0: the depth output is then expected to be 300 instead of 0.
    bool depth_kept;       // the depth is given although the position is refused
};

TEST_F(PgxpShadow, AcceptanceWindows)
{
    // Each x is a whole pixel plus a fraction. 10 * kPx + 49152 is 10.75, which is 0.75 px from
    // the drawn 10. 58982 / 65536 is about 0.9, so the preserve-projection cases lie 4.9 px away,
    // at 14.9.
    const WindowCase cases[] = {
        {"a quarter pixel is accepted", 10, 20, word_of(10, 20), 10 * kPx + 16384, 20 * kPx, 0, 0.5f, 2, false},
        {"0.75 px beyond the 0.5 px tolerance keeps only the depth", 10, 20, word_of(10, 20), 10 * kPx + 49152,
         20 * kPx, 0, 0.5f, 0, true},
        {"an integer part one off is a mismatch", 10, 20, word_of(10, 20), 11 * kPx + 16384, 20 * kPx, 0, 0.5f, 0,
         false},
        {"preserve projection: 4.9 px within its window, judged by a wide tolerance", 10, 20, word_of(10, 20),
         10 * kPx + 4 * kPx + 58982, 20 * kPx, 1, 5.0f, 2, false},
        {"preserve projection: 4.9 px beyond the 0.5 px tolerance", 10, 20, word_of(10, 20),
         10 * kPx + 4 * kPx + 58982, 20 * kPx, 1, 0.5f, 0, true},
        {"a negative tolerance accepts any distance in the window", 10, 20, word_of(10, 20), 10 * kPx + 49152,
         20 * kPx, 0, -1.0f, 2, false},
        {"a half of 0x0800 drawn as -2048 moves the precise x with it", -2048, 20, word_of(0x0800, 20),
         0x0800 * kPx + 8192, 20 * kPx, 0, 0.5f, 2, false},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.name);
        pgxp_set_preserve_projection(c.preserve);
        pgxp_set_tolerance(c.tolerance);
        // Every case overwrites the same word, so a record left by the case before cannot decide
        // the result.
        store_vertex(kScratch, c.x, c.y, 300, c.word);
        // Starting values that no case expects: a lookup that refuses the vertex must still write
        // both coordinates, and -1 would show that it did not.
        int32_t px = -1, py = -1;
        uint16_t pz = 0;
        EXPECT_EQ(pgxp_get_precise_vertex(kScratch, c.word, c.sx, c.sy, &px, &py, &pz), c.want);
        if (c.want == 2) {
            // The shift is zero where the word's x is the drawn x. In the last case it is -2048 -
            // 2048 = -4096 pixels, so the precise 2048.125 becomes -2047.875 and the fraction
            // survives.
            const int32_t moved = c.x + (c.sx - int16_t(c.word & 0xFFFFu)) * kPx;
            EXPECT_EQ(px, moved);
            EXPECT_EQ(py, c.y);
            EXPECT_EQ(pz, 300);
        } else {
            // A refused vertex comes back as the integer position scaled to 16.16, here 10 as
            // 655360, so a caller can use the outputs whatever the verdict.
            EXPECT_EQ(px, c.sx * kPx);
            EXPECT_EQ(py, c.sy * kPx);
            EXPECT_EQ(pz, c.depth_kept ? 300 : 0);
        }
        // The probe has no outputs but must reach the same verdict as the full lookup for the same
        // record.
        EXPECT_EQ(pgxp_probe_precise_vertex(kScratch, c.word, c.sx, c.sy), c.want);
    }
}

TEST_F(PgxpShadow, AWordChangedByAnUntrackedWriteIsNotDrawnPrecisely)
{
    const uint32_t word = word_of(10, 20);
    store_vertex(kScratch, 10 * kPx + 100, 20 * kPx + 100, 50, word);
    int32_t px, py;
    uint16_t pz;
    // Adding 1 to the word moves its x from 10 to 11, and the drawn x follows. The request agrees
    // with itself, and only the stored record is out of date.
    EXPECT_EQ(pgxp_get_precise_vertex(kScratch, word + 1, 11, 20, &px, &py, &pz), 0) << "the word changed";
    // The refusal above must not drop the record: asking with the original word still finds it.
    EXPECT_EQ(pgxp_get_precise_vertex(kScratch, word, 10, 20, &px, &py, &pz), 2);
    pgxp_invalidate_word(kScratch);
    EXPECT_EQ(pgxp_get_precise_vertex(kScratch, word, 10, 20, &px, &py, &pz), 0);
}

// Every field of every record a checkpoint may touch.
std::vector<int32_t> snapshot(const std::vector<uint32_t> &addrs)
{
    std::vector<int32_t> out;
    for (uint32_t a : addrs) {
        int32_t cur, flags, x, y;
        uint32_t value;
        int16_t z;
        pgxp_debug_shadow(0, a, &cur, &value, &flags, &x, &y, &z);
        // Six integers per record in a fixed order, so two snapshots can be compared as plain
        // vectors.
        out.insert(out.end(), {cur, int32_t(value), flags, x, y, z});
    }
    // The screen position registers, SXY0 to SXY2 and SXYP. A push shifts the queue, so a rollback
    // has to restore all of them and not just the newest.
    for (uint32_t r = 12; r < 16; ++r) {
        int32_t cur, flags, x, y;
        uint32_t value;
        int16_t z;
        pgxp_debug_shadow(2, r, &cur, &value, &flags, &x, &y, &z);
        out.insert(out.end(), {cur, int32_t(value), flags, x, y, z});
    }
    return out;
}

TEST_F(PgxpShadow, CheckpointRollbackRestoresExactly)
{
    gte_geometry_correction_set(1);
    // Two neighbouring scratchpad words, two neighbouring RAM words and the last word of the 2 MiB
    // RAM. Only the first and third get a record before the checkpoint, so the rollback must both
    // bring back old records and remove new ones.
    const std::vector<uint32_t> addrs = {kScratch, kScratch + 4, 0x80010000u, 0x80010004u, 0x801FFFFCu};
    store_vertex(addrs[0], 3 * kPx + 7, 4 * kPx + 9, 11, word_of(3, 4));
    store_vertex(addrs[2], -5 * kPx + 1, 6 * kPx + 2, 12, word_of(-5, 6));
    const std::vector<int32_t> before = snapshot(addrs);
    const uint32_t gen = pgxp_test_generation();
    const uint32_t geom_gen = gte_geometry_generation();

    gte_precision_checkpoint_begin();
    store_vertex(addrs[0], 30 * kPx, 40 * kPx, 1, word_of(30, 40));
    gte_precision_checkpoint_begin(); // nested: changes nothing on its own rollback
    store_vertex(addrs[1], 31 * kPx, 41 * kPx, 2, word_of(31, 41));
    // The first word now has two changes to undo. The final state must be the 3 px record from
    // before the checkpoint, not the 30 px one this write replaces.
    store_vertex(addrs[0], 32 * kPx, 42 * kPx, 3, word_of(32, 42)); // written twice
    gte_precision_checkpoint_rollback();
    EXPECT_NE(snapshot(addrs), before) << "the inner rollback leaves the outer checkpoint's changes";
    store_vertex(addrs[3], 33 * kPx, 43 * kPx, 4, word_of(33, 43));
    store_vertex(addrs[4], 34 * kPx, 44 * kPx, 5, word_of(34, 44));
    // An invalidation counts as a change too: this word had a record when the outer checkpoint
    // opened, and the rollback must bring it back.
    pgxp_invalidate_word(addrs[2]);
    // The second rollback closes the outer checkpoint. Each begin is paired with one rollback, and
    // only this one undoes anything.
    gte_precision_checkpoint_rollback();

    EXPECT_EQ(snapshot(addrs), before);
    // The generations must be the old ones as well, since a record counts as current only in the
    // generation it was written in.
    EXPECT_EQ(pgxp_test_generation(), gen);
    EXPECT_EQ(gte_geometry_generation(), geom_gen);
    gte_geometry_correction_set(0);
}

TEST_F(PgxpShadow, SuppressionDefersInvalidationAndStopsTheHooks)
{
    const uint32_t gen = pgxp_test_generation();
    EXPECT_EQ(pgxp_suppress_begin(), 0);
    EXPECT_EQ(g_pgxp_active, 0);
    EXPECT_EQ(g_pgxp_interp_hooks, 0);
    pgxp_invalidate_all();
    EXPECT_EQ(pgxp_test_generation(), gen) << "deferred while suppressed";
    // The held-back invalidation takes effect here, which is why the generation moves on by one
    // only after the hooks are back.
    pgxp_suppress_end();
    EXPECT_EQ(g_pgxp_active, 1);
    EXPECT_EQ(pgxp_test_generation(), gen + 1);
}

// ---- Word shadows ----

constexpr uint32_t insn_mfc2(uint32_t rt, uint32_t rd) { return 0x12u << 26 | rt << 16 | rd << 11; }
// The builders fill in only the opcode and register fields. In MTC2 the 4 at bit 21 tells it from
// MFC2, which has 0 there.
constexpr uint32_t insn_mtc2(uint32_t rt, uint32_t rd) { return 0x12u << 26 | 4u << 21 | rt << 16 | rd << 11; }
// Base and offset stay zero because the hooks are handed the address as an argument. 0x2B is 43,
// and SWC2's 0x3A is 58, the opcodes the ring test reads back.
constexpr uint32_t insn_sw(uint32_t rt) { return 0x2Bu << 26 | rt << 16; }
constexpr uint32_t insn_swc2(uint32_t reg) { return 0x3Au << 26 | reg << 16; }


TEST_F(PgxpShadow, AWordShadowIsPutBackOnlyInsideACheckpointThatUndoesIt)
{
    const uint32_t word = word_of(7, 8), ram = 0x80020000u, other = 0x80020010u;
    store_vertex(ram, 7 * kPx + 300, 8 * kPx + 400, 90, word);
    PGXPWordShadow copy{};
    ASSERT_EQ(pgxp_capture_word_shadow(0xA0020000u, word, &copy), 1) << "any view of the word";
    // The copy names its word by physical address, so a capture through 0xA0020000 can be restored
    // through 0x80020000.
    EXPECT_EQ(copy.address, 0x00020000u);
    EXPECT_EQ(copy.valid, 1u);
    EXPECT_EQ(copy.x, 7 * kPx + 300);
    EXPECT_EQ(copy.z, 90);

    PGXPWordShadow bad{};
    EXPECT_EQ(pgxp_capture_word_shadow(ram + 2, word, &bad), 0) << "unaligned";
    EXPECT_EQ(pgxp_capture_word_shadow(0xC0000000u, word, &bad), 0) << "above the segments";
    EXPECT_EQ(pgxp_capture_word_shadow(0x1F801810u, word, &bad), 0) << "an I/O port";
    EXPECT_EQ(pgxp_capture_word_shadow(ram, word, nullptr), 0);

    EXPECT_EQ(pgxp_restore_word_shadow(ram, word, &copy), 0) << "no checkpoint is open";
    gte_precision_checkpoint_begin();
    // Drops the live record, so that a later precise result can come only from the restored copy.
    pgxp_invalidate_word(ram);
    int32_t px = 0, py = 0;
    uint16_t pz = 0;
    EXPECT_EQ(pgxp_get_precise_vertex(ram, word, 7, 8, &px, &py, &pz), 0);
    EXPECT_EQ(pgxp_restore_word_shadow(ram, word + 1, &copy), 0) << "the word changed";
    EXPECT_EQ(pgxp_restore_word_shadow(other, word, &copy), 0) << "another word needs the relocated form";
    EXPECT_EQ(pgxp_restore_word_shadow(ram, word, &copy), 1);
    EXPECT_EQ(pgxp_get_precise_vertex(ram, word, 7, 8, &px, &py, &pz), 2);
    EXPECT_EQ(px, 7 * kPx + 300);
    // The plain form insists on the captured address; this one accepts another address as long as
    // the word is the same.
    EXPECT_EQ(pgxp_restore_relocated_word_shadow(other, word, &copy), 1);
    EXPECT_EQ(pgxp_get_precise_vertex(other, word, 7, 8, &px, &py, &pz), 2);
    gte_precision_checkpoint_rollback();
    EXPECT_EQ(pgxp_get_precise_vertex(other, word, 7, 8, &px, &py, &pz), 0) << "the rollback undid the restore";

    // Starts a new generation. Address and word still match and a checkpoint is open, so the
    // copy's age alone is left to refuse it.
    pgxp_invalidate_all();
    gte_precision_checkpoint_begin();
    EXPECT_EQ(pgxp_restore_word_shadow(ram, word, &copy), 0) << "captured in an older generation";
    gte_precision_checkpoint_rollback();
}

TEST_F(PgxpShadow, AFlaggedScreenWordKeepsItsRecordMovedByTheFlag)
{
    const uint32_t word = word_of(10, 20);
    pgxp_gte_push_sxy(10 * kPx + kPx / 4, 20 * kPx, 100, word);
    // word + 1 turns x from 10 into 11, which a GPU drawing 11 bits would see.
    EXPECT_EQ(pgxp_store_flagged_gte_sxy(kScratch, 14, word, word + 1), 0) << "the low 11 bits changed";
    EXPECT_EQ(pgxp_store_flagged_gte_sxy(kScratch + 2, 14, word, word), 0) << "unaligned";
    EXPECT_EQ(pgxp_store_flagged_gte_sxy(kScratch, 11, word, word), 0) << "not a screen register";
    // Bit 12 of x set: a GPU drawing 11 bits sees the same x; the record moves by 4096 pixels.
    const uint32_t flagged = word | 0x1000u;
    ASSERT_EQ(pgxp_store_flagged_gte_sxy(kScratch, 14, word, flagged), 1);
    int32_t cur = 0, flags = 0, x = 0, y = 0;
    uint32_t value = 0;
    int16_t z = 0;
    ASSERT_TRUE(pgxp_debug_shadow(0, kScratch, &cur, &value, &flags, &x, &y, &z));
    EXPECT_EQ(value, flagged);
    // The flagged half is 0x100A, or 4106, so the record's 10.25 becomes 4106.25. Its low 11 bits
    // are still 10, and y and the depth stay as they were.
    EXPECT_EQ(x, (10 + 4096) * kPx + kPx / 4);
    EXPECT_EQ(y, 20 * kPx);
    EXPECT_EQ(z, 100);
}

// ---- Diagnostic rings ----

TEST_F(PgxpShadow, RingsRecordOnlyWhileArmed)
{
    const PgxpStoreRecord *stores = nullptr;
    // Starts at a nonzero value, so reading 0 below proves that the call writes the size.
    uint32_t n = 1;
    EXPECT_EQ(pgxp_store_ring(&stores, &n), 0u);
    EXPECT_EQ(stores, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(pgxp_rings_bytes(), 0u);
    CPUState cpu{};
    const uint32_t word = word_of(3, 4);
    pgxp_gte_push_sxy(3 * kPx + 5, 4 * kPx + 6, 7, word);
    psx_pgxp_cop2(&cpu, insn_swc2(14), word, kScratch);
    EXPECT_EQ(pgxp_store_ring(nullptr, nullptr), 0u) << "unarmed, nothing is kept";

    ASSERT_TRUE(pgxp_rings_arm());
    // Entries times bytes per entry for the three rings: 10485760 + 7864320 + 196608 = 18546688
    // bytes. Changing a ring's length or a record's size means changing this sum too.
    EXPECT_EQ(pgxp_rings_bytes(), 262144u * 40 + 65536u * 120 + 8192u * 24);
    uint32_t pc = 0x80011234u, frame = 77;
    // Addresses are handed over, not values. Both variables are locals, so the sources are reset
    // to null before this function returns.
    pgxp_set_trace_sources(&pc, &frame);
    psx_pgxp_cop2(&cpu, insn_swc2(14), word, kScratch);
    // Only the tracking hook is called, not the instruction itself, so the test puts the word into
    // the register by hand.
    cpu.gpr[9] = word;
    psx_pgxp_cop2(&cpu, insn_mfc2(9, 14), word, 0);
    psx_pgxp_store(&cpu, insn_sw(9), kScratch + 4, word);
    int32_t x, y;
    uint16_t z;
    // Nothing was ever stored at this word, so the load fails and leaves the one entry expected in
    // the miss ring.
    EXPECT_EQ(pgxp_load_precise_word(kScratch + 8, word, &x, &y, &z), 0);
    PgxpTriangleDetail tri{};
    tri.opcode = 0x30;
    pgxp_note_triangle_detail(&tri);
    pgxp_set_trace_sources(nullptr, nullptr);

    // The SWC2 and the SW made while armed. The SWC2 before arming is missing, and the MFC2 is no
    // store.
    ASSERT_EQ(pgxp_store_ring(&stores, &n), 2u);
    EXPECT_EQ(n, 262144u);
    EXPECT_EQ(stores[0].opcode, 58);
    EXPECT_EQ(stores[0].source, 14);
    EXPECT_EQ(stores[0].pc, pc);
    EXPECT_EQ(stores[0].frame, frame);
    // Sequence numbers start at 0, so the second store has 1.
    EXPECT_EQ(stores[1].seq, 1u);
    EXPECT_EQ(stores[1].opcode, 43);
    EXPECT_EQ(stores[1].address, kScratch + 4);
    // For SW the source is a CPU register, for the SWC2 above it was a GTE register. The opcode
    // tells which numbering applies.
    EXPECT_EQ(stores[1].source, 9);
    EXPECT_EQ(stores[1].source_current, 1);
    // The fraction of 5 / 65536 went from the GTE through CPU register 9 into memory, which the
    // integer word alone could not carry.
    EXPECT_EQ(stores[1].x, 3 * kPx + 5);
    const PgxpMissRecord *misses = nullptr;
    ASSERT_EQ(pgxp_word_miss_ring(&misses, &n), 1u);
    EXPECT_EQ(misses[0].address, kScratch + 8);
    EXPECT_EQ(misses[0].reason, 1) << "untracked";
    const PgxpTriangleDetail *tris = nullptr;
    ASSERT_EQ(pgxp_tri_ring(&tris, &n), 1u);
    EXPECT_EQ(tris[0].opcode, 0x30);
    EXPECT_EQ(tris[0].checkpoint, 0);

    // Disarming brings the byte count to 0 and the ring calls back to null, so pointers taken
    // while armed must not be used after this.
    pgxp_rings_disarm();
    EXPECT_EQ(pgxp_rings_bytes(), 0u);
    EXPECT_EQ(pgxp_store_ring(&stores, &n), 0u);
    EXPECT_EQ(stores, nullptr);
}

// ---- The GPU's command port ----

TEST_F(PgxpShadow, AWordStoredToTheCommandPortCarriesItsRecordToItsPlace)
{
    CPUState cpu{};
    const uint32_t word = word_of(12, 34);
    // Sets up a tracked word in CPU register 9: the push creates the record, and the MFC2 hook
    // below moves it to the register that the stores read.
    pgxp_gte_push_sxy(12 * kPx + 4096, 34 * kPx + 8192, 55, word);
    cpu.gpr[9] = word;
    psx_pgxp_cop2(&cpu, insn_mfc2(9, 14), word, 0);
    // Words that reach the port have no RAM address of their own, so each is looked up at the
    // port's address plus four bytes per position in the command.
    const uint32_t place = kPgxpGp0Port + 4 * 3;
    int32_t px = 0, py = 0;
    uint16_t pz = 0;

    // A port store works in two steps: the store stages the record, then pgxp_gp0_port_word gives
    // it to a position. The second argument is 1 for a word from the CPU and 0 for one from DMA.
    psx_pgxp_store(&cpu, insn_sw(9), 0xBF801810u, word); // any view of the port
    pgxp_gp0_port_word(3, 1, word);
    ASSERT_EQ(pgxp_get_precise_vertex(place, word, 12, 34, &px, &py, &pz), 2);
    EXPECT_EQ(px, 12 * kPx + 4096);
    EXPECT_EQ(py, 34 * kPx + 8192);
    EXPECT_EQ(pz, 55);

    pgxp_gp0_port_word(3, 1, word);
    EXPECT_EQ(pgxp_probe_precise_vertex(place, word, 12, 34), 0) << "a staged record serves one word only";
    // Stages the record again, so that the refusal below comes from the DMA word and not from an
    // empty stage.
    psx_pgxp_store(&cpu, insn_sw(9), 0x1F801810u, word);
    pgxp_gp0_port_word(3, 0, word);
    EXPECT_EQ(pgxp_probe_precise_vertex(place, word, 12, 34), 0) << "a word from DMA clears the place";
    // Position -1 files the word nowhere but still uses up the staged record, so the matching word
    // that follows finds none.
    pgxp_gp0_port_word(-1, 1, word + 1);
    pgxp_gp0_port_word(3, 1, word);
    EXPECT_EQ(pgxp_probe_precise_vertex(place, word, 12, 34), 0) << "the staged record went with another word";
    psx_pgxp_store(&cpu, insn_sw(9), 0x1F801810u, word);
    // Adding 0x10000 raises y from 34 to 35, so the staged record belongs to a different word than
    // the one that arrives.
    pgxp_gp0_port_word(3, 1, word + 0x10000u);
    EXPECT_EQ(pgxp_probe_precise_vertex(place, word + 0x10000u, 12, 35), 0) << "a record of another word";
}

// ---- MVMVA ----


struct MvmvaCase {
    const char *name;
    // The matrix and translation vector selectors, placed at bits 17 and 13 of the command word
    // below.
    uint32_t mx, cv;
    int cpu_mode;
    uint32_t ir1; // the console's IR1
    bool precise; // IR1 carries 5.125 (half of the precise 10.25) out of the command
};

// VX0 = 10 with a precise 10.25 (a projected screen x moved into V0), RT11 = 0.5: MAC1 = IR1 = 5 and,
// where the precision may travel, 0.5 x 10.25 = 5.125. A store of IR1 in CPU mode writes that scalar
// as the memory word's precise x: 5.125 px = 5 x 65536 + 8192.
TEST_F(PgxpShadow, MvmvaCarriesPreciseInputsIntoItsResults)
{
    const MvmvaCase cases[] = {
        {"rotation matrix, translation vector", 0, 0, 1, 5, true},
        {"rotation matrix, background colour", 0, 1, 1, 5, true},
        {"no translation", 0, 3, 1, 5, true},
        // The far-colour form drops the first column, the reserved matrix reads zeros here.
        {"the far-colour form never produces a scalar", 0, 2, 1, 0, false},
        {"the reserved matrix never does", 3, 0, 1, 0, false},
        {"outside CPU mode nothing travels", 0, 0, 0, 5, false},
    };
    for (const MvmvaCase &c : cases) {
        SCOPED_TRACE(c.name);
        pgxp_set_cpu_mode(c.cpu_mode);
        CPUState cpu{};
        const uint32_t v0 = word_of(10, 20);
        // With every translation vector zero, the choice among them adds nothing, so IR1 is 5 for
        // each of the forms that keep the first column.
        for (uint32_t r = 0; r < 32; ++r)
            gte_write_ctrl(&cpu, r, 0);
        // Matrix elements have 12 fraction bits, so 2048 / 4096 is 0.5.
        gte_write_ctrl(&cpu, 0, 2048); // RT11 = 0.5, every other element 0
        gte_write_data(&cpu, 0, v0);
        gte_write_data(&cpu, 1, 0);
        // The integer inputs are already in the GTE; these steps give V0 its precise side by the
        // path a game would use: screen register 14, MFC2 to CPU register 8, then MTC2 to VXY0.
        pgxp_gte_push_sxy(10 * kPx + kPx / 4, 20 * kPx, 100, v0);
        cpu.gpr[8] = v0;
        psx_pgxp_cop2(&cpu, insn_mfc2(8, 14), v0, 0);
        psx_pgxp_cop2(&cpu, insn_mtc2(8, 0), v0, 0);
        // Bit 19 asks for the 12-bit shift: 2048 * 10 = 20480, and 20480 >> 12 = 5.
        psx_hle_gte_execute(&cpu, 0x4A000012u | 1u << 19 | c.mx << 17 | c.cv << 13);
        const uint32_t ir1 = gte_read_data(&cpu, 9);
        ASSERT_EQ(ir1, c.ir1);
        cpu.gpr[9] = ir1;
        // A scalar in IR1 is seen only once it reaches memory, so it is moved to register 9 and
        // stored from there.
        psx_pgxp_cop2(&cpu, insn_mfc2(9, 9), ir1, 0);
        psx_pgxp_store(&cpu, insn_sw(9), kScratch, ir1);
        int32_t cur = 0, flags = 0, x = 0, y = 0;
        uint32_t value = 0;
        int16_t z = 0;
        ASSERT_TRUE(pgxp_debug_shadow(0, kScratch, &cur, &value, &flags, &x, &y, &z));
        EXPECT_EQ(value, c.ir1);
        if (c.precise) {
            EXPECT_EQ(flags & (kPgxpX | kPgxpY), kPgxpX | kPgxpY);
            EXPECT_EQ(x, 5 * kPx + 8192);
        } else {
            // The word still has a record with the right integer value; it just must not claim a
            // precise x.
            EXPECT_EQ(flags & kPgxpX, 0);
        }
    }
    // The fixture's TearDown leaves CPU mode alone, so the test switches it off itself.
    pgxp_set_cpu_mode(0);
}

// ---- Motion blending ----

class Motion : public ::testing::Test {
protected:
    void SetUp() override
    {
        CPUState cpu{};
        interp_test_reset(cpu);
        set = psx_motion_set_create(16);
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override { psx_motion_set_destroy(set); }
    // Writes three angles into consecutive halfwords of guest memory, where the toolkit reads them
    // and later writes the blended ones. A full turn is 4096.
    void angles(uint32_t addr, int16_t a, int16_t b, int16_t c)
    {
        psx_host_write_half(addr, uint16_t(a));
        psx_host_write_half(addr + 2, uint16_t(b));
        psx_host_write_half(addr + 4, uint16_t(c));
    }
    MotionSet *set = nullptr;
};

struct AngleCase {
    int16_t prev, cur;
    double t;
    uint16_t want;
};

TEST_F(Motion, AnglesBlendTheShortWayRound)
{
    const uint32_t a = 0x80100000u;
    // 10 - 4090 is -4080, and adding a full turn gives +16, the short way. Half of that is the 8
    // used in the first case.
    const AngleCase cases[] = {
        {4090, 10, 0.5, 2},    // 4090 + 8 = 4098, written modulo 4096
        {4090, 10, 0.0, 4090}, // t = 0: the previous frame
        {4090, 10, 1.0, 10},   // t = 1: the current frame
        {10, 4090, 0.5, 2},    // the same short way backwards: 10 - 8
        {100, 300, 0.25, 150},
    };
    for (const AngleCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.prev) + " -> " + std::to_string(c.cur) + " at " + std::to_string(c.t));
        // Forgets the frames of the previous case, which used the same numbers, key and address.
        psx_motion_invalidate(set);
        psx_motion_begin(set, 10);
        angles(a, c.prev, 0, 0);
        ASSERT_EQ(psx_motion_track(set, 5, a, 7), 1);
        // Closes frame 10 and makes it the previous frame. The next prepare returns 1 because the
        // same key, address and identity turn up again in frame 11.
        psx_motion_prepare(set, nullptr, nullptr);
        psx_motion_begin(set, 11);
        angles(a, c.cur, 0, 0);
        ASSERT_EQ(psx_motion_track(set, 5, a, 7), 1);
        ASSERT_EQ(psx_motion_prepare(set, nullptr, nullptr), 1u);
        // Overwrites the current angles in guest memory with the blend, which is why the result is
        // read back from there.
        psx_motion_apply(set, c.t);
        EXPECT_EQ(psx_guest_read_half(a), c.want);
    }
}

TEST_F(Motion, FramesMoreThanEightApartDoNotPair)
{
    const uint32_t a = 0x80100010u;
    // Counted from frame 10, 19 is nine frames on and does not pair, while 18 is exactly eight and
    // still does.
    for (int32_t second : {19, 18}) {
        psx_motion_invalidate(set);
        psx_motion_begin(set, 10);
        ASSERT_EQ(psx_motion_track(set, 3, a, 1), 1);
        psx_motion_prepare(set, nullptr, nullptr);
        psx_motion_begin(set, second);
        ASSERT_EQ(psx_motion_track(set, 3, a, 1), 1);
        MotionPrepareStats st{};
        EXPECT_EQ(psx_motion_prepare(set, nullptr, &st), second == 18 ? 1u : 0u) << second;
    }
}

TEST_F(Motion, AMirrorImageIsNeverSlerped)
{
    PSXMotionMatrix id{}, mirror{}, out{};
    // 4096 is 1.0, so this is the identity. Negating the last diagonal element makes a reflection,
    // which no rotation can reach from the identity.
    id.m[0] = id.m[4] = id.m[8] = 4096;
    mirror = id;
    mirror.m[8] = -4096;
    EXPECT_EQ(psx_motion_blend_matrix(&id, &mirror, 0.5, 0, &out), 0);
    // A refused blend still fills the output, with the second matrix unchanged, so the caller
    // draws the current frame's pose.
    EXPECT_EQ(std::memcmp(&out, &mirror, sizeof out), 0);
}

TEST_F(Motion, QuarterTurnSlerpsToTheEighthTurn)
{
    PSXMotionMatrix a{}, b{}, out{};
    a.m[0] = a.m[4] = a.m[8] = 4096;
    // 90 degrees about z.
    b.m[1] = -4096, b.m[3] = 4096, b.m[8] = 4096;
    b.t[0] = 100;
    ASSERT_EQ(psx_motion_blend_matrix(&a, &b, 0.5, 0, &out), 1);
    // Averaging the elements would give 2048 here. 4096 * cos 45° = 2896.3 shows that the rotation
    // itself was interpolated; the translation is simply halved, from 100 to 50.
    const int16_t c = int16_t(std::lround(4096 * std::cos(M_PI / 4))); // 2896
    EXPECT_EQ(out.m[0], c);
    EXPECT_EQ(out.m[1], -c);
    EXPECT_EQ(out.m[3], c);
    EXPECT_EQ(out.m[4], c);
    EXPECT_EQ(out.m[8], 4096);
    EXPECT_EQ(out.t[0], 50);
}

// Zero bytes leave the xor step without effect, so the value is the FNV-1a start value multiplied
// by the prime twelve times. It fixes how many bytes go into the hash.
TEST_F(Motion, IdentityIsFnv1aOfTwelveZeroBytes) { EXPECT_EQ(psx_motion_identity(0, 0, 0), 0xE23C62B5u); }

// ---- Projection replay ----

TEST(ProjectionReplay, BlendsOnlyInsideARenderPass)
{
    ProjectionHistory *h = psx_projection_create(64);
    ASSERT_NE(h, nullptr);
    CPUState c{};
    // The return address and the vertex stay the same throughout, so the captured commands differ
    // only in the pose.
    c.gpr[31] = 0x80012340u;
    c.gte_data[0] = 0x00100020u;
    c.gte_data[1] = 0x30;
    auto set_pose = [&](int32_t trx) {
        c.gte_ctrl[0] = 4096, c.gte_ctrl[1] = 0, c.gte_ctrl[2] = 4096u << 16, c.gte_ctrl[3] = 0, c.gte_ctrl[4] = 4096;
        c.gte_ctrl[5] = uint32_t(trx), c.gte_ctrl[6] = 0, c.gte_ctrl[7] = 1000;
    };
    const uint32_t rtps = 0x0180001u;
    // Two captured frames whose x translation goes from 100 to 200. The second finds its partner
    // in the first, hence the one blended command below.
    for (int32_t trx : {100, 200}) {
        psx_projection_capture_begin(h);
        set_pose(trx);
        EXPECT_EQ(psx_projection_command(&c, rtps), 0) << "capturing never rewrites";
        psx_projection_capture_end(h, 1, 1000.0);
    }
    ProjectionStats st{};
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.captured, 1u);
    EXPECT_EQ(st.blended, 1u);

    psx_projection_replay_begin(h, 0x8000); // no render pass: ignored
    // A null hook pointer means that no replay has started.
    EXPECT_EQ(g_psx_projection_command, nullptr);

    g_psx_render_pass_active = 1;
    // The blend factor is in 16.16, so 0x8000 is one half: 100 + (200 - 100) / 2 = 150.
    psx_projection_replay_begin(h, 0x8000);
    set_pose(200);
    EXPECT_EQ(psx_projection_command(&c, rtps), 1);
    EXPECT_EQ(int32_t(c.gte_ctrl[5]), 150) << "halfway between the frames";
    // The replayed command overwrote the translation with 150, so the pose is set again. The
    // second command is then the same as the first and is refused only because its capture is used
    // up.
    set_pose(200);
    EXPECT_EQ(psx_projection_command(&c, rtps), 0) << "each capture is replayed once";
    g_psx_render_pass_active = 0;
    // With the pass flag cleared this begin is ignored too, and the end and destroy that follow
    // must still leave the hook pointer null.
    psx_projection_replay_begin(h, 0x8000);
    psx_projection_replay_end(h);
    psx_projection_destroy(h);
    EXPECT_EQ(g_psx_projection_command, nullptr);
}

} // namespace
