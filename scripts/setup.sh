#!/usr/bin/env bash
# Installs what the build, the tests and the example need on a Debian 12 machine.
# Does nothing when everything is already there.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config python3
      libgtest-dev libgmock-dev libbenchmark-dev
      clang libclang-rt-14-dev
      openjdk-17-jdk-headless
      rhino libcommons-lang3-java libguava-java
      libasm-java)  # ASM: only bench/kbix/asm_pair.py, the paired benchmark, uses it
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
