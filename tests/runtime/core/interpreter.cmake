# Fixtures of the interpreter tests: our own programs cross-compiled into PS-X EXEs, and the C ones
# built for the host as well (each under its own entry name) for the differential comparison.
set(ifix ${CMAKE_CURRENT_SOURCE_DIR}/interp_fixture)
vm_guest_exe(interp_fix_arith SOURCES interp_fixture/arith.c interp_fixture/guest_main.c)
vm_guest_exe(interp_fix_control SOURCES interp_fixture/control.c interp_fixture/guest_main.c)
vm_guest_exe(interp_fix_irq SOURCES interp_fixture/irq_loop.c)
vm_guest_exe(interp_fix_r3000 SOURCES interp_fixture/r3000.S NO_CRT0 ENTRY r3000_main LINK_ADDR 0x80008000)
vm_guest_exe(interp_fix_native SOURCES interp_fixture/native_call.S NO_CRT0 ENTRY native_main)

target_sources(interp_diff_test PRIVATE ${ifix}/arith.c ${ifix}/control.c)
set_source_files_properties(${ifix}/arith.c PROPERTIES COMPILE_DEFINITIONS prog_run=arith_run)
set_source_files_properties(${ifix}/control.c PROPERTIES COMPILE_DEFINITIONS prog_run=control_run)
add_dependencies(interp_diff_test interp_fix_arith interp_fix_control interp_fix_irq interp_fix_r3000 interp_fix_native)
target_compile_definitions(interp_diff_test PRIVATE
  VM_INTERP_ARITH_EXE="${interp_fix_arith_EXE}" VM_INTERP_CONTROL_EXE="${interp_fix_control_EXE}"
  VM_INTERP_IRQ_EXE="${interp_fix_irq_EXE}" VM_INTERP_R3000_EXE="${interp_fix_r3000_EXE}"
  VM_INTERP_NATIVE_EXE="${interp_fix_native_EXE}")

# The fast-form differential test runs these fixtures, the benchmark's compute program and a program
# of its own with the fast form forced off and on.
vm_guest_exe(interp_fast_fix_paths SOURCES interp_fixture/fast_paths.c)
vm_guest_exe(interp_fast_fix_compute SOURCES ${CMAKE_SOURCE_DIR}/bench/interpreter_guest/compute.c)
vm_guest_exe(interp_fast_fix_irq_timing SOURCES interp_fixture/irq_timing.c)
add_dependencies(interp_fast_test interp_fast_fix_paths interp_fast_fix_compute interp_fast_fix_irq_timing
  interp_fix_arith interp_fix_control interp_fix_irq interp_fix_r3000 interp_fix_native)
target_compile_definitions(interp_fast_test PRIVATE
  VM_FAST_PATHS_EXE="${interp_fast_fix_paths_EXE}" VM_FAST_COMPUTE_EXE="${interp_fast_fix_compute_EXE}"
  VM_FAST_IRQ_TIMING_EXE="${interp_fast_fix_irq_timing_EXE}"
  VM_INTERP_ARITH_EXE="${interp_fix_arith_EXE}" VM_INTERP_CONTROL_EXE="${interp_fix_control_EXE}"
  VM_INTERP_IRQ_EXE="${interp_fix_irq_EXE}" VM_INTERP_R3000_EXE="${interp_fix_r3000_EXE}"
  VM_INTERP_NATIVE_EXE="${interp_fix_native_EXE}")
