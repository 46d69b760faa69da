#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The man page renders with no groff warning: first with man's default set (undefined macros),
# then with every warning groff has. Usage: man_page_test.sh PAGE
set -eu
page=$1
status=0
for option in --warnings --warnings=w; do
  # A fixed width and locale: line-breaking warnings depend on both.
  if ! warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man "$option" -l "$page" 2>&1 >/dev/null); then
    echo "man $option -l $page failed: $warnings"
    status=1
  elif [ -n "$warnings" ]; then
    echo "man $option -l $page warns:"
    echo "$warnings"
    status=1
  fi
done
exit $status
