# Persistent game options on the real program: a guest program that keeps two options of its own,
# played three times, the debug command asked in between (python3 client).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME game_options_session
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/game_options_session.py
                 --exe $<TARGET_FILE:velmorath> --bios ${VM_BIOS_IMAGE}
                 --disc ${CMAKE_BINARY_DIR}/tests/guest/guest_disc_calls_option.cue
                 --elf ${CMAKE_BINARY_DIR}/tests/guest/guest_prog_calls_option.elf --nm ${VM_MIPS_NM}
                 --work ${CMAKE_CURRENT_BINARY_DIR}/scratch/game_options_session)
set_tests_properties(game_options_session PROPERTIES TIMEOUT 120)
