# The bundled mods' layout step (cmake/VelmorathBundledMods.cmake, guest/mods/make_bundled.py) built
# again with cmake --build after a change to the packages or to mods/bundled, in small projects of the
# test's own: the player's files in mods/bundled, and those its links or its record lead to, stay.
add_test(NAME bundled_mods_layout
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/bundled_mods_layout.py ${CMAKE_SOURCE_DIR}/guest/mods
                 ${CMAKE_SOURCE_DIR}/cmake ${CMAKE_CURRENT_BINARY_DIR}/scratch/bundled_mods_layout ${CMAKE_COMMAND}
                 ${CMAKE_GENERATOR} ${CMAKE_MAKE_PROGRAM})
set_tests_properties(bundled_mods_layout PROPERTIES TIMEOUT 120)
