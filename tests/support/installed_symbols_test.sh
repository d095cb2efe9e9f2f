#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# No installed program carries a function of the test support: every
# function that the test libraries define is looked for in every program
# the package installs (the build tree's, before stripping).
#
# Usage: installed_symbols_test.sh NM LIBRARY... -- PROGRAM...
set -u

nm=$1
shift
libraries=()
while (($# > 0)) && [[ $1 != -- ]]; do
  libraries+=("$1")
  shift
done
shift
programs=("$@")
if ((${#libraries[@]} == 0 || ${#programs[@]} == 0)); then
  echo "usage: $0 NM LIBRARY... -- PROGRAM..." >&2
  exit 2
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The functions a library defines for itself: its global text symbols (the
# inline and template ones, emitted weak wherever used, are no one's own).
defined() {
  "$nm" -C --defined-only "$@" 2>/dev/null | awk '$2 == "T" { $1 = ""; $2 = ""; sub(/^  /, ""); print }' | sort -u
}

defined "${libraries[@]}" >"$scratch/test-only"
if [[ ! -s $scratch/test-only ]]; then
  echo "no function found in the test libraries: ${libraries[*]}" >&2
  exit 1
fi
status=0
for program in "${programs[@]}"; do
  defined "$program" >"$scratch/program"
  comm -12 "$scratch/test-only" "$scratch/program" >"$scratch/both"
  if [[ -s $scratch/both ]]; then
    echo "$program carries functions of the test support:" >&2
    sed 's/^/  /' "$scratch/both" >&2
    status=1
  fi
done
((status == 0)) && echo "$(wc -l <"$scratch/test-only") test-support functions, none in ${#programs[@]} programs"
exit $status
