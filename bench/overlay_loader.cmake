# Native overlay shards: loading and publishing 100 fixture shards beside a plain dlopen, and a shard
# call through the dispatcher's RAM path beside the interpreter on the same guest function. The
# shards are compiled at run time from the loader tests' fixture.
find_package(ZLIB REQUIRED)
vm_add_bench(overlay_loader_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/overlay_loader_bench.cpp
             LIBS vm_codeload vm_core vm_platform ZLIB::ZLIB)
target_compile_definitions(overlay_loader_bench PRIVATE
  VM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  VM_HOST_CC="${CMAKE_C_COMPILER}"
  VM_SHARD_FIXTURE="${CMAKE_SOURCE_DIR}/tests/codeload/fixtures/shard.c")
