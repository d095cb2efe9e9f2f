#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Completes command lines with each completion file in a fresh bash, as
# bash-completion would call its function, and checks the candidates.
#
# Usage: completion_test.sh COMPLETIONS_DIR WATTPROBE_REPLAY
set -uo pipefail

dir=$1 replay=$2
failures=0
scratch=$(mktemp -d "${TMPDIR:-/tmp}/wattprobe-completion.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/trees/one" "$scratch/trees/two"
touch "$scratch/trees/table"
# A command only this test has, for completing the command to measure.
mkdir -p "$scratch/bin" && printf '#!/bin/sh\n' >"$scratch/bin/wattprobe-completion-probe" &&
  chmod +x "$scratch/bin/wattprobe-completion-probe"
export PATH="$scratch/bin:$PATH"

# expect FILE FUNCTION "EXPECTED CANDIDATES" WORD...: the last word is the
# one being completed.
expect() {
  local file=$1 function=$2 expected=$3
  shift 3
  local got
  got=$(cd "$scratch" && bash --norc --noprofile -c '
    source "$1" || exit 1
    function=$2
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$dir/$file" "$function" "$@" | sort | paste -sd' ')
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $file: completing \"$*\": got \"$got\", expected \"$expected\"" >&2
    failures=$((failures + 1))
  fi
}

# The CPUs this machine has, as wattprobe -c would be offered them.
cpus=$(for d in /sys/devices/system/cpu/cpu[0-9]*; do [[ -d $d ]] && echo "${d##*/cpu}"; done | sort | paste -sd' ')

expect wattprobe _wattprobe "-c -h -m -p -s" wattprobe -
expect wattprobe _wattprobe "-m" wattprobe -m
expect wattprobe _wattprobe "$cpus" wattprobe -c ""
expect wattprobe _wattprobe "-c -h -m -p -s" wattprobe -c 0 -

expect wattprobe-capture _wattprobe_capture "--help --version -V -h" wattprobe-capture -
expect wattprobe-capture _wattprobe_capture "--version" wattprobe-capture --v
expect wattprobe-capture _wattprobe_capture "trees/one trees/two" wattprobe-capture trees/

expect wattprobe-replay _wattprobe_replay "-- --help --version -P -V -a -h" "$replay" -
expect wattprobe-replay _wattprobe_replay "laptop" "$replay" la
expect wattprobe-replay _wattprobe_replay "msr-only" "$replay" -a x/after msr
expect wattprobe-replay _wattprobe_replay "trees" "$replay" tr
expect wattprobe-replay _wattprobe_replay "trees/one trees/two" "$replay" -a trees/
expect wattprobe-replay _wattprobe_replay "trees/one trees/table trees/two" "$replay" -P trees/
expect wattprobe-replay _wattprobe_replay "-c -h -m -p -s" "$replay" laptop -- -
expect wattprobe-replay _wattprobe_replay "-m" "$replay" two-socket -- -m

expect wattprobe-run _wattprobe_run "-- --format --help --interface --interval --output --repeat --version -I -V -h -i -o -r -x" wattprobe-run -
expect wattprobe-run _wattprobe_run "perf powercap" wattprobe-run -i p
expect wattprobe-run _wattprobe_run "csv" wattprobe-run --format c
expect wattprobe-run _wattprobe_run "trees/one trees/table trees/two" wattprobe-run -o trees/
expect wattprobe-run _wattprobe_run "wattprobe-completion-probe" wattprobe-run -x json wattprobe-completion-pro
expect wattprobe-run _wattprobe_run "wattprobe-completion-probe" wattprobe-run -- wattprobe-completion-pro
expect wattprobe-run _wattprobe_run "" wattprobe-run -r 3 wattprobe-completion-probe -

expect wattprobe-exporter _wattprobe_exporter "--web.listen-address --web.telemetry-path" wattprobe-exporter --web
expect wattprobe-exporter _wattprobe_exporter "auto" wattprobe-exporter -i a
expect wattprobe-exporter _wattprobe_exporter "trees/one trees/table trees/two" wattprobe-exporter --textfile trees/
expect wattprobe-exporter _wattprobe_exporter "" wattprobe-exporter --interval 1

if ((failures > 0)); then
  echo "$failures completion(s) wrong" >&2
  exit 1
fi
echo "all completions as expected"
