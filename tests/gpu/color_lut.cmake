# The screen-model tables are checked against an independent Python computation (textbook sRGB
# curve and primaries matrices), generated into the build tree.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/color_lut_ref.txt
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/color_lut_ref.py ${CMAKE_CURRENT_BINARY_DIR}/color_lut_ref.txt
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/color_lut_ref.py
  COMMENT "Colour table reference")
add_custom_target(color_lut_ref DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/color_lut_ref.txt)
add_dependencies(color_lut_test color_lut_ref)
