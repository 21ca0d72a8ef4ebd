# A cross-compiled guest program that reads both pads through SIO0, run under the interpreter.
vm_guest_exe(pad_guest_read SOURCES guest/pad_read.c)
add_dependencies(pad_guest_test pad_guest_read)
target_compile_definitions(pad_guest_test PRIVATE VM_PAD_READ_EXE="${pad_guest_read_EXE}")
