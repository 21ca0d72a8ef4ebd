// overlay_port: the overlay loader and capture store as the guest machine core reaches them.
#include "codeload/overlay_loader.h"

#include "codeload/overlay_capture.h"
#include "runtime/core/machine.h"

namespace {

// Binds loader and capture store functions to the slots of one constant table. Entries are matched
// by position, so they must follow the struct's member order: two swapped entries with the same
// signature would still compile.
const PsxOverlayPort kPort = {
    overlay_loader_dispatch,
    overlay_loader_is_candidate,
    overlay_loader_call_native,
    psx_overlay_resident_crc_at,
    overlay_fp_enabled,
    overlay_regs_snap,
    overlay_fp_log,
    overlay_loader_shadow_native_thread_switch_bail,
    overlay_loader_shadow_escape_fixup,
    overlay_loader_shadow_scheduler_escape_fixup,
    overlay_loader_note_code_write,
    overlay_loader_active_write_check,
    overlay_loader_resync_validation_after_restore,
    overlay_capture_before_dma,
    overlay_capture_on_dma,
};

} // namespace

// The table has static storage, so the pointer stays valid for the whole run.
const PsxOverlayPort *overlay_machine_port() { return &kPort; }
