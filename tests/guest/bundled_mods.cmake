# The bundled mods' layout step (guest/mods/make_bundled.py) run again after a change to the packages,
# as a rebuild runs it: the player's files in mods/bundled stay.
add_test(NAME bundled_mods_layout
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/bundled_mods_layout.py ${CMAKE_SOURCE_DIR}/guest/mods
                 ${CMAKE_CURRENT_BINARY_DIR}/scratch/bundled_mods_layout)
set_tests_properties(bundled_mods_layout PROPERTIES TIMEOUT 120)
