#!/usr/bin/env bash
# A site of simulated devices on one network, browsed by a client (sim/site_sim.py). Builds the plug-in
# into build/site (paths in the build tree, root as owner), then runs the site as root.
# --help, --status and --control answer at once, without building.
set -euo pipefail
me=$0
cd "$(dirname "$0")/.."
root=$PWD
export MDNSSD_SITE_PROG=$me
site=(/usr/bin/python3 "$root/sim/site_sim.py")

for a in "$@"; do
  case $a in
    -h|--help|--status|--control) exec "${site[@]}" "$@" ;;
  esac
done

if [ "$(id -u)" != 0 ]; then
  echo "$me: needs root (network and mount namespaces): sudo $me $*" >&2
  exit 1
fi

scripts/ensure-deps.sh
build=$root/build/site
scripts/build-plugin.sh "$build" "$build/root"
exec "${site[@]}" --build "$build" "$@"
