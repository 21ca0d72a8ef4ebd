# Replacement-video decoding: frames per second of our decoder thread on a 640x480 H.264 clip (made
# by the ffmpeg CLI in the build tree on the first run) beside `ffmpeg -f null` on the same file.
find_program(VM_BENCH_FFMPEG ffmpeg REQUIRED)
vm_add_bench(fmv_decode_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fmv_decode_bench.cpp LIBS vm_movie)
target_compile_definitions(fmv_decode_bench PRIVATE VM_BENCH_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
                           VM_FFMPEG="${VM_BENCH_FFMPEG}")
