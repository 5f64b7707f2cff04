#!/usr/bin/env bash
# Builds everything with warnings as errors in build/test and runs the whole test suite.
# Paths of the plug-in point into the build tree and the owner is the invoking user, so the tests
# never touch the device locations. Extra arguments go to ctest (the last -j given wins).
# The screen gets a summary: failures as they happen, then the totals per tier and the failed
# tests' output; the full output of the build and of ctest stays in files in the build directory.
# The exit status is ctest's: non-zero when any test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/ensure-deps.sh

build=${MDNSSD_TEST_BUILD:-$root/build/test}
mkdir -p "$build"
build_log=$build/build.log
test_log=$build/test.log
start=$SECONDS

echo "Building into $build (log: $build_log)"
if ! { cmake -S "$root" -B "$build" -DMDNSSD_WERROR=ON \
         -DMDNSSD_CONFIG_DIR="$build/root/etc/mdnssd" \
         -DMDNSSD_RUN_DIR="$build/root/run/mdnssd" \
         -DMDNSSD_OWNER_USER="$(id -un)" \
         -DMDNSSD_KEYTREE_PARAMS_FILE="$build/root/etc/keytree/params" \
         ${MDNSSD_CMAKE_ARGS:-} &&
       cmake --build "$build" -j"$(nproc)"; } >"$build_log" 2>&1; then
  tail -n 40 "$build_log"
  echo "The build failed after $((SECONDS - start)) s; the whole output is in $build_log" >&2
  exit 1
fi

echo "Running the tests (log: $test_log); failures show as they happen"
set +e
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure "$@" 2>&1 | tee "$test_log" |
  grep --line-buffered -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*|^No tests were found'
status=${PIPESTATUS[0]}
set -e

# ctest's own closing part: the count, the time per label with its number of tests, the tests that
# were skipped or failed.
sed -n '/tests passed, /,$p' "$test_log" | sed '/^Errors while running CTest/d; /^Output from these tests/d'
if [ "$status" -ne 0 ]; then
  # The output of each failed test, shortened: its assertion failures (each with the lines that
  # follow it) and the end of its output; the log has all of it.
  awk 'function flush(   i, j, shown) {
         if (name != "") {
           shown = 0
           for (i = 1; i <= n && shown < 80; i++)
             if (lines[i] ~ /: Failure$/) {
               if (shown == 0) print "\n--- " name ": its failures ---"
               for (j = i; j <= n && j < i + 12 && shown < 80; j++) { print lines[j]; shown++ }
             }
           print "\n--- " name ": the end of its output ---"
           for (i = (n > 25 ? n - 24 : 1); i <= n; i++) print lines[i]
         }
         name = ""; n = 0
       }
       /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { flush(); if ($0 ~ /\*\*\*/) name = $4; next }
       /^ *Start +[0-9]+: / || /tests passed, / { flush(); next }
       name != "" { lines[++n] = $0 }
       END { flush() }' "$test_log"
fi
echo "Tests took $((SECONDS - start)) s with the build; the whole output is in $test_log"
exit "$status"
