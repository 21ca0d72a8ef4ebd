# The sample game with a replacement video for its MDEC picture; the video and its reference frames
# are made by the ffmpeg CLI when the test runs.
find_program(VM_FFMPEG_CLI ffmpeg REQUIRED)
add_dependencies(fmv_sample_test sample)
target_compile_definitions(fmv_sample_test PRIVATE
  VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}" VM_FFMPEG="${VM_FFMPEG_CLI}")
