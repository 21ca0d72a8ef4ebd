// gte: the GTE's registers in CPUState (stored form), the COP2 transfers and the command
// dispatcher: each command unpacks the registers into a GTEState on the stack, runs, feeds the
// rings and hooks, packs back and charges its time. Owns the command counter, the caller's return
// address, the replay sandbox and the ordering-table batching switches. Main thread only.
#include "geometry/gte.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "geometry/gte_internal.h"
#include "geometry/pgxp.h"
#include "geometry/vorn_ot.h"
#include "geometry/widescreen.h"
#include "runtime/core/muldiv_gte.h"

GteProjectionHook g_psx_projection_command = nullptr;

namespace Velmorath::GTE {

static uint64_t s_gte_exec_count = 0;           // commands executed outside the sandbox
static uint32_t s_gte_caller_ra = 0;            // guest r31 at the last command
static bool s_gte_replay_sandbox = false;       // replayed guest code runs: record nothing
static uint32_t s_gte_replay_saved_caller_ra = 0; // s_gte_caller_ra when the sandbox opened
static uint64_t s_gte_unknown_reported = 0;     // bit n: unknown command n already reported
// Ordering-table batching switches, read from the environment on the first RTPT (-1 = not yet).
static int s_sib_batch = -1;
static int s_sib_avsz = -1;
static int32_t s_sib_bias = 0;
static int32_t s_sib_force_idx = -1;

// Control registers 4, 12, 20, 26, 27, 29 and 30 hold 16-bit values, stored sign-extended.
constexpr uint32_t kCtrlHalfMask = 0x6C101010u;

static uint32_t sext16(uint32_t v) { return uint32_t(int32_t(int16_t(v))); }

int32_t leading_count(uint32_t v)
{
    const uint32_t x = (v & 0x80000000u) ? ~v : v;
    return x == 0 ? 32 : __builtin_clz(x);
}

static uint32_t colour_of_words(const uint32_t *d)
{
    return packed_colour(int32_t(d[9]), int32_t(d[10]), int32_t(d[11]));
}

bool gte_sandbox_open() { return s_gte_replay_sandbox; }
uint32_t gte_caller_ra() { return s_gte_caller_ra; }

// ---- Stored form ----

static void unpack_matrix(const uint32_t *k, int16_t m[9])
{
    std::memcpy(m, k, 8 * sizeof(int16_t));
    m[8] = int16_t(k[4]);
}

static void pack_matrix(const int16_t m[9], uint32_t *k)
{
    for (int i = 0; i < 4; ++i)
        k[i] = uint16_t(m[2 * i]) | uint32_t(uint16_t(m[2 * i + 1])) << 16;
    k[4] = uint32_t(int32_t(m[8]));
}

static void unpack_vertices(const uint32_t *d, GTEState *s)
{
    for (int i = 0; i < 3; ++i) {
        std::memcpy(s->V[i], &d[2 * i], 2 * sizeof(int16_t));
        s->V[i][2] = int16_t(d[2 * i + 1]);
    }
}

// What the perspective transforms read: vertices, the screen and depth FIFOs, the rotation,
// translation, screen offset, H and the depth-cue coefficients. They write every IR and MAC.
static void unpack_projection(const uint32_t *d, const uint32_t *k, GTEState *s)
{
    unpack_vertices(d, s);
    std::memcpy(s->SXY, &d[12], sizeof s->SXY);
    s->SXYP = d[14];
    for (int i = 0; i < 4; ++i)
        s->SZ[i] = uint16_t(d[16 + i]);
    unpack_matrix(k, s->RT);
    s->TRX = int32_t(k[5]);
    s->TRY = int32_t(k[6]);
    s->TRZ = int32_t(k[7]);
    s->OFX = int32_t(k[24]);
    s->OFY = int32_t(k[25]);
    s->H = uint16_t(k[26]);
    s->DQA = int16_t(k[27]);
    s->DQB = int32_t(k[28]);
}

// What the colour commands read besides the vertices: RGBC, IR, MAC, the colour FIFO, the light
// and light-colour matrices, the background and far colours.
static void unpack_colour_terms(const uint32_t *d, const uint32_t *k, GTEState *s)
{
    std::memcpy(s->RGB, &d[20], sizeof s->RGB);
    std::memcpy(s->MAC, &d[24], sizeof s->MAC);
    s->RGBC = d[6];
    for (int i = 0; i < 4; ++i)
        s->IR[i] = int16_t(d[8 + i]);
    unpack_matrix(k + 8, s->L);
    s->RBK = int32_t(k[13]);
    s->GBK = int32_t(k[14]);
    s->BBK = int32_t(k[15]);
    unpack_matrix(k + 16, s->LR);
    s->RFC = int32_t(k[21]);
    s->GFC = int32_t(k[22]);
    s->BFC = int32_t(k[23]);
}

static void unpack(const uint32_t *d, const uint32_t *k, GTEState *s)
{
    unpack_projection(d, k, s);
    unpack_colour_terms(d, k, s);
    s->OTZ = uint16_t(d[7]);
    s->RES1 = d[23];
    s->LZCS = int32_t(d[30]);
    s->LZCR = leading_count(d[30]);
    s->ZSF3 = int16_t(k[29]);
    s->ZSF4 = int16_t(k[30]);
    s->FLAG = k[31] & kFlagWritable;
}

// What the perspective transforms write: the screen and depth FIFOs, IR, MAC and FLAG.
static void pack_projection_results(const GTEState *s, uint32_t *d, uint32_t *k)
{
    std::memcpy(&d[12], s->SXY, sizeof s->SXY);
    std::memcpy(&d[24], s->MAC, sizeof s->MAC);
    for (int i = 0; i < 4; ++i) {
        d[8 + i] = uint32_t(int32_t(s->IR[i]));
        d[16 + i] = s->SZ[i];
    }
    d[15] = s->SXY[2];
    d[28] = d[29] = packed_colour(s->IR[1], s->IR[2], s->IR[3]);
    k[31] = s->FLAG;
}

// What the colour commands write: MAC1-3, IR1-3 (and so IRGB and ORGB), the colour FIFO, FLAG.
static void pack_colour_results(const GTEState *s, uint32_t *d, uint32_t *k)
{
    for (int i = 1; i < 4; ++i) {
        d[24 + i] = uint32_t(s->MAC[i]);
        d[8 + i] = uint32_t(int32_t(s->IR[i]));
    }
    d[28] = d[29] = packed_colour(s->IR[1], s->IR[2], s->IR[3]);
    std::memcpy(&d[20], s->RGB, sizeof s->RGB);
    k[31] = s->FLAG;
}

// The registers any command writes: those of the transforms plus the colour FIFO and OTZ.
static void pack_results(const GTEState *s, uint32_t *d, uint32_t *k)
{
    pack_projection_results(s, d, k);
    std::memcpy(&d[20], s->RGB, sizeof s->RGB);
    d[7] = s->OTZ;
}

static void pack(const GTEState *s, uint32_t *d, uint32_t *k)
{
    for (int i = 0; i < 3; ++i) {
        d[2 * i] = uint16_t(s->V[i][0]) | uint32_t(uint16_t(s->V[i][1])) << 16;
        d[2 * i + 1] = uint32_t(int32_t(s->V[i][2]));
        d[12 + i] = s->SXY[i];
        d[20 + i] = s->RGB[i];
    }
    d[6] = s->RGBC;
    d[7] = s->OTZ;
    for (int i = 0; i < 4; ++i) {
        d[8 + i] = uint32_t(int32_t(s->IR[i]));
        d[16 + i] = s->SZ[i];
        d[24 + i] = uint32_t(s->MAC[i]);
    }
    d[15] = s->SXY[2];
    d[23] = s->RES1;
    d[28] = d[29] = packed_colour(s->IR[1], s->IR[2], s->IR[3]);
    d[30] = uint32_t(s->LZCS);
    d[31] = uint32_t(s->LZCR);
    pack_matrix(s->RT, k);
    k[5] = uint32_t(s->TRX);
    k[6] = uint32_t(s->TRY);
    k[7] = uint32_t(s->TRZ);
    pack_matrix(s->L, k + 8);
    k[13] = uint32_t(s->RBK);
    k[14] = uint32_t(s->GBK);
    k[15] = uint32_t(s->BBK);
    pack_matrix(s->LR, k + 16);
    k[21] = uint32_t(s->RFC);
    k[22] = uint32_t(s->GFC);
    k[23] = uint32_t(s->BFC);
    k[24] = uint32_t(s->OFX);
    k[25] = uint32_t(s->OFY);
    k[26] = uint32_t(int32_t(int16_t(s->H)));
    k[27] = uint32_t(int32_t(s->DQA));
    k[28] = uint32_t(s->DQB);
    k[29] = uint32_t(int32_t(s->ZSF3));
    k[30] = uint32_t(int32_t(s->ZSF4));
    k[31] = s->FLAG;
}

// ---- Register semantics on the 64 stored words ----

static inline uint32_t read_data_word(const uint32_t *d, uint32_t reg)
{
    switch (reg) {
    case 1: case 3: case 5: case 8: case 9: case 10: case 11: return sext16(d[reg]);
    case 7: case 16: case 17: case 18: case 19: return d[reg] & 0xFFFFu;
    case 15: return d[14];
    case 28: case 29: return colour_of_words(d);
    case 31: return uint32_t(leading_count(d[30]));
    default: return reg < 32 ? d[reg] : 0;
    }
}

static inline void write_data_word(uint32_t *d, uint32_t reg, uint32_t value)
{
    switch (reg) {
    case 1: case 3: case 5: case 8: d[reg] = sext16(value); break;
    case 9: case 10: case 11:
        d[reg] = sext16(value);
        d[28] = d[29] = colour_of_words(d);
        break;
    case 7: case 16: case 17: case 18: case 19: d[reg] = value & 0xFFFFu; break;
    case 14: d[14] = d[15] = value; break;
    case 15:
        d[12] = d[13];
        d[13] = d[14];
        d[14] = d[15] = value;
        break;
    case 28:
        d[9] = (value & 0x1Fu) << 7;
        d[10] = ((value >> 5) & 0x1Fu) << 7;
        d[11] = ((value >> 10) & 0x1Fu) << 7;
        d[28] = d[29] = value & 0x7FFFu;
        break;
    case 29: d[28] = d[29] = colour_of_words(d); break;
    case 30:
        d[30] = value;
        d[31] = uint32_t(leading_count(value));
        break;
    case 31: d[31] = uint32_t(leading_count(d[30])); break;
    default:
        if (reg < 32)
            d[reg] = value;
        break;
    }
}

static uint32_t read_ctrl_word(const uint32_t *k, uint32_t reg)
{
    if (reg > 31)
        return 0;
    return ((kCtrlHalfMask >> reg) & 1u) ? sext16(k[reg]) : k[reg];
}

static void write_ctrl_word(uint32_t *k, uint32_t reg, uint32_t value)
{
    if (reg > 31)
        return;
    if ((kCtrlHalfMask >> reg) & 1u)
        k[reg] = sext16(value);
    else if (reg == 31)
        k[31] = (value & kFlagWritable) | ((value & kFlagSummaryMask) ? 0x80000000u : 0u);
    else
        k[reg] = value;
}

static void canonicalize_words(uint32_t *d, uint32_t *k)
{
    for (uint32_t reg : {1u, 3u, 5u, 8u, 9u, 10u, 11u})
        d[reg] = sext16(d[reg]);
    for (uint32_t reg : {7u, 16u, 17u, 18u, 19u})
        d[reg] &= 0xFFFFu;
    d[15] = d[14];
    d[28] = d[29] = colour_of_words(d);
    d[31] = uint32_t(leading_count(d[30]));
    for (uint32_t reg = 0; reg < 32; ++reg)
        if ((kCtrlHalfMask >> reg) & 1u)
            k[reg] = sext16(k[reg]);
}

void gte_mtc2(GTEState *s, uint8_t reg, uint32_t value)
{
    uint32_t d[32], k[32];
    pack(s, d, k);
    write_data_word(d, reg, value);
    unpack(d, k, s);
}

uint32_t gte_mfc2(const GTEState *s, uint8_t reg)
{
    uint32_t d[32], k[32];
    pack(s, d, k);
    return read_data_word(d, reg);
}

void gte_ctc2(GTEState *s, uint8_t reg, uint32_t value)
{
    uint32_t d[32], k[32];
    pack(s, d, k);
    write_ctrl_word(k, reg, value);
    unpack(d, k, s);
    s->FLAG = k[31]; // the summary bit a write computed stays visible on the record
}

uint32_t gte_cfc2(const GTEState *s, uint8_t reg)
{
    uint32_t d[32], k[32];
    pack(s, d, k);
    return read_ctrl_word(k, reg);
}

// ---- Command dispatch ----

static void report_unknown(uint32_t insn)
{
    const uint32_t funct = insn & 0x3Fu;
    if ((s_gte_unknown_reported >> funct) & 1u)
        return;
    s_gte_unknown_reported |= 1ull << funct;
    std::fprintf(stderr, "velmorath runtime: unknown GTE command 0x%07X (function 0x%02X) ignored\n",
                 insn & 0x1FFFFFFu, funct);
}

static void run_command(GTEState *s, uint32_t insn)
{
    switch (insn & 0x3Fu) {
    case kNCLIP: gte_nclip(s, insn); break;
    case kOP: gte_op(s, insn); break;
    case kDPCS: gte_dpcs(s, insn); break;
    case kINTPL: gte_intpl(s, insn); break;
    case kMVMVA: gte_mvmva(s, insn); break;
    case kNCDS: gte_ncds(s, insn); break;
    case kCDP: gte_cdp(s, insn); break;
    case kNCDT: gte_ncdt(s, insn); break;
    case kNCCS: gte_nccs(s, insn); break;
    case kCC: gte_cc(s, insn); break;
    case kNCS: gte_ncs(s, insn); break;
    case kNCT: gte_nct(s, insn); break;
    case kSQR: gte_sqr(s, insn); break;
    case kDCPL: gte_dpcl(s, insn); break;
    case kDPCT: gte_dpct(s, insn); break;
    case kAVSZ3: gte_avsz3(s, insn); break;
    case kAVSZ4: gte_avsz4(s, insn); break;
    case kGPF: gte_gpf(s, insn); break;
    case kGPL: gte_gpl(s, insn); break;
    case kNCCT: gte_ncct(s, insn); break;
    default: break;
    }
}

static bool env_on(const char *name)
{
    const char *v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

static int32_t env_int(const char *name, int32_t fallback)
{
    const char *v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

// One game's ordering-table batching diagnostic: after an RTPT from one of its four projection
// call sites, guest r18 is pointed at an ordering-table slot chosen by depth.
static void ot_batching(CPUState *c)
{
    if (s_sib_batch < 0) {
        s_sib_batch = env_on("PSX_VORN_SIB_OT_BATCH");
        s_sib_avsz = env_on("PSX_VORN_SIB_OT_AVSZ");
        s_sib_bias = env_int("PSX_VORN_SIB_OT_BIAS", 0);
        s_sib_force_idx = env_int("PSX_VORN_SIB_OT_IDX", -1);
        if (s_sib_batch)
            std::printf("velmorath: PSX_VORN_SIB_OT_BATCH enabled (bias=%d idx=%d)\n", s_sib_bias, s_sib_force_idx);
        else if (s_sib_avsz)
            std::printf("velmorath: PSX_VORN_SIB_OT_AVSZ enabled (main OTZ>>5, bias=%d)\n", s_sib_bias);
    }
    if (!s_sib_batch && !s_sib_avsz)
        return;
    const uint32_t ra = s_gte_caller_ra;
    if (ra != 0x80069C3Cu && ra != 0x80069C60u && ra != 0x80069C84u && ra != 0x80069CA8u)
        return;
    uint32_t base = 0;
    if (s_sib_batch) {
        base = psx_vorn_wood_batch_ot();
        if (base == 0)
            base = psx_vorn_sibling_ot_hint();
    } else if (c->gpr[7] >= 0xFFCu) {
        base = c->gpr[7] - 0xFFCu;
    }
    if (base == 0)
        return;
    int64_t index = s_sib_force_idx;
    if (index < 0) {
        const uint32_t *d = c->gte_data; // SZ1-SZ3, stored zero-extended
        index = ((int64_t(d[17]) + d[18] + d[19]) * int16_t(c->gte_ctrl[29]) >> 17) + s_sib_bias;
        if (index < 0)
            index = 0;
    }
    if (index > 0x7FF)
        index = 0x7FF;
    c->gpr[18] = base + uint32_t(index) * 4u;
}

// Counts the command outside the sandbox and notes its caller; true when it is to be recorded.
static inline bool note_command(const CPUState *c)
{
    const bool record = !s_gte_replay_sandbox;
    if (record)
        ++s_gte_exec_count;
    s_gte_caller_ra = c->gpr[31];
    return record;
}

// RTPS (count 1) or RTPT (count 3). With every setting neutral and nothing listening the transform
// works on the stored words themselves; otherwise on a working copy with every hook.
static void project(CPUState *c, uint32_t insn, int count)
{
    uint32_t saved_pose[8];
    bool hooked = false;
    if (g_psx_projection_command) [[unlikely]] {
        std::memcpy(saved_pose, c->gte_ctrl, sizeof saved_pose);
        hooked = g_psx_projection_command(c, insn) != 0;
    }
    const bool record = note_command(c);
    if (record)
        psx_ws_note_gte_project(uint32_t(count));
    uint32_t *d = c->gte_data, *k = c->gte_ctrl;
    if (const StoredProjection stored = gte_rtp_stored_path(insn, count)) [[likely]] {
        stored(d, k, insn);
    } else {
        GTEState s;
        unpack_projection(d, k, &s);
        s.FLAG = 0;
        if (count == 3)
            gte_rtpt(&s, insn);
        else
            gte_rtps(&s, insn);
        if (s.FLAG & kFlagSummaryMask)
            s.FLAG |= 0x80000000u;
        if (g_pgxp_active)
            pgxp_gte_op_end(insn & 0x3Fu);
        if (record && gte_fg_source_enabled()) {
            const uint32_t site = c->gpr[31] & 0x1FFFFFFFu;
            for (int i = 0; i < count; ++i)
                fgsrc_note(&s, s.SXY[3 - count + i], site, s.V[i]);
        }
        pack_projection_results(&s, d, k);
    }
    // The record is taken before a hook's matrix is put back: it shows what was projected.
    if (record)
        gte_rings_note_projection(d, k, insn);
    if (hooked)
        std::memcpy(k, saved_pose, sizeof saved_pose);
    if (count == 3 && record)
        ot_batching(c);
}

// Every other command, on a working copy of the registers.
static void compute(CPUState *c, uint32_t insn)
{
    const uint32_t funct = insn & 0x3Fu;
    const bool record = note_command(c);
    // The colour commands touch few registers, and they run once or three times per lit polygon.
    const bool colour = (kColourCommands >> funct) & 1u;
    GTEState s;
    if (colour) {
        unpack_vertices(c->gte_data, &s);
        unpack_colour_terms(c->gte_data, c->gte_ctrl, &s);
    } else {
        unpack(c->gte_data, c->gte_ctrl, &s);
    }
    int16_t ir_before[4];
    if (funct == kINTPL)
        std::memcpy(ir_before, s.IR, sizeof ir_before);

    s.FLAG = 0;
    run_command(&s, insn);
    if (s.FLAG & kFlagSummaryMask)
        s.FLAG |= 0x80000000u;

    if (g_pgxp_active)
        pgxp_gte_op_end(funct);
    if (funct == kINTPL && record)
        gte_rings_note_intpl(&s, ir_before);
    if (colour)
        pack_colour_results(&s, c->gte_data, c->gte_ctrl);
    else
        pack_results(&s, c->gte_data, c->gte_ctrl);
}

static void execute(CPUState *c, uint32_t insn, bool charge)
{
    const uint32_t funct = insn & 0x3Fu;
    if (!((kKnownCommands >> funct) & 1u)) [[unlikely]] {
        // The console's GTE runs undocumented garbage for these; guest code never issues them on
        // purpose, so one report and no effect keeps the process alive.
        report_unknown(insn);
        return;
    }
    if (funct == kRTPT || funct == kRTPS)
        project(c, insn, funct == kRTPT ? 3 : 1);
    else
        compute(c, insn);
    if (charge)
        psx_gte_set(c, psx_gte_cmd_latency(insn));
}

} // namespace Velmorath::GTE

using namespace Velmorath::GTE;

void gte_execute(CPUState *state, uint32_t command) { execute(state, command, true); }

void psx_hle_gte_execute(CPUState *state, uint32_t command) { execute(state, command, false); }

uint32_t gte_read_data(CPUState *state, uint32_t reg) { return read_data_word(state->gte_data, reg); }

void gte_write_data(CPUState *state, uint32_t reg, uint32_t value)
{
    write_data_word(state->gte_data, reg, value);
    if (g_pgxp_active && reg >= 12 && reg <= 15)
        pgxp_gte_reg_written(reg, value);
}

uint32_t gte_read_ctrl(CPUState *state, uint32_t reg) { return read_ctrl_word(state->gte_ctrl, reg); }

void gte_write_ctrl(CPUState *state, uint32_t reg, uint32_t value) { write_ctrl_word(state->gte_ctrl, reg, value); }

void gte_canonicalize_cpu_state(CPUState *state)
{
    canonicalize_words(state->gte_data, state->gte_ctrl);
    pgxp_invalidate_all();
    gte_precision_timeline_invalidate();
}

uint64_t gte_get_exec_count() { return s_gte_exec_count; }

int gte_replay_side_effects_begin()
{
    if (s_gte_replay_sandbox)
        return 0;
    s_gte_replay_saved_caller_ra = s_gte_caller_ra;
    s_gte_replay_sandbox = true;
    pgxp_suppress_begin();
    return 1;
}

void gte_replay_side_effects_end()
{
    if (!s_gte_replay_sandbox)
        return;
    pgxp_suppress_end();
    s_gte_caller_ra = s_gte_replay_saved_caller_ra;
    s_gte_replay_sandbox = false;
}
