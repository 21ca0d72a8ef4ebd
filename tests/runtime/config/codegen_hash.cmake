# The Python reference of the codegen hash is run too, so the constants in codegen_hash_test.cpp
# stay tied to it: a change of the fold must show up in both or fail here.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(pair "widescreen_rich.toml=0x888D125B" "widescreen_minimal.toml=0xC15C8ED0")
  string(REPLACE "=" ";" parts ${pair})
  list(GET parts 0 fixture)
  list(GET parts 1 expected)
  add_test(NAME codegen_hash_reference_${fixture}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/codegen_hash_reference.py
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/${fixture})
  set_tests_properties(codegen_hash_reference_${fixture} PROPERTIES PASS_REGULAR_EXPRESSION "^${expected}\n$")
endforeach()
