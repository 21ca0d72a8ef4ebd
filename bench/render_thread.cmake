# The render thread off and on: main-thread time per frame of the sample's recorded stream at scale 1,
# 2 and 4 on llvmpipe.
include(${CMAKE_SOURCE_DIR}/tests/render/gl/sample_stream.cmake)
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
vm_add_bench(render_thread_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/render_thread_bench.cpp
             LIBS vm_gl vm_gpu vm_core OpenGL::OpenGL OpenGL::EGL)
add_dependencies(render_thread_bench gl_sample_stream)
target_compile_definitions(render_thread_bench PRIVATE VM_GL_SAMPLE_STREAM="${VM_GL_SAMPLE_STREAM}")
