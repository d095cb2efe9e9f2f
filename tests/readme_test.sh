#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs every command that the README shows with its output and compares the
# output it shows. A shown block is a ```sh block right after a
# `<!-- checked -->` line: lines starting with "$ " are commands (a trailing
# backslash continues one), the lines up to the next command are what it
# prints, standard output and error to one file as a terminal shows them
# when both are redirected. Times of day vary, so "N.NNNNNN seconds" matches
# any such time. Commands run from the top of the source tree with the
# built programs first on PATH, as installed programs would be.
#
# Usage: readme_test.sh SOURCE_DIR README PROGRAM_DIR...
set -uo pipefail

source_dir=$1 readme=$2
shift 2
path=$(IFS=:; echo "$*")
failures=0 commands=0
scratch=$(mktemp -d "${TMPDIR:-/tmp}/wattprobe-readme.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

normalise() { sed -E 's/[0-9]+\.[0-9]{6} seconds/N.NNNNNN seconds/g'; }

# check LINE_NO COMMAND EXPECTED_FILE
check() {
  local line=$1 command=$2 expected=$3
  commands=$((commands + 1))
  (cd "$source_dir" && PATH="$path:$PATH" bash -c "$command" </dev/null >"$scratch/actual" 2>&1)
  if ! diff <(normalise <"$expected") <(normalise <"$scratch/actual") >"$scratch/diff"; then
    echo "FAIL: README line $line: \$ $command" >&2
    sed 's/^/    /' "$scratch/diff" >&2
    failures=$((failures + 1))
  fi
}

state=text command="" line_no=0 command_line=0
: >"$scratch/expected"
while IFS= read -r line || [[ -n $line ]]; do
  line_no=$((line_no + 1))
  case $state in
    text)
      [[ $line == '<!-- checked -->' ]] && state=marked
      ;;
    marked)
      if [[ $line != '```sh' ]]; then
        echo "FAIL: README line $line_no: <!-- checked --> is not followed by a \`\`\`sh block" >&2
        failures=$((failures + 1))
        state=text
      else
        state=block
      fi
      ;;
    block|continued)
      if [[ $state == continued ]]; then
        command+=$'\n'$line
        [[ $line == *\\ ]] || state=block
        continue
      fi
      if [[ $line == '```' || $line == '$ '* ]]; then
        [[ -n $command ]] && check "$command_line" "$command" "$scratch/expected"
        command="" 
        : >"$scratch/expected"
        if [[ $line == '```' ]]; then
          state=text
        else
          command=${line#\$ } command_line=$line_no
          [[ $line == *\\ ]] && state=continued
        fi
      elif [[ -z $command ]]; then
        echo "FAIL: README line $line_no: output before any \"\$ \" command in a checked block" >&2
        failures=$((failures + 1))
      else
        printf '%s\n' "$line" >>"$scratch/expected"
      fi
      ;;
  esac
done <"$readme"

if ((commands == 0)); then
  echo "FAIL: no checked command in $readme" >&2
  exit 1
fi
if ((failures > 0)); then
  echo "$failures of $commands README commands print something else than the README shows" >&2
  exit 1
fi
echo "all $commands README commands print what the README shows"
