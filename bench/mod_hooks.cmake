# The mod runtime's guest hooks on the sample game, run unpaced in the same process.
vm_add_bench(mod_hooks_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mod_hooks_bench.cpp LIBS vm_guest vm_app)
add_dependencies(mod_hooks_bench sample guest_bios_image)
target_compile_definitions(mod_hooks_bench PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}"
                           VM_SAMPLE_ELF="${CMAKE_BINARY_DIR}/guest/guest_sample.elf"
                           VM_SAMPLE_EXE="${CMAKE_BINARY_DIR}/guest/guest_sample.exe" VM_MIPS_NM="${VM_MIPS_NM}")
