// interpreter: the MIPS interpreter for code without a translation. Least form: only the pieces
// the cycle resynchronisation calls.
#pragma once

// Drops a load held in the interpreter's kernel load-delay slot.
void dirty_ram_ld_delay_discard();
