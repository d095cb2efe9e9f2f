# SPDX-License-Identifier: GPL-2.0-or-later
# Register access, model capabilities and the MSR reader.

# The register device fake (/dev/cpu/N/msr served from per-CPU tables in the
# fixture layers, behind the platform seam) is the replay tool's, in replay/fakes.
add_executable(msr_tests
  msr_caps_test.cpp
  msr_access_test.cpp
  msr_golden_test.cpp
  msr_turbostat_test.cpp
  msr_live_test.cpp)
target_link_libraries(msr_tests PRIVATE test_kit golden mount_ns wattprobe_front GTest::gtest_main wattprobe_warnings)
# The end-to-end check runs the built program on this machine.
target_compile_definitions(msr_tests PRIVATE WATTPROBE_BINARY="$<TARGET_FILE:wattprobe>")
add_dependencies(msr_tests wattprobe)
gtest_discover_tests(msr_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
