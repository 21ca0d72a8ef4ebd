# The renderer's threads on real GL (Mesa's llvmpipe) under ThreadSanitizer: every source of the
# renderer built instrumented once, then linked with the render-thread test (EGL, no window) and with
# the present-thread test (an SDL window under with_xvfb.sh). Mesa's libraries are not instrumented; the
# suppressions keep their own threads out of the reports, never our code.
if(NOT VELMORATH_SANITIZE AND NOT VELMORATH_FUZZ)
  find_package(SDL2 REQUIRED)
  find_package(X11 REQUIRED)
  find_package(Threads REQUIRED)
  include(${CMAKE_CURRENT_LIST_DIR}/sample_stream.cmake)
  set(vm_gl_tsan_libs vm_passes vm_gpu vm_geometry vm_textures vm_core vm_debug vm_platform SDL2::SDL2 OpenGL::OpenGL
      OpenGL::EGL Threads::Threads)
  file(GLOB vm_gl_tsan_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/render/gl/*.cpp)
  add_library(vm_gl_tsan_objects OBJECT ${vm_gl_tsan_sources})
  target_compile_options(vm_gl_tsan_objects PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
  target_include_directories(vm_gl_tsan_objects PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(vm_gl_tsan_objects PRIVATE vm_warnings ${vm_gl_tsan_libs})
  add_dependencies(vm_gl_tsan_objects vm_gl_shaders)

  vm_add_tsan_test(gl_rthread_tsan_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gl_rthread_test.cpp $<TARGET_OBJECTS:vm_gl_tsan_objects>
    LIBS ${vm_gl_tsan_libs}
    DEFINITIONS VM_GL_SAMPLE_STREAM="${VM_GL_SAMPLE_STREAM}"
    SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/tsan_mesa.supp)
  add_dependencies(gl_rthread_tsan_test gl_sample_stream)
  vm_add_tsan_test(gl_present_thread_tsan XVFB
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gl_present_thread_xvfb.cpp ${CMAKE_SOURCE_DIR}/tests/app/x_screen.cpp
            $<TARGET_OBJECTS:vm_gl_tsan_objects>
    LIBS ${vm_gl_tsan_libs} X11::X11
    SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/tsan_mesa.supp)
endif()
