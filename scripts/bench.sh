#!/usr/bin/env bash
# Configures a release build with the benchmarks in build/bench, builds it, runs every benchmark
# and prints the table of results. The plug-in's directories point into the build tree (the
# benchmarks switch them between tmpfs and the disk) and the owner is the invoking user, so the
# device locations are never touched. Set MDNSSD_BENCH_QUICK=1 for a short run.
# With --markdown FILE the table also goes into FILE (bench/markdown_block.py), its caption giving
# the date, commit, machine and kind of run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
markdown=
case ${1:-} in
  --markdown) markdown=${2:?--markdown needs a file}; markdown=$(realpath -m "$markdown") ;;
  '') ;;
  *) echo "usage: $0 [--markdown FILE]   (MDNSSD_BENCH_QUICK=1: a short run)" >&2; exit 2 ;;
esac
scripts/ensure-deps.sh
measured=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "bench"); import markdown_block; print(markdown_block.commit())')
build=${MDNSSD_BENCH_BUILD:-$root/build/bench}

cmake -S "$root" -B "$build" -DMDNSSD_WERROR=ON -DMDNSSD_BENCH=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMDNSSD_CONFIG_DIR="$build/root/etc/mdnssd" \
  -DMDNSSD_RUN_DIR="$build/root/run/mdnssd" \
  -DMDNSSD_OWNER_USER="$(id -un)" \
  -DMDNSSD_KEYTREE_PARAMS_FILE="$build/root/keytree/params" \
  ${MDNSSD_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)" --target mdns_sd_bench

bin=$build/bin
log=$build/bench.log
: >"$log"
if [[ ${MDNSSD_BENCH_QUICK:-0} == 1 ]]; then
  rounds=300; repeats=3; renames=4000; reloads=1000; massif_ops=50; channel_rounds=10; kind="Quick run"
else
  rounds=2000; repeats=5; renames=40000; reloads=10000; massif_ops=300; channel_rounds=40; kind="Full run"
fi
kind+=": $repeats repeats of $rounds rename rounds, $channel_rounds rounds of the channel counts, $renames renames"
kind+=" and $reloads reloads, $massif_ops operations under massif; $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")."
start=$SECONDS

run() {
  echo "== $*" | tee -a "$log"
  "$@" 2>>"$log" | tee -a "$log"
}

run "$bin/bench_rename" --storage=tmpfs --rounds="$rounds" --repeats="$repeats"
run "$bin/bench_rename" --storage=device --rounds="$rounds" --repeats="$repeats"
run "$bin/bench_services_file" --rounds="$channel_rounds" --benchmark_color=false
run "$bin/bench_memory" --renames="$renames" --reloads="$reloads" --massif-ops="$massif_ops"
run "$root/bench/footprint.sh" "$build"
run "$bin/bench_startup"

table=$(echo "| Benchmark | Measured | Target | Result |"
        echo "|---|---|---|---|"
        grep '^RESULT|' "$log" | sed -e 's/^RESULT//' -e 's/$/|/')
echo
echo "Machine: $(nproc) x $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(uname -sr)"
echo "$table"
echo
if [ -n "$markdown" ]; then
  /usr/bin/python3 bench/markdown_block.py "$markdown" bench --by scripts/bench.sh --commit "$measured" \
    --note "$kind Took $((SECONDS - start)) s." <<<"$table"
  echo "Written into $markdown"
fi
echo "Full output: $log"
