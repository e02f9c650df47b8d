#!/usr/bin/env bash
# Heap snapshots of a JDK 17 program holding N small objects: the dump and .qvh write through
# the measurement API under qvlauncher, next to the JDK's own `jcmd <pid> GC.heap_dump` of the
# same program; objects per second, peak memory, and the allocation rate plain and with the
# heap function's OBJECT_ALLOC handling (instance list insert with a 4-frame trace).
#   bench/heap/heap_vm_bench.sh [build] [N...]      N defaults to 1000000 4000000
set -euo pipefail
build="${1:-build}"
shift || true
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000000 4000000)
java_home="${QV_JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}"
bin="$(cd "$build/bin" && pwd)"
classes="$(cd "$build/bench/heap/classes" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
heap=-Xmx3g
field() { sed -n "s/.*$1 \([0-9.]*\).*/\1/p" "$2" | head -1; }

for n in "${sizes[@]}"; do
  echo "== $n small objects"
  # Plain: allocation rate and jcmd's dump of the same heap.
  fifo="$work/in"; rm -f "$fifo"; mkfifo "$fifo"
  "$java_home/bin/java" $heap -cp "$classes:$bin/qvagent.jar" HeapBench "$n" wait <"$fifo" >"$work/plain.txt" &
  jpid=$!
  exec 9>"$fifo"
  until grep -q '^ready' "$work/plain.txt" 2>/dev/null; do sleep 0.1; done
  t0=$(date +%s%N)
  "$java_home/bin/jcmd" "$jpid" GC.heap_dump "$work/jdk.hprof" >/dev/null
  t1=$(date +%s%N)
  echo >&9; exec 9>&-
  wait "$jpid"
  jcmd_ms=$(( (t1 - t0) / 1000000 ))
  plain_alloc=$(field alloc_ns_per_object "$work/plain.txt")
  plain_peak=$(sed -n 's/.*peak_kb \([0-9]*\).*/\1/p' "$work/plain.txt")
  # Under qelvar: the heap function on, a heap snapshot through the API.
  (cd "$work" && "$bin/qvlauncher" -qv_batch -qv_java_home="$java_home" -qv_function=heapdump \
      $heap -cp "$classes:$bin/qvagent.jar" HeapBench "$n" save >"$work/qv.txt" 2>&1)
  qv_alloc=$(field alloc_ns_per_object "$work/qv.txt")
  save_ms=$(field ms "$work/qv.txt")
  qv_before=$(sed -n 's/.*peak_kb_before \([0-9]*\).*/\1/p' "$work/qv.txt")
  qv_peak=$(sed -n 's/.*peak_kb \([0-9]*\).*/\1/p' "$work/qv.txt")
  qvh=$(ls "$work"/*.qvh 2>/dev/null | head -1)
  awk -v n="$n" -v j="$jcmd_ms" -v s="$save_ms" -v pa="$plain_alloc" -v qa="$qv_alloc" \
      -v pp="$plain_peak" -v qb="$qv_before" -v qp="$qv_peak" -v f="$(stat -c %s "$qvh" 2>/dev/null || echo 0)" '
    BEGIN {
      printf "  jcmd GC.heap_dump:        %8d ms  %6.2f M objects/s\n", j, n / j / 1000;
      printf "  qelvar dump + .qvh write: %8.0f ms  %6.2f M objects/s  (ratio to jcmd %.2f)  file %d MB\n", s, n / s / 1000, j / s, f / 1048576;
      printf "  peak RSS: plain %d MB; qelvar %d MB before the snapshot, %d MB after (growth %.0f bytes/object)\n", pp / 1024, qb / 1024, qp / 1024, (qp - qb) * 1024 / n;
      printf "  allocation: plain %.1f ns/object, with OBJECT_ALLOC handling %.1f ns/object (+%.1f ns)\n", pa, qa, qa - pa;
    }'
  rm -f "$work"/*.qvh "$work"/*.hprof
done
