# SPDX-License-Identifier: GPL-2.0-or-later
# Run by CPack in the staging tree before the package is built.
#
# It refuses to go on without the tools that compute the package's Depends:
# without them CPack would quietly make a package that declares none.
# Looked up on PATH, where CPack itself runs them from.
foreach(tool dpkg-shlibdeps file)
  find_program(found_${tool} ${tool} NO_DEFAULT_PATH PATHS ENV PATH)
  if(NOT found_${tool})
    message(FATAL_ERROR "cpack -G DEB: ${tool} is not installed, so the package's dependencies (Depends) cannot be "
                        "computed; install dpkg-dev and file (apt-get install dpkg-dev file) and run cpack again")
  endif()
endforeach()

set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

# Debian ships manual pages compressed; `cmake --install` keeps them plain.
# -n leaves out the name and time, so the same pages give the same package.
file(GLOB pages "${staged}/${CPACK_WATTPROBE_MANDIR}/man1/*.1")
if(NOT pages)
  message(FATAL_ERROR "no manual pages in ${staged}/${CPACK_WATTPROBE_MANDIR}/man1")
endif()
foreach(page IN LISTS pages)
  execute_process(COMMAND "${CPACK_WATTPROBE_GZIP}" -9n "${page}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${page}: ${result}")
  endif()
endforeach()

# What only the Debian package holds: its changelog, compressed as Debian
# ships it (-n: no name or time, so the same tree gives the same package),
# and lintian's overrides.
set(doc "${staged}/${CPACK_WATTPROBE_DATADIR}/doc/wattprobe-kit")
set(overrides "${staged}/${CPACK_WATTPROBE_DATADIR}/lintian/overrides")
file(MAKE_DIRECTORY "${doc}" "${overrides}")
file(COPY_FILE "${CPACK_WATTPROBE_CHANGELOG}" "${doc}/changelog.Debian")
file(COPY_FILE "${CPACK_WATTPROBE_LINTIAN_OVERRIDES}" "${overrides}/wattprobe-kit")
execute_process(COMMAND "${CPACK_WATTPROBE_GZIP}" -9n "${doc}/changelog.Debian" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip ${doc}/changelog.Debian: ${result}")
endif()
file(CHMOD "${doc}/changelog.Debian.gz" "${overrides}/wattprobe-kit"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The compiler's version notes (.comment, .note) are of no use in a package;
# Debian's own packaging strips them as well.
file(GLOB programs "${staged}/${CPACK_WATTPROBE_BINDIR}/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_WATTPROBE_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip ${program}: ${result}")
  endif()
endforeach()
