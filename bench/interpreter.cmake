# Guest instructions per second of the interpreter on a compute-bound cross-compiled program (CRC,
# sorting, matrix multiply) run under the scheduler to its top-level return.
vm_guest_exe(interpreter_bench_guest SOURCES interpreter_guest/compute.c)
vm_add_bench(interpreter_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/interpreter_bench.cpp LIBS vm_core)
add_dependencies(interpreter_bench interpreter_bench_guest)
target_compile_definitions(interpreter_bench PRIVATE VM_INTERP_BENCH_EXE="${interpreter_bench_guest_EXE}")
