# Results recorded on a real console live outside the tree; the hardware test reads them there.
set(VM_SHARED_FIXTURES /work/shared/fixtures CACHE PATH "Folder of hardware recordings shared by the tests")
target_compile_definitions(gte_hardware_test PRIVATE
  VM_GTE_HARDWARE_SAMPLE="${VM_SHARED_FIXTURES}/gte/hardware-sample.txt")
