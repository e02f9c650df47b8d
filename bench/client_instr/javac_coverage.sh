#!/usr/bin/env bash
# The compiler as a real workload: javac compiling a few hundred source files, plain and under
# -qv_function=coverage with a filter that selects the compiler's own classes (the defaults
# leave com.sun.* out). Prints the wall time of each (best of the runs) and the ratio.
#   bench/client_instr/javac_coverage.sh [build folder] [files] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
files="${2:-400}"
runs="${3:-3}"
java_home="${QV_JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v java)")")")}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$here/gen_sources.py" "$work/src" "$files"
find "$work/src" -name '*.java' > "$work/files.txt"

best() {  # best wall time in seconds of "$@", run $runs times in a fresh output folder
  local b=""
  for _ in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    local s e
    s=$(date +%s.%N)
    (cd "$work" && "$@" >"$work/run.log" 2>&1) || { cat "$work/run.log"; exit 1; }
    e=$(date +%s.%N)
    b=$(python3 -c "import sys; t=$e-$s; b='$b'; print(t if not b else min(t, float(b)))")
  done
  echo "$b"
}

javac_args=(com.sun.tools.javac.Main -nowarn -d "$work/out" "@$work/files.txt")
plain=$(best "$java_home/bin/java" "${javac_args[@]}")
classes=$(find "$work/out" -name '*.class' | wc -l)
covered=$(best "$build/bin/qvlauncher" "-qv_java_exe=$java_home/bin/java" -qv_function=coverage \
  -qv_batch "-qv_filter=com.sun.tools.javac.*.*():L" "${javac_args[@]}")
snap=$(find "$work" -maxdepth 1 -name "*.qvc" | wc -l)
python3 - "$plain" "$covered" "$files" "$classes" "$snap" <<'PY'
import sys
plain, covered = float(sys.argv[1]), float(sys.argv[2])
print("javac, %s files -> %s classes: plain %.2f s, coverage %.2f s, ratio %.2f (snapshots %s)"
      % (sys.argv[3], sys.argv[4], plain, covered, covered / plain, sys.argv[5]))
PY
