#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# examples/corvane-check around the built corvane, against the standalone fake S3 server on
# loopback: its status tells a clean run (0) from a refused pass (1) and a fatal stop (101), and
# the lines pass through unchanged.
# Usage: corvane_check_test.sh CORVANE FAKE_S3 CORVANE_CHECK
set -euo pipefail
corvane=$1
fake_s3=$2
check=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-check-test.XXXXXX")
server_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true  # the fake server stops when its standard input closes
  [ -z "$server_pid" ] || wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "corvane-check test: $*" >&2
  exit 1
}

key_id=AKIDCHECKTEST0000000
secret=check-test-secret/never+shown
# Three objects, so one request a pass, and every signature checked. The fake counts requests
# across runs: the first two runs below make requests 1-3 and 4-6, and the second pass of each
# is refused with a status that is not retried.
exec 3> >(exec "$fake_s3" --objects 3 --sigv4 "$key_id:$secret" --fail 2:403:AccessDenied \
  --fail 5:403:AccessDenied >"$work/port" 2>"$work/fake_s3.log")
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
port=$(head -n 1 "$work/port")
[[ "$port" =~ ^[0-9]+$ ]] || fail "the fake server did not start: $(cat "$work/fake_s3.log")"
mkdir "$work/home"

# An environment built from scratch: nothing inherited, no instance metadata, loopback only.
run() {  # run NAME KEY_ID SECRET COMMAND...: NAME.out, NAME.err, NAME.status
  local name=$1 id=$2 key=$3
  shift 3
  local status=0
  env -i HOME="$work/home" PATH=/usr/bin:/bin LC_ALL=C.UTF-8 AWS_EC2_METADATA_DISABLED=true \
    AWS_REGION=us-east-1 AWS_ENDPOINT_URL_S3="http://127.0.0.1:$port" CORVANE="$corvane" \
    ${id:+aws_access_key_id="$id"} ${key:+aws_secret_access_key="$key"} \
    "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null || status=$?
  echo "$status" >"$work/$name.status"
}
expect() {  # expect NAME STATUS STDERR_PATTERN (empty: no standard error at all)
  local name=$1 status=$2 pattern=$3
  local actual
  actual=$(cat "$work/$name.status")
  [ "$actual" = "$status" ] || fail "$name: status $actual, expected $status
stdout: $(cat "$work/$name.out")
stderr: $(cat "$work/$name.err")"
  if [ -z "$pattern" ]; then
    [ ! -s "$work/$name.err" ] || fail "$name: unexpected standard error: $(cat "$work/$name.err")"
  else
    grep -q -- "$pattern" "$work/$name.err" ||
      fail "$name: standard error does not match '$pattern': $(cat "$work/$name.err")"
  fi
  echo "corvane-check test: $name: status $actual"
}

# The refused pass: corvane itself says 0; the wrapper says 1 and passes every line on.
run refused_direct "$key_id" "$secret" "$corvane"
expect refused_direct 0 '^ServiceError(AccessDenied: Injected failure'
run refused "$key_id" "$secret" sh "$check"
expect refused 1 '^ServiceError(AccessDenied: Injected failure'
[ "$(wc -l <"$work/refused.out")" -eq 3 ] || fail "refused: not three lines: $(cat "$work/refused.out")"
[ "$(sed -n 2p "$work/refused.out")" = "files in the last 24 hours: 0" ] ||
  fail "refused: the refused pass's line is not a zero count: $(cat "$work/refused.out")"
cmp "$work/refused.err" "$work/refused_direct.err" || fail "refused: standard error changed"

# Clean runs: the wrapper's lines are corvane's.
run clean_direct "$key_id" "$secret" "$corvane"
expect clean_direct 0 ''
run clean "$key_id" "$secret" sh "$check"
expect clean 0 ''
cmp "$work/clean.out" "$work/clean_direct.out" || fail "clean: the lines changed on the way"
[ "$(wc -l <"$work/clean.out")" -eq 3 ] || fail "clean: not three lines: $(cat "$work/clean.out")"

# A wrong secret: every pass refused.
run wrong_secret "$key_id" wrong-secret sh "$check"
expect wrong_secret 1 '^ServiceError(SignatureDoesNotMatch'

# No credentials: corvane's fatal stop, with its status.
run no_credentials "" "" sh "$check"
expect no_credentials 101 '^corvane: aws env creds not found'
[ ! -s "$work/no_credentials.out" ] || fail "no_credentials: unexpected output"

# corvane-check takes no arguments, as corvane takes none.
run arguments "$key_id" "$secret" sh "$check" --help
expect arguments 2 '^usage: corvane-check'
