# Window modes for real: a virtual X server (2560x1440, no window manager) started by the test.
find_package(SDL2 REQUIRED)
target_link_libraries(internal_res_test PRIVATE SDL2::SDL2)
find_package(X11 REQUIRED)
vm_add_xvfb_test(host_window_xvfb SOURCES host_window_xvfb.cpp LIBS vm_host vm_core SDL2::SDL2 X11::X11 SCREEN 2560x1440x24)

# The first-start window in every mode on a 1280x960 screen, without a window manager and under
# openbox; the root-window pictures go to the test's binary folder.
find_package(OpenGL REQUIRED COMPONENTS OpenGL)
vm_add_xvfb_test(window_placement_xvfb SOURCES window_placement_xvfb.cpp LIBS vm_host vm_core SDL2::SDL2
                 OpenGL::OpenGL SCREEN 1280x960x24
                 ENVIRONMENT "VM_PRESENTATION_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/window_shots")
if(TARGET window_placement_xvfb)
  add_test(NAME window_placement_openbox_xvfb
           COMMAND ${VM_WITH_XVFB} -s "-noreset -screen 0 1280x960x24" sh ${CMAKE_CURRENT_SOURCE_DIR}/with_openbox.sh
                   $<TARGET_FILE:window_placement_xvfb>)
  set_tests_properties(window_placement_openbox_xvfb PROPERTIES TIMEOUT 120 ENVIRONMENT
                       "VM_WINDOW_MANAGER=openbox;VM_PRESENTATION_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/window_shots")
endif()
