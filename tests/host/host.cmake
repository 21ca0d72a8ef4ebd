# PNG files are read back by an independent decoder (python3 with zlib). The window test runs the
# SDL2 software present path for real under a virtual X server that it starts itself.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(SDL2 REQUIRED)
target_compile_definitions(png_writer_test PRIVATE VM_PYTHON3="${Python3_EXECUTABLE}")

find_program(VM_XVFB_RUN xvfb-run)
if(VM_XVFB_RUN)
  add_executable(sdl_present_xvfb sdl_present_xvfb.cpp)
  target_link_libraries(sdl_present_xvfb PRIVATE vm_host vm_core SDL2::SDL2 vm_warnings GTest::gtest GTest::gtest_main)
  target_include_directories(sdl_present_xvfb PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(sdl_present_xvfb PRIVATE
    VM_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    VM_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    VM_PYTHON3="${Python3_EXECUTABLE}")
  add_test(NAME sdl_present_xvfb COMMAND ${VM_XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:sdl_present_xvfb>)
  set_tests_properties(sdl_present_xvfb PROPERTIES TIMEOUT 120)
  if(VELMORATH_SANITIZE)
    # SDL's video start leaves libdbus and Mesa allocations alive until exit; none are ours.
    set_tests_properties(sdl_present_xvfb PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
endif()
