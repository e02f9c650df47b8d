#!/usr/bin/env bash
# ClassBytesReceived over every class of the JDK 17 image on one pinned core, in classes per
# second and MB/s, for both forms (line calls only; entry, exit, handler and line calls), next to
# the bytecode library's own one-pass edit of the same classes. The JDK's classes are nearly all
# system classes, which get no line calls; the classes of a Debian jar (rhino) get them all.
#   bench/client_instr/instr_speed.sh [build folder] [core]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
core="${2:-2}"
classes="$build/jdk17-classes"
[ -d "$classes" ] || { echo "no $classes: run ctest -R kbix_extract_jdk17 first" >&2; exit 1; }
sets=("$classes")
jar=/usr/share/java/js.jar
if [ -f "$jar" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && jar xf "$jar")
  sets+=("$work")
fi
for set in "${sets[@]}"; do
  echo "== $( [ "$set" = "$classes" ] && echo "JDK 17 image" || echo "rhino (js.jar)" )"
  for form in "" --full; do
    taskset -c "$core" "$build/tests/qv_instr_driver" --time --repeat 5 $form "$set" 2>/dev/null
  done
done
