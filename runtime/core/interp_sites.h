// interp_sites: the interpreter's copy of the widescreen, backdrop and draw-distance rewrites that
// translated code has built in: per-instruction rewrites through the widescreen predicates, three
// code-shape recognisers over a window of RAM words (cached per address and code generation), the
// draw-distance clamp sites, the init stores of the game's persistent options, and the words and pages
// the mods' instruction and function-entry hooks watch. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// One configured clamp: before the instruction at address (physical) whose word is expected,
// gpr[reg] (1..31) becomes min(gpr[reg], max), signed.
struct PSXDrawDistanceClampSite {
    uint32_t address;
    uint32_t expected;
    uint32_t reg;
    int32_t max;
};

extern int32_t g_psx_draw_distance_clamp;      // the mod switch
extern int32_t g_psx_draw_distance_clamp_live; // switch on and at least one site installed
extern int32_t g_psx_option_store_sites_live;  // at least one option init store installed

// ---- Draw-distance clamp sites ----
// Installs up to 256 sites (sorted by physical address); returns the number kept.
uint32_t psx_draw_distance_set_clamp_sites(const PSXDrawDistanceClampSite *sites, int32_t count);
// The site at pc whose expected word is insn, or null.
const PSXDrawDistanceClampSite *psx_draw_distance_clamp_find(uint32_t pc, uint32_t insn);
uint32_t psx_draw_distance_clamp_site_count();
void psx_mod_set_draw_distance_clamp(int32_t on);
int32_t psx_mod_draw_distance_clamp_enabled();
// The text of the program a disc boots (its PS-X EXE header's [addr, addr + size)): the game's text
// for the clamp sites while no translated image is linked. 0, 0 clears it.
void psx_draw_distance_set_program_text(uint32_t addr, uint32_t size);
// 1 when pc lies in the game's text: the translated image's, else the booted program's.
int32_t psx_draw_distance_game_text(uint32_t pc);
// Orders site records by their first word, unsigned (qsort comparator shape).
int32_t site_cmp(const uint32_t *a, const uint32_t *b);

// ---- Window recognisers ----
int32_t ws_cull_site(uint32_t pc);
int32_t ws_cull_bltz_site(uint32_t pc);
// Backdrop classification of pc: kind 0 (none), 1 or 2; param the distance of the two offsets.
int32_t ws_backdrop_site_kind(uint32_t pc, int16_t *param);
// The loaded value at a clip-edge site, else value.
int32_t ws_clip_edge_load(uint32_t pc, int32_t value);
// Proofs over the backdrop classifier's current window (index = word index in it).
int32_t psx_ws_bd_constant(int32_t index, int32_t low, uint32_t reg, int32_t depth, int32_t *out);
int32_t psx_ws_bd_camera(int32_t index, int32_t low, uint32_t reg, int32_t depth);

// ---- Per-instruction rewrites; the interpreter calls these only while g_ws_interp_sites_live ----
// Branch decision of BEQ, BNE, BLEZ, BGTZ and the REGIMM branches (base condition included).
int32_t ws_site_branch(CPUState *ctx, uint32_t pc, uint32_t insn, int32_t taken);
// Result of ADDI, ADDIU, SLTI, SLTIU, ORI, LUI given the plain result.
uint32_t ws_site_imm_alu(CPUState *ctx, uint32_t pc, uint32_t insn, uint32_t plain);
// Result of SUB, SUBU, SLT, SLTU given the plain result.
uint32_t ws_site_special(CPUState *ctx, uint32_t pc, uint32_t insn, uint32_t plain);
// Value of LH, LHU (clip edge) or LW (x_clip asked before the load) given the loaded value.
uint32_t ws_site_load(uint32_t pc, uint32_t insn, uint32_t value, int32_t xclip);
// The halfword SH stores.
uint32_t ws_site_store_half(uint32_t pc, uint32_t value);
// Backdrop rewrite of ADDI, ADDIU, ADDU, OR: 1 when pc is a backdrop site and its result was written.
int32_t ws_site_backdrop(CPUState *ctx, uint32_t pc, uint32_t insn);

// ---- Init stores of persistent game options ----
// The stores (SB, SH) at these pcs (compared physically; at most 32 kept) write the value
// subst(address, value) gives in place of the one the guest stores, masked to the store's width.
// A count of 0 or a null subst removes them. Interpreted code only: a page holding a site is run
// in the interpreter's general form, which asks for the site at every store.
void psx_interp_set_option_store_sites(const uint32_t *pcs, int32_t count, uint32_t (*subst)(uint32_t addr, uint32_t value));
// The value the store at pc writes to addr: subst's for a site, else value.
uint32_t interp_option_store(uint32_t pc, uint32_t addr, uint32_t value);
// Whether an option init store lies in the 4 KiB page of the physical address.
bool interp_option_store_page(uint32_t phys);

// ---- Mod hook sites ----
// Where the mods' hooks may fire, so that code elsewhere pays a bit test instead of a call or the
// interpreter's general form. A bit per 4 KiB page of the 8 MiB of RAM a hook may lie in.
constexpr uint32_t kModHookPageWords = (8u << 20) / 4096 / 32;
extern uint32_t g_psx_mod_insn_pages[kModHookPageWords];  // pages holding an instruction stop
extern uint32_t g_psx_mod_entry_pages[kModHookPageWords]; // pages holding a function-entry hook
extern int32_t g_psx_mod_entry_everywhere;                // an entry hook may fire at any address

// The words instruction hooks watch (physical, in RAM). The fast form stops at each of them and at
// the word before it (a branch there runs the hooked word as its delay slot): such a stop runs in
// the general form, which calls the hooks. Replaces the previous set.
void psx_interp_set_mod_instruction_sites(const uint32_t *phys, int32_t count);
// The function-entry hooks' addresses (any view; masked to physical here); everywhere: some hook
// (the title's netplay ones) is asked at every address. Replaces the previous set.
void psx_interp_set_mod_entry_sites(const uint32_t *addresses, int32_t count, int32_t everywhere);
// The fast form's budget for a run from pc in a page holding a stop: 0 when pc is a stop itself,
// else budget cut short of the next stop in the page.
uint32_t interp_mod_instruction_budget_in_page(uint32_t pc, uint32_t budget);

inline bool mod_hook_page_bit(const uint32_t *pages, uint32_t pc)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    return phys < (8u << 20) && ((pages[phys >> 17] >> ((phys >> 12) & 31u)) & 1u) != 0;
}
// Whether an instruction stop lies in pc's page.
inline bool interp_mod_instruction_page(uint32_t pc) { return mod_hook_page_bit(g_psx_mod_insn_pages, pc); }
// Whether entering code at pc may meet a function-entry hook.
inline bool interp_mod_entry_may_fire(uint32_t pc)
{
    return g_psx_mod_entry_everywhere != 0 || mod_hook_page_bit(g_psx_mod_entry_pages, pc);
}

// Clears the recogniser caches, the clamp sites and the option init stores (tests).
void interp_sites_reset();
