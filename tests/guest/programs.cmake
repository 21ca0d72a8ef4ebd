# Guest test programs of the stand-in BIOS, cross-compiled into PS-X EXEs, each also on a disc of its
# own (PROGRAM.EXE named by SYSTEM.CNF), and discs that exercise the boot's choices and refusals.
set(vm_guest_test_programs calls_text calls_events calls_hook calls_pad calls_pad_init calls_rcnt calls_rcnt_bits
                           calls_exception unresolved returns)
set(vm_cnf "BOOT = cdrom:\\PROGRAM.EXE;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFFF0\r\n")
foreach(p IN LISTS vm_guest_test_programs)
  vm_guest_exe(guest_prog_${p} SOURCES programs/${p}.c ${CMAKE_SOURCE_DIR}/guest/lib/bios_calls.S
               CFLAGS -I${CMAKE_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/programs -Wall -Wextra -Werror)
  vm_guest_disc(guest_disc_${p} FILES ${guest_prog_${p}_EXE}:PROGRAM.EXE SYSTEM_CNF "${vm_cnf}"
                DEPENDS guest_prog_${p})
  add_dependencies(bios_standin_test guest_disc_${p})
endforeach()

# A program that hangs (the freeze watchdog's tests), linked elsewhere and entered at main rather
# than at the start of its text: its entry point is its own, not the usual load address. It needs
# nothing of the start-up code (no data, no BSS, the stack the BIOS sets from the header).
vm_guest_exe(guest_prog_hangs SOURCES programs/hangs.c ${CMAKE_SOURCE_DIR}/guest/lib/bios_calls.S
             LINK_ADDR 0x80030000 ENTRY main
             CFLAGS -I${CMAKE_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/programs -Wall -Wextra -Werror)
vm_guest_disc(guest_disc_hangs FILES ${guest_prog_hangs_EXE}:PROGRAM.EXE SYSTEM_CNF "${vm_cnf}"
              DEPENDS guest_prog_hangs)

# No SYSTEM.CNF: the boot falls back to PSX.EXE.
vm_guest_disc(guest_disc_fallback FILES ${guest_prog_returns_EXE}:PSX.EXE DEPENDS guest_prog_returns)
# The program in a folder, named in lower case and without a version.
vm_guest_disc(guest_disc_folder FILES ${guest_prog_returns_EXE}:GAME/MAIN.EXE
              SYSTEM_CNF "BOOT=cdrom:game\\main.exe\n" DEPENDS guest_prog_returns)
# SYSTEM.CNF names a file the disc does not hold, or a file that is not a PS-X EXE.
vm_guest_disc(guest_disc_missing FILES ${guest_prog_returns_EXE}:OTHER.EXE
              SYSTEM_CNF "BOOT = cdrom:\\NOPE.EXE;1\r\n" DEPENDS guest_prog_returns)
vm_guest_disc(guest_disc_not_exe FILES ${CMAKE_CURRENT_SOURCE_DIR}/programs/calls_text.c:README.TXT
              SYSTEM_CNF "BOOT = cdrom:\\README.TXT;1\r\n")
add_dependencies(bios_standin_test guest_disc_fallback guest_disc_folder guest_disc_missing guest_disc_not_exe)

target_compile_definitions(bios_standin_test PRIVATE
  VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_GUEST_PROG_DIR="${CMAKE_CURRENT_BINARY_DIR}" VM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  VM_HOST_CXX="${CMAKE_CXX_COMPILER}")

add_dependencies(sample_test sample)
target_compile_definitions(sample_test PRIVATE
  VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}")
add_dependencies(disc_boot_test guest_disc_returns guest_disc_fallback guest_disc_folder guest_disc_missing
                 guest_disc_not_exe)
target_compile_definitions(disc_boot_test PRIVATE
  VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_GUEST_PROG_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(diag_rings_machine_test sample)
target_compile_definitions(diag_rings_machine_test PRIVATE
  VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}")
add_dependencies(disc_program_test guest_disc_returns guest_disc_hangs guest_disc_fallback guest_disc_folder
                 guest_disc_missing guest_disc_not_exe sample)
target_compile_definitions(disc_program_test PRIVATE
  VM_GUEST_PROG_DIR="${CMAKE_CURRENT_BINARY_DIR}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}"
  VM_SAMPLE_ISO="${VM_SAMPLE_DISC_ISO}" VM_MIPS_READELF="${VM_MIPS_READELF}")

# A program that loads an overlay from its own disc file into RAM by DMA and calls it (the native
# overlay dispatch's tests); the overlay is the flat code of overlay_sum.S, linked at 0x80100000.
vm_guest_exe(guest_ovl_sum SOURCES programs/overlay_sum.S LINK_ADDR 0x80100000 ENTRY ovl_sum NO_CRT0 RAW)
vm_guest_exe(guest_prog_overlay_dma SOURCES programs/overlay_dma.c ${CMAKE_SOURCE_DIR}/guest/lib/bios_calls.S
             CFLAGS -I${CMAKE_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/programs -Wall -Wextra -Werror)
vm_guest_disc(guest_disc_overlay_dma FILES ${guest_prog_overlay_dma_EXE}:PROGRAM.EXE ${guest_ovl_sum_BIN}:OVL.BIN
              SYSTEM_CNF "${vm_cnf}" DEPENDS guest_prog_overlay_dma guest_ovl_sum)
# The same overlay called once for a long time while root counter 2 interrupts.
vm_guest_exe(guest_prog_overlay_timer SOURCES programs/overlay_timer.c ${CMAKE_SOURCE_DIR}/guest/lib/bios_calls.S
             CFLAGS -I${CMAKE_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/programs -Wall -Wextra -Werror)
vm_guest_disc(guest_disc_overlay_timer FILES ${guest_prog_overlay_timer_EXE}:PROGRAM.EXE ${guest_ovl_sum_BIN}:OVL.BIN
              SYSTEM_CNF "${vm_cnf}" DEPENDS guest_prog_overlay_timer guest_ovl_sum)
# The same overlay called every frame for a few hundred frames (capture, autocapture and the
# background compiler end to end).
vm_guest_exe(guest_prog_overlay_loop SOURCES programs/overlay_loop.c ${CMAKE_SOURCE_DIR}/guest/lib/bios_calls.S
             CFLAGS -I${CMAKE_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/programs -Wall -Wextra -Werror)
vm_guest_disc(guest_disc_overlay_loop FILES ${guest_prog_overlay_loop_EXE}:PROGRAM.EXE ${guest_ovl_sum_BIN}:OVL.BIN
              SYSTEM_CNF "${vm_cnf}" DEPENDS guest_prog_overlay_loop guest_ovl_sum)
add_dependencies(overlay_dispatch_test guest_disc_overlay_dma guest_disc_overlay_timer)
target_compile_definitions(overlay_dispatch_test PRIVATE
  VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_GUEST_PROG_DIR="${CMAKE_CURRENT_BINARY_DIR}"
  VM_OVL_BIN="${guest_ovl_sum_BIN}" VM_OVL_DMA_EXE="${guest_prog_overlay_dma_EXE}" VM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VM_HOST_CC="${CMAKE_C_COMPILER}")

# A program that initialises two options of its own at labelled stores and changes them (the
# persistent game options' session test finds the stores by nm).
vm_guest_exe(guest_prog_calls_option SOURCES programs/calls_option.c ${CMAKE_SOURCE_DIR}/guest/lib/bios_calls.S
             CFLAGS -I${CMAKE_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/programs -Wall -Wextra -Werror)
vm_guest_disc(guest_disc_calls_option FILES ${guest_prog_calls_option_EXE}:PROGRAM.EXE SYSTEM_CNF "${vm_cnf}"
              DEPENDS guest_prog_calls_option)

# A program that counts pad 1's presses of Down, one look a VBlank (the window session's key taps).
vm_guest_exe(guest_prog_pad_presses SOURCES programs/pad_presses.c ${CMAKE_SOURCE_DIR}/guest/lib/bios_calls.S
             CFLAGS -I${CMAKE_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/programs -Wall -Wextra -Werror)
vm_guest_disc(guest_disc_pad_presses FILES ${guest_prog_pad_presses_EXE}:PROGRAM.EXE SYSTEM_CNF "${vm_cnf}"
              DEPENDS guest_prog_pad_presses)

add_dependencies(resident_pack_test sample)
target_compile_definitions(resident_pack_test PRIVATE VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}" VM_SAMPLE_ISO="${VM_SAMPLE_DISC_ISO}")
