# The native-wide projective draw through the whole machine: the floor program (cross-compiled, run
# by the interpreter) and the picture the Python reference computes for it, generated into the build
# tree.
vm_guest_exe(wide_floor_prog SOURCES wide_guest/wide_floor.c CFLAGS -I${CMAKE_SOURCE_DIR} -Wall -Wextra -Werror)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/wide_projective_ref.txt
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/wide_projective_ref.py
          ${CMAKE_CURRENT_SOURCE_DIR}/wide_guest/wide_floor_scene.h ${CMAKE_CURRENT_BINARY_DIR}/wide_projective_ref.txt
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/wide_projective_ref.py ${CMAKE_CURRENT_SOURCE_DIR}/wide_guest/wide_floor_scene.h
  COMMENT "Native-wide projective draw reference picture")
add_custom_target(wide_projective_ref DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/wide_projective_ref.txt)
add_dependencies(gl_wide_projective_test wide_floor_prog wide_projective_ref)
target_compile_definitions(gl_wide_projective_test PRIVATE VM_WIDE_FLOOR_EXE="${wide_floor_prog_EXE}"
                           VM_WIDE_PROJECTIVE_REF="${CMAKE_CURRENT_BINARY_DIR}/wide_projective_ref.txt")
target_link_libraries(gl_wide_projective_test PRIVATE vm_app)
