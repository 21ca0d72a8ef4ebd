# Expected IDCT samples come from an independent Python model of the format's fixed-point arithmetic,
# generated into the build tree; it includes blocks on the first pass's rounding boundary.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/mdec_idct_cases.txt
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/mdec_idct_ref.py ${CMAKE_CURRENT_BINARY_DIR}/mdec_idct_cases.txt
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/mdec_idct_ref.py
  COMMENT "MDEC IDCT reference cases")
add_custom_target(mdec_idct_cases DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/mdec_idct_cases.txt)
add_dependencies(mdec_idct_ref_test mdec_idct_cases)
