// bios_backend: the dispatcher and the registry of BIOS backends. Translated code never calls another
// guest function: it leaves the next guest address in CPUState.pc and returns here, and the dispatch
// loop finds what runs that address (mod plugin, BIOS call hook, call-vector stub, RAM code, or the
// active backend's sorted table). Owns the registry (at most 8 backends), the active backend and the
// dispatch depth and bail state. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// Field order is fixed: the names are the keys under which the debug server reports them.
struct PsxBiosImage {
    uint32_t kbless_ram_lo;     // start of the kernel window in RAM
    uint32_t kbless_ram_hi;     // end of the kernel window, exclusive
    uint32_t kbless_rom_off;    // ROM offset of the kernel's copy source
    uint32_t shell_entry_phys;  // shell entry used by boot skip; 0 = no anchor
    uint32_t deliver_event_ret; // return address inside DeliverEvent; 0 = no anchor
    uint32_t size;              // image size in bytes
    uint32_t crc32;             // CRC-32 of the expected image
    uint32_t image_wordsum;     // sum of the image's u32 words
    const char *sha256;         // expected SHA-256, 64 hex digits
    const char *image_id;       // the image's name
    int32_t bundled;            // 1 = linked into the program
};

// A kernel function entry and the RAM range [body_start, body_end) of the whole function.
struct PsxBiosKernelBody {
    uint32_t entry;
    uint32_t body_start;
    uint32_t body_end;
};

// Kernel RAM [lo, hi) that the kernel itself patches at run time.
struct PsxBiosPatchRange {
    uint32_t lo;
    uint32_t hi;
};

struct PsxBiosBackend {
    const PsxBiosImage *image;
    void (*dispatch)(CPUState *state, uint32_t pc);
    void (*dispatch_call)(CPUState *state, uint32_t pc, uint32_t return_pc);
    const PsxBiosKernelBody *kernel_bodies; // sorted by entry
    uint32_t kernel_body_count;
    const PsxBiosPatchRange *patch_ranges;  // sorted, not overlapping
    uint32_t patch_range_count;
};

// One row of a backend's dispatch table, sorted ascending by key (a physical address).
struct PsxBiosTableRow {
    uint32_t key;
    uint32_t reserved; // 0
    PsxTranslatedFn fn;
};

// A backend's table and the address windows its recompiler chose: the kernel's ROM copy source maps
// to its RAM address, the shell's RAM copy maps back to its ROM source.
struct PsxBiosTable {
    const PsxBiosTableRow *rows;
    uint32_t row_count;
    uint32_t kernel_ram_lo;  // kernel window in RAM [kernel_ram_lo, kernel_ram_hi)
    uint32_t kernel_ram_hi;
    uint32_t kernel_rom_src; // physical ROM address the kernel window is copied from
    uint32_t shell_ram_lo;   // shell's RAM copy [shell_ram_lo, shell_ram_lo + shell_len)
    uint32_t shell_len;
    uint32_t shell_rom;      // physical ROM address of the shell's source
};

// The windows of the built-in OpenBIOS image (kernel 0x500..0x4BA0 from 0x1FC1E4D4, shell
// 0x30000..0x43D44 from 0x1FC0A500).
PsxBiosTable psx_bios_openbios_table(const PsxBiosTableRow *rows, uint32_t row_count);

// ---- Globals read by the rest of the core ------------------------------------------------------
extern PsxBiosImage psx_bios_image; // copy of the active backend's image record
extern const PsxBiosBackend *psx_bios_active;
extern const PsxBiosKernelBody *psx_bios_kernel_bodies;
extern uint32_t psx_bios_kernel_body_count;
extern const PsxBiosPatchRange *psx_bios_kernel_patch_ranges;
extern uint32_t psx_bios_kernel_patch_range_count;
extern int32_t g_psx_dispatch_depth; // nesting of dispatch loops; 0 = the next loop is the outermost
extern int32_t g_psx_call_bail;      // a nested call is unwinding to the outermost loop
extern uint64_t g_psx_bail_first;
extern uint64_t g_psx_bail_flattened;
extern uint64_t g_psx_bail_resolved;
extern uint64_t g_dispatch_static_hits;
// BIOS call hook (installed by call interception): nonzero = handled on the host, resume at ra.
extern int (*g_psx_bios_hle_hook)(CPUState *state, uint32_t phys_pc);

// Linked-in backends; a linked BIOS image adds itself with psx_bios_builtin_add before start-up.
extern const PsxBiosBackend *psx_bios_builtin_registry[8];
extern uint32_t psx_bios_builtin_registry_count;
void psx_bios_builtin_add(const PsxBiosBackend *backend);

// ---- Registry ----------------------------------------------------------------------------------
// 1 when added or already present; 0 for null, no image, or a full registry (nothing replaced).
int32_t psx_bios_register(const PsxBiosBackend *backend);
// First backend whose image_id equals id exactly; null for null or no match.
const PsxBiosBackend *psx_bios_find(const char *id);
const PsxBiosBackend *psx_bios_bundled();
int32_t psx_bios_has_selectable();
// Makes backend active and copies its image and kernel tables; resets BIOS call interception.
// 0 for null or no image.
int32_t psx_bios_activate(const PsxBiosBackend *backend);
uint32_t psx_bios_registry_seeded_count();
// The registry in order (built-in backends first), psx_bios_registry_count() entries.
const PsxBiosBackend *const *psx_bios_registry();
uint32_t psx_bios_registry_count();
// Clean slate: empty registry (not yet seeded), no active backend, dispatcher state zero.
void psx_bios_registry_reset();

// ---- Dispatch ----------------------------------------------------------------------------------
// Run guest code through the active backend; nothing without one.
void psx_dispatch(CPUState *state, uint32_t pc);
void psx_dispatch_call(CPUState *state, uint32_t pc, uint32_t return_pc);
// The dispatch loop a backend's two entry points run over its own table (return_pc 0 = until a
// plain return).
void psx_dispatch_impl(CPUState *state, uint32_t pc, uint32_t return_pc, const PsxBiosTable *table);
// Nonzero unless pc is 0 or the exception sentinel 0x80000048.
int psx_is_dispatchable(uint32_t pc);

constexpr uint32_t kPsxExceptionSentinel = 0x80000048u;
