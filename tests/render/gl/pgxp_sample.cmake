# The sample game booted on the whole machine in front of the GL backend, PGXP off and on.
target_link_libraries(pgxp_sample_test PRIVATE vm_app vm_guest)
add_dependencies(pgxp_sample_test sample guest_bios_image)
target_compile_definitions(pgxp_sample_test PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}"
                           VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}")
