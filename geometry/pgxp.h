// pgxp: the PGXP precision shadow. Beside every guest word and register that may carry a screen
// position it keeps a record with the position at 16 fractional bits, its depth and validity; the
// GTE writes records when it projects, the interpreter's hooks carry them through loads, stores and
// arithmetic, and the GPU asks for them when it draws a vertex word. A record counts only while its
// integer word is unchanged in the half it refines. Off at start; main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/machine.h"

// g_pgxp_interp_hooks (machine.h) follows g_pgxp_active: the interpreter calls the update hooks
// (psx_pgxp_load to psx_pgxp_cop2) only while it is set.

// Nonzero while PGXP is enabled and not suppressed; every hook returns at once while it is 0, so
// the GTE skips its calls then.
extern int32_t g_pgxp_active;

// The shadow record of one word or register.
struct PGXPValue {
    int32_t x, y;      // 16.16 screen position
    int16_t z;         // depth (the GTE's SZ), with kPgxpZ
    uint16_t flags;    // kPgxp* bits
    uint32_t value;    // the integer word the record refines
    uint32_t generation; // counts only while equal to the shadow's generation
    float projection[4]; // with kPgxpProjection
};
static_assert(sizeof(PGXPValue) == 36, "shadow record layout");

enum : uint16_t {
    kPgxpX = 0x01,          // x refines the low half
    kPgxpY = 0x02,          // y refines the high half
    kPgxpZ = 0x04,          // depth valid
    kPgxpProjection = 0x08, // projection record valid
    kPgxpRoundX = 0x10,     // x's integer part may be one off: window [-1, +2) pixels
    kPgxpRoundY = 0x20,
};

// ---- Interpreter hooks (after the instruction ran) ----
void pgxp_invalidate_word(uint32_t addr);
void psx_pgxp_load(CPUState *state, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_store(CPUState *state, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_alu(CPUState *state, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
void psx_pgxp_muldiv(CPUState *state, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t a, uint32_t b);
void psx_pgxp_cop2(CPUState *state, uint32_t insn, uint32_t value, uint32_t address);

// ---- The GPU's command port ----
// A word the CPU stores to the command port carries the stored register's record to the GPU. The
// GPU calls this as each such word arrives, with the word's place in its command (-1 for a word
// that starts none, such as VRAM data) and whether the word came through the port: the staged
// record (only when it describes this word) becomes the record of the place, which the lookups below
// reach at kPgxpGp0Port + 4 * place. A place filled by DMA gets no record there (its words are found
// at their RAM addresses).
constexpr uint32_t kPgxpGp0Port = 0x1F801810u;
void pgxp_gp0_port_word(int32_t place, int32_t from_port, uint32_t word);

// ---- Precise-vertex lookups for the GPU ----
// One triangle the GPU drew with PGXP on, as the triangle ring keeps it.
struct PgxpTriangleDetail {
    uint64_t seq;       // set by the ring
    uint32_t frame;
    uint32_t packet;    // guest address of the command, or the port's
    uint8_t opcode;
    uint8_t checkpoint; // set by the ring: 1 while a checkpoint is open
    struct {
        uint8_t hit;
        uint32_t word_index;
        int32_t x, y;
        uint32_t word;
        int32_t fx, fy;
        uint16_t depth;
    } v[3];
};

// The 16.16 position (and depth) of the vertex word at addr that the GPU draws at (x, y): 2 from
// the shadow, 1 from the geometry-correction cache, 0 none (outputs the integer position; the
// depth may still be given when only the tolerance refused the position).
int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t x, int32_t y, int32_t *px, int32_t *py,
                            uint16_t *depth);
// The same result code without outputs or statistics.
int pgxp_probe_precise_vertex(uint32_t addr, uint32_t word, int32_t x, int32_t y);
// 1 with the word's precise x, y (16.16) and its non-zero depth.
int32_t pgxp_load_precise_word(uint32_t addr, uint32_t word, int32_t *x, int32_t *y, uint16_t *z);
// 1 with the word's projection record (tracking on, record current, equal, x, y and projection valid).
int32_t pgxp_load_projection(uint32_t addr, uint32_t word, float out[4]);
void pgxp_note_triangle(int precise_vertices);
void pgxp_note_triangle_detail(const PgxpTriangleDetail *detail);
void pgxp_note_rect_bypass(int bypassed);
void pgxp_note_nclip(int32_t disagree, int32_t corrected);

// ---- Switches (setters return what they stored) ----
int32_t pgxp_set_enabled(int on);
uint32_t pgxp_enabled();
int32_t pgxp_active();
// Tracking through loads, stores and arithmetic with the scalar shadows.
int32_t pgxp_set_cpu_mode(int on);
int32_t pgxp_cpu_mode();
int32_t pgxp_set_projection_tracking(int32_t on);
int32_t pgxp_projection_tracking();
float pgxp_set_tolerance(float pixels); // negative: any distance accepted
float pgxp_tolerance();
int32_t pgxp_set_position_fallback(int32_t on);
int32_t pgxp_position_fallback();
int32_t pgxp_set_preserve_projection(int32_t on);
int32_t pgxp_preserve_projection();
int32_t pgxp_set_culling(int32_t on);
int32_t pgxp_culling();
// The built-in PGXP mod's request; taken (and cleared) when the session is armed.
void pgxp_mod_request(int32_t want, int32_t cpu, int32_t cull);
int32_t pgxp_mod_requested(int32_t *cpu, int32_t *cull);
int32_t pgxp_mod_request_take(int32_t *cpu, int32_t *cull);

// ---- Invalidation, suppression, checkpoints ----
// Every record stops counting (one generation step; deferred while suppressed).
void pgxp_invalidate_all();
int32_t pgxp_suppress_begin();
int32_t pgxp_suppress_end();
// Nested: only the outermost rollback restores every record written since its begin.
int32_t pgxp_checkpoint_begin();
int32_t pgxp_checkpoint_rollback();

// ---- Word shadows for mods ----
// The portable copy of one memory word's record.
struct PGXPWordShadow {
    uint32_t address;    // canonical physical address (RAM mirrors folded)
    uint32_t word;
    uint32_t generation; // the shadow's generation at capture
    uint32_t valid;      // 1 when the record counted and described word
    int32_t x, y;
    int16_t z;
    uint16_t flags;
    float projection[4];
};
static_assert(sizeof(PGXPWordShadow) == 44, "word shadow layout");
// 1 with the copy of the record of the word at addr (RAM, scratchpad or the mod GPU-DMA arena,
// aligned, at most 0xBFFFFFFF); 0 for anything else or a null out.
int32_t pgxp_capture_word_shadow(uint32_t addr, uint32_t word, PGXPWordShadow *out);
// Puts a copy back inside an open, lossless checkpoint (so the rollback undoes it): the word and the
// generation must still be the copy's, the target the copy's own word (any word of those regions for
// the relocated form), and a valid copy needs PGXP on. 1 when restored; 0 refuses and changes nothing.
int32_t pgxp_restore_word_shadow(uint32_t addr, uint32_t word, const PGXPWordShadow *shadow);
int32_t pgxp_restore_relocated_word_shadow(uint32_t addr, uint32_t word, const PGXPWordShadow *shadow);

// ---- GTE hand-offs ----
struct GTEMvmvaRecord;
// A perspective record of one projected vertex.
struct PgxpProjection {
    float x, y, z, w;
};

// A GTE data register was written by MTC2 or LWC2.
void pgxp_gte_reg_written(uint32_t reg, uint32_t value);
// After every GTE command.
void pgxp_gte_op_end(uint32_t funct);
// A vertex projected by RTPS/RTPT; x and y in 16.16.
void pgxp_gte_push_sxy(int32_t x, int32_t y, uint16_t z, uint32_t sxy);
// 1 with a re-projected 16.16 position computed from the unshifted accumulators.
int32_t pgxp_project_precise(int64_t acc1, int64_t acc2, int64_t acc3, int32_t shift, int32_t ir1, int32_t ir2,
                             int32_t sz3, uint32_t h, int32_t ofx, int32_t ofy, int64_t num, int64_t den, int32_t *x,
                             int32_t *y);
// 1 when the re-projected position is acceptable for the screen word.
int32_t pgxp_ppp_accept(int32_t x, int32_t y, uint32_t sxy);
void pgxp_gte_set_projection(const PgxpProjection *projection);
int32_t pgxp_get_gte_projection(uint32_t slot, uint32_t word, PgxpProjection *out);
void pgxp_gte_mvmva(const GTEMvmvaRecord *record);
// 1 with the precise NCLIP value (16.16 products) of three screen words whose records all hold.
int32_t pgxp_gte_nclip_precise(const uint32_t sxy[3], int64_t *out);
// SXY0..SXYP (slot 0..3): 1 with the precise x, y of a current record (the word must match when check).
int32_t pgxp_get_gte_sxy(uint32_t slot, int32_t *x, int32_t *y);
int32_t pgxp_get_gte_sxy_checked(uint32_t slot, uint32_t word, int32_t check, int32_t *x, int32_t *y);
// SWC2 of a GTE data register into memory: the word takes the register's record.
void pgxp_store_gte_reg(uint32_t addr, uint32_t reg);
// A mod service: a screen register (12..15) stored at addr with flag bits above the GPU's 11 changed
// (the word agrees with the register in the low 11 bits of both halves); the memory word takes the
// register's record moved by the same amount. 1 when stored; needs a current record with depth.
int32_t pgxp_store_flagged_gte_sxy(uint32_t addr, uint32_t reg, uint32_t reg_word, uint32_t stored);

// ---- Diagnostics ----
struct PgxpStats {
    uint64_t lookups, dataflow_hit, fallback_hit, native, value_mismatch, trunc_reject, tolerance_reject, depth_only,
        w_valid, produced, swc2_stores, ppp_produced, ppp_window_fallback, tri_precise, tri_mixed, tri_native,
        rect_bypass, rect_partial, nclip_precise, nclip_disagree, nclip_corrected, word_lookups, word_hit,
        word_untracked, word_mismatch, word_partial, word_no_z;
};
void pgxp_get_stats(PgxpStats *out);

// The diagnostic rings: every tracked SH, SW and SWC2 (store ring, 262,144 records), every triangle
// drawn with PGXP on (65,536) and every failed precise-word lookup (8,192). Each record starts with
// its sequence number and goes to sequence modulo the ring's size. They hold storage and record only
// while armed (start-up registers them as the diagnostic ring "pgxp"); disarming frees them and
// starts the counts over.
struct PgxpStoreRecord {
    uint64_t seq;
    uint32_t frame, pc;   // through the trace sources (0 without)
    uint32_t address, value;
    uint8_t opcode;       // 41 SH, 43 SW, 58 SWC2
    uint8_t source;       // the stored CPU or GTE register
    uint8_t source_current;
    uint8_t pad;
    uint16_t source_flags;
    uint16_t written_flags; // 0 when the written record is not current
    int32_t x, y;         // of the written record
};
struct PgxpMissRecord {
    uint64_t seq;
    uint32_t address, word, record_word; // record_word 0 without a record
    uint8_t flags, current;
    uint8_t reason;       // 1 untracked, 2 word mismatch, 3 x and y not both valid, 4 no depth
    uint8_t pad;
};
bool pgxp_rings_arm();
void pgxp_rings_disarm();
uint64_t pgxp_rings_bytes();
// Each gives its ring's base and size (null and 0 while unarmed) and the records ever written.
uint64_t pgxp_store_ring(const PgxpStoreRecord **base, uint32_t *count);
uint64_t pgxp_tri_ring(const PgxpTriangleDetail **base, uint32_t *count);
uint64_t pgxp_word_miss_ring(const PgxpMissRecord **base, uint32_t *count);
// Where the store ring reads the current guest pc and frame (null: 0).
void pgxp_set_trace_sources(const uint32_t *pc, const uint32_t *frame);
// The record of a memory address (kind 0), CPU register 0..33 (1) or GTE data register (2): 1 when
// it exists; current is 1 when it counts.
int32_t pgxp_debug_shadow(int32_t kind, uint32_t index, int32_t *current, uint32_t *value, int32_t *flags,
                          int32_t *x, int32_t *y, int16_t *z);
uint32_t pgxp_test_generation();
void pgxp_test_set_generation(uint32_t generation);
int32_t pgxp_test_suppress_depth();

// ---- The launch's PGXP session ----
// What the settings ask of PGXP, in the order start-up hands it over.
struct PgxpSessionRequest {
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t cpu_mode;
    double tolerance;
    int32_t tolerance_set;
    int32_t position_fallback;
    int32_t position_fallback_set;
    int32_t preserve_projection;
    int32_t mod_only;
    int32_t netplay_requested;
};
// The decision: each is 0 or 1 (start-up applies perspective texturing to the GPU, which then
// decides whether PGXP runs).
struct PgxpSessionResult {
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t cpu_mode;
};
// Decides once per launch from the settings, the PSX_GEOMETRY_CORRECTION, PSX_PERSPECTIVE_TEXTURING,
// PSX_PGXP_CPU_MODE and PSX_PGXP_CULLING variables and a mod's request; applies the tolerance,
// fallback, preserve-projection, culling, geometry correction and CPU mode.
void psx_pgxp_session_arm(const PgxpSessionRequest *request, PgxpSessionResult *result);
// Clears a pending mod PGXP request.
void psx_pgxp_session_reset();

// Whoever decides whether PGXP runs (the GPU, above this library) is asked again when geometry
// correction changes. Inert: nothing is asked. app/machine.cpp fills it.
struct PgxpUpperHooks {
    void (*rederive_enable)();
};
void pgxp_set_upper_hooks(const PgxpUpperHooks *hooks);
void pgxp_rederive_enable();
