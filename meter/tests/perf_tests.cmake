# SPDX-License-Identifier: GPL-2.0-or-later
# The perf reader's tests; the scripted stand-in for perf_event_open is the replay's, in replay/fakes.

add_executable(perf_tests
  "${CMAKE_CURRENT_LIST_DIR}/perf_golden_test.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/perf_reader_test.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/perf_kernel_test.cpp")
target_link_libraries(perf_tests PRIVATE test_kit golden wattprobe_front GTest::gtest_main wattprobe_warnings)
gtest_discover_tests(perf_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
