# CHD reader tests: images are made at build time by chd_fixtures.py (genisoimage, chdman) into the
# build tree; the tests also craft CHDs themselves, so they link the codec libraries directly.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VM_CHDMAN chdman REQUIRED)
find_program(VM_GENISOIMAGE genisoimage REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VM_CHD_TEST_DEPS REQUIRED IMPORTED_TARGET liblzma libzstd)

set(VM_CHD_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/chd_fixtures)
add_custom_command(
  OUTPUT ${VM_CHD_FIXTURES}/stamp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/chd_fixtures.py ${VM_CHD_FIXTURES}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/chd_fixtures.py ${CMAKE_SOURCE_DIR}/cmake/guest/cd_sectors.py
  COMMENT "Making CHD test images with genisoimage and chdman"
  VERBATIM)
add_custom_target(chd_fixtures DEPENDS ${VM_CHD_FIXTURES}/stamp)

foreach(t chd_file_test chd_codecs_test)
  add_dependencies(${t} chd_fixtures)
  target_link_libraries(${t} PRIVATE ZLIB::ZLIB PkgConfig::VM_CHD_TEST_DEPS)
  target_compile_definitions(${t} PRIVATE VM_CHD_FIXTURES="${VM_CHD_FIXTURES}")
endforeach()
