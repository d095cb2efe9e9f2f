#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the build tree into a scratch prefix and checks what lands there:
# exactly the kit's programs, their manual pages and completions, the licence,
# the replay's shipped machines, and none of the Debian package's own files;
# the exporter's unit naming the program where it was installed; pages that
# format cleanly, and programs that run from where they were installed.
#
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR PROGRAM...

source "$(dirname "$0")/lib.sh"

cmake=$1 build=$2 source_dir=$3
shift 3
programs=("$@")
require_tools groff=groff-base comm=coreutils

prefix="$scratch/prefix"
if ! "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  fail "cmake --install $build failed"
  finish
fi

# Nothing but these: no test binaries, helpers or libraries. The shipped
# machines are checked below, by replaying them from the prefix.
completions=(wattprobe wattprobe-capture wattprobe-replay wattprobe-run)
machines=share/wattprobe-kit/machines
exporter_dirs=()
if [[ " ${programs[*]} " == *" wattprobe-exporter "* ]]; then
  completions+=(wattprobe-exporter)
  exporter_dirs=(lib lib/systemd lib/systemd/system share/wattprobe-kit/prometheus)
fi
{
  if ((${#exporter_dirs[@]})); then
    echo lib/systemd/system/wattprobe-exporter.service
    echo share/wattprobe-kit/prometheus/wattprobe.rules.yml
  fi
  for program in "${programs[@]}"; do
    echo "bin/$program"
    echo "share/man/man1/$program.1"
  done
  for completion in "${completions[@]}"; do
    echo "share/bash-completion/completions/$completion"
  done
  echo share/doc/wattprobe-kit/copyright
  echo "$machines/README.md"
} >"$scratch/expected-files"
(cd "$prefix" && find . -mindepth 1 ! -type d ! -path "./$machines/*/*" -printf '%P\n') >"$scratch/actual-files"
same_set "installed files" "$scratch/expected-files" "$scratch/actual-files"
printf '%s\n' bin share share/man share/man/man1 share/bash-completion share/bash-completion/completions \
  share/doc share/doc/wattprobe-kit share/wattprobe-kit "$machines" "$machines"/{laptop,two-socket,msr-only} \
  "${exporter_dirs[@]}" >"$scratch/expected-dirs"
(cd "$prefix" && find . -mindepth 1 -type d ! -path "./$machines/*/*" -printf '%P\n') >"$scratch/actual-dirs"
same_set "installed directories" "$scratch/expected-dirs" "$scratch/actual-dirs"
for completion in "${completions[@]}"; do
  cmp -s "$source_dir/completions/$completion" "$prefix/share/bash-completion/completions/$completion" ||
    fail "share/bash-completion/completions/$completion differs from completions/$completion"
done
cmp -s "$source_dir/packaging/copyright" "$prefix/share/doc/wattprobe-kit/copyright" ||
  fail "share/doc/wattprobe-kit/copyright differs from packaging/copyright"

# The unit starts the exporter this install put in place, and is otherwise
# the unit in the source tree.
unit="$prefix/lib/systemd/system/wattprobe-exporter.service"
if [[ -f $unit ]]; then
  exec_start=$(grep '^ExecStart=' "$unit")
  [[ $exec_start == "ExecStart=$prefix/bin/wattprobe-exporter" ]] ||
    fail "the installed unit has \"$exec_start\", expected ExecStart=$prefix/bin/wattprobe-exporter"
  diff <(grep -v '^ExecStart=' "$source_dir/packaging/wattprobe-exporter.service") <(grep -v '^ExecStart=' "$unit") \
    >"$scratch/unit.diff" || fail "the installed unit differs from packaging/wattprobe-exporter.service: $(head -c 500 "$scratch/unit.diff")"
fi

# The installed replay finds the machines installed beside it, wherever the
# prefix is: each is a real machine's run.
replay="$prefix/bin/wattprobe-replay"
check_replay() {
  local machine=$1 input=$2 line=$3
  run_captured "replay-$machine" "$replay" "$machine" <<<"$input"
  ((run_status == 0)) || fail "wattprobe-replay $machine: status $run_status: $(head -c 300 "$scratch/replay-$machine.err")"
  grep -qF -- "$line" "$scratch/replay-$machine.out" ||
    fail "wattprobe-replay $machine printed no \"$line\": $(head -c 500 "$scratch/replay-$machine.out")"
}
if [[ -x $replay ]]; then
  check_replay laptop 1000 $'\t\tpackage-0\t: 4.500000J'
  check_replay two-socket "" $'\tPackage 1:'
  check_replay msr-only "" $'\t\tPackage energy: '
  # wattprobe-run, built into the replay with it, on the installed laptop.
  if [[ " ${programs[*]} " == *" wattprobe-run "* ]]; then
    run_captured replay-run "$replay" laptop -- wattprobe-run -x csv -- true </dev/null
    ((run_status == 0)) && grep -q '^0,package,' "$scratch/replay-run.err" ||
      fail "wattprobe-replay laptop -- wattprobe-run: status $run_status: $(head -c 300 "$scratch/replay-run.err")"
  fi
fi

for program in "${programs[@]}"; do
  binary="$prefix/bin/$program"
  if [[ -L $binary || ! -f $binary ]]; then
    fail "$binary is not a regular file"
  elif [[ ! -x $binary ]]; then
    fail "$binary is not executable"
  fi
  page="$prefix/share/man/man1/$program.1"
  [[ -f $page ]] && check_page "$page" "$program"
done

# Every option that `wattprobe -h` lists has an entry under OPTIONS.
wattprobe="$prefix/bin/wattprobe"
check_help "$wattprobe" "$source_dir"
page="$prefix/share/man/man1/wattprobe.1"
if [[ -f $page ]]; then
  sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" >"$scratch/options.roff"
  listed=$(sed -n 's/^\t-\([a-z]\) .*/\1/p' "$scratch/help.out")
  [[ -n $listed ]] || fail "$wattprobe -h lists no options"
  for letter in $listed; do
    grep -Eq "^\.BI? \\\\-$letter( |\$)" "$scratch/options.roff" ||
      fail "wattprobe.1: OPTIONS has no entry for -$letter"
  done
fi

# wattprobe-run: its help from where it was installed, an entry under OPTIONS
# for every long option the help lists, and a usage error's status 125.
run_tool="$prefix/bin/wattprobe-run"
if [[ -x $run_tool ]]; then
  run_captured run_help "$run_tool" --help
  ((run_status == 0)) || fail "wattprobe-run --help: status $run_status, expected 0"
  page="$prefix/share/man/man1/wattprobe-run.1"
  if [[ -f $page ]]; then
    sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" >"$scratch/run-options.roff"
    listed=$(grep -o -- '--[a-z]*' "$scratch/run_help.out" | sort -u)
    [[ -n $listed ]] || fail "wattprobe-run --help lists no long options"
    for long in $listed; do
      grep -Fq -- "\\-\\-${long#--}" "$scratch/run-options.roff" ||
        fail "wattprobe-run.1: OPTIONS has no entry for $long"
    done
  fi
  run_captured run_usage "$run_tool"
  ((run_status == 125)) || fail "wattprobe-run without a command: status $run_status, expected 125"
fi

# The integrators: 4 * (sum of sqrt(1 - x^2) / 10 for x = -0.1, 0, ..., 0.8),
# which both print as 3.528157 for ten rectangles.
check_sum() {
  local name=$1
  shift
  run_captured "$name" "$@"
  ((run_status == 0)) || fail "$*: status $run_status, expected 0"
  [[ ! -s $scratch/$name.err ]] || fail "$* wrote to standard error: $(head -c 300 "$scratch/$name.err")"
  local sum_line time_line lines
  lines=$(wc -l <"$scratch/$name.out")
  sum_line=$(sed -n 1p "$scratch/$name.out")
  time_line=$(sed -n 2p "$scratch/$name.out")
  ((lines == 2)) || fail "$*: $lines lines of output, expected 2"
  [[ $sum_line == "Computed Sum for Rectangular Decomposition: 3.528157" ]] ||
    fail "$*: sum line \"$sum_line\""
  [[ $time_line =~ ^Time\ elapsed\ =\ [0-9]+\.[0-9]{6}\ seconds$ ]] || fail "$*: time line \"$time_line\""
}
check_sum monostrip "$prefix/bin/monostrip" 10
check_sum multistrip "$prefix/bin/multistrip" 10 2

# wattprobe-capture refuses a directory that holds something, and leaves it
# as it was; a new directory gets a capture with its description.
capture="$prefix/bin/wattprobe-capture"
if [[ -x $capture ]]; then
  mkdir "$scratch/occupied"
  echo kept >"$scratch/occupied/note"
  run_captured refused "$capture" "$scratch/occupied"
  ((run_status == 1)) || fail "wattprobe-capture on a non-empty directory: status $run_status, expected 1"
  [[ -s $scratch/refused.err ]] || fail "wattprobe-capture on a non-empty directory said nothing on standard error"
  [[ $(ls -A "$scratch/occupied") == note && $(cat "$scratch/occupied/note") == kept ]] ||
    fail "wattprobe-capture changed the non-empty directory it refused: $(ls -A "$scratch/occupied")"

  run_captured no_dir "$capture"
  ((run_status == 1)) || fail "wattprobe-capture without DIR: status $run_status, expected 1"

  run_captured captured "$capture" "$scratch/capture"
  ((run_status == 0)) || fail "wattprobe-capture $scratch/capture: status $run_status, expected 0: $(head -c 300 "$scratch/captured.err")"
  grep -q "^Captured [0-9]* files into $scratch/capture " "$scratch/captured.out" ||
    fail "wattprobe-capture printed \"$(head -c 300 "$scratch/captured.out")\""
  for file in CAPTURE.txt root/proc/cpuinfo; do
    [[ -s $scratch/capture/$file ]] || fail "wattprobe-capture wrote no $file"
  done
fi

finish
