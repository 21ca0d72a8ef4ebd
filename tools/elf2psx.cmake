# elf2psx: ELF -> PS-X EXE converter for guest test programs (used by vm_guest_exe).
find_package(fmt REQUIRED)
# The runtime's own PS-X EXE parser checks every result; its one source is built in here so that the
# build-time tool does not pull in the whole guest machine core.
add_library(vm_elf2psx STATIC ${CMAKE_CURRENT_LIST_DIR}/elf2psx_convert.cpp ${CMAKE_SOURCE_DIR}/runtime/core/ps1_exe.cpp)
target_include_directories(vm_elf2psx PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vm_elf2psx PUBLIC vm_platform PRIVATE vm_warnings fmt::fmt)
add_executable(elf2psx ${CMAKE_CURRENT_LIST_DIR}/elf2psx.cpp)
target_link_libraries(elf2psx PRIVATE vm_elf2psx vm_warnings)
