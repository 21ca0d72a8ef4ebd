# Tests that run the input devices inside the whole machine (guest programs through the interpreter,
# the host frame at every VBlank, the menus' shortcut chords) link the machine start-up assembles.
foreach(t card_guest_test pad_guest_test sio_card_test gamepad_virtual_test)
  target_link_libraries(${t} PRIVATE vm_app)
endforeach()
