# Fixtures of the toolchain tests: a guest program built through vm_guest_exe at the default and at a
# KUSEG link address, and a disc image holding one of them, checked by a Python ISO9660 reader.
vm_guest_exe(elf2psx_fix_k0 SOURCES guest_fixture.c)
vm_guest_exe(elf2psx_fix_ku SOURCES guest_fixture.c LINK_ADDR 0x00020000 STACK 0x001FFF00 CFLAGS -O1)
add_dependencies(elf2psx_test elf2psx_fix_k0 elf2psx_fix_ku)
target_compile_definitions(elf2psx_test PRIVATE
  VM_FIXTURE_K0_ELF="${elf2psx_fix_k0_ELF}" VM_FIXTURE_K0_EXE="${elf2psx_fix_k0_EXE}"
  VM_FIXTURE_KU_ELF="${elf2psx_fix_ku_ELF}" VM_FIXTURE_KU_EXE="${elf2psx_fix_ku_EXE}")

# 8.3 names: the image must hold MAIN.EXE;1 and SYSTEM.CNF;1.
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/disc/MAIN.EXE
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/disc
  COMMAND ${CMAKE_COMMAND} -E copy ${elf2psx_fix_k0_EXE} ${CMAKE_CURRENT_BINARY_DIR}/disc/MAIN.EXE
  DEPENDS ${elf2psx_fix_k0_EXE} elf2psx_fix_k0
  VERBATIM)
set(VM_FIXTURE_CNF "BOOT = cdrom:\\MAIN.EXE;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFFF0\r\n")
vm_guest_iso(guest_iso_fix
  FILES ${CMAKE_CURRENT_BINARY_DIR}/disc/MAIN.EXE
  VOLUME_ID VMTEST
  SYSTEM_CNF "${VM_FIXTURE_CNF}"
  DEPENDS elf2psx_fix_k0)
vm_write_if_changed(${CMAKE_CURRENT_BINARY_DIR}/expected_system.cnf "${VM_FIXTURE_CNF}")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME guest_iso_lists
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/iso_check.py
          ${guest_iso_fix_ISO} ${guest_iso_fix_CUE} VMTEST
          MAIN.EXE ${elf2psx_fix_k0_EXE}
          SYSTEM.CNF ${CMAKE_CURRENT_BINARY_DIR}/expected_system.cnf)
