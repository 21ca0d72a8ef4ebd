# The dynamic-resolution test replays the sample game's recorded stream through scale steps.
include(${CMAKE_CURRENT_LIST_DIR}/sample_stream.cmake)
add_dependencies(gl_dynres_stream_test gl_sample_stream)
target_compile_definitions(gl_dynres_stream_test PRIVATE VM_GL_SAMPLE_STREAM="${VM_GL_SAMPLE_STREAM}")
