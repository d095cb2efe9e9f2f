# SPDX-License-Identifier: GPL-2.0-or-later
# The built wattprobe program, on this machine as it is and, in a private
# mount namespace, on fixture machines bound over the kernel paths.
add_executable(meter_e2e_tests e2e_test.cpp)
find_package(Threads REQUIRED)
target_link_libraries(meter_e2e_tests PRIVATE golden mount_ns GTest::gtest_main Threads::Threads wattprobe_warnings)
target_compile_definitions(meter_e2e_tests PRIVATE WATTPROBE_BIN="$<TARGET_FILE:wattprobe>")
add_dependencies(meter_e2e_tests wattprobe)
gtest_discover_tests(meter_e2e_tests TEST_PREFIX e2e. DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
