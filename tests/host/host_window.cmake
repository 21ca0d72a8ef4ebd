# Window modes for real: a virtual X server (2560x1440, no window manager) started by the test.
find_package(SDL2 REQUIRED)
target_link_libraries(internal_res_test PRIVATE SDL2::SDL2)
find_program(VM_XVFB_RUN xvfb-run)
if(VM_XVFB_RUN)
  add_executable(host_window_xvfb host_window_xvfb.cpp)
  target_link_libraries(host_window_xvfb PRIVATE vm_host vm_core SDL2::SDL2 vm_warnings GTest::gtest GTest::gtest_main)
  target_include_directories(host_window_xvfb PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME host_window_xvfb
           COMMAND ${VM_XVFB_RUN} -a -s "-screen 0 2560x1440x24" $<TARGET_FILE:host_window_xvfb>)
  set_tests_properties(host_window_xvfb PROPERTIES TIMEOUT 120)
  if(VELMORATH_SANITIZE)
    # SDL's video start leaves libdbus and X allocations alive until exit; none are ours.
    set_tests_properties(host_window_xvfb PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
endif()
