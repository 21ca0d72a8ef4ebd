# Drive tests: their discs (genisoimage, raw BIN/cue, chdman CHD, XA sectors with FFmpeg's decoding of
# them) are made at build time by drive_fixtures.py, and a cross-compiled guest program drives the
# drive through its registers and DMA under the interpreter.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VM_CHDMAN chdman REQUIRED)
find_program(VM_FFMPEG ffmpeg REQUIRED)

set(VM_DRIVE_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/drive_fixtures)
add_custom_command(
  OUTPUT ${VM_DRIVE_FIXTURES}/stamp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/drive_fixtures.py ${VM_DRIVE_FIXTURES}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/drive_fixtures.py ${CMAKE_CURRENT_SOURCE_DIR}/make_disc_fixtures.py
  COMMENT "Making drive test discs with genisoimage, chdman and ffmpeg"
  VERBATIM)
add_custom_target(drive_fixtures DEPENDS ${VM_DRIVE_FIXTURES}/stamp)

vm_guest_exe(cdrom_guest_reader SOURCES guest/read_file.c)

file(GLOB vm_drive_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cdrom_*_test.cpp)
foreach(src IN LISTS vm_drive_tests)
  get_filename_component(t ${src} NAME_WE)
  add_dependencies(${t} drive_fixtures cdrom_guest_reader)
  target_compile_definitions(${t} PRIVATE VM_DRIVE_FIXTURES="${VM_DRIVE_FIXTURES}"
                                          VM_CDROM_GUEST_EXE="${cdrom_guest_reader_EXE}")
endforeach()
