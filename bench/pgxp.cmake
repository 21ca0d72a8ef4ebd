# The precision shadow's cost with PGXP on: per GTE command (RTPT, NCLIP, MVMVA with geometry correction)
# and per tracked load and store (the interpreter's hooks).
vm_add_bench(pgxp_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pgxp_bench.cpp LIBS vm_geometry vm_core)
