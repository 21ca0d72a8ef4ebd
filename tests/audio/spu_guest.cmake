# A cross-compiled guest program that plays a tone through the SPU, run under the interpreter.
vm_guest_exe(spu_guest_tone SOURCES guest/spu_tone.c)
add_dependencies(spu_guest_test spu_guest_tone)
target_compile_definitions(spu_guest_test PRIVATE VM_SPU_TONE_EXE="${spu_guest_tone_EXE}")
