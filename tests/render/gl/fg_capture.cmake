# The capture test replays the sample game's stream recorded with frame-generation sources.
include(${CMAKE_CURRENT_LIST_DIR}/sample_stream.cmake)
add_dependencies(fg_capture_test gl_sample_fg_stream)
target_compile_definitions(fg_capture_test PRIVATE VM_GL_SAMPLE_FG_STREAM="${VM_GL_SAMPLE_FG_STREAM}")
