# The drive's per-sector work (XA decoding and resampling, sector delivery to DMA), with FFmpeg's
# XA ADPCM decoder from libavcodec and the disc image read as yardsticks.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VM_BENCH_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
vm_add_bench(cdrom_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cdrom_bench.cpp
  LIBS vm_cdrom PkgConfig::VM_BENCH_AVCODEC)
