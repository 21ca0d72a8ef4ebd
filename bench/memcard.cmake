# The memory-card protocol through SIO0's registers (a sector read and a sector write, per byte);
# a pad poll through the same registers is the peer measured in the same run.
vm_add_bench(memcard_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/memcard_bench.cpp LIBS vm_input vm_core)
