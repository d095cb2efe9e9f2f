#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The exporter's systemd unit: systemd's own check finds nothing in it, its
# sandbox exposes no more than it did, and its restart policy ends. The
# policy runs in a systemd user manager of the test's own, in a private
# mount namespace: the built exporter failing for good with status 1 is
# started five times, then left failed; a usage error (status 2, a bad
# drop-in) is not restarted at all.
#
# Usage: unit_test.sh UNIT EXPORTER

source "$(dirname "$0")/lib.sh"

unit=$1 exporter=$2
require_tools systemd-analyze=systemd systemctl=systemd unshare=util-linux awk=mawk
manager=/lib/systemd/systemd
# systemd-analyze security's figure, times ten: lower it when the unit is
# tightened, never raise it (2.0 with what --cgroups needs granted).
max_exposure=20

# The unit as installed, with the built program where the install puts its own.
tested="$scratch/wattprobe-exporter.service"
sed "s|^ExecStart=@bindir@/wattprobe-exporter\$|ExecStart=$exporter|" "$unit" >"$tested"
grep -qxF "ExecStart=$exporter" "$tested" || fail "$unit: no ExecStart=@bindir@/wattprobe-exporter line"

# The manual page it names is checked by the install test.
run_captured verify systemd-analyze verify --man=no "$tested"
((run_status == 0)) || fail "systemd-analyze verify: status $run_status"
[[ ! -s $scratch/verify.out && ! -s $scratch/verify.err ]] ||
  fail "systemd-analyze verify: $(cat "$scratch/verify.out" "$scratch/verify.err")"

# What --cgroups needs: the eBPF program's capability and call.
grep -Eq '^AmbientCapabilities=.*\bCAP_BPF\b' "$unit" || fail "the unit does not grant CAP_BPF"
grep -Eq '^CapabilityBoundingSet=.*\bCAP_BPF\b' "$unit" || fail "the unit's bounding set leaves out CAP_BPF"
grep -Eq '^SystemCallFilter=.*\bbpf\b' "$unit" || fail "the unit's system call filter leaves out bpf"

run_captured security systemd-analyze security --offline=yes --threshold="$max_exposure" "$tested"
((run_status == 0)) ||
  fail "systemd-analyze security: exposure above $max_exposure/10: $(grep 'Overall exposure' "$scratch/security.out")"

[[ $EUID == 0 && -x $manager ]] || skip "the restart policy needs root and $manager (Debian: systemd)"
unshare -m --propagation private true 2>/dev/null || skip "no private mount namespace here"

# The restart policy alone: the unit's StartLimit* and Restart* lines, each
# in its section, around the built exporter. The sandbox needs the system
# manager, so it is left out. NAME.runs gets a line at each start.
units="$scratch/units"
mkdir -p "$units" "$scratch/runtime"
chmod 0700 "$scratch/runtime"
policy_unit() {
  local name=$1
  shift
  {
    echo "[Unit]"
    echo "DefaultDependencies=no"
    awk '/^\[/ { section = $0; next } section == "[Unit]" && /^StartLimit[A-Za-z]*=/' "$unit"
    echo "[Service]"
    echo "ExecStart=/bin/sh -c \"echo start >>$scratch/$name.runs; exec $exporter $*\""
    awk '/^\[/ { section = $0; next } section == "[Service]" && /^Restart[A-Za-z]*=/' "$unit"
  } >"$units/$name.service"
}
printf '[Unit]\nDefaultDependencies=no\n' >"$units/policy-test.target"
# Status 1 on every machine (no counters, or a directory as the text file),
# and status 2.
policy_unit gives-up --textfile /
policy_unit usage-error --interval=soon

# In the namespace: /run/systemd/system tells the user manager that the
# machine booted with systemd; its units are only the test's.
inside() {
  local scratch=$1 units=$2 manager=$3
  mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system || return 1
  export XDG_RUNTIME_DIR=$scratch/runtime SYSTEMD_UNIT_PATH=$units
  "$manager" --user --unit=policy-test.target >"$scratch/manager.log" 2>&1 &
  local pid=$! i state
  for ((i = 0; i < 100; i++)); do
    systemctl --user show -P Version >/dev/null 2>&1 && break
    sleep 0.1
  done
  systemctl --user start gives-up.service usage-error.service
  # Five starts 5 s apart take about 25 s.
  local until=$((SECONDS + 45))
  while ((SECONDS < until)); do
    state=$(systemctl --user show -P ActiveState gives-up.service)
    [[ $state == failed ]] && break
    sleep 0.2
  done
  local unit
  for unit in gives-up usage-error; do
    systemctl --user show -p ActiveState -p Result -p ExecMainStatus -p NRestarts "$unit.service" >"$scratch/$unit.state"
  done
  # Its units have ended (or are not to go on): no orderly exit is needed,
  # nor possible without the standard units.
  kill -KILL "$pid"
  wait "$pid"
  return 0
}
unshare -m --propagation private bash -c "$(declare -f inside); inside \"\$@\"" inside "$scratch" "$units" "$manager" \
  >"$scratch/policy.out" 2>&1 || fail "the user manager: $(cat "$scratch/policy.out" "$scratch/manager.log")"
starts() { grep -c start "$scratch/$1.runs" 2>/dev/null; }
# state UNIT PROPERTY=VALUE...: the unit ended so.
state() {
  local unit=$1 want
  shift
  for want in "$@"; do
    grep -qxF "$want" "$scratch/$unit.state" ||
      fail "$unit: expected $want, got: $(tr '\n' ' ' <"$scratch/$unit.state")"
  done
}
# What systemctl status shows, as the manual page says.
state gives-up ActiveState=failed Result=exit-code ExecMainStatus=1
[[ $(starts gives-up) == 5 ]] || fail "status 1 for ever: started $(starts gives-up) times, expected 5"
state usage-error ActiveState=failed Result=exit-code ExecMainStatus=2 NRestarts=0
[[ $(starts usage-error) == 1 ]] || fail "status 2: started $(starts usage-error) times, expected once"
finish
