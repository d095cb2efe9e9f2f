# Run by CPack in the staging tree before the package is built: compresses
# the manual pages as Debian ships them. -n leaves out the name and time, so
# the same pages give the same package.
set(pages_dir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_WATTPROBE_MANDIR}/man1")
file(GLOB pages "${pages_dir}/*.1")
if(NOT pages)
  message(FATAL_ERROR "no manual pages in ${pages_dir}")
endif()
foreach(page IN LISTS pages)
  execute_process(COMMAND "${CPACK_WATTPROBE_GZIP}" -9n "${page}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${page}: ${result}")
  endif()
endforeach()
