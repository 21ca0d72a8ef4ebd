# The resampling buffer: output frames per second at the host's 44,100 -> 48,000 ratio, beside SDL's
# own stream converter at the same ratio, and the whole host path of one frame (pump and pull).
find_package(SDL2 REQUIRED)
vm_add_bench(rab_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rab_bench.cpp LIBS vm_audio vm_core SDL2::SDL2)
