# A render pass's checkpoint and rollback on the sample game (8 MiB of RAM) in front of the GL
# renderer on llvmpipe, beside a plain copy of the same bytes.
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
vm_add_bench(render_pass_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/render_pass_bench.cpp
             LIBS vm_guest vm_app OpenGL::OpenGL OpenGL::EGL)
add_dependencies(render_pass_bench sample guest_bios_image)
target_compile_definitions(render_pass_bench PRIVATE VM_BIOS_IMAGE="${VM_BIOS_IMAGE}"
                           VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}")
