# SPDX-License-Identifier: GPL-2.0-or-later
# Read by cpack before it installs or packs anything.

# A package without one of the kit's programs would carry the same name and
# version as the whole kit: none is made.
if(CPACK_WATTPROBE_NOT_BUILT)
  list(JOIN CPACK_WATTPROBE_NOT_BUILT ", " missing)
  message(FATAL_ERROR "cpack: the kit's package holds every program, and this build has not built ${missing}; "
                      "install what is named, configure and build again, then run cpack")
endif()

# The same tree gives the same package, byte for byte: every file and archive
# member carries one time (SOURCE_DATE_EPOCH, which cpack honours), that of
# the last commit; outside a git checkout, that of the changelog's latest
# entry, as Debian's own builds take it. A time already set is kept.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  if(CPACK_WATTPROBE_GIT)
    execute_process(COMMAND "${CPACK_WATTPROBE_GIT}" -C "${CPACK_WATTPROBE_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
    if(NOT result EQUAL 0)
      set(epoch "")
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    file(STRINGS "${CPACK_WATTPROBE_CHANGELOG}" trailer REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- [^>]*>  " "" date "${trailer}")
    execute_process(COMMAND date -u -d "${date}" +%s OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "cpack: no time for the package's files: no git commit, and the changelog's date "
                          "\"${date}\" does not read as one")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
