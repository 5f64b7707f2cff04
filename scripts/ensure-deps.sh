#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local run need, only when missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libglib2.0-dev libglib2.0-bin libnl-3-dev libnl-route-3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon dbus-bin python3-dbusmock python3-dbus python3-gi
  iproute2 util-linux procps polkitd avahi-daemon avahi-utils
  clang libclang-rt-dev valgrind binutils strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
# avahi-daemon and polkitd must not start on this machine: the tests run their own, inside
# namespaces. A policy-rc.d that refuses every start keeps the packages from starting them.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=1
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
[ -z "$own_policy" ] || $sudo rm -f "$policy"
