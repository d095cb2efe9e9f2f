#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package from the build tree into a scratch directory and
# checks it: built twice it gives the same bytes, its control fields, that
# it holds exactly the programs, their compressed pages, completions,
# copyright, changelog and the replay's machines with the right owners and
# modes, that its checksums match, that its programs are hardened and carry
# no compiler notes, and that the unpacked wattprobe runs.
#
# Usage: deb_test.sh CPACK BUILD_DIR SOURCE_DIR VERSION HARDENED PROGRAM...
# (HARDENED: 1 when the build has the hardening flags, 0 when not)

source "$(dirname "$0")/lib.sh"

cpack=$1 build=$2 source_dir=$3 version=$4 hardened=$5
shift 5
programs=("$@")
require_tools dpkg=dpkg dpkg-deb=dpkg gzip=gzip readelf=binutils md5sum=coreutils comm=coreutils dpkg-shlibdeps=dpkg-dev file=file

# Without dpkg-shlibdeps the dependencies cannot be computed: cpack must stop
# and say so, not make a package that declares no Depends.
mkdir "$scratch/bin"
for tool in /usr/local/bin/* /usr/bin/* /bin/*; do
  [[ -x $tool && ! -d $tool && ${tool##*/} != dpkg-shlibdeps && ! -e $scratch/bin/${tool##*/} ]] &&
    ln -s "$tool" "$scratch/bin/${tool##*/}"
done
PATH="$scratch/bin" "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/no-shlibdeps" \
  >"$scratch/no-shlibdeps.log" 2>&1
no_shlibdeps_status=$?
((no_shlibdeps_status != 0)) || fail "cpack without dpkg-shlibdeps exited 0"
grep -q "dpkg-shlibdeps is not installed, so the package's" "$scratch/no-shlibdeps.log" ||
  fail "cpack without dpkg-shlibdeps did not say why: $(head -c 500 "$scratch/no-shlibdeps.log")"
compgen -G "$scratch/no-shlibdeps/*.deb" >/dev/null && fail "cpack without dpkg-shlibdeps still made a package"

out="$scratch/out"
if ! "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack -G DEB failed"
  finish
fi

shopt -s nullglob
debs=("$out"/*.deb)
shopt -u nullglob
if ((${#debs[@]} != 1)); then
  fail "cpack made ${#debs[@]} packages, expected one: ${debs[*]}"
  finish
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)

# Reproducible: a second build, staged afresh, gives the same bytes; every
# file carries the time of the last commit, and they come in name order.
if "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/again" >"$scratch/again.log" 2>&1; then
  again=$(compgen -G "$scratch/again/*.deb" | head -n 1)
  cmp -s "$deb" "$again" || fail "two cpack runs of the same tree gave different packages ($(cmp "$deb" "$again"))"
else
  fail "the second cpack -G DEB failed: $(head -c 500 "$scratch/again.log")"
fi
dpkg-deb --fsys-tarfile "$deb" | TZ=UTC0 tar --full-time -tvf - >"$scratch/times" ||
  fail "dpkg-deb --fsys-tarfile failed"
times=$(awk '{ print $4 " " $5 }' "$scratch/times" | sort -u)
# A SOURCE_DATE_EPOCH already set is kept by the package's build.
if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then
  expected_time=$(TZ=UTC0 date -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
  [[ $times == "$expected_time" ]] || fail "the files' times are \"$times\", expected SOURCE_DATE_EPOCH's, $expected_time"
elif commit_time=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) && [[ -n $commit_time ]]; then
  expected_time=$(TZ=UTC0 date -d "@$commit_time" '+%Y-%m-%d %H:%M:%S')
  [[ $times == "$expected_time" ]] || fail "the files' times are \"$times\", expected the last commit's, $expected_time"
else
  (($(wc -l <<<"$times") == 1)) || fail "the files carry several times: $times"
fi
awk '{ print $6 }' "$scratch/times" >"$scratch/order"
LC_ALL=C sort -c "$scratch/order" 2>/dev/null || fail "the package's files are not in name order"
[[ $(basename "$deb") == "wattprobe-kit_${version}_${arch}.deb" ]] ||
  fail "package file $(basename "$deb"), expected wattprobe-kit_${version}_${arch}.deb"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local value
  value=$(field "$1")
  [[ $value == "$2" ]] || fail "field $1 is \"$value\", expected \"$2\""
}
expect_field Package wattprobe-kit
expect_field Version "$version"
expect_field Architecture "$arch"
expect_field Section utils
expect_field Maintainer "wattprobe kit maintainers <wattprobe@example.org>"
[[ -z $(field Homepage) ]] || fail "field Homepage is \"$(field Homepage)\", expected none"
description=$(field Description)
summary=$(head -n 1 <<<"$description")
[[ -n $summary && ${#summary} -le 80 ]] || fail "description summary \"$summary\" is empty or longer than 80 characters"
(($(wc -l <<<"$description") > 1)) || fail "description has no long description below its summary"

# Contents: paths, owners and modes as dpkg-deb lists them.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$scratch/listing"
awk '{ print $3 }' "$scratch/listing" >"$scratch/actual-entries"
machines=./usr/share/wattprobe-kit/machines
{
  printf '%s\n' ./usr/ ./usr/bin/ ./usr/share/ ./usr/share/man/ ./usr/share/man/man1/ \
    ./usr/share/bash-completion/ ./usr/share/bash-completion/completions/ ./usr/share/doc/ \
    ./usr/share/doc/wattprobe-kit/ ./usr/share/doc/wattprobe-kit/copyright \
    ./usr/share/doc/wattprobe-kit/changelog.Debian.gz ./usr/share/lintian/ ./usr/share/lintian/overrides/ \
    ./usr/share/lintian/overrides/wattprobe-kit ./usr/share/wattprobe-kit/ "$machines/" \
    "$machines/README.md" "$machines"/{laptop,two-socket,msr-only}/
  for program in "${programs[@]}"; do
    echo "./usr/bin/$program"
    echo "./usr/share/man/man1/$program.1.gz"
  done
  for completion in wattprobe wattprobe-capture wattprobe-replay wattprobe-run; do
    echo "./usr/share/bash-completion/completions/$completion"
  done
  if [[ " ${programs[*]} " == *" wattprobe-exporter "* ]]; then
    printf '%s\n' ./usr/share/bash-completion/completions/wattprobe-exporter ./usr/lib/ ./usr/lib/systemd/ \
      ./usr/lib/systemd/system/ ./usr/lib/systemd/system/wattprobe-exporter.service \
      ./usr/share/wattprobe-kit/prometheus/ ./usr/share/wattprobe-kit/prometheus/wattprobe.rules.yml
  fi
} >"$scratch/expected-entries"
grep -v "^$machines/[^/]*/." "$scratch/actual-entries" >"$scratch/checked-entries"
same_set "package contents" "$scratch/expected-entries" "$scratch/checked-entries"
for machine in laptop two-socket msr-only; do
  grep -qx "$machines/$machine/root/proc/cpuinfo" "$scratch/actual-entries" ||
    fail "the package has no $machines/$machine/root/proc/cpuinfo"
done
while read -r mode owner path; do
  case $path in
    */) expected_mode=drwxr-xr-x ;;
    ./usr/bin/*) expected_mode=-rwxr-xr-x ;;
    *) expected_mode=-rw-r--r-- ;;
  esac
  [[ $mode == "$expected_mode" ]] || fail "$path has mode $mode, expected $expected_mode"
  [[ $owner == root/root ]] || fail "$path is owned by $owner, expected root/root"
done <"$scratch/listing"

root="$scratch/root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"

# The changelog names this package's version first; the copyright file is
# machine-readable.
changelog_top=$(gzip -cd "$root/usr/share/doc/wattprobe-kit/changelog.Debian.gz" 2>/dev/null | head -n 1)
[[ $changelog_top == "wattprobe-kit ($version) "* ]] ||
  fail "changelog.Debian.gz starts \"$changelog_top\", expected the version $version"
[[ $(head -n 1 "$root/usr/share/doc/wattprobe-kit/copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "the copyright file is not in the machine-readable format"
# The unit starts the packaged program.
unit="$root/usr/lib/systemd/system/wattprobe-exporter.service"
if [[ -f $unit ]]; then
  exec_start=$(grep '^ExecStart=' "$unit")
  [[ $exec_start == "ExecStart=/usr/bin/wattprobe-exporter" ]] ||
    fail "the package's unit has \"$exec_start\", expected ExecStart=/usr/bin/wattprobe-exporter"
fi
# Both say what the package holds: every program, and AMD for wattprobe-run.
changelog_text=$(gzip -cd "$root/usr/share/doc/wattprobe-kit/changelog.Debian.gz" 2>/dev/null | tr -s ' \n' '  ')
description_text=$(tr -s ' \n' '  ' <<<"$description")
for program in "${programs[@]}"; do
  grep -Eq "(^|[ (])$program[ ,.)]" <<<"$description_text" || fail "the Description does not name $program"
  grep -Eq "(^|[ (])$program[ ,.)]" <<<"$changelog_text" || fail "changelog.Debian.gz does not name $program"
done
for text in description_text changelog_text; do
  grep -q "AMD" <<<"${!text}" || fail "${text%_text} does not say that wattprobe-run measures AMD processors"
done
# Every path of the kit that the copyright file names is in the package
# (the common licences are the system's).
named=0
for path in $(grep -o '/usr/share/wattprobe-kit/[^ ,;()]*[^ ,;().]' "$root/usr/share/doc/wattprobe-kit/copyright" | sort -u); do
  [[ -e $root$path ]] || fail "the copyright file names $path, which the package does not hold"
  named=$((named + 1))
done
((named > 0)) || fail "the copyright file names none of the shipped machines' files"
grep -q 'MANIFEST' "$root/usr/share/doc/wattprobe-kit/copyright" &&
  fail "the copyright file points to a MANIFEST the package does not ship"
dpkg-deb -e "$deb" "$scratch/control" || fail "dpkg-deb -e failed"

# The checksums were taken of the files as shipped (after the pages were
# compressed).
if [[ -f $scratch/control/md5sums ]]; then
  (cd "$root" && md5sum --quiet -c "$scratch/control/md5sums") >"$scratch/md5.log" 2>&1 ||
    fail "md5sums do not match the unpacked files: $(head -c 500 "$scratch/md5.log")"
  cut -d' ' -f3- "$scratch/control/md5sums" | sort >"$scratch/summed"
  (cd "$root" && find . ! -type d -printf '%P\n' | sort) >"$scratch/unpacked"
  same_set "md5sums entries" "$scratch/unpacked" "$scratch/summed"
else
  fail "the package has no md5sums"
fi

# The pages decompress to the pages in the source tree, and were compressed
# without a file name or time stamp, so that a rebuild gives the same bytes.
for program in "${programs[@]}"; do
  page="$root/usr/share/man/man1/$program.1.gz"
  [[ -f $page ]] || continue
  gzip -cd "$page" | cmp -s - "$source_dir/man/$program.1" ||
    fail "$program.1.gz does not decompress to man/$program.1"
  read -r flags mtime < <(od -An -tu1 -j3 -N5 "$page" | awk '{ print $1, $2 + $3 + $4 + $5 }')
  ((flags & 8)) && fail "$program.1.gz records a file name"
  ((mtime != 0)) && fail "$program.1.gz records a time stamp"
done

# The programs are stripped, and Depends names the package of every shared
# library they load.
depends=$(field Depends)
declare -A library_package=(
  [libc.so.6]=libc6 [libm.so.6]=libc6 [libpthread.so.0]=libc6 [libdl.so.2]=libc6 [ld-linux-x86-64.so.2]=libc6
  [libstdc++.so.6]=libstdc++6 [libgcc_s.so.1]=libgcc-s1
  [libprometheus-cpp-core.so.1.0]=libprometheus-cpp-core1.0 [libmicrohttpd.so.12]=libmicrohttpd12 [libz.so.1]=zlib1g
  [libbpf.so.1]=libbpf1
)
# The package names of Depends, without versions (first of any alternatives).
tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (|].*//' >"$scratch/depends"
depends_on() { grep -Fxq -- "$1" "$scratch/depends"; }
depends_on libc6 || fail "Depends \"$depends\" does not name libc6"
for program in "${programs[@]}"; do
  binary="$root/usr/bin/$program"
  [[ -f $binary ]] || continue
  readelf -S "$binary" | grep -q '\.symtab' && fail "$program is shipped with its symbol table (not stripped)"
  readelf -S "$binary" | grep -q ' \.comment ' && fail "$program is shipped with a .comment section"
  # Hardened as Debian builds: position-independent, relocations read-only
  # and bound at start-up.
  if ((hardened)); then
    readelf -h "$binary" | grep -q 'Type: *DYN' || fail "$program is not a position-independent executable"
    readelf -l "$binary" | grep -q GNU_RELRO || fail "$program has no read-only relocations (-z relro)"
    readelf -d "$binary" | grep -Eq '\(FLAGS\).*BIND_NOW|\(BIND_NOW\)' ||
      fail "$program does not bind at start-up (-z now)"
  fi
  for library in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    package=${library_package[$library]:-}
    if [[ -z $package ]]; then
      fail "$program needs $library, which this test does not know the package of"
    elif ! depends_on "$package"; then
      fail "$program needs $library but Depends \"$depends\" does not name $package"
    fi
  done
done

# wattprobe-run carries its C++ runtime: it starts for every measured
# command, and loading the shared one would cost each launch.
if [[ -f $root/usr/bin/wattprobe-run ]]; then
  needed=$(readelf -d "$root/usr/bin/wattprobe-run" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  grep -Eqx 'libstdc\+\+\.so\.6|libgcc_s\.so\.1' <<<"$needed" &&
    fail "wattprobe-run loads the shared C++ runtime: $(tr '\n' ' ' <<<"$needed")"
fi

check_help "$root/usr/bin/wattprobe" "$source_dir"

finish
