#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs each libFuzzer target of a CORVANE_FUZZ build for a bounded time, starting from its
# checked-in seeds, and fails when any target crashes, leaks, trips a sanitizer or breaks one of
# its asserted properties.
#
# Usage: scripts/fuzz.sh BUILD_DIR
#   FUZZ_SECONDS  seconds per target (default 30)
#   FUZZ_TARGETS  space-separated subset of targets to run (default: all below)
#
# New inputs go to BUILD_DIR/fuzz-corpus/<target>/, never into fuzz/corpus/; a failing input is
# saved under BUILD_DIR/fuzz-artifacts/. To keep one as a regression case, copy it into
# fuzz/corpus/<target>/ and add a unit test for it.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/fuzz.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-30}

# target  max_len  dictionary: the length bounds what each parser meets in practice (a page is
# at most about 1,000 keys of 1,024 bytes, but a few of them exercise every path).
table=(
  "fuzz_list_objects_v2 16384 fuzz/xml.dict"
  "fuzz_reader_vs_expat 16384 fuzz/xml.dict"
  "fuzz_error_body 4096 fuzz/xml.dict"
  "fuzz_response 8192 fuzz/http.dict"
  "fuzz_rfc3339 64 fuzz/rfc3339.dict"
  "fuzz_timestamp_text 32 -"
  "fuzz_text_form 512 -"
  "fuzz_profile 4096 fuzz/profile.dict"
  "fuzz_query 256 fuzz/url.dict"
  "fuzz_endpoint 512 fuzz/url.dict"
  "fuzz_proxy 512 fuzz/url.dict"
  "fuzz_pem_index 8192 fuzz/pem.dict"
)

selected=${FUZZ_TARGETS:-}
for name in $selected; do
  if [[ " ${table[*]} " != *" $name "* ]]; then
    echo "fuzz: unknown target '$name'" >&2
    exit 2
  fi
done
failed=()
mkdir -p "$build/fuzz-artifacts"
for row in "${table[@]}"; do
  read -r target max_len dict <<<"$row"
  if [ -n "$selected" ] && [[ " $selected " != *" $target "* ]]; then continue; fi
  binary="$build/fuzz/$target"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing; build the fuzz_targets target first" >&2
    exit 1
  fi
  work="$build/fuzz-corpus/$target"
  log="$build/fuzz-artifacts/$target.log"
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-")
  if [ "$dict" != - ]; then args+=(-dict="$dict"); fi

  echo "fuzz: $target for ${seconds}s (max_len $max_len)"
  status=0
  # The first directory collects new inputs; the seeds are only read.
  "$binary" "${args[@]}" "$work" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  # A sanitizer report that somehow did not end the run still fails it.
  if [ "$status" -ne 0 ] ||
     grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz property violated' "$log"; then
    echo "fuzz: $target FAILED (exit $status); log: $log" >&2
    grep -E -A40 'ERROR:|runtime error:|fuzz property violated' "$log" | head -80 >&2 || tail -40 "$log" >&2
    failed+=("$target")
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" | sed "s/^/fuzz:   /" || true
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failing targets: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets clean"
