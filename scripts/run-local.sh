#!/usr/bin/env bash
# Builds the plug-in for this machine (local paths, the invoking user as owner) and runs it under
# netservices-host as a simulated device (sim/device_sim.py). --help and --status answer at once,
# and the options are checked, before anything is installed or built.
set -euo pipefail
me=$0
cd "$(dirname "$0")/.."
root=$PWD
python=/usr/bin/python3
sim=$root/sim/device_sim.py
export MDNSSD_SIM_PROG=$me

device=$root/build/local/device
args=("$@")
mode=run
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -h|--help) mode=help ;;
    --status) mode=status ;;
    --device-dir) device=${args[i + 1]:-} ;;
    --device-dir=*) device=${args[i]#--device-dir=} ;;
  esac
done

case $mode in
  help) exec "$python" "$sim" --help ;;
  status) exec "$python" "$sim" "$@" ;;
esac

# A bad option is reported before anything is installed, configured or built (exit status 2).
"$python" "$sim" --check-options "$@" || exit
[ -n "$device" ] || { echo "$me: --device-dir needs a directory" >&2; exit 2; }
mkdir -p "$device"
device=$(cd "$device" && pwd)
# The plug-in's paths are fixed at build time: each device directory has its own build.
if [ "$device" = "$root/build/local/device" ]; then
  build=$root/build/local
else
  build=$device/build
fi

# Refuse before building: a rebuild under a running simulation would replace its plug-in.
lock=$device/sim.lock
if [ -e "$lock" ] && ! flock -n "$lock" true; then
  pid=$(cat "$lock" 2>/dev/null || echo '?')
  echo "$me: a simulated device already runs on $device (PID $pid)." >&2
  echo "Stop it (kill $pid), or start another one with --device-dir DIR." >&2
  exit 3
fi

scripts/ensure-deps.sh

echo "Building the plug-in for this simulated device into $build" >&2
scripts/build-plugin.sh "$build" "$device"
exec "$python" "$sim" --build "$build" "$@" --device-dir "$device"
