// Tests of the multiply/divide and GTE interlocks.
#include "runtime/core/muldiv_gte.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "runtime/core/cycle_freeze.h"

namespace {

class MulDivGte : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        psx_cycle_count = 1000;
        psx_devices_service_to_now();
    }
    CPUState cpu;
};

TEST_F(MulDivGte, MultiplyLatencies)
{
    struct Row {
        const char *name;
        bool is_signed;
        uint32_t operand;
        int want;
    };
    const Row rows[] = {
        {"mult 5", true, 5, 7},
        {"mult -5", true, uint32_t(-5), 7},
        {"mult 0x12345", true, 0x12345, 10},
        {"mult 0x80000000", true, 0x80000000u, 14},
        {"mult -2048", true, uint32_t(-2048), 7},
        {"mult -2049", true, uint32_t(-2049), 10},
        {"multu 0xFFFFFFFF", false, 0xFFFFFFFFu, 14},
        {"multu 0x7FF", false, 0x7FF, 7},
        {"multu 0x800", false, 0x800, 10},
        {"multu 0xFFFFF", false, 0xFFFFF, 10},
        {"multu 0x100000", false, 0x100000, 14},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.is_signed ? psx_mult_latency_s(int32_t(r.operand)) : psx_mult_latency_u(r.operand), r.want);
    }
}

TEST_F(MulDivGte, GteLatencyTable)
{
    struct Row {
        uint32_t fn;
        uint32_t want;
    };
    const Row rows[] = {{0x01, 14}, {0x06, 7}, {0x16, 43}, {0x30, 22}, {0x3F, 38}, {0x02, 0}, {0x3C, 0}, {0x2D, 4}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fn);
        EXPECT_EQ(psx_gte_cmd_latency(0x4A000000u | r.fn), r.want);
    }
}

TEST_F(MulDivGte, MfhiStalls)
{
    struct Row {
        const char *name;
        uint32_t ahead;   // ready cycle minus now
        uint8_t credit;   // consulted stall counter before
        uint64_t charged;
        uint8_t credit_after;
    };
    const Row rows[] = {
        {"unit free", 0, 3, 0, 3},
        {"one cycle ahead is absorbed", 1, 3, 0, 3},
        {"30 cycles before a divide ends", 30, 40, 30, 10},
        {"credit drops to 0, not below", 30, 12, 30, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        core_reset(cpu);
        psx_cycle_count = 1000;
        psx_devices_service_to_now();
        cpu.muldiv_ready_cycle = 1000 + r.ahead;
        cpu.stall[PSX_STALL_CONSULT] = 6;
        cpu.stall[6] = r.credit;
        psx_muldiv_stall(&cpu);
        EXPECT_EQ(psx_cycle_count - 1000, r.charged);
        EXPECT_EQ(cpu.stall[6], r.credit_after);
        if (r.ahead == 1) {
            EXPECT_EQ(cpu.muldiv_ready_cycle, 1000u);
        }
    }
}

TEST_F(MulDivGte, MuldivSetReplacesTheReadyCycle)
{
    cpu.muldiv_ready_cycle = 5000;
    EXPECT_EQ(psx_muldiv_set(&cpu, 37), 1037u);
    EXPECT_EQ(psx_cycle_count, 1000u); // no wait for the operation in flight
}

TEST_F(MulDivGte, GteCommandsBackToBack)
{
    psx_gte_set(&cpu, 14);
    EXPECT_EQ(cpu.gte_ready_cycle, 1014u);
    psx_gte_set(&cpu, 7); // waits for the first one, then its own latency
    EXPECT_EQ(psx_cycle_count, 1014u);
    EXPECT_EQ(cpu.gte_ready_cycle, 1021u);
    psx_gte_stall(&cpu);
    EXPECT_EQ(psx_cycle_count, 1021u);
}

TEST_F(MulDivGte, GteRead)
{
    psx_gte_read(&cpu, 9); // idle GTE
    EXPECT_EQ(cpu.load_latency, 0);
    EXPECT_EQ(cpu.stall[PSX_STALL_PENDING], 9u);
    cpu.gte_ready_cycle = 1012;
    psx_gte_read(&cpu, 10);
    EXPECT_EQ(cpu.load_latency, 12);
    EXPECT_EQ(psx_cycle_count, 1012u);
    EXPECT_EQ(cpu.stall[PSX_STALL_PENDING], 10u);
}

TEST_F(MulDivGte, ScaledLatencyCarriesTheFraction)
{
    psx_guest_cycle_scale_set(2);
    ASSERT_EQ(g_psx_gcs_recip_q16, 0x8000u);
    EXPECT_EQ(psx_muldiv_set(&cpu, 37), 1018u);
    EXPECT_EQ(g_psx_gcs_frac, 0x8000u);
    EXPECT_EQ(psx_muldiv_set(&cpu, 37), 1019u); // the carried half cycle completes one
    EXPECT_EQ(g_psx_gcs_frac, 0u);
    cpu.muldiv_ready_cycle = 1030;
    psx_muldiv_stall(&cpu); // waits are never scaled
    EXPECT_EQ(psx_cycle_count, 1030u);
}

TEST_F(MulDivGte, StallsFlushTheBatchFirst)
{
    psx_next_service_cycle = 5000;
    psx_cyc_charge(10);
    ASSERT_EQ(g_psx_cyc_batch, 10u);
    cpu.muldiv_ready_cycle = 1020;
    psx_muldiv_stall(&cpu);
    EXPECT_EQ(psx_cycle_count, 1020u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}

// ---- The in-line forms against the full rules ------------------------------------------------------

// A charging world the sequences run in.
struct Mode {
    const char *name;
    uint32_t scale;      // guest cycle scale divisor (1 = unscaled)
    bool scale_batched;  // scaled charges are batched too
    bool local_acc;      // charges go to a local accumulator
    bool conservative;   // conservative stepping
    bool replay;         // a load/store replay runs
    bool in_service;     // the sequence runs inside a device service
    bool frozen;         // a freeze window is open
    int32_t defer;       // translated-function nesting
    uint64_t event;      // a device event this many cycles ahead of the start (0 = none)
    bool zero_deadline;  // the next charge services the devices
};

const Mode kModes[] = {
    {"plain, far deadline", 1, false, false, false, false, false, false, 0, 0, false},
    {"plain, device event 50 ahead", 1, false, false, false, false, false, false, 0, 50, false},
    {"plain, device event 3 ahead", 1, false, false, false, false, false, false, 0, 3, false},
    {"deadline at 0", 1, false, false, false, false, false, false, 0, 0, true},
    {"scale 2, batched", 2, true, false, false, false, false, false, 0, 40, false},
    {"scale 3, unbatched", 3, false, false, false, false, false, false, 0, 40, false},
    {"local accumulator", 1, false, true, false, false, false, false, 0, 40, false},
    {"conservative stepping", 1, false, false, true, false, false, false, 0, 40, false},
    {"load/store replay", 1, false, false, false, true, false, false, 0, 40, false},
    {"inside a device service", 1, false, false, false, false, true, false, 0, 40, false},
    {"freeze window", 1, false, false, false, false, false, true, 0, 40, false},
    {"translated function (batch defer)", 1, false, false, false, false, false, false, 1, 40, false},
};

enum class Op {
    Charge,     // psx_cyc_charge(arg): an instruction's batched cycles
    CpuCharge,  // psx_cpu_charge(arg): unbatched CPU cycles
    Set,        // MULT/DIV: set with latency arg
    Stall,      // MFLO/MFHI
    Flush,      // an interrupt check or branch flush
    Credit,     // a load leaves arg cycles of shadow credit in the consulted counter
    Event,      // a device register write schedules an event arg cycles ahead
};

struct Step {
    Op op;
    uint32_t arg;
};

// Everything a step may change that anyone can read.
struct Obs {
    uint64_t clock, ready, next, full;
    uint32_t batch, limit, frac, acc;
    uint8_t credit;
    size_t log_size;
    bool operator==(const Obs &) const = default;
};

std::string describe(const Obs &o)
{
    return "clock " + std::to_string(o.clock) + " batch " + std::to_string(o.batch) + " limit " +
           std::to_string(o.limit) + " count " + std::to_string(o.full) + " ready " + std::to_string(o.ready) +
           " next " + std::to_string(o.next) + " frac " + std::to_string(o.frac) + " acc " + std::to_string(o.acc) +
           " credit " + std::to_string(o.credit) + " log " + std::to_string(o.log_size);
}

struct Trace {
    std::vector<Obs> obs;
    std::vector<std::string> log; // the fake devices' steps and service points ("sched@cycle")
};

using SetFn = uint64_t (*)(CPUState *, uint32_t);
using StallFn = void (*)(CPUState *);

uint32_t g_acc = 0;

Trace run_sequence(const Mode &m, const std::vector<Step> &steps, SetFn set, StallFn stall)
{
    CPUState cpu;
    core_reset(cpu);
    use_fake_devices();
    g_fake.log_sched = true;
    psx_cycle_count = 1000;
    psx_devices_service_to_now();
    if (m.event) {
        g_fake.event_at[1] = 1000 + m.event;
        psx_devices_recompute_deadline();
    }
    g_fake.log.clear();
    if (m.scale != 1)
        psx_guest_cycle_scale_set(m.scale);
    g_psx_gcs_batch = m.scale_batched ? 1 : 0;
    g_acc = 0;
    if (m.local_acc)
        g_psx_cyc_local_acc = &g_acc;
    g_event_step_conservative = m.conservative ? 1 : 0;
    if (m.replay) {
        g_ls_replay_active = 1;
        psx_cycle_replay_begin(1000);
    }
    PsxCycleFreezeSave save{};
    if (m.frozen)
        psx_cycle_freeze_begin(&save, 0, nullptr);
    psx_in_device_service = m.in_service ? 1 : 0;
    g_psx_cyc_bb_defer = m.defer;
    if (m.zero_deadline)
        psx_next_service_cycle = 0;
    cpu.muldiv_ready_cycle = 1000;
    cpu.stall[PSX_STALL_CONSULT] = 6;

    Trace r;
    for (const Step &s : steps) {
        switch (s.op) {
        case Op::Charge: psx_cyc_charge(s.arg); break;
        case Op::CpuCharge: psx_cpu_charge(s.arg); break;
        case Op::Set: set(&cpu, s.arg); break;
        case Op::Stall: stall(&cpu); break;
        case Op::Flush: psx_cyc_batch_flush(); break;
        case Op::Credit: cpu.stall[6] = uint8_t(s.arg); break;
        case Op::Event:
            psx_devices_mmio_sync();
            g_fake.event_at[int(s.arg % 6)] = psx_get_cycle_count() + s.arg;
            psx_devices_recompute_deadline();
            break;
        }
        r.obs.push_back(Obs{psx_cycle_count, cpu.muldiv_ready_cycle, psx_next_service_cycle, psx_get_cycle_count(),
                            g_psx_cyc_batch, g_psx_cyc_batch_limit, g_psx_gcs_frac, g_acc, cpu.stall[6],
                            g_fake.log.size()});
    }
    r.log = g_fake.log;
    g_psx_cyc_bb_defer = 0;
    psx_in_device_service = 0;
    if (m.frozen)
        psx_cycle_freeze_end(&save);
    g_psx_cyc_local_acc = nullptr;
    g_ls_replay_active = 0;
    core_reset(cpu);
    psx_devices_set_event_sources(nullptr);
    return r;
}

// Named sequences, written as an interpreter charges them: one cycle per instruction, then the unit.
struct Sequence {
    const char *name;
    std::vector<Step> steps;
};

std::vector<Sequence> sequences()
{
    std::vector<Sequence> out;
    out.push_back({"result read at once", {{Op::Charge, 1}, {Op::Set, 7}, {Op::Charge, 1}, {Op::Stall, 0}, {Op::Charge, 1}}});
    out.push_back({"result read after a few instructions",
                   {{Op::Charge, 1}, {Op::Set, 37}, {Op::Charge, 1}, {Op::Charge, 1}, {Op::Charge, 1}, {Op::Charge, 7},
                    {Op::Charge, 1}, {Op::Stall, 0}, {Op::Charge, 1}}});
    out.push_back({"result already there", {{Op::Charge, 1}, {Op::Set, 7}, {Op::Charge, 5}, {Op::Charge, 2}, {Op::Stall, 0}}});
    out.push_back({"one cycle ahead", {{Op::Charge, 1}, {Op::Set, 7}, {Op::Charge, 5}, {Op::Charge, 1}, {Op::Stall, 0}, {Op::Charge, 1}}});
    out.push_back({"wait eats shadow credit", {{Op::Charge, 1}, {Op::Set, 14}, {Op::Credit, 20}, {Op::Stall, 0}, {Op::Charge, 1}}});
    out.push_back({"across a batch limit",
                   {{Op::Charge, 30}, {Op::Charge, 30}, {Op::Set, 10}, {Op::Charge, 3}, {Op::Charge, 1}, {Op::Stall, 0},
                    {Op::Charge, 60}, {Op::Set, 37}, {Op::Charge, 5}, {Op::Stall, 0}, {Op::Charge, 1}}});
    out.push_back({"wait crosses a device deadline",
                   {{Op::Event, 20}, {Op::Charge, 1}, {Op::Charge, 1}, {Op::Set, 37}, {Op::Charge, 1}, {Op::Stall, 0},
                    {Op::Charge, 1}, {Op::Set, 7}, {Op::Charge, 1}, {Op::Stall, 0}}});
    out.push_back({"batch ends at the deadline",
                   {{Op::Event, 9}, {Op::Charge, 4}, {Op::Charge, 4}, {Op::Set, 7}, {Op::Charge, 1}, {Op::Charge, 1},
                    {Op::Stall, 0}, {Op::Charge, 1}}});
    out.push_back({"interrupt check between", {{Op::Charge, 1}, {Op::Set, 10}, {Op::Charge, 2}, {Op::Flush, 0}, {Op::Charge, 1}, {Op::Stall, 0}}});
    out.push_back({"unbatched charges between", {{Op::Charge, 3}, {Op::Set, 14}, {Op::CpuCharge, 7}, {Op::Charge, 1}, {Op::Stall, 0}}});

    // A long seeded mix of the same operations.
    std::mt19937 rng(20261217);
    Sequence mix{"seeded mix", {}};
    const uint32_t lat[] = {7, 10, 14, 37};
    for (int i = 0; i < 4000; ++i) {
        const uint32_t k = uint32_t(rng() % 100);
        if (k < 55)
            mix.steps.push_back({Op::Charge, k < 45 ? 1u : 1 + uint32_t(rng() % 12)});
        else if (k < 68)
            mix.steps.push_back({Op::Set, lat[rng() % 4u]});
        else if (k < 82)
            mix.steps.push_back({Op::Stall, 0});
        else if (k < 87)
            mix.steps.push_back({Op::Flush, 0});
        else if (k < 91)
            mix.steps.push_back({Op::CpuCharge, 5 + uint32_t(rng() % 3)});
        else if (k < 95)
            mix.steps.push_back({Op::Credit, uint32_t(rng() % 40)});
        else if (k < 96) // read one cycle early
            mix.steps.insert(mix.steps.end(), {{Op::Set, 7}, {Op::Charge, 6}, {Op::Stall, 0}});
        else
            mix.steps.push_back({Op::Event, 1 + uint32_t(rng() % 90)});
    }
    out.push_back(mix);
    return out;
}

void expect_same(const Trace &want, const Trace &got, const std::vector<Step> &steps)
{
    ASSERT_EQ(want.obs.size(), got.obs.size());
    for (size_t i = 0; i < want.obs.size(); ++i) {
        if (!(want.obs[i] == got.obs[i])) {
            ADD_FAILURE() << "step " << i << " (op " << int(steps[i].op) << " arg " << steps[i].arg << ")\n  full:    "
                          << describe(want.obs[i]) << "\n  in line: " << describe(got.obs[i]);
            return;
        }
    }
    EXPECT_EQ(want.log, got.log); // the same device steps at the same service points
}

uint64_t set_inline(CPUState *c, uint32_t l) { return psx_muldiv_set_inline(c, l); }
void stall_inline(CPUState *c) { psx_muldiv_stall_inline(c); }
uint64_t set_plain(CPUState *c, uint32_t l) { return psx_muldiv_set_inline<true>(c, l); }
void stall_plain(CPUState *c) { psx_muldiv_stall_inline<true>(c); }

TEST(MulDivInline, SameAsTheFullRulesInEveryChargingMode)
{
    for (const Sequence &q : sequences()) {
        for (const Mode &m : kModes) {
            SCOPED_TRACE(std::string(q.name) + " / " + m.name);
            const Trace want = run_sequence(m, q.steps, psx_muldiv_set_full, psx_muldiv_stall_full);
            expect_same(want, run_sequence(m, q.steps, set_inline, stall_inline), q.steps);
            expect_same(want, run_sequence(m, q.steps, psx_muldiv_set, psx_muldiv_stall), q.steps);
            // The form for callers that know the charging is plain and unscaled.
            const bool plain = m.scale == 1 && !m.local_acc && !m.conservative && !m.replay && !m.in_service;
            if (plain)
                expect_same(want, run_sequence(m, q.steps, set_plain, stall_plain), q.steps);
        }
    }
}

TEST(MulDivInline, SeedMixReachesEveryPath)
{
    // The mix must actually wait, absorb, find the unit free, and service devices mid-sequence.
    const std::vector<Sequence> qs = sequences();
    const Trace r = run_sequence(kModes[1], qs.back().steps, set_inline, stall_inline);
    size_t services = 0;
    for (const std::string &e : r.log)
        services += e.rfind("sched@", 0) == 0 ? 1 : 0;
    EXPECT_GT(services, 100u);
    int waits = 0, absorbed = 0, free_unit = 0;
    for (size_t i = 1; i < r.obs.size(); ++i) {
        if (qs.back().steps[i].op != Op::Stall)
            continue;
        const Obs &a = r.obs[i - 1];
        const Obs &b = r.obs[i];
        if (b.full > a.full)
            waits++;
        else if (a.ready == a.full + 1)
            absorbed++;
        else
            free_unit++;
    }
    EXPECT_GT(waits, 50);
    EXPECT_GT(absorbed, 3);
    EXPECT_GT(free_unit, 50);
}

// Cycle counts worked out by hand from the unit's latencies, counted from the issue cycle of the
// multiply or divide: 7, 10 or 14 cycles by the size of the multiplier, 37 for a divide.
TEST(MulDivInline, HandCountedCycles)
{
    struct Row {
        const char *name;
        std::vector<Step> steps;
        uint64_t want_count; // psx_get_cycle_count() at the end, from 1000
    };
    const Row rows[] = {
        // MULT (issue 1001, small multiplier: ready 1008); MFLO next (issue 1002), waits to 1008.
        {"mult 7 read at once", {{Op::Charge, 1}, {Op::Set, 7}, {Op::Charge, 1}, {Op::Stall, 0}}, 1008},
        // DIV at 1001, ready 1038; five instructions (1006), MFLO issue 1007, waits 31.
        {"div read after five", {{Op::Charge, 1}, {Op::Set, 37}, {Op::Charge, 1}, {Op::Charge, 1}, {Op::Charge, 1},
                                 {Op::Charge, 1}, {Op::Charge, 1}, {Op::Charge, 1}, {Op::Stall, 0}}, 1038},
        // MULT with a large multiplier at 1001 (ready 1015); a load of 7 cycles and 5 more (1014): one cycle
        // ahead is absorbed.
        {"mult 14, one ahead", {{Op::Charge, 1}, {Op::Set, 14}, {Op::Charge, 7}, {Op::Charge, 5}, {Op::Charge, 1},
                                {Op::Stall, 0}}, 1014},
        // MULT at 1001 (ready 1011); 20 cycles later the unit is free: nothing to wait for.
        {"mult 10 long done", {{Op::Charge, 1}, {Op::Set, 10}, {Op::Charge, 20}, {Op::Charge, 1}, {Op::Stall, 0}}, 1022},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Trace r = run_sequence(kModes[0], row.steps, psx_muldiv_set, psx_muldiv_stall);
        EXPECT_EQ(r.obs.back().full, row.want_count);
    }
}

// The counts a device sees: a wait that crosses a device event services the devices once, at the cycle
// the wait ends, and the event is seen there.
TEST(MulDivInline, WaitAcrossAnEventServicesOnceWhereTheWaitEnds)
{
    // Event 20 cycles ahead (1020); DIV at 1001 (ready 1038), MFLO at 1002 waits to 1038.
    const std::vector<Step> steps = {{Op::Charge, 1}, {Op::Set, 37}, {Op::Charge, 1}, {Op::Stall, 0}};
    Mode m = kModes[0];
    m.event = 20;
    const Trace got = run_sequence(m, steps, psx_muldiv_set, psx_muldiv_stall);
    EXPECT_EQ(got.obs.back().clock, 1038u);
    EXPECT_EQ(got.obs.back().batch, 0u);
    std::vector<std::string> sched;
    for (const std::string &e : got.log)
        if (e.rfind("sched@", 0) == 0 || e.find("event@") != std::string::npos)
            sched.push_back(e);
    EXPECT_EQ(sched, (std::vector<std::string>{"sched@1000", "timers-event@1020", "sched@1020", "sched@1038"}));
}

} // namespace
