# Frame generation's per-frame mathematics: the camera fit and the vertex placement on the sample
# game's captured lists (captured on the render thread on llvmpipe) and on synthetic captures of
# several sizes, beside Eigen's single SVD fit of the same points (Debian libeigen3-dev).
include(${CMAKE_SOURCE_DIR}/tests/render/gl/sample_stream.cmake)
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
vm_add_bench(fg_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fg_bench.cpp
             LIBS vm_gl vm_gpu vm_core OpenGL::OpenGL OpenGL::EGL Eigen3::Eigen)
add_dependencies(fg_bench gl_sample_fg_stream)
target_compile_definitions(fg_bench PRIVATE VM_GL_SAMPLE_FG_STREAM="${VM_GL_SAMPLE_FG_STREAM}")
