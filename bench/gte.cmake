# GTE commands per second: RTPT and NCDT, the heaviest projection and lighting commands.
vm_add_bench(gte_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gte_bench.cpp LIBS vm_geometry vm_core)
