# The post-effect chain (bloom, FXAA, FXAA high quality, both together, a generated frame's bloom) at
# 1920x1080 on Mesa's llvmpipe through EGL (no display needed).
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
vm_add_bench(post_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/post_bench.cpp
             LIBS vm_gl vm_gpu vm_core OpenGL::OpenGL OpenGL::EGL)
