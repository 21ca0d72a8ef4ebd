# elf2psx: ELF -> PS-X EXE converter for guest test programs (used by vm_guest_exe).
find_package(fmt REQUIRED)
add_library(vm_elf2psx STATIC ${CMAKE_CURRENT_LIST_DIR}/elf2psx_convert.cpp)
target_include_directories(vm_elf2psx PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vm_elf2psx PRIVATE vm_warnings fmt::fmt)
add_executable(elf2psx ${CMAKE_CURRENT_LIST_DIR}/elf2psx.cpp)
target_link_libraries(elf2psx PRIVATE vm_elf2psx vm_warnings)
