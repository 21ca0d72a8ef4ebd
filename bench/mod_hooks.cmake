# The mod runtime's guest hooks on the sample game, run unpaced in the same process.
vm_add_bench(mod_hooks_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mod_hooks_bench.cpp LIBS vm_guest vm_app)
add_dependencies(mod_hooks_bench sample guest_bios_image)
target_compile_definitions(mod_hooks_bench PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}"
                           VM_SAMPLE_ELF="${CMAKE_BINARY_DIR}/guest/guest_sample.elf"
                           VM_SAMPLE_EXE="${CMAKE_BINARY_DIR}/guest/guest_sample.exe" VM_MIPS_NM="${VM_MIPS_NM}")

# The velmorath program with the benchmark's hook plugin compiled in, run by exe_bench (BM_ModHooks).
add_executable(velmorath_mod_hooks ${CMAKE_CURRENT_SOURCE_DIR}/mod_hooks_program.cpp)
target_link_libraries(velmorath_mod_hooks PRIVATE vm_app vm_warnings SDL2::SDL2)
target_include_directories(velmorath_mod_hooks PRIVATE ${CMAKE_SOURCE_DIR})
