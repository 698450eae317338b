#!/usr/bin/env bash
# check_help_texts.sh SOURCE_DIR NAME...
#
# Each docs/NAME.md holds the help text of help/NAME.m word for word: the
# block between its "```text" line and the next "```" line is the leading
# comment block of the m-file with each line's "%" and the one space after
# it taken off, which is what "help NAME" shows.  The m-file is the source;
# the page is its copy for readers without Octave.
set -euo pipefail
source=$1
shift
failed=0
for name in "$@"; do
  page=$source/docs/$name.md help=$source/help/$name.m
  for file in "$page" "$help"; do
    [ -f "$file" ] || { echo "FAIL: $file is missing" >&2; failed=1; continue 2; }
  done
  if ! head -n 1 "$help" | grep -q '^%'; then
    echo "FAIL: help/$name.m begins with no help text" >&2
    failed=1
  elif ! diff -u --label "help/$name.m (the help text)" --label "docs/$name.md (its text block)" \
    <(awk '/^%/ { sub(/^% ?/, ""); print; next } { exit }' "$help") \
    <(awk '/^```text$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$page") >&2; then
    echo "FAIL: docs/$name.md does not hold the help text of help/$name.m; copy it over" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "ok: docs/NAME.md holds the help text of help/NAME.m for $*"
exit "$failed"
