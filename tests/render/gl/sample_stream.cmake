# The sample game's backend-call stream (600 frames), recorded into the build tree by booting the
# sample headless in front of the software renderer. The differential test and the renderer benchmark
# replay it; whichever folder comes first defines it.
if(NOT TARGET gl_sample_stream)
  add_executable(gl_sample_stream_record ${CMAKE_SOURCE_DIR}/tests/render/gl/record_sample_stream.cpp)
  target_link_libraries(gl_sample_stream_record PRIVATE vm_app vm_warnings)
  target_include_directories(gl_sample_stream_record PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(gl_sample_stream_record PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}"
                             VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}")
  add_dependencies(gl_sample_stream_record sample guest_bios_image)
  set(VM_GL_SAMPLE_STREAM ${CMAKE_BINARY_DIR}/tests/render/gl/sample_stream_600.bin CACHE INTERNAL
      "the sample game's recorded backend-call stream")
  add_custom_command(
    OUTPUT ${VM_GL_SAMPLE_STREAM}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tests/render/gl
    COMMAND gl_sample_stream_record ${VM_GL_SAMPLE_STREAM} 600
    DEPENDS gl_sample_stream_record
    COMMENT "Recording the sample game's backend-call stream"
    VERBATIM)
  add_custom_target(gl_sample_stream DEPENDS ${VM_GL_SAMPLE_STREAM})
endif()

# The same recording with frame generation's projection sources, for the frame-generation capture
# test and benchmark (a shorter run: 180 frames).
if(NOT TARGET gl_sample_fg_stream)
  set(VM_GL_SAMPLE_FG_STREAM ${CMAKE_BINARY_DIR}/tests/render/gl/sample_fg_stream_180.bin CACHE INTERNAL
      "the sample game's recorded backend-call stream with frame-generation sources")
  add_custom_command(
    OUTPUT ${VM_GL_SAMPLE_FG_STREAM}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tests/render/gl
    COMMAND gl_sample_stream_record ${VM_GL_SAMPLE_FG_STREAM} 180 fg
    DEPENDS gl_sample_stream_record
    COMMENT "Recording the sample game's backend-call stream with frame-generation sources"
    VERBATIM)
  add_custom_target(gl_sample_fg_stream DEPENDS ${VM_GL_SAMPLE_FG_STREAM})
endif()
