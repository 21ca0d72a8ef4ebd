# The widescreen layer's per-frame and per-primitive costs: the ordering-table pre-pass and the
# draw-time tag and automatic-UI queries, with widescreen off and on.
vm_add_bench(widescreen_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/widescreen_bench.cpp LIBS vm_geometry vm_core)
