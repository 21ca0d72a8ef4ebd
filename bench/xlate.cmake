# Text translation's dispatch hook: its cost per dispatch with translation off and on, alone and in
# the dispatcher's loop.
vm_add_bench(xlate_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xlate_bench.cpp LIBS vm_xlate vm_core)
