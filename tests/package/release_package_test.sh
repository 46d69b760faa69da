#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package of a release build is reproducible, lintian-clean and hardened: two cpack
# runs of the configured tree, under different umasks and time zones, give the same bytes;
# lintian reports no error and no warning (nor any hardening tag); hardening-check passes on the
# binary as packaged; and the package is dated by the commit it was built from.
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
for tool in cpack dpkg-deb lintian hardening-check objdump python3; do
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

# hardening-check's control-flow test reads the IBT/SHSTK mark of the linked program, which the
# linker sets only when every object has it; Debian 12's C start files (glibc 2.36) do not, so no
# program linked there has it. -fcf-protection shows in the code instead: it starts every function
# that may be called indirectly with endbr64, where an unprotected build has a handful.
dpkg-deb -x "$deb" "$work/root"
corvane=$work/root/usr/bin/corvane
hardening-check --nocfprotection "$corvane" || fail "hardening-check failed on the packaged corvane"
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  endbr=$(objdump -d --no-show-raw-insn "$corvane" | grep -c $'\tendbr64') || true
  echo "control flow protection: $endbr endbr64 instructions"
  [ "$endbr" -ge 1000 ] || fail "corvane was not compiled with -fcf-protection"
fi
echo "release package test: $(basename "$deb") is reproducible, lintian-clean and hardened"
