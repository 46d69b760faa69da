#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The tree's habits, checked: clang-format over every tracked C++ file (nothing is changed), then
# clang-tidy with the checks of .clang-tidy over the sources of src/, in parallel, from the
# compile_commands.json of BUILD. Usage: scripts/lint.sh BUILD [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/lint.sh BUILD [JOBS]}
jobs=${2:-$(nproc)}

git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror

# clang 14 has no __builtin_source_location, which libstdc++ 12's <source_location> needs, so the
# few files that raise fatal stops are left to GCC's warnings (the fuzz build leaves them out for
# the same reason).
mapfile -t sources < <(git ls-files 'src/*.cc' | xargs grep -L -e '#include "fatal.h"' -e '#include "print.h"')
# The build's flags are GCC's; clang does not know some of its -Wno- options.
# Its count of the warnings that the checks filtered out says nothing.
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -n 2 clang-tidy-14 -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option \
    2> >(grep -v -E '^[0-9]+ warnings? generated\.$' >&2)
echo "lint: formatting and clang-tidy clean (${#sources[@]} sources)"
