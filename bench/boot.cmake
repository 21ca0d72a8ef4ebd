# The sample game booted on the stand-in BIOS without pacing: time to the first displayed frame, guest
# frames per host second and peak resident memory after 60 s of guest time.
vm_add_bench(boot_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/boot_bench.cpp LIBS vm_guest vm_app)
add_dependencies(boot_bench sample guest_bios_image)
target_compile_definitions(boot_bench PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}")
