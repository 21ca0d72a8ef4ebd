# The real velmorath program on the sample disc, headless and in a window on Xvfb: guest frames per
# wall and CPU second, frames shown, main-thread CPU share and resident memory over a 30 s run.
vm_add_bench(exe_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/exe_bench.cpp LIBS)
add_dependencies(exe_bench velmorath sample guest_bios_image)
target_compile_definitions(exe_bench PRIVATE
  VM_VELMORATH_EXE="$<TARGET_FILE:velmorath>"
  VM_VELMORATH_ASSETS="$<TARGET_FILE_DIR:velmorath>/assets"
  VM_BIOS_IMAGE="${VM_BIOS_IMAGE}"
  VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}")
