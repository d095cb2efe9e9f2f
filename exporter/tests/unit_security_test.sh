#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The shipped systemd unit, as systemd-analyze security rates it offline:
# an exposure of 2.5 at most, with what --cgroups needs granted.
# Usage: unit_security_test.sh UNIT_FILE. Skips (77) without systemd-analyze,
# unless WATTPROBE_REQUIRE_ALL_TESTS=1.
set -euo pipefail
unit=$1
if ! command -v systemd-analyze >/dev/null; then
  if [[ ${WATTPROBE_REQUIRE_ALL_TESTS:-} == 1 ]]; then
    echo "systemd-analyze not found (Debian: systemd), and WATTPROBE_REQUIRE_ALL_TESTS=1" >&2
    exit 1
  fi
  echo "skipped: systemd-analyze not found (Debian: systemd)"
  exit 77
fi
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# What --cgroups needs: the eBPF program's capability and call.
grep -Eq '^AmbientCapabilities=.*\bCAP_BPF\b' "$unit" || fail "the unit does not grant CAP_BPF"
grep -Eq '^CapabilityBoundingSet=.*\bCAP_BPF\b' "$unit" || fail "the unit's bounding set leaves out CAP_BPF"
grep -Eq '^SystemCallFilter=.*\bbpf\b' "$unit" || fail "the unit's system call filter leaves out bpf"
report=$(systemd-analyze security --offline=true "$unit" 2>&1) || true
level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
if [[ -z $level ]]; then
  fail "systemd-analyze gave no exposure level:"
  echo "$report" | tail -n 5 >&2
elif ! awk -v l="$level" 'BEGIN { exit !(l <= 2.5) }'; then
  fail "exposure $level is above 2.5"
fi
((failures == 0)) || exit 1
echo "exposure $level"
