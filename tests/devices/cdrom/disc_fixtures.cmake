# Disc-image fixtures: genisoimage/xorriso ISOs, raw BINs wrapped by our own script, multi-track
# cue sheets with audio and (when chdman is present) CHDs in every CD codec. Built by a CTest
# fixture step into the build tree; the *_imagetest.cpp programs require it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VM_CHDMAN chdman)
set(VM_DISC_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/disc_fixtures)
set(vm_disc_fixture_args --out ${VM_DISC_FIXTURE_DIR})
if(VM_CHDMAN)
  list(APPEND vm_disc_fixture_args --chd)
endif()
add_test(NAME cdrom_disc_fixtures
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_disc_fixtures.py ${vm_disc_fixture_args})
set_tests_properties(cdrom_disc_fixtures PROPERTIES FIXTURES_SETUP cdrom_disc_images TIMEOUT 600)

file(GLOB vm_disc_image_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_imagetest.cpp)
foreach(src IN LISTS vm_disc_image_tests)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE vm_cdrom vm_warnings vm_test_flags GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    VM_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    VM_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    VM_DISC_FIXTURE_DIR="${VM_DISC_FIXTURE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED cdrom_disc_images)
endforeach()
