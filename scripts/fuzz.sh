#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (+ASan, UBSan) in build-fuzz/ and runs each one
# briefly from a seed corpus of JDK classes. Fails when a target finds a crash.
#   scripts/fuzz.sh            about 30 seconds in all
#   FUZZ_SECONDS=300 scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-fuzz
total="${FUZZ_SECONDS:-30}"
java_home=/usr/lib/jvm/java-17-openjdk-amd64
san="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
[ -f "$build/CMakeCache.txt" ] && gen=()
# clang warns where gcc does not: the fuzz build does not treat warnings as errors (CI's do).
env -u CI cmake -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF >/dev/null
env -u CI cmake --build "$build" --target kbix_fuzz_targets heap_fuzz_targets -j "$(nproc)"

# Seeds: a spread of JDK classes (the image is extracted once per build folder).
classes="$build/jdk17-classes"
if [ ! -f "$classes/.complete" ]; then
  cmake -DJIMAGE="$java_home/bin/jimage" -DMODULES="$java_home/lib/modules" -DDEST="$classes" \
    -P tests/kbix/extract_jdk.cmake
fi
seeds="$build/fuzz-seeds"
if [ ! -d "$seeds" ]; then
  mkdir -p "$seeds"
  find "$classes/java.base/java/lang" "$classes/java.base/java/util/concurrent" -name '*.class' |
    sort | awk 'NR % 4 == 1 && n++ < 300' | xargs -I{} cp {} "$seeds/"
fi

targets=("$build"/fuzz/*_fuzz)
per=$(( total / ${#targets[@]} ))
[ "$per" -lt 5 ] && per=5
status=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  echo "== $name for ${per}s"
  if ! "$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-corpus/$name-" "$corpus" "$seeds" 2>"$build/fuzz-corpus/$name.log"; then
    tail -60 "$build/fuzz-corpus/$name.log"
    echo "$name: FAILED (see $build/fuzz-corpus/$name.log)"
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$build/fuzz-corpus/$name.log" || true
    echo "$name: passed"
  fi
done
exit $status
