# A real PS-X EXE from the guest toolchain for the loader's EXE auto-detection tests.
vm_guest_exe(config_exe_fix SOURCES exe_fixture.c)
add_dependencies(exe_detect_test config_exe_fix)
target_compile_definitions(exe_detect_test PRIVATE VM_FIXTURE_EXE="${config_exe_fix_EXE}")
