#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local run need, only when missing.
# With --cross arm64|armhf (repeatable) also the cross compiler, qemu-user and that
# architecture's libraries (Debian multiarch), adding the architecture to dpkg first.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libglib2.0-dev libglib2.0-bin libnl-3-dev libnl-route-3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon dbus-bin python3-dbusmock python3-dbus python3-gi
  iproute2 util-linux procps polkitd avahi-daemon avahi-utils
  clang libclang-rt-dev valgrind binutils strace
  systemd  # busctl: the README's commands, and the simulated device asks the bus who is connected
  nftables python3-matplotlib  # the site: packet loss on its bridge, the scenarios' plots
  python3-hypothesis  # the walk tier (tests/walk)
)

cross_archs=()
while [ $# -gt 0 ]; do
  case $1 in
    --cross) cross_archs+=("${2:?--cross needs arm64 or armhf}"); shift 2 ;;
    *) echo "usage: $0 [--cross arm64|armhf]..." >&2; exit 2 ;;
  esac
done
for arch in "${cross_archs[@]}"; do
  case $arch in
    arm64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
    *) echo "unknown architecture '$arch' (arm64 or armhf)" >&2; exit 2 ;;
  esac
  # The emulated programs run on the architecture's own C and C++ runtime (libc6, libstdc++6).
  packages+=(g++-"$triplet" binutils-"$triplet" qemu-user
             libc6:"$arch" libstdc++6:"$arch" libglib2.0-dev:"$arch" libnl-3-dev:"$arch"
             libnl-route-3-dev:"$arch" libgtest-dev:"$arch" libgmock-dev:"$arch")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

added=0
for arch in "${cross_archs[@]}"; do
  if ! { dpkg --print-architecture; dpkg --print-foreign-architectures; } | grep -qx "$arch"; then
    echo "Adding dpkg architecture $arch"
    $sudo dpkg --add-architecture "$arch"
    added=1
  fi
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ $added -eq 0 ] && exit 0

# One package list refresh, and only when something is to be installed or an architecture is new.
$sudo apt-get update -qq
[ ${#missing[@]} -eq 0 ] && exit 0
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
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
[ -z "$own_policy" ] || $sudo rm -f "$policy"
