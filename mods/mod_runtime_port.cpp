// mod_runtime_port: the mod runtime's hooks as the guest machine core reaches them.
#include "mods/mod_runtime.h"

#include "runtime/core/machine.h"

namespace {

const PsxModPort kPort = {
    psx_mod_dispatch_guest_function,
    psx_mod_function_entry,
    psx_mod_function_entry_active,
    mod_runtime_function_entry_context_save,
    mod_runtime_function_entry_context_restore,
    psx_mod_instruction,
    mod_runtime_on_dispatch,
    psx_mod_host_output_scope,
};

} // namespace

const PsxModPort *mod_runtime_machine_port() { return &kPort; }
