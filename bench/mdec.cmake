# MDEC decode rate in macroblocks per second (whole device path and the kernels), SSE2 beside the
# portable kernels.
vm_add_bench(mdec_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mdec_bench.cpp LIBS vm_movie vm_core)
