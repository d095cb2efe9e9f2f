#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# After a ctest run, names each skipped test with the reason it printed.
# ctest itself shows a skipped test only as "***Skipped", and its output only
# in the log, so ctest runs this after the tests (CTEST_CUSTOM_POST_TEST).
#
# Usage: skip_reasons.sh LAST_TEST_LOG
# While ctest runs its post-test commands the run's log is still being
# written as LAST_TEST_LOG.tmp (renamed when ctest ends), so that is what is
# read: LAST_TEST_LOG itself is the previous run's.
# A skip is what the log records as one ("Skip regular expression found");
# its reason is the message of a GoogleTest skip ("file:line: Skipped" and the
# lines after it) or a "SKIP: reason" line of a script. Always exits 0: ctest
# counts a failing post-test command as an error of the whole run.

log=$1
[[ -r $log.tmp ]] || exit 0
awk -v log_name="$log" '
  function flush(   reason) {
    if (name != "" && skipped) {
      reason = (gtest != "") ? gtest : script
      if (reason == "") reason = "(it printed no reason; see its output in " log_name ")"
      names[++count] = name
      reasons[count] = reason
    }
    name = ""; skipped = 0; gtest = ""; script = ""; in_output = 0; in_skip = 0
  }
  /^[0-9]+\/[0-9]+ Test: / { flush(); name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
  name == "" { next }
  /^Output:$/ && !in_output { in_output = 1; getline; next }
  in_output && /^<end of output>$/ { in_output = 0; next }
  in_output {
    if (in_skip) {
      if ($0 == "" || $0 ~ /^\[  SKIPPED \]/) in_skip = 0
      else gtest = (gtest == "") ? $0 : gtest "; " $0
    } else if ($0 ~ /: Skipped$/ && gtest == "") {
      in_skip = 1
    } else if ($0 ~ /^SKIP: / && script == "") {
      script = substr($0, 7)
    }
    next
  }
  /^Skip regular expression found in output/ { skipped = 1 }
  END {
    flush()
    if (count == 0) exit
    printf "\nWhy %d test%s skipped (each one'"'"'s output is in %s):\n", count, count == 1 ? " was" : "s were", log_name
    for (i = 1; i <= count; ++i) printf "\t%s: %s\n", names[i], reasons[i]
  }
' "$log.tmp"
exit 0
