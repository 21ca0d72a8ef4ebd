# Test discs whose programs keep a device busy without end (a memory card written sector after
# sector, the disc read round after round), so that a savestate falls inside a transfer.
set(vm_state_cnf "BOOT = cdrom:\\PROGRAM.EXE;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFFF0\r\n")
foreach(p card_writer cd_reader)
  vm_guest_exe(state_prog_${p} SOURCES guest/${p}.c CFLAGS -I${CMAKE_SOURCE_DIR} -Wall -Wextra -Werror)
  vm_guest_disc(state_disc_${p} FILES ${state_prog_${p}_EXE}:PROGRAM.EXE SYSTEM_CNF "${vm_state_cnf}"
                DEPENDS state_prog_${p})
  add_dependencies(savestate_determinism_test state_disc_${p})
  add_dependencies(device_deadline_test state_disc_${p})
endforeach()
foreach(t savestate_determinism_test device_deadline_test)
  target_compile_definitions(${t} PRIVATE
    VM_CARD_WRITER_CUE="${state_disc_card_writer_CUE}" VM_CD_READER_CUE="${state_disc_cd_reader_CUE}")
endforeach()
# A disc whose long ordering table is sent across the VBlank, a root counter's and the SPU's events,
# at another node each frame (the device deadline test's CPU-hold case).
vm_guest_exe(state_prog_ot_sweep SOURCES guest/ot_sweep.c CFLAGS -I${CMAKE_SOURCE_DIR} -Wall -Wextra -Werror)
vm_guest_disc(state_disc_ot_sweep FILES ${state_prog_ot_sweep_EXE}:PROGRAM.EXE SYSTEM_CNF "${vm_state_cnf}"
              DEPENDS state_prog_ot_sweep)
add_dependencies(device_deadline_test state_disc_ot_sweep)
target_compile_definitions(device_deadline_test PRIVATE VM_OT_SWEEP_CUE="${state_disc_ot_sweep_CUE}")
# A disc whose program, every frame, makes register writes that change another device's next event,
# holds the CPU with a transfer while the drive, SIO0 and the MDEC work, and aims a root counter's event
# at the VBlank's cycle inside a transfer (the device deadline test's cross-device and boundary cases).
vm_guest_exe(state_prog_deadline_cases SOURCES guest/deadline_cases.c CFLAGS -I${CMAKE_SOURCE_DIR} -Wall -Wextra -Werror)
vm_guest_disc(state_disc_deadline_cases FILES ${state_prog_deadline_cases_EXE}:PROGRAM.EXE SYSTEM_CNF "${vm_state_cnf}"
              DEPENDS state_prog_deadline_cases)
add_dependencies(device_deadline_test state_disc_deadline_cases)
target_compile_definitions(device_deadline_test PRIVATE VM_DEADLINE_CASES_CUE="${state_disc_deadline_cases_CUE}")
# The check mode's count is read from the real program's output.
add_dependencies(device_deadline_test velmorath)
target_compile_definitions(device_deadline_test PRIVATE VM_VELMORATH_EXE="$<TARGET_FILE:velmorath>")
