# The SPU mixer: frames mixed per second with 24 voices and reverb, and lighter cases beside it.
vm_add_bench(spu_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/spu_bench.cpp LIBS vm_audio vm_core)
