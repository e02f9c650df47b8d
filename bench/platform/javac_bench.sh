#!/usr/bin/env bash
# A real workload for method events: javac compiling a few hundred of the JDK's own source files
# (java.util, java.util.concurrent and java.util.stream from the JDK's src.zip), run plain, under
# the VM layer with a consumer that counts METHOD_ENTRY and METHOD_EXIT in the probe form, and
# in the JVMTI form (QV_JVMPI_METHOD_EVENTS=jvmti) with a time limit. Prints wall times and
# ratios.
#   bench/platform/javac_bench.sh [BUILD_DIR] [JVMTI_LIMIT_SECONDS]
# With -qv_function=performance and a client that is there, set QV_JAVAC_AGENT to the -J
# argument to use instead of the counting consumer (for instance
# "-J-Xrunqelvaragent:-qv_function=performance" with the build's bin folder on LD_LIBRARY_PATH).
# QV_JAVAC_KINDS picks the runs (default "plain probe jvmti"), for instance to time the slow JVMTI
# form once, alone.
set -euo pipefail
build="${1:-build}"
limit="${2:-600}"
build="$(cd "$build" && pwd)"
consumer="$build/bench/platform/libjpbenchcount.so"
[ -f "$consumer" ] || { echo "javac_bench: $consumer missing (build the benchmarks)" >&2; exit 2; }

# A JDK whose src.zip is there: its javac compiles its own sources.
jdk=""
for j in "${JAVAC_BENCH_JDK:-}" /usr/lib/jvm/java-17-openjdk-amd64 /usr/lib/jvm/temurin-25-jdk-amd64; do
  if [ -n "$j" ] && [ -r "$j/lib/src.zip" ] && unzip -l "$j/lib/src.zip" >/dev/null 2>&1; then
    jdk="$j"
    break
  fi
done
[ -n "$jdk" ] || { echo "javac_bench: no JDK with a readable lib/src.zip" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unzip -q "$jdk/lib/src.zip" 'java.base/java/util/*' -d "$work/src"
files=()
for d in java/util java/util/concurrent java/util/concurrent/atomic java/util/concurrent/locks \
         java/util/stream java/util/function; do
  for f in "$work/src/java.base/$d"/*.java; do files+=("$f"); done
done

now() { date +%s.%N; }
# run NAME LIMIT ENV... -- JAVAC-ARGS...: prints the wall seconds, or "timeout".
run() {
  local name="$1" lim="$2"
  shift 2
  local env=()
  while [ "$1" != "--" ]; do env+=("$1"); shift; done
  shift
  rm -rf "$work/out" && mkdir "$work/out"
  local t0 t1 st=0
  t0=$(now)
  env "${env[@]}" timeout "$lim" "$jdk/bin/javac" "$@" --patch-module "java.base=$work/src/java.base" \
    -proc:none -nowarn -XDignore.symbol.file -d "$work/out" "${files[@]}" \
    >"$work/$name.out" 2>"$work/$name.err" || st=$?
  t1=$(now)
  if [ "$st" = 124 ]; then echo timeout; return; fi
  if [ "$st" != 0 ]; then
    echo "javac_bench: $name failed ($st):" >&2
    head -20 "$work/$name.err" >&2
    echo failed
    return
  fi
  echo "$t1 - $t0" | bc -l
}
counts() { grep -o 'COUNTS entries=[0-9]* exits=[0-9]*' "$work/$1.err" 2>/dev/null || echo "COUNTS -"; }

agent="${QV_JAVAC_AGENT:--J-agentpath:$consumer}"
echo "javac of ${#files[@]} source files of $jdk/lib/src.zip, $(nproc) processors"
kinds=" ${QV_JAVAC_KINDS:-plain probe jvmti} "
plain=- probe=- jvmti=-
[[ "$kinds" == *" plain "* ]] && plain=$(run plain 3600 QV_NONE=1 --)
[[ "$kinds" == *" probe "* ]] && probe=$(run probe 3600 QV_JVMPI_METHOD_EVENTS=probes -- "$agent")
[[ "$kinds" == *" jvmti "* ]] && jvmti=$(run jvmti "$limit" QV_JVMPI_METHOD_EVENTS=jvmti -- "$agent")
printf "  %-26s %10s s\n" "plain" "$plain"
printf "  %-26s %10s s   %s\n" "probe form" "$probe" "$(counts probe)"
printf "  %-26s %10s s   %s\n" "JVMTI form (limit ${limit} s)" "$jvmti" "$(counts jvmti)"
num() { [[ "$1" =~ ^[0-9.]+$ ]]; }
if num "$plain" && num "$probe"; then
  printf "  %-26s %9.2fx   (goal: below 3)\n" "probe form / plain" "$(echo "$probe / $plain" | bc -l)"
fi
if num "$probe" && num "$jvmti"; then
  printf "  %-26s %9.1fx   (goal: at least 20)\n" "JVMTI form / probe form" "$(echo "$jvmti / $probe" | bc -l)"
elif num "$probe" && [ "$jvmti" = timeout ]; then
  printf "  %-26s %9s    (above %.1fx)\n" "JVMTI form / probe form" "-" "$(echo "$limit / $probe" | bc -l)"
fi
