#!/usr/bin/env bash
# Builds qelvar and runs the bundled example program (examples/WordCount.java) under it.
#   ./run-example.sh [words]     the number of words to list, 3 by default
# QV_JOBS sets the build's parallel jobs (all processors by default).
set -euo pipefail
cd "$(dirname "$0")"

fail() {
  echo "run-example.sh: $1 failed${2:+; $2}" >&2
  exit 1
}

bash scripts/setup.sh || fail "installing the packages the build needs"
build="${QV_BUILD_DIR:-build}"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
[ -f "$build/CMakeCache.txt" ] && gen=()
echo "== Building qelvar in $build (the first build takes about a minute)"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! cmake -S . -B "$build" "${gen[@]}" ${QV_CMAKE_ARGS:-} >"$log" 2>&1; then
  cat "$log" >&2
  fail "configuring the build" "cmake's output is above"
fi
# The build's own progress and errors stay visible.
cmake --build "$build" -j "${QV_JOBS:-$(nproc)}" || fail "the build" "its errors are above"

java_home="${QV_JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}"
out="$build/examples"
rm -rf "$out"
mkdir -p "$out/classes"
"$java_home/bin/javac" -d "$out/classes" examples/WordCount.java || fail "compiling examples/WordCount.java"
bin="$(cd "$build/bin" && pwd)"

echo "== The program, run plain"
"$java_home/bin/java" -cp "$out/classes" WordCount "$@" || fail "the plain run of the program"

# What the system measures of the example goes here, read back through the stand-in viewer.
snaps="$out/snapshots"
mkdir -p "$snaps"
echo "== The program under qvlauncher, with the agent loaded into the VM (coverage)"
# -qv_batch: qvlauncher exits with the program's status, so that a failure shows here.
"$bin/qvlauncher" -qv_batch -qv_java_home="$java_home" -qv_function=coverage -qv_snapshot_dir="$snaps" \
    -cp "$out/classes" WordCount "$@" || fail "the run under qvlauncher" "status $?"

echo "== Its classes instrumented by the bytecode library (entry, exit and line calls)"
"$bin/kbix_check" --insert --out "$out/instrumented" "$out/classes" || fail "kbix_check"
echo "instrumented classes written to $out/instrumented"

echo "== What it measured: coverage of WordCount (calls, lines that ran and that did not), by qv_view"
"$bin/qv_view" "$snaps"/*.qvc | awk '/^  WordCount[.$]/ { show = 1; print; next } /^  [^ ]/ { show = 0 } show'
echo "== Its performance tree below WordCount.main (calls; inclusive / own ms), by qv_view"
"$bin/qvlauncher" -qv_batch -qv_java_home="$java_home" -qv_function=performance \
    -qv_final_snapshot=performance -qv_snapshot_dir="$snaps" -cp "$out/classes" WordCount "$@" >/dev/null
"$bin/qv_view" "$snaps"/*.qvp | awk '
  /WordCount\.main\(/ && !depth { depth = match($0, /[^ ]/); print; next }
  depth { d = match($0, /[^ ]/); if (d <= depth) exit; if (d <= depth + 2 || /WordCount[.$]/) print }'
echo "snapshot files in $snaps"
echo "== Its heap at exit: classes with live objects and bytes, largest holders, allocation traces"
"$bin/qvlauncher" -qv_batch -qv_java_home="$java_home" -qv_function=heapdump \
    -qv_final_snapshot=heapdump -qv_snapshot_dir="$snaps" -cp "$out/classes" WordCount "$@" >/dev/null
"$bin/qv_view" "$snaps"/*.qvh | awk '/^(Classes|Largest|Allocation)/ { n = 0 } n++ < 8'
