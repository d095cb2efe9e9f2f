#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Where one of the kit's programs is not built, cpack makes no package (it
# would carry the kit's own name and version) and names each one missing.
#
# Usage: deb_refused_test.sh CPACK BUILD_DIR "PROGRAM (Debian: PACKAGE)"...

source "$(dirname "$0")/lib.sh"

cpack=$1 build=$2
shift 2
(($# > 0)) || fail "no program named as not built"

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1
status=$?
((status != 0)) || fail "cpack exited 0 although $* is not built"
for missing in "$@"; do
  grep -qF -- "$missing" "$scratch/cpack.log" || fail "cpack did not name $missing: $(head -c 500 "$scratch/cpack.log")"
done
compgen -G "$scratch/out/*.deb" >/dev/null && fail "cpack still made a package: $(ls "$scratch/out")"

finish
