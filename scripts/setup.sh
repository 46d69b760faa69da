#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what building and testing corvane needs and is missing; nothing else.
# Idempotent and quiet when everything is present. With --check, installs nothing: names what is
# missing and fails. Usage: scripts/setup.sh [--check] PURPOSE...
#   PURPOSE: build, test (also test-asan), demo, bench, fuzz, lint
set -euo pipefail

check_only=
if [ "${1:-}" = --check ]; then
  check_only=1
  shift
fi
(($#)) || set -- test

packages=(build-essential cmake ninja-build pkg-config libboost1.81-dev libssl-dev)
need_moto=
need_s3rver=
for purpose in "$@"; do
  case "$purpose" in
    # lintian and devscripts (hardening-check) for the release package test; shellcheck for
    # corvane-check, systemd (systemd-analyze) for the units; debootstrap, its keyring and
    # systemd-container (systemd-nspawn) to boot the package under a real systemd.
    test) packages+=(libgtest-dev libgmock-dev unicode-data libicu-dev python3 man-db groff-base dpkg-dev
                     file valgrind lintian devscripts shellcheck systemd debootstrap
                     debian-archive-keyring systemd-container)
          # A one-node Ceph cluster with its RADOS Gateway, and a real forward proxy, for the
          # interop tests; tinyproxy-bin is the program without the system service that the
          # tinyproxy package would start.
          packages+=(ceph-mon ceph-osd ceph-common radosgw tinyproxy-bin)
          # s3rver, the second S3 of the interop tests, runs on Node.js; as for bench, the
          # commands are what count.
          if ! { command -v node && command -v npm; } >/dev/null 2>&1; then
            packages+=(nodejs npm)
          fi
          need_moto=1
          need_s3rver=1 ;;
    demo) packages+=(python3)
          need_moto=1 ;;
    # The real links: vde2's switch and wirefilter between two namespaces, ip and ping, openssl
    # for the link's certificates. The real servers: Ceph's RADOS Gateway and two proxies.
    bench) packages+=(libbenchmark-dev hyperfine time python3 jq gnuplot-nox valgrind strace
                      vde2 vde-switch vde-wirefilter iproute2 iputils-ping openssl
                      ceph-mon ceph-osd radosgw ceph-common tinyproxy-bin squid)
           # Node.js may come from elsewhere than Debian (NodeSource bundles npm); the commands
           # are what count.
           if ! { command -v node && command -v npm; } >/dev/null 2>&1; then
             packages+=(nodejs npm)
           fi ;;
    fuzz) packages+=(clang-14 libclang-rt-14-dev libexpat1-dev) ;;
    lint) packages+=(clang-format clang-tidy-14) ;;
    build) ;;
    *) echo "setup: unknown purpose '$purpose' (build, test, demo, bench, fuzz, lint)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})) && [ -n "$check_only" ]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: \`make deps DEPS=\"$*\"\` installs them (apt-get, as root or through sudo)," \
       "or: apt-get install ${missing[*]}" >&2
  exit 1
elif ((${#missing[@]})); then
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "setup: missing packages: ${missing[*]}; no apt-get here, install them by hand" >&2
    exit 1
  fi
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "setup: missing packages: ${missing[*]}; run as root or install them by hand" >&2
      exit 1
    fi
  fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if ! "${sudo[@]}" apt-get update -qq >"$log" 2>&1 ||
     ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "setup: could not install ${missing[*]} with apt-get (output above); install them by hand" >&2
    exit 1
  fi
fi

# The demo and the interop tests run moto's S3 server from Python.
if [ -n "$need_moto" ]; then
  if ! python3 -c 'import moto.server, boto3' >/dev/null 2>&1; then
    echo "setup: moto's S3 server or boto3 is missing for $(command -v python3):" \
         'install them with  pip install "moto[server]" boto3' >&2
    exit 1
  fi
fi

# s3rver as tests/interop/package-lock.json pins it; npm ci only when the lock is newer than what
# it last installed.
if [ -n "$need_s3rver" ]; then
  interop=$(cd "$(dirname "$0")/../tests/interop" && pwd)
  if [ ! "$interop/node_modules/.package-lock.json" -nt "$interop/package-lock.json" ]; then
    if [ -n "$check_only" ]; then
      echo "setup: s3rver for the interop tests is missing or older than its lock;" \
           "\`make deps DEPS=test\` installs it (npm ci in tests/interop)" >&2
      exit 1
    fi
    echo "setup: installing s3rver for the interop tests (npm ci in tests/interop)" >&2
    if ! (cd "$interop" && npm ci --no-audit --no-fund --loglevel=error) >&2; then
      echo "setup: npm ci in $interop failed (output above); the interop tests need s3rver" >&2
      exit 1
    fi
  fi
fi
