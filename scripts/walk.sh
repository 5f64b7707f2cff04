#!/usr/bin/env bash
# Random walks over the real plug-in for as long as asked (tests/walk, docs/reliability.md).
#
#   scripts/walk.sh --minutes M [--seed S] [--steps K] [--bus-restart-every N] [--wire] [--out DIR]
#   scripts/walk.sh --replay FILE [--wire] [--out DIR]
#
# Builds the host, the plug-in and the storage-fault shim into build/test (as scripts/test.sh
# does), then walks: one hypothesis run per seed (S, S+1, ...) until M minutes have passed,
# printing the steps, the rules taken, each divergence with its shrunk sequence and replay file,
# and the host's RSS, file descriptors and threads once a minute; walk-resources.csv in the
# output directory (build/test/walk unless --out) holds them every five steps. --wire runs an
# avahi-daemon on the client side with the responder stand-in and compares what the client
# resolves with the model every few steps. --bus-restart-every N lets the bus daemon be restarted
# once in N steps at most (30 unless given). --replay runs a written failure again, step by step,
# with the same checks. Needs root. The exit status is non-zero when a walk diverged.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; }
bad() { echo "$1" >&2; usage >&2; exit 2; }
args=()
out=
while [ $# -gt 0 ]; do
  case $1 in
    --minutes|--seed|--steps|--bus-restart-every) [ $# -ge 2 ] || bad "$1 needs a value"; args+=("$1" "$2"); shift 2 ;;
    --replay) [ $# -ge 2 ] && [ -f "$2" ] || bad "--replay needs a file written by a walk"
              args+=(--replay "$(realpath "$2")"); shift 2 ;;
    --out) [ $# -ge 2 ] || bad "--out needs a directory"; out=$2; shift 2 ;;
    --wire) args+=(--wire); shift ;;
    --verbose) args+=(--verbose); shift ;;
    -h|--help) usage; exit 0 ;;
    *) bad "unknown option $1" ;;
  esac
done
case " ${args[*]:-} " in
  *" --minutes "*|*" --replay "*) ;;
  *) bad "give --minutes M or --replay FILE" ;;
esac

scripts/ensure-deps.sh
build=${MDNSSD_TEST_BUILD:-$root/build/test}
mkdir -p "$build"
echo "Building into $build (log: $build/walk-build.log)"
if ! { cmake -S "$root" -B "$build" -DMDNSSD_WERROR=ON \
         -DMDNSSD_CONFIG_DIR="$build/root/etc/mdnssd" \
         -DMDNSSD_RUN_DIR="$build/root/run/mdnssd" \
         -DMDNSSD_OWNER_USER="$(id -un)" \
         -DMDNSSD_KEYTREE_PARAMS_FILE="$build/root/etc/keytree/params" \
         ${MDNSSD_CMAKE_ARGS:-} &&
       cmake --build "$build" -j"${MDNSSD_JOBS:-8}" --target netservices-host netservices_mdns_sd walk_storage_faults; } \
     >"$build/walk-build.log" 2>&1; then
  tail -n 30 "$build/walk-build.log"
  echo "The build failed; the whole output is in $build/walk-build.log" >&2
  exit 1
fi
out=${out:-$build/walk}
mkdir -p "$out"
exec /usr/bin/python3 "$root/tests/walk/walk.py" \
  --host "$build/bin/netservices-host" --plugin "$build/lib/libnetservices_mdns_sd.so" \
  --config-dir "$build/root/etc/mdnssd" --run-dir "$build/root/run/mdnssd" \
  --shim "$build/lib/libwalk_storage_faults.so" --bus-policy "$build/data/com.vesk.MDNSSD.conf" \
  --out "$out" "${args[@]}"
