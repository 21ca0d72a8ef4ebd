# Fixture of the decoder test: our own guest sources built by the cross gcc; objdump's listing
# of each object is the reference the test compares against word by word, and the raw .text
# bytes feed decode_executable.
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
add_custom_target(mips_decoder_fixture DEPENDS ${fixture_files})
add_dependencies(mips_decoder_test mips_decoder_fixture)
