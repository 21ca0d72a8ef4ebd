# A cross-compiled guest program that writes and reads a memory-card sector through SIO0, run under
# the interpreter.
vm_guest_exe(card_guest_rw SOURCES guest/card_rw.c)
add_dependencies(card_guest_test card_guest_rw)
target_compile_definitions(card_guest_test PRIVATE VM_CARD_RW_EXE="${card_guest_rw_EXE}")
