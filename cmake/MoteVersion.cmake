# The one version of a build, from `git describe`, run at every build (cmake -P)
# so that a new commit, or a change to the tree, is never built under an old
# version. Written only when it changes, so nothing rebuilds for nothing:
#   version/mote_version.h   #define MOTE_VERSION "..."   (mote --version)
#   version/version.cmake    MOTE_VERSION, MOTE_SOURCE_DATE_EPOCH (the package)
#   pd/mote-meta.pd          the Pd library's meta patch (when PD_DIR is given)
#
# The version: the latest tag vX.Y.Z reached from the commit, as X.Y.Z; N
# commits after it, X.Y.Z+N.gHASH; with no tag, the coming release from the
# project (FALLBACK) as FALLBACK~N.gHASH, which sorts before it; changes not
# yet committed add "+dirty" (".dirty" after a "+"); with no git at all (a
# source archive), FALLBACK. Every form is a valid Debian upstream version.
# The date of the build is the commit's (SOURCE_DATE_EPOCH), never the clock.
#
# Inputs: SOURCE_DIR, BINARY_DIR, FALLBACK, and optionally PD_DIR, META_IN.

find_program(GIT_EXECUTABLE git)
set(version "${FALLBACK}")
set(epoch "")
if(GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE hash RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --tags --match "v[0-9]*" --long --abbrev=12 HEAD
      OUTPUT_VARIABLE described RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND described MATCHES "^v(.+)-([0-9]+)-g[0-9a-f]+$")
      set(version "${CMAKE_MATCH_1}")
      if(NOT CMAKE_MATCH_2 EQUAL 0)
        string(APPEND version "+${CMAKE_MATCH_2}.g${hash}")
      endif()
    else()
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-list --count HEAD
        OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      set(version "${FALLBACK}~${count}.g${hash}")
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT changes STREQUAL "")
      if(version MATCHES "\\+")
        string(APPEND version ".dirty")
      else()
        string(APPEND version "+dirty")
      endif()
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" log -1 --format=%ct HEAD
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(epoch STREQUAL "")
  file(TIMESTAMP "${SOURCE_DIR}/CMakeLists.txt" epoch "%s" UTC)
endif()

function(write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()

write_if_changed("${BINARY_DIR}/version/mote_version.h"
  "// Written by cmake/MoteVersion.cmake at every build.\n#pragma once\n#define MOTE_VERSION \"${version}\"\n")
write_if_changed("${BINARY_DIR}/version/version.cmake"
  "set(MOTE_VERSION \"${version}\")\nset(MOTE_SOURCE_DATE_EPOCH \"${epoch}\")\n")
if(PD_DIR AND META_IN)
  set(MOTE_VERSION "${version}")
  configure_file("${META_IN}" "${PD_DIR}/mote-meta.pd" @ONLY)
endif()
