# The render-thread ring and present-thread tests once more with both modules built under
# ThreadSanitizer, so that every run of the suite checks their threads for data races.
find_package(Threads REQUIRED)
vm_add_tsan_test(render_thread_tsan_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rt_ring_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/pt_thread_test.cpp
          ${CMAKE_SOURCE_DIR}/render/gl/rt_ring.cpp ${CMAKE_SOURCE_DIR}/render/gl/pt_thread.cpp
  LIBS Threads::Threads)
