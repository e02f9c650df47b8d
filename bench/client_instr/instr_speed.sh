#!/usr/bin/env bash
# ClassBytesReceived over every class of the JDK 17 image on one pinned core, in classes per
# second and MB/s, for both forms (line calls only; entry, exit, handler and line calls), next to
# the bytecode library's own one-pass edit of the same classes.
#   bench/client_instr/instr_speed.sh [build folder] [core]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
core="${2:-2}"
classes="$build/jdk17-classes"
[ -d "$classes" ] || { echo "no $classes: run ctest -R kbix_extract_jdk17 first" >&2; exit 1; }
for form in "" --full; do
  taskset -c "$core" "$build/tests/qv_instr_driver" --time --repeat 5 $form "$classes" 2>/dev/null
done
