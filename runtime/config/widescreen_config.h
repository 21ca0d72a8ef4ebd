// widescreen_config: the per-title widescreen and draw-distance site records of game.toml.
// Plain value records held by GameConfig; the readers live in widescreen_parse.h (private to
// this folder) and fill them once at start-up.
#pragma once

#include <array>
#include <cstdint>

namespace VelmorathV4 {

// One [[widescreen.signed_x_bound]] entry: an instruction that loads a signed screen edge.
struct WidescreenSignedBoundSite {
    std::uint32_t address = 0;  // guest address as written (no segment masking)
    std::uint32_t expected = 0; // LUI, or ADDIU/ORI rt,$zero,imm with imm != 0
};

// One [[widescreen.cull.masked_reject]] entry: a BNE reg,$zero whose register holds reject bits.
struct WidescreenMaskedRejectSite {
    std::uint32_t address = 0;     // word-aligned guest address as written
    std::uint32_t expected = 0;    // BNE rs,$zero with rs != 0
    std::uint32_t reject_mask = 0; // non-zero
};

// One [[widescreen.cull.keep]] entry: a set-on-less-than whose result is forced.
struct WidescreenCullKeepSite {
    std::uint32_t address = 0;
    std::uint32_t expected = 0; // SLT, SLTU, SLTI or SLTIU
    std::int32_t result = 0;    // 0 or 1
};

// One [[widescreen.cull.scale]] entry: an SLT/SLTU whose operand is widened by a half extent.
struct WidescreenCullScaleSite {
    std::uint32_t address = 0;
    std::uint32_t expected = 0;  // SLT or SLTU
    std::uint32_t operand = 1;   // 0 = rs operand, 1 = rt operand
    std::int32_t half_extent = 0; // 1..1024
};

// One [[widescreen.cull.angle]] entry: an ADDI/ADDIU rt,$zero,imm holding a view half-angle.
struct WidescreenAngleSite {
    std::uint32_t address = 0;  // word-aligned
    std::uint32_t expected = 0; // imm as signed 16-bit in 1..1023
};

// The [widescreen.cull.aspect_cone] block; all zero when the table is absent.
struct WidescreenAspectConeConfig {
    std::uint32_t forward_addr = 0;       // forward vector, halfword-aligned
    std::uint32_t object_type_offset = 0; // 0..65535
    std::uint32_t object_reg = 0;         // GPR indices 0..31; only the sites' defaults
    std::uint32_t x_reg = 0;
    std::uint32_t z_reg = 0; // z before y, as in the file's record
    std::uint32_t y_reg = 0;
    std::uint32_t hysteresis_pixels = 0; // 0..256
    std::uint32_t queue_reserve = 0;     // 0..256, below every capacity
    std::array<std::uint32_t, 3> queue_count_addrs{};  // halfword-aligned counters
    std::array<std::uint32_t, 3> queue_capacities{};   // 1..32767
    std::array<std::uint32_t, 3> queue_type_masks{};   // pairwise disjoint
};

// Register value standing for "the block's register" in a default-constructed cone site.
inline constexpr std::uint32_t kAspectConeBlockReg = 0xFFFFFFFFu;

// One [[widescreen.cull.aspect_cone.sites]] entry: the cosine compare of the cone test.
struct WidescreenAspectConeSite {
    std::uint32_t address = 0;         // word-aligned
    std::uint32_t expected = 0;        // signed SLTI, or SLT with shamt 0
    std::int32_t cosine_threshold = 0; // 1..1023
    std::uint32_t object_reg = kAspectConeBlockReg; // the loader always stores 0..31
    std::uint32_t x_reg = kAspectConeBlockReg;
    std::uint32_t z_reg = kAspectConeBlockReg;
    std::uint32_t y_reg = kAspectConeBlockReg;
    bool queue_guard = true;
};

// One [[draw_distance.clamp]] entry: an ALU instruction whose input register is clamped.
struct DrawDistanceClampSite {
    std::uint32_t address = 0;  // word-aligned guest address as written
    std::uint32_t expected = 0; // an ALU instruction reading reg
    std::uint32_t reg = 0;      // 1..31
    std::int32_t max = 0;       // signed upper bound for the register
};

// True when reg is 1..31 and insn is an ALU instruction (immediate ALU, shift, three-register
// ALU) that reads reg; loads, LUI, multiplies and branches never qualify.
bool draw_distance_clamp_reads(unsigned insn, unsigned reg);

} // namespace VelmorathV4
