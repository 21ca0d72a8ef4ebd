# Guest frames per host second of an interpreted program that waits for VBlanks in a polling loop,
# with and without idle-loop skipping.
vm_guest_exe(idle_skip_bench_guest SOURCES ${CMAKE_SOURCE_DIR}/tests/runtime/core/interp_fixture/vblank_wait.c
             CFLAGS -DFRAMES=60u)
vm_add_bench(idle_skip_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/idle_skip_bench.cpp LIBS vm_core)
add_dependencies(idle_skip_bench idle_skip_bench_guest)
target_compile_definitions(idle_skip_bench PRIVATE VM_IDLE_BENCH_EXE="${idle_skip_bench_guest_EXE}")
