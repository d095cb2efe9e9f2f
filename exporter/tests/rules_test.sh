#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The shipped Prometheus rules: valid, and their unit tests pass.
# Usage: rules_test.sh RULES_DIR. Skips (77) without promtool, unless
# WATTPROBE_REQUIRE_ALL_TESTS=1.
set -euo pipefail
if ! command -v promtool >/dev/null; then
  if [[ ${WATTPROBE_REQUIRE_ALL_TESTS:-} == 1 ]]; then
    echo "promtool not found (Debian: prometheus), and WATTPROBE_REQUIRE_ALL_TESTS=1" >&2
    exit 1
  fi
  echo "SKIP: promtool not found (Debian: prometheus)"
  exit 77
fi
cd "$1"
promtool check rules wattprobe.rules.yml
promtool test rules wattprobe.rules_test.yml
