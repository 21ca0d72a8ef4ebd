# Hot paths of the guest machine core: inline RAM load, bus store, charge step, deadline check.
vm_add_bench(core_bus_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_bus_bench.cpp LIBS vm_core)
