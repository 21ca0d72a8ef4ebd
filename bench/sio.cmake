# SIO0 as the device step and the bus see it: the step while idle and during a transfer, STAT reads,
# and a whole pad poll; the root counters' step is the peer measured in the same run.
vm_add_bench(sio_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sio_bench.cpp LIBS vm_input vm_core)
