# SPDX-License-Identifier: GPL-2.0-or-later
# Run at every build: writes the source commit into OUTPUT, touching it only
# when the commit changed, so that a build without changes recompiles nothing.
set(commit unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE result ERROR_QUIET)
  if(result EQUAL 0 AND described MATCHES "^[-A-Za-z0-9._]+$")
    set(commit "${described}")
  endif()
endif()
set(text "#define WATTPROBE_SOURCE \"${commit}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
