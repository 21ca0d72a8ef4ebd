# CRC-32 and SHA-256 throughput, measured beside zlib's crc32() and OpenSSL's SHA-256 as yardsticks.
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
vm_add_bench(checksum_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/checksum_bench.cpp
  LIBS vm_core ZLIB::ZLIB OpenSSL::Crypto)
