# SPDX-License-Identifier: GPL-2.0-or-later
# Shared by the packaging tests: failure bookkeeping, a scratch directory
# removed on exit, and the checks both tests make. Sourced, not run.
#
# Every check reports and counts its failure instead of stopping the test,
# so one run names everything that is wrong.

set -uo pipefail

failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# The status with which a test reports itself skipped (ctest's SKIP_RETURN_CODE).
skip_status=77

# skip REASON: the test cannot run here. Under WATTPROBE_REQUIRE_ALL_TESTS=1
# (CI) that is a failure, so that a run never passes by skipping.
skip() {
  if [[ ${WATTPROBE_REQUIRE_ALL_TESTS:-} == 1 ]]; then
    echo "FAIL: would skip ($*), and WATTPROBE_REQUIRE_ALL_TESTS=1 makes that a failure" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit "$skip_status"
}

# require_tools TOOL[=PACKAGE]...: skips at once when one is missing, since
# nothing else can then be checked; names the Debian package that has it.
require_tools() {
  local wanted tool missing=()
  for wanted in "$@"; do
    tool=${wanted%%=*}
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool (Debian: ${wanted#*=})")
  done
  ((${#missing[@]} == 0)) || skip "this test needs ${missing[*]}, not installed"
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/wattprobe-packaging.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# same_set WHAT EXPECTED_FILE ACTUAL_FILE: the two lists of lines hold the
# same entries; names the missing and the unexpected ones.
same_set() {
  local what=$1 expected=$2 actual=$3 line
  while IFS= read -r line; do
    fail "$what: missing $line"
  done < <(comm -23 <(sort -u "$expected") <(sort -u "$actual"))
  while IFS= read -r line; do
    fail "$what: unexpected $line"
  done < <(comm -13 <(sort -u "$expected") <(sort -u "$actual"))
}

# run_captured NAME COMMAND...: runs the command with its output in
# $scratch/NAME.out and $scratch/NAME.err; sets run_status.
run_captured() {
  local name=$1
  shift
  "$@" >"$scratch/$name.out" 2>"$scratch/$name.err"
  run_status=$?
}

# run_as NAME PATH ARG...: runs PATH with NAME as its argv[0].
run_as() {
  local name=$1 path=$2
  shift 2
  (exec -a "$name" "$path" "$@")
}

# check_help WATTPROBE SOURCE_DIR: `wattprobe -h`, started under the name
# wattprobe, prints exactly the usage of the help golden case.
check_help() {
  local wattprobe=$1 golden="$2/tests/golden/help.stdout"
  run_captured help run_as wattprobe "$wattprobe" -h
  ((run_status == 0)) || fail "$wattprobe -h: status $run_status, expected 0"
  [[ ! -s $scratch/help.err ]] || fail "$wattprobe -h wrote to standard error: $(head -c 300 "$scratch/help.err")"
  if ! cmp -s "$golden" "$scratch/help.out"; then
    fail "$wattprobe -h: output differs from $golden:"
    diff "$golden" "$scratch/help.out" | head -20 >&2
  fi
}

# check_page PAGE PROGRAM: the page formats without a warning, its header
# is PROGRAM(1) and its NAME line names PROGRAM.
check_page() {
  local page=$1 program=$2 lint
  lint=$(groff -ww -z -man -t "$page" 2>&1)
  [[ -z $lint ]] || fail "$page: groff -ww -z -man -t: $lint"

  local rendered="$scratch/$program.txt"
  groff -man -t -Tascii -P-cbou "$page" >"$rendered" 2>/dev/null
  local header
  header=$(sed -n '/./{p;q}' "$rendered")
  [[ $header == "${program^^}(1)"* ]] || fail "$page: header \"$header\", expected it to start with ${program^^}(1)"
  # The first line after the NAME heading, as whatis and apropos show it
  # (without the blanks that justification adds).
  local name_line
  name_line=$(sed -n '/^NAME$/{n;p;q}' "$rendered" | sed 's/^ *//; s/  */ /g')
  [[ $name_line == "$program - "?* ]] || fail "$page: NAME line \"$name_line\" does not start with \"$program - \""
}
