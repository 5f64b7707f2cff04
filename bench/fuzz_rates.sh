#!/usr/bin/env bash
# Runs each libFuzzer target once for SECONDS (one instance at a time, from the checked-in seeds
# into an empty corpus) in the build of scripts/fuzz.sh, and prints a table of what each run did,
# from libFuzzer's -print_final_stats, with the coverage of its corpus afterwards. With
# --markdown FILE the table also goes into FILE (bench/markdown_block.py), with the date, commit
# and machine. Run as root, so that fuzz_config_file works on a private tmpfs (docs/fuzzing.md).
# Usage: bench/fuzz_rates.sh [--seconds N] [--markdown FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=60
markdown=
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    --markdown) markdown=$(realpath -m "${2:?--markdown needs a file}"); shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--markdown FILE]" >&2; exit 2 ;;
  esac
done

scripts/ensure-deps.sh
measured=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "bench"); import markdown_block; print(markdown_block.commit())')
build=$root/build/fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DMDNSSD_FUZZ=ON \
  -DMDNSSD_CONFIG_DIR="$build/root/etc/mdnssd" -DMDNSSD_RUN_DIR="$build/root/run/mdnssd" \
  -DMDNSSD_OWNER_USER="$(id -un)" >/dev/null
cmake --build "$build" --target fuzzers -j"$(nproc)" >/dev/null

work=$build/rates
rm -rf "$work"
mkdir -p "$work"
stat_of() { sed -n "s/^stat::$1: *\([0-9]*\)/\1/p" "$2" | tail -1; }
table="| Target | Runs in ${seconds} s | Runs/s | New units | Peak RSS | Edges covered by the corpus afterwards | Findings |
|---|---|---|---|---|---|---|"
for t in fuzz_config_file fuzz_friendly_name fuzz_services_file fuzz_dbus_handlers; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  echo "== $t: $seconds s" >&2
  status=0
  (cd "$build/tests" && "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" \
     "$root/tests/fuzz/corpus/$t") >"$work/$t/run.log" 2>&1 || status=$?
  # Coverage of what the run kept, seeds included: a merge into an empty directory reports it.
  mkdir -p "$work/$t/merged"
  (cd "$build/tests" && "$build/bin/$t" -merge=1 "$work/$t/merged" "$work/$t/corpus" \
     "$root/tests/fuzz/corpus/$t") >"$work/$t/merge.log" 2>&1 || true
  edges=$(sed -n 's/.*MERGE-OUTER: [0-9]* new files with \([0-9]*\) new features added; \([0-9]*\) new coverage edges.*/\2/p' \
          "$work/$t/merge.log" | tail -1)
  counters=$(sed -n 's/^INFO: Loaded 1 modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' "$work/$t/run.log" | head -1)
  findings=$(ls "$work/$t/artifacts" | tr '\n' ' ')
  [ "$status" -eq 0 ] || findings+="exit status $status"
  table+=$'\n'"| \`$t\` | $(stat_of number_of_executed_units "$work/$t/run.log") | \
$(stat_of average_exec_per_sec "$work/$t/run.log") | $(stat_of new_units_added "$work/$t/run.log") | \
$(stat_of peak_rss_mb "$work/$t/run.log") MB | ${edges:-?} of ${counters:-?} | ${findings:-none} |"
done

echo "$table"
if [ -n "$markdown" ]; then
  /usr/bin/python3 bench/markdown_block.py "$markdown" fuzz-rates --by "bench/fuzz_rates.sh --seconds $seconds" --commit "$measured" \
    --note "One instance per target, one after the other, with ASan, UBSan and libFuzzer ($(clang --version | head -1))." <<<"$table"
  echo "Written into $markdown" >&2
fi
echo "Logs: $work/<target>/run.log" >&2
