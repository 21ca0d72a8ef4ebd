# The host-probe tests start SDL's video subsystem themselves. The OpenGL renderer probe also runs
# for real under a virtual X server, where one exists.
find_package(SDL2 REQUIRED)
target_link_libraries(quality_host_test PRIVATE SDL2::SDL2)

find_program(VM_XVFB_RUN xvfb-run)
if(VM_XVFB_RUN)
  add_executable(quality_gl_probe_xvfb quality_gl_probe_xvfb.cpp)
  target_link_libraries(quality_gl_probe_xvfb PRIVATE vm_config SDL2::SDL2 vm_warnings GTest::gtest GTest::gtest_main)
  target_include_directories(quality_gl_probe_xvfb PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME quality_gl_probe_xvfb COMMAND ${VM_XVFB_RUN} -a $<TARGET_FILE:quality_gl_probe_xvfb>)
  set_tests_properties(quality_gl_probe_xvfb PROPERTIES TIMEOUT 120)
endif()
