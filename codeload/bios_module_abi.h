/* bios_module_abi: what a native BIOS module is built against (module ABI 2): its four exports and
 * the second table of runtime entry points handed to psx_bios_module_init beside OverlayCallbacks.
 * Plain C11 or C++20, includable alone by the outside toolchain. The table crosses the library
 * boundary: its size word, order and meaning are the ABI, and it lives only during the init call (a
 * module copies what it keeps). */
#ifndef VELMORATH_BIOS_MODULE_ABI_H
#define VELMORATH_BIOS_MODULE_ABI_H

#include "runtime/core/psx_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_BIOS_MODULE_ABI 2u
#define PSX_BIOS_MODULE_CALLBACKS_SIZE 192u

/* Exports of a module (ELF dynamic symbols):
 *   uint32_t psx_bios_module_abi(void)                 must return PSX_BIOS_MODULE_ABI
 *   uint32_t psx_bios_module_codegen_hash(void)        must return PSX_CODEGEN_HASH
 *   int32_t psx_bios_module_init(const OverlayCallbacks *, const BiosModuleCallbacks *)   nonzero = ready
 *   const PsxBiosBackend *psx_bios_module_backend(void) its image record, dispatch and dispatch_call set */

struct OverlayCallbacks;

typedef struct BiosModuleCallbacks {
    uint32_t size;     /* PSX_BIOS_MODULE_CALLBACKS_SIZE */
    uint32_t reserved; /* 0 */
    /* 1  */ void (*arith_overflow)(CPUState *state);
    /* 2  */ void (*brk)(CPUState *state, uint32_t code, uint32_t pc);
    /* 3  */ void (*unaligned_access)(CPUState *state, uint32_t addr, uint32_t pc);
    /* 4  */ void (*rfe_escape_check)(CPUState *state);
    /* 5  */ int32_t (*dirty_ram_dispatch)(CPUState *state, uint32_t pc, uint32_t return_pc);
    /* 6  */ int (*dirty_ram_is_dirty)(uint32_t address);
    /* 7  */ int (*dirty_ram_text_native_ok)(uint32_t phys);
    /* 8  */ int (*kernel_bless_dispatchable)(uint32_t phys);
    /* 9  */ int (*game_address_in_text)(uint32_t pc);
    /* 10 */ int32_t (*game_started)(void);
    /* 11 */ void (*fntrace_record)(CPUState *state, uint32_t pc);
    /* 12 */ void (*trace_dispatch)(uint32_t phys);
    /* 13 */ void (*log_probe)(uint32_t addr, CPUState *state);
    /* 14 */ void (*segment_miss_record_kind)(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame,
                                              uint32_t kind);
    /* 15 */ int (**bios_hle_hook)(CPUState *state, uint32_t phys_pc);
    /* 16 */ int32_t *dispatch_depth;
    /* 17 */ uint64_t *dispatch_static_hits;
    /* 18 */ uint32_t *debug_current_func_addr;
    /* 19 */ uint64_t *bail_flattened;
    /* 20 */ uint32_t *ram_mask;
    /* 21 */ uint32_t *frame_count;
    /* 22 */ int32_t *mod_guest_functions;
    /* 23 */ int32_t (*mod_dispatch_guest_function)(CPUState *state, uint32_t pc);
} BiosModuleCallbacks;

PSX_ABI_STATIC_ASSERT(sizeof(BiosModuleCallbacks) == PSX_BIOS_MODULE_CALLBACKS_SIZE, "BiosModuleCallbacks is 192 bytes");

#ifdef __cplusplus
}
#endif

#endif
