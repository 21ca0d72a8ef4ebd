# PNG files are read back by an independent decoder (python3 with zlib). The window test runs the
# SDL2 software present path for real under a virtual X server that it starts itself.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(SDL2 REQUIRED)
target_compile_definitions(png_writer_test PRIVATE VM_PYTHON3="${Python3_EXECUTABLE}")
vm_add_xvfb_test(sdl_present_xvfb SOURCES sdl_present_xvfb.cpp LIBS vm_host vm_core SDL2::SDL2
                 DEFINITIONS VM_PYTHON3="${Python3_EXECUTABLE}")
# The shortcut menu's loop reads real SDL events (dummy video driver) and drives the real menu pages,
# so it runs on the machine start-up assembles.
target_link_libraries(host_input_test PRIVATE SDL2::SDL2 vm_app)
target_link_libraries(debug_toggles_test PRIVATE SDL2::SDL2)
