# CHD sequential read throughput beside `chdman extractcd` on an image of a few hundred MB that the
# benchmark makes itself (genisoimage, chdman) in the build tree on its first run.
vm_add_bench(chd_read_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chd_read_bench.cpp LIBS vm_cdrom)
target_compile_definitions(chd_read_bench PRIVATE VM_BENCH_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
