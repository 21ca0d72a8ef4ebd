# Helpers that give every folder of the tree the same library, test and benchmark shape.

# Warnings are errors on our own code only; third-party headers come in as SYSTEM.
add_library(vm_warnings INTERFACE)
target_compile_options(vm_warnings INTERFACE -Wall -Wextra -Werror)

# A test program's own sources are built for debugging rather than speed: the code under test comes
# from the optimised libraries, and the test sources (GoogleTest and toml11 templates) took the
# largest share of a build at -O2.
add_library(vm_test_flags INTERFACE)
target_compile_options(vm_test_flags INTERFACE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
# A local a test never sets holds a pattern rather than whatever the stack held (often 0): a check that
# reads it fails on every run instead of passing on most.
target_compile_options(vm_test_flags INTERFACE -ftrivial-auto-var-init=pattern)

# Window tests run beside a virtual X server of their own, started and ended by tests/with_xvfb.sh
# (which takes a display number no other run can take at the same moment); none are added without
# Xvfb and xauth.
find_program(VM_XVFB Xvfb)
find_program(VM_XAUTH xauth)
if(VM_XVFB AND VM_XAUTH)
  set(VM_WITH_XVFB ${CMAKE_SOURCE_DIR}/tests/with_xvfb.sh)
else()
  set(VM_WITH_XVFB "")
endif()

# vm_module(<target> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library from every .cpp/.c in the calling folder. Includes are rooted at the
# source tree ("runtime/core/checksum.h").
function(vm_module target)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    # A folder whose code is headers only so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_LIBS})
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE vm_warnings ${ARG_PRIVATE_LIBS})
  if(VELMORATH_FUZZ)
    target_precompile_headers(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/library_pch.h>")
  endif()
endfunction()

# vm_glob_tests(LIBS ...): one GoogleTest program per *_test.cpp in the calling folder,
# registered with CTest. Extra wiring for a folder's fixtures lives in its *.cmake files.
function(vm_glob_tests)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    vm_add_test(${name} SOURCES ${src} LIBS ${ARG_LIBS})
  endforeach()
  file(GLOB extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(extra IN LISTS extras)
    include(${extra})
  endforeach()
endfunction()

# vm_uninstrumented_test_sources(<target>): in the sanitizer tree a test program's own sources are not
# instrumented (the code under test, in the libraries, is, and the program links the sanitizers' runtime):
# instrumenting GoogleTest's expanded checks took about half of such a unit's compile time.
function(vm_uninstrumented_test_sources name)
  if(VELMORATH_FUZZ)
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# vm_use_test_pch(<target>): the test program compiles with the shared precompiled header of the test
# programs (tests/test_pch.h).
# ccache caches such units only when told that the header's macros and time stamps may be trusted.
function(vm_use_test_pch name)
  if(NOT TARGET vm_test_pch)
    return()
  endif()
  target_precompile_headers(${name} REUSE_FROM vm_test_pch)
  vm_pch_launcher(${name})
endfunction()

function(vm_pch_launcher name)
  if(CCACHE_PROGRAM)
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
    set_target_properties(${name} PROPERTIES C_COMPILER_LAUNCHER "${launcher}" CXX_COMPILER_LAUNCHER "${launcher}")
  endif()
endfunction()

# vm_add_test(<name> SOURCES ... LIBS ...): a test program whose cases CTest finds when it runs.
# A program named in VM_PARSER_TESTS (tests/CMakeLists.txt) has its cases labelled "parser". Each case
# has 300 s, or VM_TEST_TIMEOUT_<name> seconds where a folder sets that for a program whose cases run
# long on a busy two-core machine.
function(vm_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vm_warnings vm_test_flags GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    VM_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    VM_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  vm_uninstrumented_test_sources(${name})
  vm_use_test_pch(${name})
  set(labels)
  if(name IN_LIST VM_PARSER_TESTS)
    set(labels LABELS parser)
  endif()
  set(timeout 300)
  if(DEFINED VM_TEST_TIMEOUT_${name})
    set(timeout ${VM_TEST_TIMEOUT_${name}})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${timeout} ${labels})
endfunction()

# vm_add_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program.
function(vm_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vm_warnings benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# vm_add_tsan_test(<name> [XVFB] SOURCES ... LIBS ... [DEFINITIONS ...] [SUPPRESSIONS <file>]): a
# GoogleTest program whose sources
# (the test and the library sources it checks, listed directly) are built under ThreadSanitizer, its
# cases registered with the prefix "tsan." so that every run of the suite checks those threads for
# data races. LIBS must be uninstrumented outside libraries only; SUPPRESSIONS names a ThreadSanitizer
# suppressions file for what such a library does on threads of its own. XVFB runs the program as one
# test "tsan.<name>" under a virtual X server (with_xvfb.sh; nothing is added without it), for windows.
# Nothing is added in sanitizer or fuzz builds, whose instrumentation cannot be mixed with this one.
function(vm_add_tsan_test name)
  cmake_parse_arguments(ARG "XVFB" "SUPPRESSIONS" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(VELMORATH_SANITIZE OR VELMORATH_FUZZ)
    return()
  endif()
  if(ARG_XVFB)
    if(NOT VM_WITH_XVFB)
      return()
    endif()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=thread)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vm_warnings GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VM_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}" VM_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    ${ARG_DEFINITIONS})
  set(supp)
  if(ARG_SUPPRESSIONS)
    set(supp " suppressions=${ARG_SUPPRESSIONS}")
  endif()
  if(ARG_XVFB)
    add_test(NAME tsan.${name} COMMAND ${VM_WITH_XVFB} -s "-noreset -screen 0 1280x1024x24" $<TARGET_FILE:${name}>
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(tsan.${name} PROPERTIES TIMEOUT 300
                         ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1${supp}")
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX tsan.
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300 ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1${supp}")
endfunction()

# vm_add_xvfb_test(<name> SOURCES ... LIBS ... [SCREEN <WxHxD>] [DEFINITIONS ...] [ENVIRONMENT ...]): a GoogleTest
# program whose cases CTest runs one by one (named "<name>.<suite>.<case>"), each under a virtual X
# server of its own started by with_xvfb.sh (SDL windows and OpenGL on Mesa's software renderer), with a
# time limit of its own that a busy two-core machine keeps well inside. Nothing is added when Xvfb
# is missing. The server never resets: by default it does when its last client leaves, and a case that
# opens the display at that moment (between two programs it runs) fails to connect.
function(vm_add_xvfb_test name)
  cmake_parse_arguments(ARG "" "SCREEN" "SOURCES;LIBS;DEFINITIONS;ENVIRONMENT" ${ARGN})
  if(NOT VM_WITH_XVFB)
    return()
  endif()
  if(NOT ARG_SCREEN)
    set(ARG_SCREEN 1280x1024x24)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vm_warnings vm_test_flags GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    VM_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    VM_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    ${ARG_DEFINITIONS})
  # As for vm_add_test: the shared header is precompiled without instrumentation.
  vm_uninstrumented_test_sources(${name})
  vm_use_test_pch(${name})
  # CTest lists and runs every case through the X server wrapper.
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR "${VM_WITH_XVFB};-s;-noreset -screen 0 ${ARG_SCREEN}")
  set(env ${ARG_ENVIRONMENT})
  if(VELMORATH_SANITIZE)
    # SDL's video start leaves libdbus, X and Mesa allocations alive until exit; none are ours.
    list(APPEND env "ASAN_OPTIONS=detect_leaks=0")
  endif()
  if(env)
    set(env ENVIRONMENT "${env}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    TEST_PREFIX ${name}.
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300 ${env})
endfunction()
