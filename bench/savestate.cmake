# Saving and loading the sample game's state, compressed (slot files) and raw (in-memory snapshots).
vm_add_bench(savestate_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/savestate_bench.cpp LIBS vm_guest vm_app)
add_dependencies(savestate_bench sample guest_bios_image)
target_compile_definitions(savestate_bench PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}")
