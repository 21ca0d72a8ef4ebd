# Tests that run the input devices inside the whole machine (guest programs through the interpreter,
# the host frame at every VBlank, the menus' shortcut chords) link the machine start-up assembles.
foreach(t card_guest_test pad_guest_test sio_card_test gamepad_virtual_test)
  target_link_libraries(${t} PRIVATE vm_app)
endforeach()

# The local mouse for real: xdotool moving the pointer of a virtual X server over an SDL window.
vm_add_xvfb_test(local_mouse_xvfb SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/local_mouse_xvfb.cpp LIBS vm_app SDL2::SDL2
                 SCREEN 640x480x24)
