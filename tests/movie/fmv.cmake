# Replacement-video fixtures, made by the ffmpeg CLI into the build tree: small testsrc2 clips in
# MPEG-1, H.264 with B-frames, MJPEG and lossless FFV1 BGRA, ffmpeg's own BGRA frames of each, an
# audio-only file and damaged copies.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VM_FFMPEG_CLI ffmpeg REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VM_FMV_TEST_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
set(VM_FMV_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/fmv_fixtures)
add_custom_command(
  OUTPUT ${VM_FMV_FIXTURES}/stamp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_fmv_fixtures.py ${VM_FMV_FIXTURES} ${VM_FFMPEG_CLI}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_fmv_fixtures.py
  COMMENT "Making the replacement-video fixtures with ffmpeg"
  VERBATIM)
add_custom_target(fmv_fixtures DEPENDS ${VM_FMV_FIXTURES}/stamp)
foreach(t fmv_decoder_test fmv_external_test)
  add_dependencies(${t} fmv_fixtures)
  target_compile_definitions(${t} PRIVATE VM_FMV_FIXTURES="${VM_FMV_FIXTURES}")
endforeach()

# The decoder's tests once more with the decoder built under ThreadSanitizer.
find_package(Threads REQUIRED)
vm_add_tsan_test(fmv_decoder_tsan_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fmv_decoder_test.cpp ${CMAKE_SOURCE_DIR}/movie/fmv_decoder.cpp
  LIBS PkgConfig::VM_FMV_TEST_AV Threads::Threads
  DEFINITIONS VM_FMV_FIXTURES="${VM_FMV_FIXTURES}"
  SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/tsan_ffmpeg.supp)
if(TARGET fmv_decoder_tsan_test)
  add_dependencies(fmv_decoder_tsan_test fmv_fixtures)
endif()
