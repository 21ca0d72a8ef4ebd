# The render-thread test replays the sample game's recorded stream (sample_stream.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/sample_stream.cmake)
add_dependencies(gl_rthread_test gl_sample_stream)
target_compile_definitions(gl_rthread_test PRIVATE VM_GL_SAMPLE_STREAM="${VM_GL_SAMPLE_STREAM}")
