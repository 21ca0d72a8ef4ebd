# WAV dumps are read back by python's wave module (tests/audio/wav_read.py).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
target_compile_definitions(audio_trace_test PRIVATE VM_PYTHON3="${Python3_EXECUTABLE}")
