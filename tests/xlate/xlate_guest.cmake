# A cross-compiled guest program that passes Shift-JIS strings to the BIOS printf, on a test disc
# (PROGRAM.EXE named by SYSTEM.CNF) that the whole-machine test boots on the stand-in BIOS.
vm_guest_exe(xlate_guest_print SOURCES guest/xlate_print.c ${CMAKE_SOURCE_DIR}/guest/lib/bios_calls.S
             CFLAGS -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/guest/programs -Wall -Wextra -Werror)
vm_guest_disc(xlate_guest_disc FILES ${xlate_guest_print_EXE}:PROGRAM.EXE
              SYSTEM_CNF "BOOT = cdrom:\\PROGRAM.EXE;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFFF0\r\n"
              DEPENDS xlate_guest_print)
add_dependencies(xlate_guest_test xlate_guest_disc guest_bios_image)
target_link_libraries(xlate_guest_test PRIVATE vm_guest vm_app)
target_compile_definitions(xlate_guest_test PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}"
                           VM_XLATE_DISC_CUE="${xlate_guest_disc_CUE}")
