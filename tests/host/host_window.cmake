# Window modes for real: a virtual X server (2560x1440, no window manager) started by the test.
find_package(SDL2 REQUIRED)
target_link_libraries(internal_res_test PRIVATE SDL2::SDL2)
vm_add_xvfb_test(host_window_xvfb SOURCES host_window_xvfb.cpp LIBS vm_host vm_core SDL2::SDL2 SCREEN 2560x1440x24)
