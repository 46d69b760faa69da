#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a built corvane against moto's S3 server on loopback, seeded through the S3 API, and shows
# its three lines. Usage: scripts/demo.sh PATH_TO_CORVANE   (`make demo` builds it and calls this)
#
# Every process here gets an environment built from scratch (env -i): no AWS_* variable, no
# ~/.aws of yours, no instance metadata lookup. The server listens on 127.0.0.1 only and is
# stopped on every way out, Ctrl-C included.
set -euo pipefail

corvane=${1:?usage: scripts/demo.sh PATH_TO_CORVANE}
corvane=$(cd "$(dirname "$corvane")" && pwd)/$(basename "$corvane")
here=$(cd "$(dirname "$0")" && pwd)

# The interpreter that has moto, by its real path: env -i leaves no PATH to find it by.
python=$(python3 -c 'import sys; print(sys.executable)')

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo.XXXXXX")
mkdir "$work/home"
server_pid=

stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Only what a run needs; HOME is an empty folder so that no shared config file is found.
clean_env=(env -i "HOME=$work/home" PATH=/usr/bin:/bin LANG=C.UTF-8 AWS_EC2_METADATA_DISABLED=true)

start_server() {
  local port
  port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "${clean_env[@]}" "$python" -m moto.server -H 127.0.0.1 -p "$port" >"$work/moto.log" 2>&1 &
  server_pid=$!
  endpoint=http://127.0.0.1:$port
  for _ in $(seq 600); do
    kill -0 "$server_pid" 2>/dev/null || return 1
    if "$python" -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)' \
        "$port" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# A free port can be taken by someone else before moto binds it; then take another.
started=
for _ in 1 2 3; do
  if start_server; then
    started=1
    break
  fi
  stop_server
done
if [ -z "$started" ]; then
  echo "demo: moto's S3 server did not start; its log:" >&2
  cat "$work/moto.log" >&2
  exit 1
fi
echo "demo: moto S3 server on $endpoint"

"${clean_env[@]}" "$python" "$here/demo_seed.py" "$endpoint"

access_key_id=AKIDDEMO000000000000
secret_access_key=demo-secret-never-leaves-this-machine
echo
echo "\$ env -i HOME=$work/home AWS_EC2_METADATA_DISABLED=true AWS_REGION=us-east-1 \\"
echo "    AWS_ENDPOINT_URL_S3=$endpoint aws_access_key_id=$access_key_id aws_secret_access_key=... \\"
echo "    $corvane"
status=0
"${clean_env[@]}" AWS_REGION=us-east-1 "AWS_ENDPOINT_URL_S3=$endpoint" \
  "aws_access_key_id=$access_key_id" "aws_secret_access_key=$secret_access_key" \
  "$corvane" || status=$?
echo
if [ "$status" -ne 0 ]; then
  echo "demo: corvane exited with status $status" >&2
  exit "$status"
fi
echo "demo: three lines from corvane above; stopping the server."
