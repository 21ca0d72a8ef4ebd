# Fixtures made at build time by make_mod_fixtures.py with real tools (genisoimage, chdman, Info-ZIP
# zip, python3's zipfile and hashlib) into the build tree; the media, archive and install tests read them.
# The DEFLATE tests compare with zlib, linked directly.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VM_CHDMAN chdman REQUIRED)
find_program(VM_GENISOIMAGE genisoimage REQUIRED)
find_program(VM_ZIP zip REQUIRED)
find_package(ZLIB REQUIRED)

set(VM_MOD_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/mod_fixtures)
add_custom_command(
  OUTPUT ${VM_MOD_FIXTURES}/stamp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_mod_fixtures.py ${VM_MOD_FIXTURES}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_mod_fixtures.py ${CMAKE_SOURCE_DIR}/cmake/guest/cd_sectors.py
  COMMENT "Making mod package fixtures with genisoimage, chdman, zip and python3"
  VERBATIM)
add_custom_target(mod_fixtures DEPENDS ${VM_MOD_FIXTURES}/stamp)

foreach(t mod_media_test mod_install_test mod_resolve_test mod_inflate_test)
  if(TARGET ${t})
    add_dependencies(${t} mod_fixtures)
    target_compile_definitions(${t} PRIVATE VM_MOD_FIXTURES="${VM_MOD_FIXTURES}")
    target_link_libraries(${t} PRIVATE ZLIB::ZLIB)
  endif()
endforeach()
