# Guest test programs of the stand-in BIOS, cross-compiled into PS-X EXEs.
set(vm_guest_test_programs calls_text calls_events calls_hook calls_pad returns)
foreach(p IN LISTS vm_guest_test_programs)
  vm_guest_exe(guest_prog_${p} SOURCES programs/${p}.c ${CMAKE_SOURCE_DIR}/guest/lib/bios_calls.S
               CFLAGS -I${CMAKE_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/programs -Wall -Wextra -Werror)
  add_dependencies(bios_standin_test guest_prog_${p})
endforeach()
target_compile_definitions(bios_standin_test PRIVATE
  VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_GUEST_PROG_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(sample_test guest_sample)
target_compile_definitions(sample_test PRIVATE
  VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_EXE="${CMAKE_BINARY_DIR}/guest/guest_sample.exe")
