#!/usr/bin/env bash
# The plug-in's footprint on each of the device's processors, from the device build (the device's
# paths and owner, no tests) with the cross toolchains of scripts/cross.sh: x86-64, arm64 with the
# linker's default alignment, arm64 aligned to 4 KiB pages (MDNSSD_MAX_PAGE_SIZE=4096) and with
# -z noseparate-code, and armhf. Prints a Markdown table; with --markdown FILE also puts it into
# FILE (bench/markdown_block.py), with the date, commit and machine.
# Usage: bench/footprint_arches.sh [--markdown FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
markdown=
case ${1:-} in
  --markdown) markdown=${2:?--markdown needs a file}; markdown=$(realpath -m "$markdown") ;;
  '') ;;
  *) echo "usage: $0 [--markdown FILE]" >&2; exit 2 ;;
esac

scripts/ensure-deps.sh --cross arm64 --cross armhf
measured=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "bench"); import markdown_block; print(markdown_block.commit())')
log=$root/build/footprint.log
mkdir -p "$root/build"
: >"$log"

# label, toolchain triplet (empty: this machine), build directory name, extra configure arguments
variants=(
  "x86-64|||"
  "arm64|aarch64-linux-gnu||"
  "arm64, 4 KiB alignment (-DMDNSSD_MAX_PAGE_SIZE=4096)|aarch64-linux-gnu|-4k|-DMDNSSD_MAX_PAGE_SIZE=4096"
  "arm64, -z noseparate-code|aarch64-linux-gnu|-nosep|-DCMAKE_SHARED_LINKER_FLAGS=-Wl,-z,noseparate-code"
  "armhf|arm-linux-gnueabihf||"
)

table="| Architecture | Stripped plug-in | text + data + bss (text / data / bss) | LOAD segments, alignment | Target ≤ 96 KiB |
|---|---|---|---|---|"
for v in "${variants[@]}"; do
  IFS='|' read -r label triplet suffix extra <<<"$v"
  build=$root/build/footprint-${triplet:-native}$suffix
  args=(-DBUILD_TESTING=OFF)
  [ -z "$triplet" ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$triplet.cmake")
  [ -z "$extra" ] || args+=("$extra")
  echo "== $label: $build" | tee -a "$log" >&2
  # A fresh cache each time: a variant's options must not stay in the next configure.
  rm -f "$build/CMakeCache.txt"
  cmake -S "$root" -B "$build" "${args[@]}" >>"$log" 2>&1
  cmake --build "$build" -j"$(nproc)" --target netservices_mdns_sd >>"$log" 2>&1
  out=$(bench/footprint.sh "$build" "${triplet:+$triplet-}")
  echo "$out" >>"$log"
  size=$(sed -n 's/^stripped plug-in: \([0-9]*\) bytes.*/\1/p' <<<"$out")
  read -r text data bss < <(sed -n 's|^text/data/bss: \([0-9]*\) / \([0-9]*\) / \([0-9]*\) B|\1 \2 \3|p' <<<"$out")
  read -r loads align < <(sed -n 's/^LOAD segments: \([0-9]*\), aligned to \([0-9]*\) B/\1 \2/p' <<<"$out")
  verdict=$(sed -n 's/^RESULT|4. Stripped plug-in size|.*|\(PASS\|FAIL\)$/\1/p' <<<"$out")
  table+=$'\n'"$(printf '| %s | %s B (%.1f KiB) | %s B (%s / %s / %s) | %s, %s KiB | %s |' "$label" "$size" \
    "$(awk "BEGIN {print $size / 1024}")" "$((text + data + bss))" "$text" "$data" "$bss" "$loads" \
    "$((align / 1024))" "$verdict")"
done
compiler=$(aarch64-linux-gnu-gcc --version | head -1)
binutils=$(aarch64-linux-gnu-ld --version | head -1)

echo "$table"
if [ -n "$markdown" ]; then
  /usr/bin/python3 bench/markdown_block.py "$markdown" footprint --by bench/footprint_arches.sh --commit "$measured" \
    --note "Device builds (RelWithDebInfo, -DBUILD_TESTING=OFF), stripped with strip --strip-all; $compiler, $binutils." <<<"$table"
  echo "Written into $markdown" >&2
fi
echo "Full output: $log" >&2
