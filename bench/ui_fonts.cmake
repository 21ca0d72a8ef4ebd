# The menu kit's font loading: the faces the build ships (known by digest) against a folder whose
# sans face is another font, which the kit's check walks first.
vm_add_bench(ui_fonts_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ui_fonts_bench.cpp LIBS vm_ui)
target_compile_definitions(ui_fonts_bench PRIVATE VM_MENU_ASSETS="${CMAKE_BINARY_DIR}/app/assets/menu"
                           VM_BENCH_FONT_DIR="${CMAKE_CURRENT_BINARY_DIR}/ui_fonts")
