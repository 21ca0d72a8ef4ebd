# Results recorded on a real console live outside the tree, in the shared fixtures folder beside the
# checkout; the hardware test reads them there. A checkout without that folder skips the test and says so.
get_filename_component(vm_default_fixtures ${CMAKE_SOURCE_DIR}/../shared/fixtures ABSOLUTE)
set(VM_SHARED_FIXTURES ${vm_default_fixtures} CACHE PATH "Folder of hardware recordings shared by the tests")
target_compile_definitions(gte_hardware_test PRIVATE
  VM_GTE_HARDWARE_SAMPLE="${VM_SHARED_FIXTURES}/gte/hardware-sample.txt")
if(NOT EXISTS ${VM_SHARED_FIXTURES}/gte/hardware-sample.txt)
  message(WARNING "${VM_SHARED_FIXTURES}/gte/hardware-sample.txt not found: the GTE hardware test will be skipped")
  target_compile_definitions(gte_hardware_test PRIVATE VM_GTE_HARDWARE_SAMPLE_ABSENT=1)
endif()
