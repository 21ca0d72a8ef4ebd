# The debug server's recorders armed one family at a time while the sample runs unpaced in the
# same process.
vm_add_bench(debug_recorders_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/debug_recorders_bench.cpp LIBS vm_guest vm_app)
add_dependencies(debug_recorders_bench sample guest_bios_image)
target_compile_definitions(debug_recorders_bench PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}")
