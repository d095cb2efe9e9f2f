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

# bash-completion, whose _command_offset hands a command's words over to
# that command's own completion; the files also work without it.
bash_completion=/usr/share/bash-completion/bash_completion

# expect FILE FUNCTION "EXPECTED CANDIDATES" WORD...: the last word is the
# one being completed. Words are given as bash splits a line: "--format=c"
# is "--format" "=" "c", and the line has no blanks around the "=".
# With_bash_completion=1 loads bash-completion first.
with_bash_completion=0
expect() {
  local file=$1 function=$2 expected=$3
  shift 3
  local got
  got=$(cd "$scratch" && bash --norc --noprofile -c '
    if (($1)); then source "$2" || exit 1; fi
    source "$3" || exit 1
    function=$4
    shift 4
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_LINE=${COMP_LINE// = /=}
    [[ $COMP_LINE == *" =" ]] && COMP_LINE="${COMP_LINE% =}="
    COMP_POINT=${#COMP_LINE}
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$with_bash_completion" "$bash_completion" "$dir/$file" "$function" "$@" \
    2>"$scratch/stderr" | sort | paste -sd' ')
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $file: completing \"$*\"$( ((with_bash_completion)) && echo ' with bash-completion'):" \
      "got \"$got\", expected \"$expected\"" >&2
    sed 's/^/    /' "$scratch/stderr" >&2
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
expect wattprobe-replay _wattprobe_replay "wattprobe wattprobe-exporter wattprobe-run" "$replay" laptop -- ""
expect wattprobe-replay _wattprobe_replay "wattprobe-exporter wattprobe-run" "$replay" laptop -- wattprobe-
expect wattprobe-replay _wattprobe_replay "-c -h -m -p -s" "$replay" laptop -- wattprobe -

run_options="-- --format --help --interface --interval --json --output --repeat --share --version -I -V -h -i -j -o -r -x"
expect wattprobe-run _wattprobe_run "$run_options" wattprobe-run -
expect wattprobe-run _wattprobe_run "perf powercap" wattprobe-run -i p
expect wattprobe-run _wattprobe_run "csv" wattprobe-run --format c
# A value joined to its option with "=", as bash splits it and as one word.
expect wattprobe-run _wattprobe_run "csv json text" wattprobe-run --format =
expect wattprobe-run _wattprobe_run "csv" wattprobe-run --format = c
expect wattprobe-run _wattprobe_run "perf powercap" wattprobe-run -r 2 --interface = p
expect wattprobe-run _wattprobe_run "--format=csv" wattprobe-run --format=c
expect wattprobe-run _wattprobe_run "--interface=msr" wattprobe-run --interface=m
expect wattprobe-run _wattprobe_run "trees/one trees/table trees/two" wattprobe-run -o trees/
# The word after a joined value is the command, not the option's value.
expect wattprobe-run _wattprobe_run "wattprobe-completion-probe" wattprobe-run --format = json wattprobe-completion-pro
expect wattprobe-run _wattprobe_run "wattprobe-completion-probe" wattprobe-run -x json wattprobe-completion-pro
expect wattprobe-run _wattprobe_run "wattprobe-completion-probe" wattprobe-run -- wattprobe-completion-pro
expect wattprobe-run _wattprobe_run "" wattprobe-run -r 3 wattprobe-completion-probe -
expect wattprobe-run _wattprobe_run "--share" wattprobe-run --sh
expect wattprobe-run _wattprobe_run "wattprobe-completion-probe" wattprobe-run --share wattprobe-completion-pro

expect wattprobe-exporter _wattprobe_exporter "--web.listen-address --web.telemetry-path" wattprobe-exporter --web
expect wattprobe-exporter _wattprobe_exporter "auto" wattprobe-exporter -i a
expect wattprobe-exporter _wattprobe_exporter "trees/one trees/table trees/two" wattprobe-exporter --textfile trees/
expect wattprobe-exporter _wattprobe_exporter "" wattprobe-exporter --interval 1

# With bash-completion, the command's words go to the command's own
# completion, after "--" or after the first word that is no option.
if [[ -r $bash_completion && -r ${bash_completion%/*}/completions/apt-get ]]; then
  with_bash_completion=1
  # Where bash-completion loads a command's completion on first use: here,
  # these files, as if installed.
  mkdir -p "$scratch/user-completions" && ln -s "$dir" "$scratch/user-completions/completions"
  export BASH_COMPLETION_USER_DIR="$scratch/user-completions"
  expect wattprobe-run _wattprobe_run "install" wattprobe-run -- apt-get ins
  expect wattprobe-run _wattprobe_run "install" wattprobe-run -i msr --format = json apt-get ins
  # Its own options stay its own up to the command.
  expect wattprobe-run _wattprobe_run "--format" wattprobe-run --form
  expect wattprobe-run _wattprobe_run "csv json text" wattprobe-run --format =
  expect wattprobe-run _wattprobe_run "wattprobe-completion-probe" wattprobe-run -- wattprobe-completion-pro
  # The command measured is wattprobe-replay: its completion, loaded on demand, takes over.
  expect wattprobe-run _wattprobe_run "laptop" wattprobe-run -r 2 "$replay" la
  # The program a replay runs: its own completion takes over after its name.
  expect wattprobe-replay _wattprobe_replay "csv json text" "$replay" laptop -- wattprobe-run --format =
  expect wattprobe-replay _wattprobe_replay "install" "$replay" laptop -- wattprobe-run -- apt-get ins
  expect wattprobe-replay _wattprobe_replay "--textfile" "$replay" two-socket -- wattprobe-exporter --text
  with_bash_completion=0
elif [[ ${WATTPROBE_REQUIRE_ALL_TESTS:-} == 1 ]]; then
  echo "FAIL: bash-completion (Debian: bash-completion) with its apt-get completion is not installed" >&2
  failures=$((failures + 1))
else
  echo "SKIP: the hand-over to a command's completion (bash-completion is not installed)"
fi

if ((failures > 0)); then
  echo "$failures completion(s) wrong" >&2
  exit 1
fi
echo "all completions as expected"
