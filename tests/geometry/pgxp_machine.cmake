# The sample game booted on the whole machine with the precision shadow off, on-then-off and on: the
# GTE's results and VRAM compared across the three.
target_link_libraries(pgxp_machine_test PRIVATE vm_app vm_guest)
add_dependencies(pgxp_machine_test sample guest_bios_image)
target_compile_definitions(pgxp_machine_test PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}"
                           VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}")
