# The idle-skip test's guest program: a VBlank-waiting loop cross-compiled into a PS-X EXE.
vm_guest_exe(idle_fix_vblank SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/interp_fixture/vblank_wait.c)
add_dependencies(idle_skip_test idle_fix_vblank)
target_compile_definitions(idle_skip_test PRIVATE VM_IDLE_VBLANK_EXE="${idle_fix_vblank_EXE}")
