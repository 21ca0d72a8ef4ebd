# The guest ABI header compiled as C in a translated unit of its own.
vm_add_test(psx_abi_c_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/psx_abi_c_main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/psx_abi_c_unit.c
  LIBS vm_core)
