# Host frame wall-clock pacing: 120 NTSC VBlanks paced against the same frames unpaced.
vm_add_bench(host_frame_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_frame_bench.cpp LIBS vm_host vm_core)
