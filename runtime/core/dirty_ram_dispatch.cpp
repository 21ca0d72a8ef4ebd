// dirty_ram_dispatch: least form; there are no bitmaps or pumps yet.
#include "runtime/core/dirty_ram_dispatch.h"

void dirty_ram_dispatch_reset_bitmaps() {}

void dirty_ram_irq_ambient_resync_after_restore() {}
