# Fixture of the decoder test: our own guest sources built by the cross gcc; objdump's listing
# of each object is the reference the test compares against word by word. isa.S is also linked
# into a PS-X EXE at 0x80010000, whose parsed image feeds decode_executable.
set(fixture_src ${CMAKE_CURRENT_SOURCE_DIR}/mips_decoder_fixture)
set(fixture_out ${CMAKE_CURRENT_BINARY_DIR}/mips_decoder_fixture)
set(fixture_files)
foreach(source isa.S compiled.c)
  get_filename_component(stem ${source} NAME_WE)
  add_custom_command(
    OUTPUT ${fixture_out}/${stem}.o
    COMMAND ${CMAKE_COMMAND} -E make_directory ${fixture_out}
    COMMAND ${VM_MIPS_CC} ${VM_GUEST_CFLAGS} -c ${fixture_src}/${source} -o ${fixture_out}/${stem}.o
    DEPENDS ${fixture_src}/${source}
    VERBATIM)
  add_custom_command(
    OUTPUT ${fixture_out}/${stem}.dis
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${VM_MIPS_OBJDUMP} -DINPUT=${fixture_out}/${stem}.o
            -DOUTPUT=${fixture_out}/${stem}.dis -P ${fixture_src}/objdump_listing.cmake
    DEPENDS ${fixture_out}/${stem}.o ${fixture_src}/objdump_listing.cmake
    VERBATIM)
  add_custom_command(
    OUTPUT ${fixture_out}/${stem}.text.bin
    COMMAND ${VM_MIPS_OBJCOPY} -O binary -j .text ${fixture_out}/${stem}.o ${fixture_out}/${stem}.text.bin
    DEPENDS ${fixture_out}/${stem}.o
    VERBATIM)
  list(APPEND fixture_files ${fixture_out}/${stem}.dis ${fixture_out}/${stem}.text.bin)
endforeach()
vm_guest_exe(mips_decoder_fix_exe SOURCES mips_decoder_fixture/isa.S NO_CRT0 ENTRY isa_all)
add_custom_command(
  OUTPUT ${fixture_out}/exe.dis
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${VM_MIPS_OBJDUMP} -DINPUT=${mips_decoder_fix_exe_ELF}
          -DOUTPUT=${fixture_out}/exe.dis -P ${fixture_src}/objdump_listing.cmake
  DEPENDS ${mips_decoder_fix_exe_ELF} mips_decoder_fix_exe ${fixture_src}/objdump_listing.cmake
  VERBATIM)
list(APPEND fixture_files ${fixture_out}/exe.dis)

add_custom_target(mips_decoder_fixture DEPENDS ${fixture_files})
add_dependencies(mips_decoder_test mips_decoder_fixture)
target_compile_definitions(mips_decoder_test PRIVATE VM_DECODER_FIX_EXE="${mips_decoder_fix_exe_EXE}")
