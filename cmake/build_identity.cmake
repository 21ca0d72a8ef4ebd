# Writes the build identity header: VELMORATH_BUILD_IDENTITY, the SHA-256 of "velmorath <revision>"
# where the revision is the source tree's git HEAD ("unknown" outside a git checkout). Run at every
# build (cmake -DSOURCE_DIR=... -DOUT=... -P build_identity.cmake); the header is rewritten only when
# the identity changed, so an unchanged tree recompiles nothing.
set(revision "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND head)
    set(revision "${head}")
  endif()
endif()
string(SHA256 identity "velmorath ${revision}")
set(text "// Generated at build time from the source revision; do not edit.\n#define VELMORATH_BUILD_IDENTITY \"${identity}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
