#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A scratch project with the kit's skip reporting (tests/skip_reasons.cmake)
# and tests that skip as the kit's do, run by a real ctest: its output names
# every skipped test with its reason, and no test that ran; a later run
# without skips names none (not the last run's), and succeeds.
#
# Usage: skip_reasons_test.sh SOURCE_DIR CMAKE CTEST
set -uo pipefail
source_dir=$1 cmake=$2 ctest=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/wattprobe-skips.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# What each test prints, as GoogleTest and the kit's scripts print a skip.
cat >"$scratch/case.sh" <<'CASES'
case $1 in
  gtest) printf '[ RUN      ] A.B\nfile.cpp:12: Skipped\nno private mount namespace here (making / private: Invalid argument)\n\n[  SKIPPED ] A.B (0 ms)\n' ;;
  gtest_two_lines) printf '[ RUN      ] A.C\nfile.cpp:40: Skipped\nneeds root\nto drop to another user\n[  SKIPPED ] A.C (0 ms)\n' ;;
  script) echo "checking"; echo "SKIP: this test needs groff (Debian: groff-base), not installed"; exit 77 ;;
  silent) echo '[  SKIPPED ] A.D (0 ms)' ;;
  partial) echo "SKIP: one part (bash-completion is not installed)"; echo "the rest passed" ;;
  failing) printf 'file.cpp:3: Skipped\nnot a skip: the test then failed\n'; exit 1 ;;
esac
CASES
mkdir "$scratch/project"
cat >"$scratch/project/CMakeLists.txt" <<PROJECT
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
include("$source_dir/tests/skip_reasons.cmake")
wattprobe_skip_reasons()
foreach(name gtest gtest_two_lines script silent partial failing)
  add_test(NAME \${name} COMMAND sh "$scratch/case.sh" \${name})
endforeach()
set_tests_properties(gtest gtest_two_lines silent failing PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
set_tests_properties(script PROPERTIES SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "SKIP: ")
PROJECT
if ! "$cmake" -S "$scratch/project" -B "$scratch/build" >"$scratch/configure.log" 2>&1; then
  cat "$scratch/configure.log" >&2
  echo "FAIL: the scratch project does not configure" >&2
  exit 1
fi

(cd "$scratch/build" && "$ctest" -j3) >"$scratch/all.out" 2>&1
log="$scratch/build/Testing/Temporary/LastTest.log"
expected=(
  "Why 4 tests were skipped (each one's output is in $log):"
  $'\tgtest: no private mount namespace here (making / private: Invalid argument)'
  $'\tgtest_two_lines: needs root; to drop to another user'
  $'\tscript: this test needs groff (Debian: groff-base), not installed'
  $'\tsilent: (it printed no reason; see its output in '"$log)"
)
for line in "${expected[@]}"; do
  grep -qxF -- "$line" "$scratch/all.out" || fail "ctest's output has no line \"$line\""
done
for name in partial failing; do
  grep -q $'^\t'"$name: " "$scratch/all.out" && fail "ctest's output names $name, which was not skipped, as skipped"
done
grep -q "Problem executing post-test" "$scratch/all.out" && fail "the post-test command failed"

# A run without a skip names none, and its status is the tests' own.
(cd "$scratch/build" && "$ctest" -R partial) >"$scratch/passing.out" 2>&1
status=$?
((status == 0)) || fail "a run of a passing test exited $status: $(tail -5 "$scratch/passing.out")"
grep -q "skipped" "$scratch/passing.out" && fail "a run without skips still names skips: $(grep skipped "$scratch/passing.out")"

if ((failures > 0)); then
  echo "--- ctest's output of the first run:" >&2
  cat "$scratch/all.out" >&2
  exit 1
fi
echo "every skip named with its reason"
