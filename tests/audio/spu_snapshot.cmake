# zlib's crc32() is the independent reference for the part digests.
find_package(ZLIB REQUIRED)
target_link_libraries(spu_snapshot_test PRIVATE ZLIB::ZLIB)
