#!/usr/bin/env bash
# Footprint of the built plug-in: the size of a stripped copy and the libraries it needs.
# Usage: footprint.sh BUILD_DIR [TOOL_PREFIX]   (prints RESULT lines for scripts/bench.sh)
# TOOL_PREFIX names the binutils of a cross build, for example aarch64-linux-gnu-.
set -euo pipefail
build=$1
tools=${2:-}
lib=$build/lib/libnetservices_mdns_sd.so
copy=$(mktemp)
trap 'rm -f "$copy"' EXIT
"${tools}strip" --strip-all -o "$copy" "$lib"
size=$(stat -c %s "$copy")
limit=$((96 * 1024))
echo "stripped plug-in: $size bytes (unstripped $(stat -c %s "$lib"))"
"${tools}size" -A "$copy" | awk 'NR > 2 && $1 != "Total" && $2 > 1024 {print "  " $1, $2}'
"${tools}size" -B "$copy" | awk 'NR == 2 {print "text/data/bss: " $1 " / " $2 " / " $3 " B"}'
# Each LOAD segment starts at a multiple of its alignment in the file: the padding between them.
read -r loads align < <("${tools}readelf" -lW "$copy" | awk '$1 == "LOAD" {n++; a = $NF} END {print n, a}')
echo "LOAD segments: $loads, aligned to $((align)) B"
verdict=PASS
((size <= limit)) || verdict=FAIL
printf 'RESULT|4. Stripped plug-in size|%s B (%.1f KiB)|<= 96 KiB|%s\n' "$size" "$(awk "BEGIN {print $size / 1024}")" "$verdict"

# GLib, GObject, GIO, the C and C++ runtime, and the platform libraries.
allowed='^(libglib-2\.0|libgobject-2\.0|libgio-2\.0|libstdc\+\+|libm|libgcc_s|libc|libfilekit|libifx|libperm|libpolicykit_keytree)\.so'
needed=$("${tools}readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $(echo $needed)"
others=$(echo "$needed" | grep -Ev "$allowed" || true)
verdict=PASS
[[ -z $others ]] || verdict=FAIL
printf 'RESULT|4. Plug-in dependencies|%s|GLib/GObject/GIO, C/C++ runtime, platform libs only|%s\n' \
  "$(echo $needed | sed 's/\.so[.0-9]*//g')${others:+ (unexpected: $(echo $others))}" "$verdict"
