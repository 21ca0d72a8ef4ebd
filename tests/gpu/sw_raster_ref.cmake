# Expected pixels of the larger rasteriser scenes come from an independent Python reference of the
# drawing rules, generated into the build tree.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sw_raster_scenes.txt
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/sw_raster_ref.py ${CMAKE_CURRENT_BINARY_DIR}/sw_raster_scenes.txt
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sw_raster_ref.py
  COMMENT "Rasteriser reference scenes")
add_custom_target(sw_raster_scenes DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/sw_raster_scenes.txt)
add_dependencies(sw_raster_ref_test sw_raster_scenes)
