# The menu pictures drawn at 1080p, and the rewind capture on the sample game.
vm_add_bench(ui_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ui_bench.cpp LIBS vm_guest vm_app)
add_dependencies(ui_bench sample guest_bios_image)
target_compile_definitions(ui_bench PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}"
                           VM_MENU_ASSETS="${CMAKE_BINARY_DIR}/app/assets/menu")
