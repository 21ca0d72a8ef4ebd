# Render passes on the sample game booted on the whole machine in front of the GL renderer; the
# sample's frame functions are found in its ELF's symbol table.
target_link_libraries(render_pass_sample_test PRIVATE vm_app vm_guest)
add_dependencies(render_pass_sample_test sample guest_bios_image)
target_compile_definitions(render_pass_sample_test PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}"
                           VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}" VM_MIPS_NM="${VM_MIPS_NM}"
                           VM_SAMPLE_ELF="${CMAKE_BINARY_DIR}/guest/guest_sample.elf")
