# The worker, decode cache and decoder tests once more with the textures sources built under ThreadSanitizer, so
# that every run of the suite checks the worker threads for data races.
if(NOT VELMORATH_SANITIZE AND NOT VELMORATH_FUZZ)
  find_package(ZLIB REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VM_TSAN_WEBP REQUIRED IMPORTED_TARGET libwebp)
  file(GLOB vm_textures_tsan_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/textures/*.cpp)
  vm_add_tsan_test(texture_workers_tsan_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/duck_texture_worker_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/hd_texture_pack_state_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/texture_image_test.cpp
            ${vm_textures_tsan_srcs}
            ${CMAKE_SOURCE_DIR}/platform/host_paths.cpp
    LIBS PkgConfig::VM_TSAN_WEBP ZLIB::ZLIB
    DEFINITIONS VM_TEXTURE_FIXTURES="${VM_TEXTURE_FIXTURES}" VM_PYTHON="${Python3_EXECUTABLE}"
                VM_PNGCHECK="${VM_PNGCHECK}" VM_CONVERT="${VM_CONVERT}")
  add_dependencies(texture_workers_tsan_test texture_fixtures)
endif()
