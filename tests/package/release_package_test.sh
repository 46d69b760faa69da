#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package of a release build is reproducible, lintian-clean and hardened: two cpack
# runs of the configured tree, under different umasks and time zones, give the same bytes, and
# so does a fresh build tree under umask 077 that built only the corvane target; lintian reports
# no error and no warning (nor any hardening tag); hardening-check passes on the binary as
# packaged; the package and its man pages are dated by the commit it was built from; the binary
# carries no .comment and its debugging information is in corvane-dbgsym.
# Usage: release_package_test.sh SOURCE_DIR BUILD_DIR
#        release_package_test.sh --skip REASON   (CTest counts status 77 as skipped)
set -euo pipefail
if [ "$1" = --skip ]; then
  echo "skipped: $2"
  exit 77
fi
source_dir=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-release-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "release package test: $*" >&2
  exit 1
}
for tool in cpack cmake dpkg-deb lintian hardening-check objdump readelf python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing; make test (or make deps) installs it"
done

pack() {
  if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$1" >"$1.log" 2>&1; then
    cat "$1.log" >&2
    fail "cpack failed"
  fi
  local debs=("$1"/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $1, found: ${debs[*]}"
  echo "${debs[0]}"
}
first=$(umask 022 && TZ=UTC pack "$work/first")
# The second run differs in what a packager's machine may differ in; the clock moves on anyway.
second=$(umask 002 && TZ=Pacific/Kiritimati pack "$work/second")
[ "$(basename "$first")" = "$(basename "$second")" ] || fail "names differ: $first $second"
if ! cmp "$first" "$second"; then
  diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$second") >&2 || true
  fail "two cpack runs of the same tree gave different packages"
fi
sha256sum "$first" "$second"
deb=$first
dbgsym=("$work"/first/corvane-dbgsym_*.ddeb)
[ -f "${dbgsym[0]}" ] || fail "no corvane-dbgsym package beside $deb"
cmp "${dbgsym[0]}" "$work"/second/corvane-dbgsym_*.ddeb || fail "the -dbgsym packages differ"

# A fresh build tree under umask 077 that built only the corvane target: cpack builds nothing
# first, so everything the package holds must come with that target, and its directories and
# files must not take the umask's modes. The binary differs from the main tree's (its build
# directory is another), so the contents are compared, not the bytes.
fresh=$work/fresh
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if ! (umask 077 &&
  cmake -S "$source_dir" -B "$fresh" -G Ninja -DCMAKE_BUILD_TYPE="$(cached CMAKE_BUILD_TYPE)" \
    -DCMAKE_CXX_COMPILER="$(cached CMAKE_CXX_COMPILER)" -DCORVANE_BUILD_TESTS=OFF &&
  cmake --build "$fresh" -j "$(nproc)" --target corvane &&
  cpack -G DEB --config "$fresh/CPackConfig.cmake" -B "$fresh/out") >"$work/fresh.log" 2>&1; then
  tail -n 30 "$work/fresh.log" >&2
  fail "a fresh tree under umask 077 with only the corvane target does not package"
fi
listing() { dpkg-deb -c "$1" | awk '{print $1, $2, $6}'; }
if ! diff <(listing "$deb") <(listing "$fresh"/out/*.deb) >&2; then
  fail "under umask 077 the package holds other files or modes"
fi
# No directory or file of the package is closed to group or others, whatever the umask was.
if listing "$fresh"/out/*.deb | grep -vE '^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x) '; then
  fail "under umask 077 the package has modes other than 0755 and 0644"
fi

# Every file is dated by the commit (or by SOURCE_DATE_EPOCH where the build was given one).
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  epoch=$SOURCE_DATE_EPOCH
elif [ "$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null)" = "$source_dir" ]; then
  epoch=$(git -C "$source_dir" log -1 --format=%ct)
else
  epoch=
fi
if [ -n "$epoch" ]; then
  times=$(dpkg-deb --fsys-tarfile "$deb" | python3 -c '
import sys, tarfile
print(" ".join(sorted({str(m.mtime) for m in tarfile.open(fileobj=sys.stdin.buffer, mode="r|")})))')
  [ "$times" = "$epoch" ] ||
    fail "file times in the package are $times, expected the commit time $epoch; configure again"
fi

# Lintian without any configuration file of the user's or the system's; info tags are shown, and
# hardening ones among them count as failures.
mkdir "$work/home"
status=0
env -i HOME="$work/home" PATH=/usr/bin:/bin LC_ALL=C.UTF-8 \
  lintian --no-cfg --display-info --tag-display-limit 0 --fail-on error,warning "$deb" >"$work/lintian" 2>"$work/lintian.err" ||
  status=$?
cat "$work/lintian"
[ "$status" -eq 0 ] || fail "lintian failed (status $status): $(cat "$work/lintian.err")"
if grep -q ': hardening-' "$work/lintian"; then
  fail "lintian names missing hardening features"
fi

# The manual pages carry the package's date, the commit's day.
if [ -n "$epoch" ]; then
  day=$(date -u -d "@$epoch" +%Y-%m-%d)
  for page in corvane corvane-check; do
    th=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/man/man1/$page.1.gz" | gzip -dc |
      grep -m 1 '^\.TH')
    [ "$(awk '{print $4}' <<<"$th")" = "$day" ] || fail "$page.1 is dated '$th', expected $day"
  done
fi

# hardening-check's control-flow test reads the IBT/SHSTK mark of the linked program, which the
# linker sets only when every object has it; Debian 12's C start files (glibc 2.36) do not, so no
# program linked there has it. -fcf-protection shows in the code instead: it starts every function
# that may be called indirectly with endbr64, where an unprotected build has a handful.
dpkg-deb -x "$deb" "$work/root"
corvane=$work/root/usr/bin/corvane
hardening-check --nocfprotection "$corvane" || fail "hardening-check failed on the packaged corvane"
if readelf -S "$corvane" | grep -q ' \.comment '; then
  fail "the packaged corvane has a .comment section"
fi
# The -dbgsym package holds the debugging information under the stripped binary's build ID.
build_id=$(readelf -n "$corvane" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
[ -n "$build_id" ] || fail "the packaged corvane has no build ID"
[ "$(dpkg-deb -f "${dbgsym[0]}" Build-Ids)" = "$build_id" ] || fail "the -dbgsym Build-Ids is not $build_id"
dpkg-deb -x "${dbgsym[0]}" "$work/dbgsym"
debug=$work/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[ -f "$debug" ] || fail "no $debug in the -dbgsym package"
readelf -S "$debug" | grep -q '\.debug_info' || fail "the debug file has no .debug_info"
[ "$(readelf -n "$debug" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')" = "$build_id" ] ||
  fail "the debug file is not the packaged binary's"
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  endbr=$(objdump -d --no-show-raw-insn "$corvane" | grep -c $'\tendbr64') || true
  echo "control flow protection: $endbr endbr64 instructions"
  [ "$endbr" -ge 1000 ] || fail "corvane was not compiled with -fcf-protection"
fi
echo "release package test: $(basename "$deb") is reproducible, lintian-clean and hardened"
