# SPDX-License-Identifier: GPL-2.0-or-later
add_executable(merge_sort_tests merge_sort_test.cpp)
target_link_libraries(merge_sort_tests PRIVATE sorting GTest::gtest_main wattprobe_warnings)
gtest_discover_tests(merge_sort_tests DISCOVERY_TIMEOUT 60)
