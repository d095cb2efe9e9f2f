# SPDX-License-Identifier: GPL-2.0-or-later
# The register devices served through the kernel: msrfs, a FUSE daemon that
# answers /dev/cpu/N/msr from the register fixtures, and the built wattprobe
# run over it. Needs libfuse3; without it the rest still builds and tests.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3)
endif()
if(NOT TARGET PkgConfig::FUSE3)
  message(STATUS "libfuse3 not found (pkg-config fuse3): msrfs and its end-to-end tests are not built")
  return()
endif()

add_executable(msrfs "${PROJECT_SOURCE_DIR}/tests/msrfs/msrfs.cpp")
target_include_directories(msrfs PRIVATE "${PROJECT_SOURCE_DIR}/replay")
target_link_libraries(msrfs PRIVATE PkgConfig::FUSE3 errno_names wattprobe_warnings)

add_executable(msrfs_e2e_tests msr_fuse_e2e_test.cpp)
target_link_libraries(msrfs_e2e_tests PRIVATE replay_runner golden wattprobe_front GTest::gtest_main wattprobe_warnings)
target_compile_definitions(msrfs_e2e_tests PRIVATE
  WATTPROBE_BIN="$<TARGET_FILE:wattprobe>"
  MSRFS_BIN="$<TARGET_FILE:msrfs>")
add_dependencies(msrfs_e2e_tests wattprobe msrfs)
gtest_discover_tests(msrfs_e2e_tests TEST_PREFIX msrfs. DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
