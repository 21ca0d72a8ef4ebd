# The GTE guest program, cross-compiled into a PS-X EXE that the interpreter runs.
vm_guest_exe(gte_guest_prog SOURCES gte_guest/gte_prog.c CFLAGS -I${CMAKE_SOURCE_DIR} -Wall -Wextra -Werror)
add_dependencies(gte_guest_test gte_guest_prog)
target_compile_definitions(gte_guest_test PRIVATE VM_GTE_GUEST_EXE="${gte_guest_prog_EXE}")
