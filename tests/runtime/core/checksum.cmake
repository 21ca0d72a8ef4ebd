# The checksum tests compare against zlib's crc32() as the reference CRC-32.
find_package(ZLIB REQUIRED)
target_link_libraries(checksum_test PRIVATE ZLIB::ZLIB)
