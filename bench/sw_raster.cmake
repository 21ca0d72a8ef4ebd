# Software rasteriser fill rate: a mixed scene at scale 1 and scale 4.
vm_add_bench(sw_raster_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sw_raster_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/sw_raster_bench_alloc.cpp
  LIBS vm_gpu)
