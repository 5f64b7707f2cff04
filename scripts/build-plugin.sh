#!/usr/bin/env bash
# Usage: scripts/build-plugin.sh BUILD ROOT
# Builds the plug-in and the development host, without the tests, into BUILD for a simulated
# device whose directories are under ROOT (ROOT/etc/mdnssd, ROOT/run/mdnssd, ROOT/etc/keytree),
# the invoking user as owner. run-local.sh and run-site.sh build with it.
set -euo pipefail
[ $# = 2 ] || { echo "usage: $0 BUILD ROOT" >&2; exit 2; }
build=$1 device_root=$2
cd "$(dirname "$0")/.."
cmake -S "$PWD" -B "$build" -DBUILD_TESTING=OFF \
  -DMDNSSD_CONFIG_DIR="$device_root/etc/mdnssd" \
  -DMDNSSD_RUN_DIR="$device_root/run/mdnssd" \
  -DMDNSSD_OWNER_USER="$(id -un)" \
  -DMDNSSD_KEYTREE_PARAMS_FILE="$device_root/etc/keytree/params" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
