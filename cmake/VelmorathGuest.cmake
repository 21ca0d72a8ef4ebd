# Cross toolchain for guest (MIPS R3000A) fixtures: test programs, the stand-in BIOS and the sample disc.
find_program(VM_MIPS_CC mipsel-linux-gnu-gcc REQUIRED)
find_program(VM_MIPS_LD mipsel-linux-gnu-ld REQUIRED)
find_program(VM_MIPS_OBJCOPY mipsel-linux-gnu-objcopy REQUIRED)
find_program(VM_MIPS_OBJDUMP mipsel-linux-gnu-objdump REQUIRED)
find_program(VM_MIPS_READELF mipsel-linux-gnu-readelf REQUIRED)
find_program(VM_MIPS_NM mipsel-linux-gnu-nm REQUIRED)

# Freestanding R3000A code; Debian's mipsel libgcc targets a newer ISA and is never linked.
set(VM_GUEST_CFLAGS
  -march=r3000 -mfp32 -msoft-float -mabi=32 -mno-abicalls -fno-pic -G0
  -ffreestanding -nostdlib -static -no-pie -O2 -fno-builtin)

find_program(VM_GENISOIMAGE genisoimage REQUIRED)

# Start-up code, linker script and memory routines shared by every guest program (cmake/guest/).
set(VM_GUEST_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/guest)

# vm_guest_exe(<name> SOURCES <.c/.S files...> [LINK_ADDR <addr>] [ENTRY <symbol>] [STACK <addr>]
#              [CFLAGS <flags...>] [NO_CRT0] [RAW])
# Cross-compiles the sources into ${CMAKE_CURRENT_BINARY_DIR}/<name>.elf and converts it with elf2psx into
# <name>.exe. LINK_ADDR defaults to 0x80010000, ENTRY to _start (the start-up code in cmake/guest/start.S,
# which sets sp to STACK (default 0x801FFFF0) and gp, clears BSS, calls main and returns to ra with main's
# result). NO_CRT0 leaves the start-up code out; the sources then provide ENTRY themselves. RAW gives the flat
# bytes of the linked code, <name>.bin, instead of the PS-X EXE: for code that runs outside RAM (ROM code),
# which no PS-X EXE may hold; then <name>_BIN and VM_GUEST_BIN name it.
# Gives a custom target <name> (built by default), the variables <name>_ELF and <name>_EXE in the caller's
# scope, and the same paths as the target properties VM_GUEST_ELF and VM_GUEST_EXE.
function(vm_guest_exe name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "NO_CRT0;RAW" "LINK_ADDR;ENTRY;STACK" "SOURCES;CFLAGS")
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "vm_guest_exe(${name}): no SOURCES")
  endif()
  if(NOT ARG_LINK_ADDR)
    set(ARG_LINK_ADDR 0x80010000)
  endif()
  if(NOT ARG_ENTRY)
    set(ARG_ENTRY _start)
  endif()
  if(NOT ARG_STACK)
    set(ARG_STACK 0x801FFFF0)
  endif()

  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/${name}.guest)
  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${name}.exe)
  set(srcs)
  if(NOT ARG_NO_CRT0)
    list(APPEND srcs ${VM_GUEST_SUPPORT_DIR}/start.S)
  endif()
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND srcs ${abs})
  endforeach()
  list(APPEND srcs ${VM_GUEST_SUPPORT_DIR}/libc_min.c)

  # Per-section code lets --gc-sections drop what a program never calls (the memory routines above all).
  set(cflags ${VM_GUEST_CFLAGS} -ffunction-sections -fdata-sections ${ARG_CFLAGS}
      -I${CMAKE_CURRENT_SOURCE_DIR} -I${VM_GUEST_SUPPORT_DIR})
  set(objs)
  set(index 0)
  foreach(src IN LISTS srcs)
    get_filename_component(base ${src} NAME)
    set(obj ${objdir}/${index}_${base}.o)
    set(extra)
    if(src STREQUAL "${VM_GUEST_SUPPORT_DIR}/libc_min.c")
      # Otherwise GCC may turn the copy loops back into calls to memcpy/memset themselves.
      set(extra -fno-tree-loop-distribute-patterns)
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${VM_MIPS_CC} ${cflags} ${extra} -MMD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Guest CC ${name}: ${base}"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objs ${obj})
    math(EXPR index "${index} + 1")
  endforeach()

  set(link_cmd ${VM_MIPS_CC} ${VM_GUEST_CFLAGS} -T ${VM_GUEST_SUPPORT_DIR}/guest.ld
      -Wl,--defsym=__vm_link_addr=${ARG_LINK_ADDR} -Wl,--defsym=__vm_stack_top=${ARG_STACK}
      -Wl,--gc-sections -Wl,--build-id=none -Wl,-e,${ARG_ENTRY} ${objs} -o ${elf})
  if(ARG_RAW)
    set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
    add_custom_command(
      OUTPUT ${elf} ${bin}
      COMMAND ${link_cmd}
      COMMAND ${VM_MIPS_OBJCOPY} -O binary ${elf} ${bin}
      DEPENDS ${objs} ${VM_GUEST_SUPPORT_DIR}/guest.ld
      COMMENT "Guest link ${name}.elf -> ${name}.bin"
      COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${elf} ${bin})
    set_target_properties(${name} PROPERTIES VM_GUEST_ELF ${elf} VM_GUEST_BIN ${bin})
    set(${name}_ELF ${elf} PARENT_SCOPE)
    set(${name}_BIN ${bin} PARENT_SCOPE)
    return()
  endif()
  add_custom_command(
    OUTPUT ${elf} ${exe}
    COMMAND ${link_cmd}
    COMMAND $<TARGET_FILE:elf2psx> --stack ${ARG_STACK} ${elf} ${exe}
    DEPENDS ${objs} ${VM_GUEST_SUPPORT_DIR}/guest.ld elf2psx
    COMMENT "Guest link ${name}.elf -> ${name}.exe"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${elf} ${exe})
  set_target_properties(${name} PROPERTIES VM_GUEST_ELF ${elf} VM_GUEST_EXE ${exe})
  set(${name}_ELF ${elf} PARENT_SCOPE)
  set(${name}_EXE ${exe} PARENT_SCOPE)
endfunction()

# vm_write_if_changed(<path> <content>): writes the bytes as given (file(GENERATE) would turn CR LF into
# LF) and leaves an unchanged file alone so nothing that depends on it rebuilds.
function(vm_write_if_changed path content)
  # Compared as written bytes: a value that came through cmake_parse_arguments keeps its semicolons
  # escaped, so comparing the text with what file(READ) gives differed at every configure (and every
  # configure rebuilt the discs that depend on the file).
  file(WRITE ${path}.new "${content}")
  file(COPY_FILE ${path}.new ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.new)
endfunction()

# vm_guest_iso(<name> FILES <file...> [VOLUME_ID <id>] [SYSTEM_CNF <text>] [DEPENDS <targets...>])
# Packs the files (by base name, into the root directory) into an ISO9660 image
# ${CMAKE_CURRENT_BINARY_DIR}/<name>.iso with genisoimage (level 1 names: upper-case 8.3 with ";1"), system
# id PLAYSTATION and volume id VOLUME_ID (default VELMORATH). SYSTEM_CNF, when given, is written verbatim as
# SYSTEM.CNF. Also writes <name>.cue naming the image as one MODE1/2048 data track (cooked 2,048-byte
# sectors). DEPENDS names targets that produce the FILES (e.g. a vm_guest_exe target).
# Gives a custom target <name> (built by default), the variables <name>_ISO and <name>_CUE in the caller's
# scope, and the same paths as the target properties VM_GUEST_ISO and VM_GUEST_CUE.
function(vm_guest_iso name)
  # PARSE_ARGV keeps the semicolons of SYSTEM.CNF text (";1" version suffixes) inside the value.
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "VOLUME_ID;SYSTEM_CNF" "FILES;DEPENDS")
  if(NOT ARG_FILES AND NOT DEFINED ARG_SYSTEM_CNF)
    message(FATAL_ERROR "vm_guest_iso(${name}): no FILES")
  endif()
  if(NOT ARG_VOLUME_ID)
    set(ARG_VOLUME_ID VELMORATH)
  endif()

  set(root ${CMAKE_CURRENT_BINARY_DIR}/${name}.isoroot)
  set(iso ${CMAKE_CURRENT_BINARY_DIR}/${name}.iso)
  set(cue ${CMAKE_CURRENT_BINARY_DIR}/${name}.cue)
  set(files)
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${abs})
  endforeach()
  set(copy_files)
  if(files)
    set(copy_files COMMAND ${CMAKE_COMMAND} -E copy ${files} ${root}/)
  endif()
  set(cnf_copy)
  if(DEFINED ARG_SYSTEM_CNF)
    set(cnf ${CMAKE_CURRENT_BINARY_DIR}/${name}.system.cnf)
    vm_write_if_changed(${cnf} "${ARG_SYSTEM_CNF}")
    list(APPEND files ${cnf})
    set(cnf_copy COMMAND ${CMAKE_COMMAND} -E copy ${cnf} ${root}/SYSTEM.CNF)
  endif()

  # The staging folder is rebuilt each time so a file dropped from FILES leaves the image too.
  add_custom_command(
    OUTPUT ${iso}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${root}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${root}
    ${copy_files}
    ${cnf_copy}
    COMMAND ${VM_GENISOIMAGE} -quiet -iso-level 1 -sysid PLAYSTATION -V ${ARG_VOLUME_ID} -o ${iso} ${root}
    DEPENDS ${files}
    COMMENT "Guest ISO ${name}.iso"
    COMMAND_EXPAND_LISTS VERBATIM)
  vm_write_if_changed(${cue} "FILE \"${name}.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n")
  add_custom_target(${name} ALL DEPENDS ${iso})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  set_target_properties(${name} PROPERTIES VM_GUEST_ISO ${iso} VM_GUEST_CUE ${cue})
  set(${name}_ISO ${iso} PARENT_SCOPE)
  set(${name}_CUE ${cue} PARENT_SCOPE)
endfunction()

find_program(VM_CHDMAN chdman REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# vm_guest_disc(<name> FILES <src>:<DEST>... [SYSTEM_CNF <text>] [VOLUME_ID <id>] [DEPENDS <targets...>])
# Builds a disc of the files (each placed as DEST, e.g. SAMPLE.EXE or GAME/MAIN.EXE) in three
# forms in ${CMAKE_CURRENT_BINARY_DIR}: <name>.iso (genisoimage, 2,048-byte sectors), <name>.bin with
# <name>.cue (raw 2,352-byte Mode 2 Form 1 sectors wrapped by cmake/guest/make_disc.py) and <name>.chd
# (chdman from that cue sheet). SYSTEM_CNF, when given, is written verbatim as SYSTEM.CNF.
# Gives a custom target <name> (built by default) and the variables <name>_ISO, <name>_BIN,
# <name>_CUE and <name>_CHD in the caller's scope.
function(vm_guest_disc name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "VOLUME_ID;SYSTEM_CNF" "FILES;DEPENDS")
  if(NOT ARG_FILES)
    message(FATAL_ERROR "vm_guest_disc(${name}): no FILES")
  endif()
  if(NOT ARG_VOLUME_ID)
    set(ARG_VOLUME_ID VELMORATH)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  set(args)
  set(deps ${VM_GUEST_SUPPORT_DIR}/make_disc.py)
  foreach(f IN LISTS ARG_FILES)
    string(FIND "${f}" ":" colon REVERSE)
    string(SUBSTRING "${f}" 0 ${colon} src)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    math(EXPR rest "${colon} + 1")
    string(SUBSTRING "${f}" ${rest} -1 dest)
    list(APPEND args --file ${src}:${dest})
    list(APPEND deps ${src})
  endforeach()
  if(DEFINED ARG_SYSTEM_CNF)
    set(cnf ${out}/${name}.system.cnf)
    vm_write_if_changed(${cnf} "${ARG_SYSTEM_CNF}")
    list(APPEND args --system-cnf ${cnf})
    list(APPEND deps ${cnf})
  endif()
  set(outputs ${out}/${name}.iso ${out}/${name}.bin ${out}/${name}.cue ${out}/${name}.chd)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${VM_GUEST_SUPPORT_DIR}/make_disc.py --genisoimage ${VM_GENISOIMAGE}
            --chdman ${VM_CHDMAN} --out-dir ${out} --name ${name} --volume-id ${ARG_VOLUME_ID} ${args}
    DEPENDS ${deps}
    COMMENT "Guest disc ${name} (.iso, .bin/.cue, .chd)"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${outputs})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  set(${name}_ISO ${out}/${name}.iso PARENT_SCOPE)
  set(${name}_BIN ${out}/${name}.bin PARENT_SCOPE)
  set(${name}_CUE ${out}/${name}.cue PARENT_SCOPE)
  set(${name}_CHD ${out}/${name}.chd PARENT_SCOPE)
endfunction()
