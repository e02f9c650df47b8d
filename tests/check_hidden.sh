#!/bin/sh
# check_hidden.sh LIBRARY NAME...: fails when LIBRARY exports any NAME.
lib=$1
shift
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}')
[ -n "$defined" ] || { echo "no exports read from $lib"; exit 1; }
found=0
for name in "$@"; do
  if printf '%s\n' "$defined" | grep -qx "$name"; then
    echo "exported but private: $name"
    found=1
  fi
done
exit $found
