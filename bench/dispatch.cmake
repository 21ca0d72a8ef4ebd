# The dispatcher: table lookup, observer and loop per dispatched function.
vm_add_bench(dispatch_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dispatch_bench.cpp LIBS vm_core)
