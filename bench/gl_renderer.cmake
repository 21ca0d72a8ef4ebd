# The OpenGL renderer on Mesa's llvmpipe beside the software renderer, replaying the sample game's
# recorded backend-call stream at scale 1, 2 and 4.
include(${CMAKE_SOURCE_DIR}/tests/render/gl/sample_stream.cmake)
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
vm_add_bench(gl_renderer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gl_renderer_bench.cpp
             LIBS vm_gl vm_gpu vm_core OpenGL::OpenGL OpenGL::EGL)
add_dependencies(gl_renderer_bench gl_sample_stream)
target_compile_definitions(gl_renderer_bench PRIVATE VM_GL_SAMPLE_STREAM="${VM_GL_SAMPLE_STREAM}")
