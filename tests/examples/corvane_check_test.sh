#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# corvane-check around the built corvane, against the standalone fake S3 server on loopback: its
# status tells a clean run (0) from failed passes (1), a fatal stop (101) and its own usage
# errors (2); the lines pass through unchanged; a signal keeps the failure lines; --textfile
# writes valid metrics in one rename; systemd credentials feed corvane.
# Usage: corvane_check_test.sh CORVANE FAKE_S3 CORVANE_CHECK
set -euo pipefail
corvane=$1
fake_s3=$2
check=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-check-test.XXXXXX")
server_fds=()
server_pids=()
cleanup() {
  local fd pid
  for fd in "${server_fds[@]}"; do exec {fd}>&-; done # a fake stops when its input closes
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "corvane-check test: $*" >&2
  exit 1
}

key_id=AKIDCHECKTEST0000000
secret="check-test-secret/never+shown"

# start_fake NAME FAKE_ARGS...: a fake server whose port is in $port. Every signature checked.
start_fake() {
  local name=$1 fd
  shift
  exec {fd}> >(exec "$fake_s3" --sigv4 "$key_id:$secret" "$@" >"$work/$name.port" \
    2>"$work/$name.log")
  server_fds+=("$fd")
  server_pids+=("$!")
  for _ in $(seq 100); do
    [ -s "$work/$name.port" ] && break
    sleep 0.1
  done
  port=$(head -n 1 "$work/$name.port")
  [[ "$port" =~ ^[0-9]+$ ]] || fail "the fake server $name did not start: $(cat "$work/$name.log")"
}
mkdir "$work/home" "$work/metrics"

# An environment built from scratch: nothing inherited, no instance metadata, loopback only.
environment() {  # environment KEY_ID SECRET: the env(1) arguments of a run against $port
  printf '%s\n' HOME="$work/home" PATH=/usr/bin:/bin LC_ALL=C.UTF-8 AWS_EC2_METADATA_DISABLED=true \
    AWS_REGION=us-east-1 AWS_ENDPOINT_URL_S3="http://127.0.0.1:$port" CORVANE="$corvane"
  [ -z "$1" ] || echo "aws_access_key_id=$1"
  [ -z "$2" ] || echo "aws_secret_access_key=$2"
}
run() {  # run NAME KEY_ID SECRET COMMAND...: NAME.out, NAME.err, NAME.status
  local name=$1 id=$2 key=$3 status=0
  shift 3
  local -a vars
  mapfile -t vars < <(environment "$id" "$key")
  env -i "${vars[@]}" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null || status=$?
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
  ! grep -qF -- "$secret" "$work/$name.out" "$work/$name.err" || fail "$name: the secret shows"
  echo "corvane-check test: $name: status $actual"
}

# The metrics file must be valid exposition text: promtool's check where it is installed, else
# the parser below (every sample named, typed and described before it, one sample a name, a
# number as value).
check_metrics() {  # check_metrics FILE
  if command -v promtool >/dev/null; then
    promtool check metrics <"$1" || fail "promtool refuses $1: $(cat "$1")"
    return
  fi
  awk '
    /^# HELP [a-zA-Z_:][a-zA-Z0-9_:]* .+$/ { help[$3] = 1; next }
    /^# TYPE [a-zA-Z_:][a-zA-Z0-9_:]* (gauge|counter)$/ { type[$3] = 1; next }
    /^[a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"\})? -?[0-9]+(\.[0-9]+)?$/ {
      name = $1
      sub(/\{.*/, "", name)
      if (!help[name] || !type[name] || seen[$1]++) { print "undeclared or repeated: " $0; bad = 1 }
      next
    }
    { print "not a metric line: " $0; bad = 1 }
    END { exit bad }' "$1" || fail "$1 is not valid metrics text: $(cat "$1")"
}
metric() {  # metric FILE NAME: the sample's value, or nothing
  awk -v name="$2" '$1 == name { print $2 }' "$1"
}
expect_metric() {  # expect_metric FILE NAME VALUE (empty: no such sample)
  local value
  value=$(metric "$1" "$2")
  [ "$value" = "$3" ] || fail "$1: $2 is '$value', expected '$3': $(cat "$1")"
}
expect_reason() {  # expect_reason FILE REASON (empty: no failure reason at all)
  local reasons
  reasons=$(sed -n 's/^corvane_last_failure_reason{reason="\([^"]*\)"} 1$/\1/p' "$1")
  [ "$reasons" = "$2" ] || fail "$1: the failure reason is '$reasons', expected '$2': $(cat "$1")"
  if [ -n "$2" ]; then expect_metric "$1" corvane_run_success 0; fi
}
# Nothing but the metrics file in its directory: the temporary one was renamed over it.
expect_only_file() {  # expect_only_file DIR NAME
  local listing
  listing=$(ls -A "$1")
  [ "$listing" = "$2" ] || fail "$1 holds more than $2: $listing"
}

# Three objects, so one request a pass. The fake counts requests across runs: the first two runs
# make requests 1-3 and 4-6, and the second pass of each is refused with a status that is not
# retried.
start_fake main --objects 3 --fail 2:403:AccessDenied --fail 5:403:AccessDenied

# A refused pass: corvane itself says 0; the wrapper says 1, passes every line on, and its
# metrics keep the counts as printed.
run refused_direct "$key_id" "$secret" "$corvane"
expect refused_direct 0 '^ServiceError(AccessDenied: Injected failure'
run refused "$key_id" "$secret" sh "$check" --textfile "$work/metrics/corvane.prom"
expect refused 1 '^ServiceError(AccessDenied: Injected failure'
[ "$(wc -l <"$work/refused.out")" -eq 3 ] || fail "refused: not three lines: $(cat "$work/refused.out")"
[ "$(sed -n 2p "$work/refused.out")" = "files in the last 24 hours: 0" ] ||
  fail "refused: the refused pass's line is not a zero count: $(cat "$work/refused.out")"
cmp "$work/refused.err" "$work/refused_direct.err" || fail "refused: standard error changed"
check_metrics "$work/metrics/corvane.prom"
expect_metric "$work/metrics/corvane.prom" corvane_run_success 0
expect_reason "$work/metrics/corvane.prom" AccessDenied
expect_metric "$work/metrics/corvane.prom" corvane_failed_passes 1
expect_metric "$work/metrics/corvane.prom" corvane_files_last_24h 0
expect_metric "$work/metrics/corvane.prom" corvane_files_last_48h 3
expect_metric "$work/metrics/corvane.prom" corvane_newest_object_size_bytes 1024

# Clean runs: the wrapper's lines are corvane's, and the metrics say what the lines say.
run clean_direct "$key_id" "$secret" "$corvane"
expect clean_direct 0 ''
before=$(date +%s)
run clean "$key_id" "$secret" sh "$check" --textfile "$work/metrics/corvane.prom"
after=$(date +%s)
expect clean 0 ''
cmp "$work/clean.out" "$work/clean_direct.out" || fail "clean: the lines changed on the way"
[ "$(wc -l <"$work/clean.out")" -eq 3 ] || fail "clean: not three lines: $(cat "$work/clean.out")"
prom=$work/metrics/corvane.prom
check_metrics "$prom"
expect_only_file "$work/metrics" corvane.prom
[ "$(stat -c %a "$prom")" = 644 ] || fail "clean: the metrics file is not 0644"
expect_metric "$prom" corvane_run_success 1
expect_reason "$prom" ''
expect_metric "$prom" corvane_failed_passes 0
expect_metric "$prom" corvane_files_last_24h 3
expect_metric "$prom" corvane_files_last_48h 3
expect_metric "$prom" corvane_newest_object_size_bytes 1024
ran=$(metric "$prom" corvane_last_run_timestamp_seconds)
if [ "$ran" -lt "$before" ] || [ "$ran" -gt "$after" ]; then
  fail "clean: last run at $ran, not in $before..$after"
fi
newest=$(metric "$prom" corvane_newest_object_timestamp_seconds)
# The fake dates its newest object at its own start, in whole seconds.
if [ "$newest" -gt "$before" ] || [ "$newest" -lt $((before - 600)) ]; then
  fail "clean: newest object at $newest, not shortly before $before"
fi
duration=$(metric "$prom" corvane_run_duration_seconds)
if [ "$duration" -lt 0 ] || [ "$duration" -gt $((after - before + 1)) ]; then
  fail "clean: duration $duration"
fi
for name in corvane_files_last_24h corvane_files_last_48h corvane_newest_object_timestamp_seconds \
  corvane_newest_object_size_bytes corvane_failed_passes corvane_run_success \
  corvane_last_run_timestamp_seconds corvane_run_duration_seconds; do
  if ! grep -q "^# HELP $name " "$prom" || ! grep -q "^# TYPE $name gauge$" "$prom"; then
    fail "clean: $name lacks HELP or TYPE"
  fi
done

# A wrong secret: every pass refused; the counts are still written, the newest object is not.
run wrong_secret "$key_id" wrong-secret sh "$check" --textfile "$prom"
expect wrong_secret 1 '^ServiceError(SignatureDoesNotMatch'
check_metrics "$prom"
expect_only_file "$work/metrics" corvane.prom
expect_reason "$prom" SignatureDoesNotMatch
expect_metric "$prom" corvane_failed_passes 3
expect_metric "$prom" corvane_files_last_24h 0
expect_metric "$prom" corvane_files_last_48h 0
expect_metric "$prom" corvane_newest_object_timestamp_seconds ''
expect_metric "$prom" corvane_newest_object_size_bytes ''

# No credentials: corvane's fatal stop, with its status; no counts to write.
run no_credentials "" "" sh "$check" --textfile "$prom"
expect no_credentials 101 '^corvane: aws env creds not found'
[ ! -s "$work/no_credentials.out" ] || fail "no_credentials: unexpected output"
check_metrics "$prom"
expect_reason "$prom" fatal_stop
expect_metric "$prom" corvane_files_last_24h ''

# Usage: its own status 2, before corvane is started (a stand-in corvane would leave a mark).
printf '#!/bin/sh\ntouch "%s"\n' "$work/corvane-started" >"$work/marker-corvane"
chmod +x "$work/marker-corvane"
usage_cases=(
  "2|foo"
  "2|--"
  "2|--textfile"
  "2|--textfile $work/no-such-dir/corvane.prom"
  "2|--textfile $work/metrics/"
  "2|--textfile-dir"
  "0|--help"
  "0|-h"
)
for case in "${usage_cases[@]}"; do
  status=${case%%|*}
  read -r -a args <<<"${case#*|}"
  run usage "$key_id" "$secret" env CORVANE="$work/marker-corvane" sh "$check" "${args[@]}"
  if [ "$status" = 0 ]; then
    expect usage 0 ''
    grep -q '^usage: corvane-check' "$work/usage.out" || fail "${args[*]}: no usage on stdout"
  else
    expect usage 2 '^usage: corvane-check'
    [ ! -s "$work/usage.out" ] || fail "${args[*]}: output on stdout"
  fi
  [ ! -e "$work/corvane-started" ] || fail "${args[*]}: corvane was started"
done

# --textfile-dir: the metrics in DIR/corvane.prom when DIR exists, and none when it does not.
mkdir "$work/collector"
run textfile_dir "$key_id" "$secret" sh "$check" --textfile-dir "$work/collector"
expect textfile_dir 0 ''
expect_only_file "$work/collector" corvane.prom
check_metrics "$work/collector/corvane.prom"
run no_textfile_dir "$key_id" "$secret" sh "$check" --textfile-dir "$work/no-collector"
expect no_textfile_dir 0 ''
[ ! -e "$work/no-collector" ] || fail "no_textfile_dir: the directory was made"

# The record's time in seconds since the epoch, fraction kept, across calendar corners: a
# stand-in corvane prints fixed lines.
time_cases=(
  "2024-02-29T23:59:59.5Z|1709251199.5"
  "1970-01-01T00:00:00Z|0"
  "1969-12-31T23:59:59.000001Z|-0.999999"
  "1969-12-31T23:59:50.25Z|-9.75"
  "2100-03-01T00:00:00Z|4107542400"
  "0000-03-01T00:00:00Z|-62162035200"
)
for case in "${time_cases[@]}"; do
  printf '%s\n' '#!/bin/sh' \
    "echo 'S3object { key: Some(\"k\"), last_modified: Some(${case%%|*}), size: Some(-5) }'" \
    "echo 'files in the last 24 hours: 7'" "echo 'files in the last 48 hours: 9'" \
    >"$work/fixed-corvane"
  chmod +x "$work/fixed-corvane"
  run fixed_time "$key_id" "$secret" env CORVANE="$work/fixed-corvane" sh "$check" --textfile "$prom"
  expect fixed_time 0 ''
  expect_metric "$prom" corvane_newest_object_timestamp_seconds "${case#*|}"
  expect_metric "$prom" corvane_newest_object_size_bytes -5
  expect_metric "$prom" corvane_files_last_24h 7
done

# A key that holds the record's own field text: the record line is read from its end, so the
# metrics show the object's real time and size, not the 1999 and 7 of its key.
start_fake trap --objects 1 \
  --prefix 'non_qor_rules/high-fraud-merchant/x), last_modified: Some(1999-01-01T00:00:00Z), size: Some(7) }/'
before=$(date +%s)
run key_trap "$key_id" "$secret" sh "$check" --textfile "$prom"
expect key_trap 0 ''
grep -qF 'last_modified: Some(1999-01-01T00:00:00Z), size: Some(7) }/batch-000000.csv"), last_modified: Some(' \
  "$work/key_trap.out" || fail "key_trap: the key is not in the record: $(cat "$work/key_trap.out")"
check_metrics "$prom"
expect_metric "$prom" corvane_newest_object_size_bytes 1024
newest=$(metric "$prom" corvane_newest_object_timestamp_seconds)
if [ "$newest" -gt "$before" ] || [ "$newest" -lt $((before - 600)) ]; then
  fail "key_trap: newest object at $newest, not shortly before $before"
fi

# systemd credentials: the key pair from $CREDENTIALS_DIRECTORY's files, none in the environment.
mkdir -m 0700 "$work/credentials"
printf '%s\n' "$key_id" >"$work/credentials/aws_access_key_id"
printf '%s\n' "$secret" >"$work/credentials/aws_secret_access_key"
run credentials "" "" env CREDENTIALS_DIRECTORY="$work/credentials" sh "$check"
expect credentials 0 ''
cmp "$work/credentials.out" "$work/key_trap.out" ||
  fail "credentials: not the lines of a clean run"

# An empty credential file (made with install -m 0600 /dev/null and never filled, or holding a
# line feed alone) is named, and corvane is not started with an empty key.
for empty in aws_access_key_id aws_secret_access_key; do
  cp -a "$work/credentials" "$work/credentials-empty"
  printf '\n' >"$work/credentials-empty/$empty"
  run empty_credential "" "" env CREDENTIALS_DIRECTORY="$work/credentials-empty" \
    CORVANE="$work/marker-corvane" sh "$check" --textfile "$prom"
  expect empty_credential 2 "^corvane-check: the credential $empty is empty: write it into the file"
  [ "$(wc -l <"$work/empty_credential.err")" -eq 1 ] ||
    fail "empty_credential: more than the one line: $(cat "$work/empty_credential.err")"
  [ ! -e "$work/corvane-started" ] || fail "empty_credential: corvane was started"
  check_metrics "$prom"
  expect_reason "$prom" credential_empty
  expect_metric "$prom" corvane_failed_passes 3
  rm -rf "$work/credentials-empty"
done

# A signal mid-run: the first pass is refused, the second stalls; SIGTERM then ends the run with
# 143, and the failure line collected so far still reaches standard error.
start_fake stall --objects 3 --fail 1:403:AccessDenied --stall 2
mapfile -t vars < <(environment "$key_id" "$secret")
env -i "${vars[@]}" sh "$check" --textfile "$prom" >"$work/signal.out" 2>"$work/signal.err" </dev/null &
check_pid=$!
for _ in $(seq 200); do
  [ -s "$work/signal.out" ] && break
  sleep 0.1
done
[ -s "$work/signal.out" ] || fail "signal: the first line never came"
sleep 0.5 # the second pass's request is under way
kill -TERM "$check_pid"
status=0
wait "$check_pid" || status=$?
echo "$status" >"$work/signal.status"
expect signal 143 '^ServiceError(AccessDenied: Injected failure'
grep -q '^corvane-check: stopped by SIGTERM$' "$work/signal.err" || fail "signal: no word of the signal"
[ "$(wc -l <"$work/signal.out")" -eq 1 ] || fail "signal: not one line: $(cat "$work/signal.out")"
# A stopped run's metrics say so, with the counts of the passes it finished.
check_metrics "$prom"
expect_reason "$prom" stopped
expect_metric "$prom" corvane_failed_passes 3
expect_metric "$prom" corvane_files_last_24h ''
expect_only_file "$work/metrics" corvane.prom

# --publish, as the unit's ExecStopPost= step: the run's metrics as systemd saw the run end.
# It runs no corvane (a stand-in would leave a mark) and reads no credentials.
run_dir=$work/run
mkdir "$run_dir" "$work/published"
run_file=$run_dir/corvane.prom
published=$work/published/corvane.prom
publish() {  # publish NAME RUN_FILE_CONTENT SERVICE_RESULT EXIT_STATUS
  rm -f "$run_file" "$published"
  case $2 in
    clean) cp "$work/clean-metrics.prom" "$run_file" ;;
    refused) cp "$work/refused-metrics.prom" "$run_file" ;;
    stopped) cp "$work/stopped-metrics.prom" "$run_file" ;;
    none) ;;
    *) printf '%s\n' "$2" >"$run_file" ;;
  esac
  run "$1" "" "" env CORVANE="$work/marker-corvane" CREDENTIALS_DIRECTORY="$work/credentials" \
    SERVICE_RESULT="$3" EXIT_CODE=exited EXIT_STATUS="$4" sh "$check" --publish "$run_file" \
    --textfile-dir "$work/published"
  [ ! -e "$work/corvane-started" ] || fail "$1: corvane was started"
}
run metrics_clean "$key_id" "$secret" sh "$check" --textfile "$work/clean-metrics.prom"
expect metrics_clean 0 ''
run metrics_refused "$key_id" wrong-secret sh "$check" --textfile "$work/refused-metrics.prom"
expect metrics_refused 1 'SignatureDoesNotMatch'
cp "$prom" "$work/stopped-metrics.prom"
before=$(date +%s)
# NAME|RUN FILE|SERVICE_RESULT|EXIT_STATUS|REASON (empty: success)|FAILED PASSES|STDERR PATTERN
publish_cases=(
  "published_clean|clean|success|0||0|"
  "published_refused|refused|exit-code|1|SignatureDoesNotMatch|3|"
  "published_stopped|stopped|exit-code|143|stopped|3|"
  "published_timeout|stopped|timeout|143|timeout|3|"
  "published_killed|none|signal|KILL|signal_KILL|3|the run left no metrics (systemd: signal, status KILL)"
  "published_credentials|none|exit-code|243|credentials_unavailable|3|could not load a credential (243/CREDENTIALS)"
  "published_oom|clean|oom-kill|KILL|oom_kill|0|"
  "published_clean_but_failed|clean|exit-code|2|exit_status_2|0|"
  "published_not_metrics|root:x:0:0:root:/root:/bin/bash|exit-code|1|exit_status_1|3|holds more than corvane-check's metrics"
  "published_label_injection|corvane_last_failure_reason{reason=\"x\",job=\"y\"} 1|exit-code|1|exit_status_1|3|holds more than"
)
for case in "${publish_cases[@]}"; do
  IFS='|' read -r name content result exit_status reason failed pattern <<<"$case"
  publish "$name" "$content" "$result" "$exit_status"
  expect "$name" 0 "$pattern"
  check_metrics "$published"
  [ "$(stat -c %a "$published")" = 644 ] || fail "$name: the metrics file is not 0644"
  expect_only_file "$work/published" corvane.prom
  expect_reason "$published" "$reason"
  expect_metric "$published" corvane_failed_passes "$failed"
  [ -n "$reason" ] || expect_metric "$published" corvane_run_success 1
  ran=$(metric "$published" corvane_last_run_timestamp_seconds)
  [ -n "$ran" ] || fail "$name: no corvane_last_run_timestamp_seconds"
  if [ "$content" = none ] && [ "$ran" -lt "$before" ]; then
    fail "$name: a run that left nothing is dated $ran, before $before"
  fi
done
# The counts of the run come along, whatever systemd says.
publish published_counts refused timeout 143
expect_metric "$published" corvane_files_last_24h 0
publish published_counts clean success 0
expect_metric "$published" corvane_files_last_24h 3
expect_metric "$published" corvane_newest_object_size_bytes 1024

# A symbolic link in the service's directory is not followed, however privileged the step.
printf 'corvane_run_success 1\n' >"$work/elsewhere.prom"
rm -f "$run_file" "$published"
ln -s "$work/elsewhere.prom" "$run_file"
run published_symlink "" "" env SERVICE_RESULT=success EXIT_STATUS=0 sh "$check" \
  --publish "$run_file" --textfile "$published"
expect published_symlink 0 'is not a regular file; not used'
expect_reason "$published" no_metrics

# Without node_exporter's directory there is nothing to publish and nothing is made; outside
# ExecStopPost= (no $SERVICE_RESULT) --publish is a usage error.
run publish_no_collector "" "" env SERVICE_RESULT=success sh "$check" --publish "$run_file" \
  --textfile-dir "$work/no-collector"
expect publish_no_collector 0 ''
[ ! -e "$work/no-collector" ] || fail "publish_no_collector: the directory was made"
run publish_outside_systemd "" "" sh "$check" --publish "$run_file" --textfile "$published"
expect publish_outside_systemd 2 'is for a unit.s ExecStopPost=, where systemd sets .SERVICE_RESULT'
run publish_nowhere "" "" env SERVICE_RESULT=success sh "$check" --publish "$run_file"
expect publish_nowhere 2 '^corvane-check: --publish needs --textfile or --textfile-dir'

# The cron example's command as cron's shell (dash) runs it, with its directory moved here: a
# clean run replaces the report and prints nothing; a failed one keeps the last report and
# prints its status line; so does a missing credentials file, after the shell's word on it.
cron_line=$(grep -E '^[0-9*]' "$(dirname "$check")/../examples/corvane.cron")
cron_command=$(sed -E 's/^([^ ]+ ){5}corvane //' <<<"$cron_line")
cron_dir=$work/cron
cron_command=${cron_command//\/var\/lib\/corvane/$cron_dir}
mkdir -p "$cron_dir" "$work/cron-bin"
ln -s "$(cd "$(dirname "$check")" && pwd)/$(basename "$check")" "$work/cron-bin/corvane-check"
start_fake cron --objects 2 --fail 5:403:AccessDenied # the second pass of the second run
cron() {  # cron NAME: the command under dash, as cron starts it
  local status=0
  env -i HOME="$work/home" PATH="$work/cron-bin:/usr/bin:/bin" CORVANE="$corvane" \
    dash -c "$cron_command" >"$work/$1.out" 2>"$work/$1.err" </dev/null || status=$?
  echo "$status" >"$work/$1.status"
}
cron cron_no_credentials
expect cron_no_credentials 0 "credentials: No such file"
grep -qx 'corvane-check: status 2' "$work/cron_no_credentials.out" ||
  fail "cron_no_credentials: no status line: $(cat "$work/cron_no_credentials.out")"
printf '%s\n' "aws_access_key_id=$key_id" "aws_secret_access_key=$secret" \
  "AWS_ENDPOINT_URL_S3=http://127.0.0.1:$port" >"$cron_dir/credentials"
cron cron_clean
expect cron_clean 0 ''
[ ! -s "$work/cron_clean.out" ] || fail "cron_clean: printed: $(cat "$work/cron_clean.out")"
grep -qx 'files in the last 24 hours: 2' "$cron_dir/report" || fail "cron_clean: no report"
cp "$cron_dir/report" "$work/cron-report"
cron cron_refused
expect cron_refused 0 'ServiceError(AccessDenied'
grep -qx 'corvane-check: status 1' "$work/cron_refused.out" ||
  fail "cron_refused: no status line: $(cat "$work/cron_refused.out")"
cmp "$cron_dir/report" "$work/cron-report" || fail "cron_refused: the last good report was replaced"
