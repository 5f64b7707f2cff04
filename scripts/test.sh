#!/usr/bin/env bash
# Builds everything with warnings as errors in build/test and runs the whole test suite.
# Paths of the plug-in point into the build tree and the owner is the invoking user, so the tests
# never touch the device locations. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/ensure-deps.sh

build=${MDNSSD_TEST_BUILD:-$root/build/test}
cmake -S "$root" -B "$build" -DMDNSSD_WERROR=ON \
  -DMDNSSD_CONFIG_DIR="$build/root/etc/mdnssd" \
  -DMDNSSD_RUN_DIR="$build/root/run/mdnssd" \
  -DMDNSSD_OWNER_USER="$(id -un)" \
  -DMDNSSD_KEYTREE_PARAMS_FILE="$build/root/etc/keytree/params" \
  ${MDNSSD_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure "$@"
