#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package under a real systemd, with Debian's node_exporter beside it: a Debian 12
# root made with debootstrap from the mirror that apt on this machine uses, booted with
# systemd-nspawn on a private network (loopback only), where driver.sh installs the package,
# follows the operator's guide against a fake S3 on the container's loopback and checks every
# run's journal, metrics and what node_exporter serves. The root is kept in the build tree, keyed
# by its package list, and every boot runs on an overlay (or a copy) of it, so it stays clean.
# Usage: systemd_test.sh BUILD_DIR FAKE_S3
#        systemd_test.sh --skip REASON   (CTest counts status 77 as skipped)
set -euo pipefail
if [ "$1" = --skip ]; then
  echo "skipped: $2"
  exit 77
fi
build=$1
fake_s3=$2
here=$(cd "$(dirname "$0")" && pwd)
suite=bookworm
fail() {
  echo "systemd test: $*" >&2
  exit 1
}
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: debootstrap and systemd-nspawn need root"
  exit 77
fi
for tool in debootstrap systemd-nspawn cpack dpkg-deb python3 sha256sum mount; do
  command -v "$tool" >/dev/null || fail "$tool is missing; make test (scripts/setup.sh test) installs it"
done
started=$(date +%s)
state=$build/systemd-test
mkdir -p "$state"
work=$(mktemp -d "$state/run.XXXXXX")
nspawn_pid=
merged=$work/root
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks nspawn to shut the container down in order; then it is killed.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  if mountpoint -q "$merged" 2>/dev/null; then umount "$merged" || umount -l "$merged"; fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The package, as the packaging target builds it.
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
fi
debs=("$work"/deb/corvane_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "expected one .deb, found: ${debs[*]}"; fi
deb=${debs[0]}

# What the root holds: systemd and node_exporter, what the driver uses, and the package's own
# Depends (the first of any alternatives, without versions), so that apt installs it offline.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g')
packages=$(printf '%s\n' systemd dbus python3 ca-certificates iproute2 prometheus-node-exporter \
  "$depends" | grep -v '^$' | sort -u | paste -sd, -)

# The mirror of this suite that apt reads here, from the one-line or the deb822 sources.
mirror=$(python3 - "$suite" <<'EOF'
import glob, sys
suite = sys.argv[1]
entries = []  # (types, uris, suites, components)
files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
for path in files:
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError:
        continue
    for line in lines:
        words = line.split("#", 1)[0].split()
        if words and words[0] == "deb" and len(words) > 1 and words[1].startswith("["):
            while words and not words[1].endswith("]"):
                del words[1]
            del words[1]
        if len(words) >= 4:
            entries.append(([words[0]], [words[1]], [words[2]], words[3:]))
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    try:
        text = open(path, encoding="utf-8").read()
    except OSError:
        continue
    for stanza in text.split("\n\n"):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t" and key:
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if fields.get("enabled", "yes").lower() == "no":
            continue
        entries.append((fields.get("types", "").split(), fields.get("uris", "").split(),
                        fields.get("suites", "").split(), fields.get("components", "").split()))
for types, uris, suites, components in entries:
    if "deb" in types and suite in suites and "main" in components:
        for uri in uris:
            if uri.startswith(("http://", "https://", "file:/")):
                print(uri)
                sys.exit(0)
sys.exit(f"no apt source for {suite} main in /etc/apt/sources.list or /etc/apt/sources.list.d")
EOF
) || fail "cannot tell the Debian mirror"

# The root, made once per package list; a failed or interrupted debootstrap leaves no root.
key=$(printf '%s\n' "$suite" minbase "$packages" 1 | sha256sum | cut -c 1-16)
rootfs=$state/rootfs-$key
if [ ! -d "$rootfs" ]; then
  for old in "$state"/rootfs-*; do [ -d "$old" ] && rm -rf --one-file-system "$old"; done
  echo "systemd test: debootstrap $suite with $packages"
  t0=$(date +%s)
  if ! debootstrap --variant=minbase --include="$packages" "$suite" "$work/rootfs" "$mirror" \
    >"$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log" >&2
    fail "debootstrap failed (log above)"
  fi
  # Nothing in the container is to look for updates: it has no network beyond its loopback.
  for timer in apt-daily.timer apt-daily-upgrade.timer; do
    ln -sf /dev/null "$work/rootfs/etc/systemd/system/$timer"
  done
  mv "$work/rootfs" "$rootfs"
  echo "systemd test: the root took $(($(date +%s) - t0)) s"
fi

# The container's root: an overlay on the kept one, or a copy where overlays cannot be mounted.
mkdir -p "$merged" "$work/upper" "$work/overlay-work"
if ! mount -t overlay overlay -o "lowerdir=$rootfs,upperdir=$work/upper,workdir=$work/overlay-work" \
  "$merged" 2>/dev/null; then
  echo "systemd test: no overlay here; copying the root"
  rmdir "$merged"
  cp -a "$rootfs" "$merged"
fi
mkdir -p "$work/payload" "$work/results"
cp "$deb" "$fake_s3" "$here/driver.sh" "$here/prom.py" "$work/payload/"
cat >"$merged/etc/systemd/system/corvane-test-driver.service" <<'EOF'
[Unit]
Description=corvane's checks under systemd
After=prometheus-node-exporter.service systemd-journald.service dbus.service

[Service]
Type=oneshot
ExecStart=/bin/bash /corvane-test/driver.sh /corvane-test /corvane-results
ExecStopPost=/bin/systemctl poweroff --no-block
TimeoutStartSec=400
EOF
ln -sf ../corvane-test-driver.service \
  "$merged/etc/systemd/system/multi-user.target.wants/corvane-test-driver.service"

# Without --register=no --keep-unit nspawn needs systemd as this machine's PID 1; the driver
# powers the container off when it is done.
t0=$(date +%s)
systemd-nspawn --quiet --boot --private-network --register=no --keep-unit \
  --machine="corvane-test-$$" --directory="$merged" \
  --bind-ro="$work/payload:/corvane-test" --bind="$work/results:/corvane-results" \
  </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 2250); do # 450 s
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$nspawn_pid" 2>/dev/null; then
  tail -n 40 "$work/console.log" >&2
  cat "$work/results/log" >&2 2>/dev/null || true
  fail "the container did not finish within 450 s (console above)"
fi
status=0
wait "$nspawn_pid" || status=$?
nspawn_pid=
echo "systemd test: the container ran $(($(date +%s) - t0)) s (nspawn status $status)"

[ -f "$work/results/log" ] || { tail -n 40 "$work/console.log" >&2; fail "the driver never ran"; }
cat "$work/results/log"
if [ ! -f "$work/results/done" ]; then
  tail -n 40 "$work/console.log" >&2
  fail "the driver did not finish"
fi
failures=$(cat "$work/results/done")
if [ "$failures" != 0 ] || grep -q '^FAIL: ' "$work/results/log"; then
  for f in "$work"/results/*.journal; do
    echo "--- $(basename "$f")"
    cat "$f"
  done
  fail "$failures checks failed (above)"
fi
echo "systemd test: passed in $(($(date +%s) - started)) s"
