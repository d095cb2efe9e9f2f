# SPDX-License-Identifier: GPL-2.0-or-later
# ctest shows a skipped test as "***Skipped" and keeps its output in the log
# only. wattprobe_skip_reasons() has ctest, after the tests of this build
# tree, print each skipped test's reason (tests/skip_reasons.sh) through the
# tree's CTestCustom.cmake.
function(wattprobe_skip_reasons)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/skip_reasons.sh")
  set(log "${CMAKE_BINARY_DIR}/Testing/Temporary/LastTest.log")
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/CTestCustom.cmake"
    CONTENT [[set(CTEST_CUSTOM_POST_TEST "bash \"@script@\" \"@log@\"")
]] @ONLY)
endfunction()
