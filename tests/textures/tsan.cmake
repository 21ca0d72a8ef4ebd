# The worker and decoder tests once more with the textures sources built under ThreadSanitizer, so
# that every run of the suite checks the worker threads for data races. Not in sanitizer or fuzz
# builds, whose instrumentation cannot be mixed with this one.
if(NOT VELMORATH_SANITIZE AND NOT VELMORATH_FUZZ)
  find_package(ZLIB REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VM_TSAN_WEBP REQUIRED IMPORTED_TARGET libwebp)
  file(GLOB vm_textures_tsan_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/textures/*.cpp)
  add_executable(texture_workers_tsan_test
    ${CMAKE_CURRENT_SOURCE_DIR}/duck_texture_worker_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/texture_image_test.cpp
    ${vm_textures_tsan_srcs})
  target_compile_options(texture_workers_tsan_test PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(texture_workers_tsan_test PRIVATE -fsanitize=thread)
  target_include_directories(texture_workers_tsan_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(texture_workers_tsan_test PRIVATE PkgConfig::VM_TSAN_WEBP ZLIB::ZLIB vm_warnings
    GTest::gtest GTest::gtest_main)
  target_compile_definitions(texture_workers_tsan_test PRIVATE
    VM_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}" VM_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    VM_TEXTURE_FIXTURES="${VM_TEXTURE_FIXTURES}" VM_PYTHON="${Python3_EXECUTABLE}"
    VM_PNGCHECK="${VM_PNGCHECK}" VM_CONVERT="${VM_CONVERT}")
  add_dependencies(texture_workers_tsan_test texture_fixtures)
  gtest_discover_tests(texture_workers_tsan_test
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX tsan.
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300 ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
endif()
