# Writes the build stamp header OUT from the git checkout at SOURCE_DIR:
# the commit time (strict ISO 8601 in UTC) and the full hash of HEAD, plus the
# module version MODULE_VERSION. Outside a checkout (no .git in SOURCE_DIR;
# an enclosing repository does not count) the commit fields come from the
# file .zun-commit ("<time>/<hash>", written by scripts/package.sh into the
# copy of the tree it builds from), else they are empty. The file is rewritten only when its text changes, so an unchanged
# HEAD recompiles nothing.
set(commit_time "")
set(commit_hash "")
if(USE_GIT AND EXISTS ${SOURCE_DIR}/.git)
  find_program(GIT_EXECUTABLE git)
  if(GIT_EXECUTABLE)
    set(ENV{TZ} UTC)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --date=iso-strict-local --format=%cd/%H
      OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND stamp MATCHES "^([^/]+)/([0-9a-f]+)$")
      set(commit_time ${CMAKE_MATCH_1})
      set(commit_hash ${CMAKE_MATCH_2})
    endif()
  endif()
elseif(USE_GIT AND EXISTS ${SOURCE_DIR}/.zun-commit)
  file(STRINGS ${SOURCE_DIR}/.zun-commit stamp LIMIT_COUNT 1)
  if(stamp MATCHES "^([^/]+)/([0-9a-f]+)$")
    set(commit_time ${CMAKE_MATCH_1})
    set(commit_hash ${CMAKE_MATCH_2})
  endif()
endif()

set(text "// Generated at build time; do not edit.
#pragma once
namespace zun::cli::stamp {
inline constexpr const char* CommitTime = \"${commit_time}\";
inline constexpr const char* Revision = \"${commit_hash}\";
inline constexpr const char* ModuleVersion = \"${MODULE_VERSION}\";
}
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
