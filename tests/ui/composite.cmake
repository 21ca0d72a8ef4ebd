# The menus composited over the running sample in an SDL window on a virtual X server; the pictures
# go to ui_shots/ in the build folder.
find_package(SDL2 REQUIRED)
vm_add_xvfb_test(menu_composite_xvfb SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/menu_composite_xvfb.cpp
                 LIBS vm_guest vm_app SDL2::SDL2 SCREEN 1280x720x24
                 DEFINITIONS VM_BIOS_IMAGE="${VM_BIOS_IMAGE}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}")
if(TARGET menu_composite_xvfb)
  add_dependencies(menu_composite_xvfb sample guest_bios_image)
endif()
