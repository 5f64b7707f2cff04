#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for SECONDS (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-20}

scripts/ensure-deps.sh

build=$root/build/fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DMDNSSD_FUZZ=ON -DMDNSSD_FUZZ_SECONDS="$seconds" \
  -DMDNSSD_CONFIG_DIR="$build/root/etc/mdnssd" -DMDNSSD_RUN_DIR="$build/root/run/mdnssd" \
  -DMDNSSD_OWNER_USER="$(id -un)" >/dev/null
cmake --build "$build" --target fuzzers -j"$(nproc)"
ctest --test-dir "$build" -L fuzz -j"$(nproc)" --output-on-failure
