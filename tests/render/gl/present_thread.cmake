# The present thread's OpenGL side in a window under with_xvfb.sh (SDL, Mesa's llvmpipe), read back from
# the X server.
find_package(SDL2 REQUIRED)
find_package(X11 REQUIRED)
vm_add_xvfb_test(gl_present_thread_xvfb
  SOURCES gl_present_thread_xvfb.cpp ${CMAKE_SOURCE_DIR}/tests/app/x_screen.cpp
  LIBS vm_gl SDL2::SDL2 X11::X11)
