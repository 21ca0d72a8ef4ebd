# Every test here boots the sample game on the stand-in BIOS.
foreach(t savestate_format_test savestate_protocol_test savestate_determinism_test savestate_notice_test card_after_load_test
        selfcheck_test vram_mirror_test rewind_test rewind_movie_test device_deadline_test)
  add_dependencies(${t} sample)
  target_compile_definitions(${t} PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}")
endforeach()
