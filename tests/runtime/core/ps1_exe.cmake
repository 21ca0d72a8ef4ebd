# Fixtures of the PS-X EXE parser tests: one guest program built by the toolchain twice (KSEG0 at the
# default address; KSEG1 with its own entry symbol and stack), and the values readelf reports for each,
# written into headers the test includes.
vm_guest_exe(ps1_exe_fix_k0 SOURCES ps1_exe_fixture/program.c)
vm_guest_exe(ps1_exe_fix_k1 SOURCES ps1_exe_fixture/program.c
  LINK_ADDR 0xA0030000 ENTRY alt_entry STACK 0xA01FFF00 CFLAGS -Os)
foreach(fix ps1_exe_fix_k0 ps1_exe_fix_k1)
  set(values ${CMAKE_CURRENT_BINARY_DIR}/${fix}_readelf.h)
  add_custom_command(
    OUTPUT ${values}
    COMMAND ${CMAKE_COMMAND} -DREADELF=${VM_MIPS_READELF} -DINPUT=${${fix}_ELF} -DOUTPUT=${values}
            -DNAME=${fix}_readelf -P ${CMAKE_CURRENT_SOURCE_DIR}/ps1_exe_fixture/readelf_values.cmake
    DEPENDS ${${fix}_ELF} ${fix} ${CMAKE_CURRENT_SOURCE_DIR}/ps1_exe_fixture/readelf_values.cmake
    COMMENT "readelf values of ${fix}"
    VERBATIM)
  target_sources(ps1_exe_test PRIVATE ${values})
  add_dependencies(ps1_exe_test ${fix})
endforeach()
target_include_directories(ps1_exe_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_compile_definitions(ps1_exe_test PRIVATE
  VM_FIX_K0_ELF="${ps1_exe_fix_k0_ELF}" VM_FIX_K0_EXE="${ps1_exe_fix_k0_EXE}"
  VM_FIX_K1_ELF="${ps1_exe_fix_k1_ELF}" VM_FIX_K1_EXE="${ps1_exe_fix_k1_EXE}")
