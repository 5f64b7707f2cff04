#!/usr/bin/env bash
# Builds the plug-in for this machine (local paths, the invoking user as owner) and runs it under
# netservices-host as a simulated device. Options go to sim/device_sim.py (see --help there).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/ensure-deps.sh

build=$root/build/local
device=$build/device
cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF \
  -DMDNSSD_CONFIG_DIR="$device/etc/mdnssd" \
  -DMDNSSD_RUN_DIR="$device/run/mdnssd" \
  -DMDNSSD_OWNER_USER="$(id -un)" \
  -DMDNSSD_KEYTREE_PARAMS_FILE="$device/etc/keytree/params" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
exec /usr/bin/python3 "$root/sim/device_sim.py" --build "$build" --device-dir "$device" "$@"
