// gte_port: the GTE and the precision shadow's hooks as the interpreter reaches them.
#include "geometry/gte.h"

#include "geometry/pgxp.h"
#include "runtime/core/machine.h"

namespace {

const PsxGtePort kPort = {
    gte_execute,
    gte_read_data,
    gte_write_data,
    gte_read_ctrl,
    gte_write_ctrl,
    gte_precision_store_word,
    pgxp_invalidate_word,
    psx_pgxp_load,
    psx_pgxp_store,
    psx_pgxp_alu,
    psx_pgxp_muldiv,
    psx_pgxp_cop2,
};

} // namespace

const PsxGtePort *gte_machine_port() { return &kPort; }
