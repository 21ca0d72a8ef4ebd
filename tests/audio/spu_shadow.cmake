# The heard float mix is checked against an independent python reference (tests/audio/shadow_ref.py).
target_compile_definitions(spu_shadow_test PRIVATE VM_PYTHON3="${Python3_EXECUTABLE}")
