# The package installer's DEFLATE decoder beside zlib's inflate on the same raw streams.
find_package(ZLIB REQUIRED)
vm_add_bench(mod_inflate_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mod_inflate_bench.cpp
  LIBS vm_mods ZLIB::ZLIB)
