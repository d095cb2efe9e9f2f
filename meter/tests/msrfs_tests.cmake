# SPDX-License-Identifier: GPL-2.0-or-later
# The register devices served through the kernel: msrfs, a FUSE daemon that
# answers /dev/cpu/N/msr from the register fixtures, and the built wattprobe
# run over it. Needs libfuse3; without it the rest still builds and tests.
if(NOT TARGET msrfs)
  return()
endif()

add_executable(msrfs_e2e_tests msr_fuse_e2e_test.cpp)
target_link_libraries(msrfs_e2e_tests PRIVATE test_kit golden mount_ns wattprobe_front GTest::gtest_main wattprobe_warnings)
target_compile_definitions(msrfs_e2e_tests PRIVATE
  WATTPROBE_BIN="$<TARGET_FILE:wattprobe>"
  MSRFS_BIN="$<TARGET_FILE:msrfs>")
add_dependencies(msrfs_e2e_tests wattprobe msrfs)
gtest_discover_tests(msrfs_e2e_tests TEST_PREFIX msrfs. DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
