// bios_backend: the record of the active BIOS image. The registry and dispatcher that fill it are
// not built yet; until then the record stays zero (no image active). Main thread only.
#pragma once

#include <cstdint>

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

// Copy of the active backend's image record.
extern PsxBiosImage psx_bios_image;
extern int32_t g_psx_dispatch_depth; // nesting of dispatch loops; 0 = the next loop is the outermost
extern int32_t g_psx_call_bail;      // a nested call is unwinding to the outermost loop
extern uint64_t g_psx_bail_first;
extern uint64_t g_psx_bail_resolved;
extern uint64_t g_dispatch_static_hits;

struct CPUState;
// Runs the callee at pc through the active backend until control comes back to return_pc.
// Least form: there is no backend, nothing runs.
void psx_dispatch_call(CPUState *state, uint32_t pc, uint32_t return_pc);
