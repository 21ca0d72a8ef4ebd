// interpreter: least form; nothing is interpreted yet, so no load is ever held.
#include "runtime/core/interpreter.h"

void dirty_ram_ld_delay_discard() {}
