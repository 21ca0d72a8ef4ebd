# A debug file write into an output folder that holds nearly its 4,096 files.
vm_add_bench(debug_output_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/debug_output_bench.cpp LIBS vm_debug vm_core)
