#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs inside the booted container, as a oneshot unit of its own: installs the package, follows
# the operator's guide and checks each run of corvane.service, its journal, its metrics file and
# what node_exporter serves of it. Everything it talks to is on the container's loopback: a fake
# S3 that checks SigV4, and node_exporter. It writes RESULTS/log, one line a check ("ok: ..." or
# "FAIL: ..."), the journal and metrics of each run beside it, and RESULTS/done last.
# Usage: driver.sh PAYLOAD_DIR RESULTS_DIR
set -uo pipefail
payload=$1
results=$2
exec >"$results/log" 2>&1
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH LC_ALL=C.UTF-8

failures=0
ok() { echo "ok: $*"; }
bad() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: one check, its outcome in the log.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

key_id=AKIDSYSTEMDTEST00000
secret="systemd-test-secret/never+shown"
collector=/var/lib/prometheus/node-exporter
prom=$collector/corvane.prom
dropins=/etc/systemd/system/corvane.service.d
work=$(mktemp -d)

fake_fds=()
finish() {
  local fd
  for fd in "${fake_fds[@]}"; do exec {fd}>&-; done # a fake stops when its input closes
  echo "driver: $failures failures"
  echo "$failures" >"$results/done"
}
trap finish EXIT

# start_fake NAME FAKE_ARGS...: a fake S3 on 127.0.0.1 checking every signature against the key
# pair; its port in $port.
start_fake() {
  local name=$1 fd
  shift
  exec {fd}> >(exec "$payload/fake_s3" --objects 3 --sigv4 "$key_id:$secret" "$@" \
    >"$work/$name.port" 2>"$results/fake-$name.log")
  fake_fds+=("$fd")
  for _ in $(seq 100); do
    [ -s "$work/$name.port" ] && break
    sleep 0.1
  done
  port=$(head -n 1 "$work/$name.port")
  [[ "$port" =~ ^[0-9]+$ ]] || { bad "the fake S3 $name did not start"; exit 1; }
}

# endpoint URL: the drop-in for the region and the endpoint, written as a file, as the guide
# says for set-ups without a terminal.
endpoint() {
  printf '[Service]\nEnvironment=AWS_REGION=eu-west-1\nEnvironment=AWS_ENDPOINT_URL_S3=%s\n' "$1" \
    >"$dropins/local.conf"
  systemctl daemon-reload
}

# run_unit NAME [--no-block]: starts corvane.service and, unless --no-block, waits for the run to
# end; then keeps its journal (from this start on) and metrics as RESULTS/NAME.*. Sets $rc, the
# start's status, and $main_status, $result, the unit's.
run_unit() {
  local name=$1 cursor
  cursor=$(journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
  rc=0
  timeout 120 systemctl start corvane.service || rc=$?
  collect "$name" "$cursor"
}
collect() {
  local name=$1 cursor=$2
  # The journal gets the service's output over a stream; a short wait lets the last lines in.
  for _ in $(seq 20); do
    journalctl --sync
    journalctl -q --no-pager -o cat -u corvane.service --after-cursor="$cursor" >"$results/$name.journal"
    grep -q 'corvane.service: Consumed\|Finished corvane.service\|Failed with result\|Deactivated successfully' \
      "$results/$name.journal" && break
    sleep 0.25
  done
  main_status=$(systemctl show -p ExecMainStatus --value corvane.service)
  result=$(systemctl show -p Result --value corvane.service)
  rm -f "$results/$name.prom" "$results/$name.samples"
  if [ -e "$prom" ]; then
    cp "$prom" "$results/$name.prom"
    stat -c '%a %U:%G' "$prom" >"$results/$name.mode"
    python3 "$payload/prom.py" check "$prom" >"$results/$name.samples" 2>>"$results/$name.journal" ||
      bad "$name: the metrics file does not parse: $(tail -n 1 "$results/$name.journal")"
  fi
  python3 "$payload/prom.py" scrape 9100 >"$results/$name.scrape" 2>&1 ||
    bad "$name: node_exporter's metrics do not parse: $(tail -n 1 "$results/$name.scrape")"
  echo "$name: systemctl start: $rc; ExecMainStatus=$main_status Result=$result"
}

has() { grep -qxF -- "$2" "$results/$1"; }        # has FILE LINE
mentions() { grep -qF -- "$2" "$results/$1"; }    # mentions FILE TEXT
# expect_failed NAME REASON: the metrics file and node_exporter say the run failed, and why.
expect_failed() {
  check "$1: corvane_run_success 0 in the file" has "$1.samples" "corvane_run_success 0"
  check "$1: reason $2 in the file" has "$1.samples" "corvane_last_failure_reason{reason=\"$2\"} 1"
  check "$1: node_exporter serves the failure and its reason" \
    has "$1.scrape" "corvane_last_failure_reason{reason=\"$2\"} 1"
  check "$1: node_exporter read the file" has "$1.scrape" "node_textfile_scrape_error 0"
  check "$1: file mode 0644, root's" has "$1.mode" "644 root:root"
}

# --- The package ---
cp "$payload"/corvane_*.deb /tmp/ && chmod 0644 /tmp/corvane_*.deb
# The container reaches nothing beyond its loopback: apt has only the file to install.
if apt-get install -y -q /tmp/corvane_*.deb; then
  ok "apt installs the package from its file"
else
  bad "apt installs the package from its file"
  exit 1
fi
check "the timer ships disabled" test "$(systemctl is-enabled corvane.timer)" = disabled
for _ in $(seq 100); do
  python3 "$payload/prom.py" scrape 9100 >/dev/null 2>&1 && break
  sleep 0.1
done
check "node_exporter runs, with its textfile directory root's" test "$(stat -c %U "$collector")" = root

# --- Set up as the guide says ---
start_fake main
main_port=$port
install -d -m 0700 /etc/corvane
install -m 0600 /dev/null /etc/corvane/aws_access_key_id
install -m 0600 /dev/null /etc/corvane/aws_secret_access_key
printf '%s\n' "$key_id" >/etc/corvane/aws_access_key_id
printf '%s\n' "$secret" >/etc/corvane/aws_secret_access_key
mkdir -p "$dropins"
endpoint "http://127.0.0.1:$main_port"

# --- A clean run ---
run_unit clean
check "clean: systemctl start succeeds" test "$rc" = 0
check "clean: status 0" test "$main_status" = 0
for line in "files in the last 24 hours: 3" "files in the last 48 hours: 3"; do
  check "clean: '$line' in the journal" has clean.journal "$line"
done
check "clean: the record line in the journal" \
  grep -q '^S3object { key: Some("non_qor_rules/high-fraud-merchant/batch-000000.csv"), last_modified: Some(' \
  "$results/clean.journal"
check "clean: the metrics file is 0644, root's" has clean.mode "644 root:root"
check "clean: nothing else in the collector's directory" test "$(ls -A "$collector")" = corvane.prom
for sample in "corvane_run_success 1" "corvane_failed_passes 0" "corvane_files_last_24h 3" \
  "corvane_files_last_48h 3" "corvane_newest_object_size_bytes 1024"; do
  check "clean: $sample in the file" has clean.samples "$sample"
  check "clean: node_exporter serves $sample" has clean.scrape "$sample"
done
check "clean: no failure reason" bash -c "! grep -q corvane_last_failure_reason '$results/clean.samples'"
check "clean: node_textfile_scrape_error 0" has clean.scrape "node_textfile_scrape_error 0"
check "clean: node_exporter read corvane.prom" \
  grep -q "^node_textfile_mtime_seconds{file=\"$prom\"} " "$results/clean.scrape"
ran=$(sed -n 's/^corvane_last_run_timestamp_seconds //p' "$results/clean.samples")
check "clean: the run is dated now" test "$((${ran:-0} - $(date +%s)))" -gt -60
# The lines come from corvane-check's process: its uid is one of systemd's dynamic ones.
uid=$(journalctl -q --no-pager -o export _SYSTEMD_UNIT=corvane.service \
  "MESSAGE=files in the last 24 hours: 3" | sed -n 's/^_UID=//p' | tail -n 1)
echo "clean: the lines came from uid $uid"
check "clean: corvane ran as a dynamic user" test "${uid:-0}" -ge 61184 -a "${uid:-0}" -le 65519

# --- A wrong secret ---
printf '%s\n' wrong-secret >/etc/corvane/aws_secret_access_key
run_unit wrong_secret
check "wrong_secret: status 1" test "$main_status" = 1
check "wrong_secret: the failure line in the journal" mentions wrong_secret.journal "ServiceError(SignatureDoesNotMatch"
expect_failed wrong_secret SignatureDoesNotMatch
check "wrong_secret: the secret never shows" bash -c "! grep -rqF -- '$secret' '$results'/wrong_secret.*"

# --- An empty credential file, as install -m 0600 /dev/null leaves it ---
install -m 0600 /dev/null /etc/corvane/aws_secret_access_key
run_unit empty_credential
check "empty_credential: status 2" test "$main_status" = 2
check "empty_credential: the journal names the empty credential" \
  mentions empty_credential.journal "the credential aws_secret_access_key is empty"
expect_failed empty_credential credential_empty

# --- A missing credential file: systemd does not start the service at all ---
rm /etc/corvane/aws_secret_access_key
run_unit missing_credential
check "missing_credential: status 243" test "$main_status" = 243
check "missing_credential: the journal says what failed" \
  mentions missing_credential.journal "could not load a credential (243/CREDENTIALS)"
expect_failed missing_credential credentials_unavailable
install -m 0600 /dev/null /etc/corvane/aws_secret_access_key
printf '%s\n' "$secret" >/etc/corvane/aws_secret_access_key

# --- A run stopped with systemctl stop, and one that TimeoutStartSec= ends ---
start_fake stall --stall 1 --stall 2 --stall 3 --stall 4
endpoint "http://127.0.0.1:$port"
cursor=$(journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
systemctl start --no-block corvane.service
for _ in $(seq 50); do
  [ "$(systemctl show -p SubState --value corvane.service)" = start ] && break
  sleep 0.1
done
sleep 1 # corvane's first request is under way
rc=0
timeout 60 systemctl stop corvane.service || rc=$?
collect stopped "$cursor"
check "stopped: systemctl stop succeeds" test "$rc" = 0
check "stopped: status 143" test "$main_status" = 143
check "stopped: the journal says so" mentions stopped.journal "corvane-check: stopped by SIGTERM"
expect_failed stopped stopped

printf '[Service]\nTimeoutStartSec=3s\n' >"$dropins/test-timeout.conf"
systemctl daemon-reload
run_unit timeout
check "timeout: Result=timeout" test "$result" = timeout
expect_failed timeout timeout
rm "$dropins/test-timeout.conf"

# --- https with a private CA, in the place the guide gives ---
start_fake tls --tls "$work/ca.pem"
endpoint "https://127.0.0.1:$port"
run_unit tls_untrusted
check "tls_untrusted: without the CA the handshake fails" mentions tls_untrusted.journal "DispatchFailure(TLS handshake"
expect_failed tls_untrusted DispatchFailure
install -m 0600 "$work/ca.pem" /etc/corvane/ca.pem
install -D -m 0644 /usr/share/doc/corvane/examples/corvane-ca-bundle.conf "$dropins/ca-bundle.conf"
systemctl daemon-reload
run_unit tls
check "tls: status 0 with the CA as a credential" test "$main_status" = 0
check "tls: the three lines" has tls.journal "files in the last 48 hours: 3"
check "tls: corvane_run_success 1" has tls.samples "corvane_run_success 1"
rm "$dropins/ca-bundle.conf"
# The other way the guide gives: the CA in the system's store, with no setting at all.
install -m 0644 "$work/ca.pem" /usr/local/share/ca-certificates/corvane-test.crt
update-ca-certificates >/dev/null 2>&1
run_unit tls_system_store
check "tls_system_store: status 0 with the CA in the system's store" test "$main_status" = 0
check "tls_system_store: corvane_run_success 1" has tls_system_store.samples "corvane_run_success 1"
rm /usr/local/share/ca-certificates/corvane-test.crt
update-ca-certificates --fresh >/dev/null 2>&1

# --- Without node_exporter's directory the run is just as clean ---
endpoint "http://127.0.0.1:$main_port"
mv "$collector" "$collector.away"
run_unit no_collector
check "no_collector: status 0" test "$main_status" = 0
check "no_collector: Result=success" test "$result" = success
check "no_collector: no directory made" test ! -e "$collector"
mv "$collector.away" "$collector"

# --- The timer: a run missed while the machine was off starts when it is enabled ---
mkdir -p /etc/systemd/system/corvane.timer.d /var/lib/systemd/timers
printf '[Timer]\nRandomizedDelaySec=1s\n' >/etc/systemd/system/corvane.timer.d/test.conf
touch -d '-3 hours' /var/lib/systemd/timers/stamp-corvane.timer
systemctl daemon-reload
before=$(systemctl show -p InvocationID --value corvane.service)
cursor=$(journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
started=$(date +%s)
check "timer: enable --now" systemctl enable --now corvane.timer
for _ in $(seq 150); do
  now=$(systemctl show -p InvocationID --value corvane.service)
  if [ "$now" != "$before" ] &&
    [ "$(systemctl show -p ActiveState --value corvane.service)" != activating ]; then
    break
  fi
  sleep 0.2
done
collect timer "$cursor"
check "timer: it started corvane.service" test "$now" != "$before"
check "timer: the run succeeded" test "$result" = success
check "timer: its metrics are this run's" test "$(sed -n 's/^corvane_last_run_timestamp_seconds //p' \
  "$results/timer.samples")" -ge "$started"
next=$(systemctl show -p NextElapseUSecRealtime --value corvane.timer)
echo "timer: next elapse $next"
check "timer: the next run is scheduled" test -n "$next"
systemctl list-timers --all --no-pager corvane.timer >"$results/timer.list" 2>&1
systemctl disable --now corvane.timer
