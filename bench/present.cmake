# The GL and software present paths inside the host frame's dispatch, on a 1280x960 window under
# xvfb-run (llvmpipe), at internal scale 1, 2 and 4.
find_package(SDL2 REQUIRED)
vm_add_bench(present_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/present_bench.cpp LIBS vm_app vm_host vm_gl vm_gpu
             vm_core SDL2::SDL2)
