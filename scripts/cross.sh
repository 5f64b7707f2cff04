#!/usr/bin/env bash
# Cross-compiles for one of the device's processors and runs the tests under user-mode emulation.
# Usage: scripts/cross.sh arm64|armhf [ctest arguments...]
# Builds with warnings as errors into build/cross-<arch>, with the same test paths as
# scripts/test.sh. The ARM test binaries, the host and the plug-in run under qemu-user; the private
# dbus-daemon, the Python peers and ip stay native.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

arch=${1:-}
case $arch in
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) echo "usage: $0 arm64|armhf [ctest arguments...]" >&2; exit 2 ;;
esac
shift

scripts/ensure-deps.sh --cross "$arch"

build=${MDNSSD_CROSS_BUILD:-$root/build/cross-$arch}
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$triplet.cmake" -DMDNSSD_WERROR=ON \
  -DMDNSSD_CONFIG_DIR="$build/root/etc/mdnssd" \
  -DMDNSSD_RUN_DIR="$build/root/run/mdnssd" \
  -DMDNSSD_OWNER_USER="$(id -un)" \
  -DMDNSSD_KEYTREE_PARAMS_FILE="$build/root/etc/keytree/params" \
  ${MDNSSD_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
bench/footprint.sh "$build" "$triplet-"

echo "Not run under emulation: lifecycle_under_valgrind (valgrind is native; lifecycle_repeated runs the same lives instead)"
echo "Not run under emulation: unload_cycles_under_valgrind (valgrind is native; unload_cycles runs the same cycles instead)"
echo "Not run under emulation: test_device_sim (the simulated device is a development-machine tool that starts the host natively)"
echo "Not run under emulation: the fuzzers (clang's libFuzzer is native-only; scripts/fuzz.sh)"
ctest --test-dir "$build" -j"${MDNSSD_CROSS_JOBS:-$(nproc)}" --output-on-failure "$@"
