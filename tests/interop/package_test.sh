#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package of a configured and built tree, unpacks it into a scratch root (never
# installs it on this system) and runs the installed corvane there.
# Usage: package_test.sh BUILD_DIR ALLOWED_DEPENDENCY...
set -euo pipefail
build=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package test: $*" >&2
  exit 1
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = corvane ] || fail "package name is not corvane"
dpkg-deb -c "$deb" >"$work/contents"
for path in ./usr/bin/corvane ./usr/share/man/man1/corvane.1.gz ./usr/share/doc/corvane/copyright \
  ./usr/share/doc/corvane/changelog.gz; do
  grep -q " $path\$" "$work/contents" || fail "$path is not in the package:
$(cat "$work/contents")"
done

# Depends: exactly the runtime libraries, whatever version constraints dpkg-shlibdeps chose.
depends=$(dpkg-deb -f "$deb" Depends)
actual=$(tr ',' '\n' <<<"$depends" | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
expected=$(printf '%s\n' "$@" | sort -u)
[ "$actual" = "$expected" ] || fail "Depends is \"$depends\"; expected the packages: $(echo $expected)"

dpkg -x "$deb" "$work/root"
corvane=$work/root/usr/bin/corvane
[ -x "$corvane" ] || fail "no executable usr/bin/corvane after dpkg -x"
mkdir "$work/home"

# No credentials at all: the fatal stop, before any network use.
status=0
env -i HOME="$work/home" PATH=/usr/bin:/bin AWS_EC2_METADATA_DISABLED=true \
  "$corvane" >"$work/stdout" 2>"$work/stderr" || status=$?
[ "$status" -eq 101 ] || fail "exit status $status without credentials, expected 101; stderr: $(cat "$work/stderr")"
[ ! -s "$work/stdout" ] || fail "standard output is not empty: $(cat "$work/stdout")"
grep -q '^corvane: aws env creds not found: aws_access_key_id is not set (only the lower-case names are read) (at src/lib\.cc:26:[0-9]*)$' "$work/stderr" ||
  fail "unexpected standard error: $(cat "$work/stderr")"

# The installed man page is the one that man finds under the package's prefix.
MANWIDTH=80 man -l "$work/root/usr/share/man/man1/corvane.1.gz" 2>/dev/null | grep -q '^NAME' ||
  fail "the installed man page does not render"
echo "package test: $(basename "$deb"): Depends: $depends"
