#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the build tree into a scratch prefix and has systemd check the
# exporter's unit as installed there: its ExecStart names a program that
# exists and runs, and its Documentation= page is found. The same unit with
# a program that is not there must be refused, so that the check can fail.
#
# Usage: unit_test.sh CMAKE BUILD_DIR

source "$(dirname "$0")/lib.sh"

cmake=$1 build=$2
require_tools systemd-analyze=systemd man=man-db

prefix="$scratch/prefix"
if ! "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  fail "cmake --install $build failed"
  finish
fi
unit="$prefix/lib/systemd/system/wattprobe-exporter.service"
if [[ ! -f $unit ]]; then
  fail "cmake --install put no unit at $unit"
  finish
fi

# man looks for the page on MANPATH, which does not hold a scratch prefix.
verify() {
  MANPATH="$prefix/share/man" systemd-analyze verify "$1" >"$scratch/verify.log" 2>&1
}
if ! verify "$unit"; then
  fail "systemd-analyze verify of the installed unit: $(head -c 1000 "$scratch/verify.log")"
elif [[ -s $scratch/verify.log ]]; then
  fail "systemd-analyze verify of the installed unit passed with messages: $(head -c 1000 "$scratch/verify.log")"
fi

missing_dir="$scratch/missing"
mkdir "$missing_dir/" || exit 1
sed "s|^ExecStart=.*|ExecStart=$prefix/bin/no-such-program|" "$unit" >"$missing_dir/wattprobe-exporter.service"
if verify "$missing_dir/wattprobe-exporter.service"; then
  fail "systemd-analyze verify passed a unit whose program does not exist: it checks nothing here"
fi

finish
