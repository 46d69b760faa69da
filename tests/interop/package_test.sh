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
for path in ./usr/bin/corvane ./usr/bin/corvane-check ./usr/share/man/man1/corvane.1.gz \
  ./usr/share/man/man1/corvane-check.1.gz ./usr/share/doc/corvane/copyright \
  ./usr/share/doc/corvane/changelog.gz ./usr/share/doc/corvane/operations.md.gz \
  ./usr/share/doc/corvane/reliability.md.gz ./usr/lib/systemd/system/corvane.service \
  ./usr/lib/systemd/system/corvane.timer ./usr/share/doc/corvane/examples/corvane.cron \
  ./usr/share/doc/corvane/examples/corvane-ca-bundle.conf; do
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

# The installed man pages are the ones that man finds under the package's prefix.
for page in corvane corvane-check; do
  MANWIDTH=80 man -l "$work/root/usr/share/man/man1/$page.1.gz" 2>/dev/null | grep -q '^NAME' ||
    fail "the installed man page of $page does not render"
done

# corvane-check as installed finds the installed corvane; --help needs nothing else.
env -i PATH="$work/root/usr/bin:/usr/bin:/bin" sh "$work/root/usr/bin/corvane-check" --help |
  grep -q '^usage: corvane-check' || fail "the installed corvane-check does not run"

# The packaged README links only to what the package ships.
if grep -nE '\]\((docs|bench|examples|src|tests)/|\]\(LICENSE\)' "$work/root/usr/share/doc/corvane/README.md"; then
  fail "the packaged README links to files the package does not ship"
fi
grep -q '](operations.md.gz)' "$work/root/usr/share/doc/corvane/README.md" ||
  fail "the packaged README does not link to operations.md.gz"

# The units: enabled by nothing in the package, clean for systemd-analyze verify, and exposed
# no more than 1.5 (15 on the --threshold scale) by systemd-analyze security.
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  [ ! -e "$work/control/$script" ] || fail "the package has a $script; the units ship disabled"
done
units=$work/root/usr/lib/systemd/system
if command -v systemd-analyze >/dev/null; then
  # verify looks for the commands and the man pages on this system: give it the package's.
  mkdir -p "$work/verify-bin"
  ln -s "$work/root/usr/bin/corvane-check" "$work/verify-bin/corvane-check"
  sed "s|^\(Exec[A-Za-z]*=+\{0,1\}\)corvane-check |\1$work/verify-bin/corvane-check |" \
    "$units/corvane.service" >"$work/corvane.service"
  [ "$(grep -c "^Exec[A-Za-z]*=+\{0,1\}$work/verify-bin/corvane-check " "$work/corvane.service")" -eq 2 ] ||
    fail "expected ExecStart= and ExecStopPost= to run corvane-check: $(grep '^Exec' "$work/corvane.service")"
  cp "$units/corvane.timer" "$work/corvane.timer"
  if ! verify=$(MANPATH="$work/root/usr/share/man:" systemd-analyze verify \
    "$work/corvane.service" "$work/corvane.timer" 2>&1) || [ -n "$verify" ]; then
    fail "systemd-analyze verify: $verify"
  fi
  systemd-analyze security --offline=true --threshold=15 "$units/corvane.service" \
    >"$work/security" 2>&1 || fail "systemd-analyze security: $(tail -n 30 "$work/security")"
  tail -n 1 "$work/security"
else
  echo "package test: no systemd-analyze here; the units are not verified"
fi
echo "package test: $(basename "$deb"): Depends: $depends"
