#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A build with optional packages missing, as CMake sees it with
# -DCMAKE_DISABLE_FIND_PACKAGE_<PACKAGE>=TRUE: it configures (generate step
# included) with the presets that should, and what names a missing
# package's parts is built or refused as it should be. Each run is a fresh
# build tree in a scratch directory.
#
# Usage: optional_packages_test.sh SOURCE_DIR CMAKE CPACK PACKAGE...
# (the names find_package takes: GTest, nlohmann_json, ...; all left out at once)
set -uo pipefail

source_dir=$1 cmake=$2 cpack=$3
shift 3
disabled=("$@")
failures=0
scratch=$(mktemp -d "${TMPDIR:-/tmp}/wattprobe-optional.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

flags=()
for p in "${disabled[@]}"; do
  flags+=("-DCMAKE_DISABLE_FIND_PACKAGE_$p=TRUE")
done

# configure NAME PRESET [ARG...]: a fresh tree $scratch/NAME; sets status.
configure() {
  local name=$1 preset=$2
  shift 2
  (cd "$source_dir" && "$cmake" --preset "$preset" -B "$scratch/$name" "${flags[@]}" "$@") >"$scratch/$name.log" 2>&1
  status=$?
}

# must_configure NAME PRESET [ARG...]
must_configure() {
  configure "$@"
  if ((status != 0)); then
    fail "without ${disabled[*]}, cmake --preset $2 failed:"
    tail -n 20 "$scratch/$1.log" | sed 's/^/    /' >&2
    return 1
  fi
}

without() { [[ " ${disabled[*]} " == *" $1 "* ]]; }

if without GTest; then
  # The ci preset is there to run the tests: it stops, naming the packages.
  configure ci ci
  ((status != 0)) || fail "without GoogleTest, cmake --preset ci configured (it runs no test, so it must stop)"
  grep -q "GoogleTest not found (Debian: libgtest-dev libgmock-dev)" "$scratch/ci.log" ||
    fail "cmake --preset ci without GoogleTest did not name the packages: $(tail -n 8 "$scratch/ci.log")"
  # The release preset builds the programs alone.
  if must_configure release release; then
    grep -q "the programs are built, the tests are not" "$scratch/release.log" ||
      fail "cmake --preset release without GoogleTest did not say the tests are left out"
  fi
elif must_configure ci ci && without nlohmann_json; then
  # wattprobe-run is not built; what names it still builds, warnings as
  # errors: the lost-output test and the benchmarks.
  grep -q "wattprobe-run is not built" "$scratch/ci.log" || fail "configure did not say wattprobe-run is not built"
  if ! "$cmake" --build "$scratch/ci" -j4 --target lost_output_tests workload_bench >"$scratch/build.log" 2>&1; then
    fail "building lost_output_tests and workload_bench without wattprobe-run failed:"
    tail -n 20 "$scratch/build.log" | sed 's/^/    /' >&2
  fi
  # The replay is built without the programs it would run, and says what they need.
  said=$("$scratch/ci/replay/wattprobe-replay" laptop -- wattprobe-run -- true 2>&1)
  status=$?
  ((status == 125)) && [[ $said == "wattprobe-replay: wattprobe-run is not built into this wattprobe-replay: "*"nlohmann-json3-dev)" ]] ||
    fail "wattprobe-replay without wattprobe-run (status $status): $said"
  said=$("$scratch/ci/replay/wattprobe-replay" two-socket -- wattprobe-exporter 2>&1)
  status=$?
  ((status == 125)) && [[ $said == *"wattprobe-exporter is not built into this wattprobe-replay: "*"prometheus-cpp-dev) and nlohmann-json"* ]] ||
    fail "wattprobe-replay without wattprobe-exporter (status $status): $said"
  # No package: it would carry the kit's name and version without wattprobe-run.
  if ! bash "$source_dir/packaging/tests/deb_refused_test.sh" "$cpack" "$scratch/ci" \
    "wattprobe-run (Debian: nlohmann-json3-dev)" >"$scratch/refused.log" 2>&1; then
    fail "cpack without wattprobe-run:"
    sed 's/^/    /' "$scratch/refused.log" >&2
  fi
fi

if without libbpf && ! without GTest; then
  # The cgroup CPU time comes from the files alone: attribution and the
  # exporter still build, warnings as errors.
  grep -q "the eBPF source of cgroup CPU time is not built" "$scratch/ci.log" ||
    fail "configure did not say the eBPF source is not built"
  targets=(attribution_tests attribution_kernel_tests)
  without nlohmann_json || targets+=(wattprobe-exporter exporter_cgroups_tests)
  if ! "$cmake" --build "$scratch/ci" -j4 --target "${targets[@]}" >"$scratch/build.log" 2>&1; then
    fail "building ${targets[*]} without libbpf failed:"
    tail -n 20 "$scratch/build.log" | sed 's/^/    /' >&2
  fi
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "without ${disabled[*]}: all checks passed"
