# The disk-driver recording is measured by an independent python script (tests/audio/tone_check.py).
target_compile_definitions(sdl_audio_disk_test PRIVATE VM_PYTHON3="${Python3_EXECUTABLE}")
# The no-device case shuts SDL's audio subsystem down and names a driver SDL does not have.
find_package(SDL2 REQUIRED)
target_link_libraries(sdl_audio_test PRIVATE SDL2::SDL2)
