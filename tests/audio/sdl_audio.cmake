# The disk-driver recording is measured by an independent python script (tests/audio/tone_check.py).
target_compile_definitions(sdl_audio_disk_test PRIVATE VM_PYTHON3="${Python3_EXECUTABLE}")
