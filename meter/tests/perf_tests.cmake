# The perf reader's tests and the scripted stand-in for perf_event_open.
add_library(perf_fake STATIC "${PROJECT_SOURCE_DIR}/tests/support/perf_fake.cpp")
target_include_directories(perf_fake PUBLIC "${PROJECT_SOURCE_DIR}/tests/support")
target_link_libraries(perf_fake PUBLIC meter_platform errno_names PRIVATE wattprobe_warnings)

add_executable(perf_tests
  "${CMAKE_CURRENT_LIST_DIR}/perf_golden_test.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/perf_reader_test.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/perf_kernel_test.cpp")
target_link_libraries(perf_tests PRIVATE perf_fake golden wattprobe_front GTest::gtest_main wattprobe_warnings)
gtest_discover_tests(perf_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
