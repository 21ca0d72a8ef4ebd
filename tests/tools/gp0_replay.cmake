# The GPU word replayer's tests need the replay library beside the folder's default libraries.
target_link_libraries(gp0_replay_test PRIVATE vm_gp0_replay)
# Its PNG checks decode the written files with zlib.
find_package(ZLIB REQUIRED)
target_link_libraries(gp0_replay_test PRIVATE ZLIB::ZLIB)
