// native_stack: the host stack of the emulator thread as another thread sees it, and the names of
// the functions on it. Private to the debug library. Capture: the watchdog signals the emulator
// thread, whose handler walks its own stack (through the signal frame into the interrupted code)
// into a static buffer. Names: the program's own symbol table read from /proc/self/exe (static
// functions included), else the dynamic linker's.
#pragma once

#include <cstddef>
#include <cstdint>

// On the emulator thread: remembers it and installs the capture signal's handler.
void native_stack_prepare_main();
// From another thread: the emulator thread's frames, innermost first (at most max). 0 when no
// thread is prepared, the caller is that thread, or it did not answer within 500 ms.
int native_stack_capture_main(uintptr_t *frames, int max);
// The function containing addr: its name (demangled, cut to size - 1), the distance from its start
// and the file of its module with addr's offset in it. False when no symbol is known.
bool native_stack_symbol(uintptr_t addr, char *name, size_t name_size, uint64_t *displacement, char *module,
                         size_t module_size, uint64_t *rva);
