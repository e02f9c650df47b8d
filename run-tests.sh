#!/usr/bin/env bash
# Builds qelvar and runs every test.
#   ./run-tests.sh                 normal build in build/
#   QV_SANITIZE=address ./run-tests.sh   ASan+UBSan build in build-address/
#   QV_SANITIZE=thread  ./run-tests.sh   TSan build in build-thread/ (tests labelled "tsan")
# Extra arguments go to ctest (for instance -R kbix).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
san="${QV_SANITIZE:-}"
build="${QV_BUILD_DIR:-build${san:+-$san}}"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
[ -f "$build/CMakeCache.txt" ] && gen=()
cmake -S . -B "$build" "${gen[@]}" -DQV_SANITIZE="$san" ${QV_CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"
filter=()
[ "$san" = thread ] && filter=(-L tsan)
cd "$build"
ctest --output-on-failure -j "$(nproc)" "${filter[@]}" "$@"
