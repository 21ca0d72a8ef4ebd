# The mod runtime on the sample: its program, ELF symbols (mipsel nm) and disc forms.
if(TARGET mod_runtime_machine_test)
  add_dependencies(mod_runtime_machine_test sample)
  target_compile_definitions(mod_runtime_machine_test PRIVATE
    VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}" VM_SAMPLE_ISO="${VM_SAMPLE_DISC_ISO}"
    VM_SAMPLE_ELF="${CMAKE_BINARY_DIR}/guest/guest_sample.elf" VM_SAMPLE_EXE="${CMAKE_BINARY_DIR}/guest/guest_sample.exe"
    VM_MIPS_NM="${VM_MIPS_NM}" VM_XDELTA3="/usr/bin/xdelta3")
endif()
if(TARGET mod_runtime_cd_audio_test)
  add_dependencies(mod_runtime_cd_audio_test sample)
  target_compile_definitions(mod_runtime_cd_audio_test PRIVATE VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}"
                             VM_DRIVE_FIXTURES="${CMAKE_BINARY_DIR}/tests/devices/cdrom/drive_fixtures"
                             VM_XDELTA3="/usr/bin/xdelta3")
endif()
if(TARGET mod_services_machine_test)
  add_dependencies(mod_services_machine_test sample)
  target_compile_definitions(mod_services_machine_test PRIVATE
    VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}"
    VM_SAMPLE_ELF="${CMAKE_BINARY_DIR}/guest/guest_sample.elf" VM_SAMPLE_EXE="${CMAKE_BINARY_DIR}/guest/guest_sample.exe"
    VM_MIPS_NM="${VM_MIPS_NM}" VM_XDELTA3="/usr/bin/xdelta3")
endif()
