#!/bin/sh
# check_exports.sh LIBRARY NAME...: fails unless LIBRARY exports every NAME unmangled.
lib=$1
shift
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}')
missing=0
for name in "$@"; do
  if ! printf '%s\n' "$defined" | grep -qx "$name"; then
    echo "not exported: $name"
    missing=1
  fi
done
exit $missing
