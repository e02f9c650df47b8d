#!/usr/bin/env bash
# Compares what two builds of the bytecode library write for the same classes: every class
# parsed and written unchanged, and instrumented as the client does (kbix_check --insert --out).
#   bench/kbix/compare_output.sh OLD_KBIX_CHECK NEW_KBIX_CHECK FOLDER...
# Prints the number of classes compared and every class whose output differs; exits 1 when one
# does. Used to show that a change made for speed writes byte-identical classes.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 OLD_KBIX_CHECK NEW_KBIX_CHECK FOLDER..." >&2; exit 2; }
old=$1 new=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
for dir in "$@"; do
  name=$(basename "$dir")
  for mode in plain insert; do
    arg=()
    [ "$mode" = insert ] && arg=(--insert)
    "$old" "${arg[@]}" --out "$tmp/old-$name-$mode" "$dir" > "$tmp/old.log" 2>&1 || true
    "$new" "${arg[@]}" --out "$tmp/new-$name-$mode" "$dir" > "$tmp/new.log" 2>&1 || true
    n=$(find "$tmp/new-$name-$mode" -name '*.class' | wc -l)
    if diff -rq "$tmp/old-$name-$mode" "$tmp/new-$name-$mode" > "$tmp/diff.txt"; then
      echo "$name ($mode): $n classes, byte-identical ($(tail -1 "$tmp/new.log"))"
    else
      status=1
      echo "$name ($mode): $n classes, $(wc -l < "$tmp/diff.txt") differ:"
      head -20 "$tmp/diff.txt"
    fi
    rm -rf "$tmp/old-$name-$mode" "$tmp/new-$name-$mode"
  done
done
exit $status
