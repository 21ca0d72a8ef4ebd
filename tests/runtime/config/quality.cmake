# The host-probe tests start SDL's video subsystem themselves. The OpenGL renderer probe also runs
# for real under a virtual X server, where one exists.
find_package(SDL2 REQUIRED)
target_link_libraries(quality_host_test PRIVATE SDL2::SDL2)

vm_add_xvfb_test(quality_gl_probe_xvfb SOURCES quality_gl_probe_xvfb.cpp LIBS vm_config SDL2::SDL2)
