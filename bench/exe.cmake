# The real velmorath program on the sample disc, headless and in a window on Xvfb (the window's
# renderer choices side by side): guest frames per wall and CPU second, frames shown, main-thread CPU
# share and resident memory over a 30 s run; the program with the hook benchmark's plugin
# (velmorath_mod_hooks, mod_hooks.cmake) without and with an empty mod hook; and on the compute kernel's
# disc beside the same kernel on the interpreter alone (vm_core, in this process).
vm_add_bench(exe_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/exe_bench.cpp LIBS vm_core)

# The interpreter benchmark's compute kernel on a disc of its own, booted by the real program.
vm_guest_exe(compute_disc_guest SOURCES interpreter_guest/compute_disc.c ${CMAKE_SOURCE_DIR}/guest/lib/bios_calls.S
             CFLAGS -I${CMAKE_SOURCE_DIR} -Wall -Wextra -Werror)
vm_guest_disc(compute_disc FILES ${compute_disc_guest_EXE}:COMPUTE.EXE
              SYSTEM_CNF "BOOT = cdrom:\\COMPUTE.EXE;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFFF0\r\n"
              VOLUME_ID VELMORATH_COMPUTE DEPENDS compute_disc_guest)

# interpreter_bench_guest (interpreter.cmake) is the peer's program: the same kernel, run alone.
add_dependencies(exe_bench velmorath velmorath_mod_hooks sample guest_bios_image compute_disc interpreter_bench_guest)
target_compile_definitions(exe_bench PRIVATE
  VM_VELMORATH_EXE="$<TARGET_FILE:velmorath>"
  VM_MOD_HOOKS_EXE="$<TARGET_FILE:velmorath_mod_hooks>"
  VM_SAMPLE_ELF="${CMAKE_BINARY_DIR}/guest/guest_sample.elf"
  VM_SAMPLE_EXE="${CMAKE_BINARY_DIR}/guest/guest_sample.exe"
  VM_MIPS_NM="${VM_MIPS_NM}"
  VM_VELMORATH_ASSETS="$<TARGET_FILE_DIR:velmorath>/assets"
  VM_BIOS_IMAGE="${VM_BIOS_IMAGE}"
  VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}"
  VM_COMPUTE_CUE="${compute_disc_CUE}"
  VM_COMPUTE_EXE="$<TARGET_PROPERTY:interpreter_bench_guest,VM_GUEST_EXE>")
