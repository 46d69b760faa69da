#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every tracked source file names its licence in one comment line near its top:
# "SPDX-License-Identifier: Apache-2.0", after the #! line where there is one.
#   tools/spdx_headers.sh --check   lists the source files without the line; fails if any (CTest)
#   tools/spdx_headers.sh --add     adds the line to them
# Sources: C++, Python, shell and JavaScript files, CMake files, Makefiles, the man page, fuzz
# dictionaries, systemd units and crontabs, and any file that starts with #!. Not: generated
# tables, test data, fuzz corpora, lock files, Markdown and other files without comments.
set -euo pipefail
mode=${1:---check}
case "$mode" in --check | --add) ;; *) echo "usage: $0 [--check|--add]" >&2; exit 2 ;; esac
cd "$(dirname "$0")/.."
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "skipped: not a git checkout, so there is no list of tracked files"
  exit 77
fi

line='SPDX-License-Identifier: Apache-2.0'

# The comment that carries the line in FILE, or nothing when FILE is not a source file.
comment_for() {
  case "$1" in
    tests/data/* | fuzz/corpus/* | bench/package-lock.json | src/text/tables.inc) return ;;
    *.cc | *.h | *.inc | *.mjs | *.js) echo "// $line" ;;
    *.py | *.sh | *.cmake | *.cmake.in | CMakeLists.txt | */CMakeLists.txt | Makefile | *.dict | \
      *.service | *.timer | *.cron | *.conf) echo "# $line" ;;
    *.[1-9]) echo ".\\\" $line" ;;
    *) if [ "$(head -c 2 "$1")" = '#!' ]; then echo "# $line"; fi ;;
  esac
}

missing=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  comment=$(comment_for "$file")
  [ -n "$comment" ] || continue
  head -n 3 "$file" | grep -qF "$line" && continue
  missing+=("$file")
  if [ "$mode" = --add ]; then
    if [ "$(head -c 2 "$file")" = '#!' ]; then
      { head -n 1 "$file"; echo "$comment"; tail -n +2 "$file"; } >"$file.spdx"
    else
      { echo "$comment"; cat "$file"; } >"$file.spdx"
    fi
    chmod --reference="$file" "$file.spdx"
    mv "$file.spdx" "$file"
  fi
done < <(git ls-files -z)

if [ "$mode" = --add ]; then
  echo "added the licence line to ${#missing[@]} files"
elif ((${#missing[@]})); then
  echo "these source files lack the line \"$line\" in their first lines" \
       "(tools/spdx_headers.sh --add adds it):"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
