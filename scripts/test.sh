#!/usr/bin/env bash
# Installs, builds and runs the whole suite: every test under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the tests labelled "concurrency" again under
# ThreadSanitizer, then the fuzz targets for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$(date +%s)
elapsed() { echo "$(( $(date +%s) - start )) s"; }
bash scripts/install-deps.sh

passed=0
failed=0
# Runs ctest in a build tree, keeping its exit status and adding its counts to the totals.
run_ctest() {
  local dir=$1; shift
  local log; log=$(mktemp)
  local rc=0
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@") 2>&1 | tee "$log" || rc=$?
  local line; line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local total fail
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    fail=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - fail))
    failed=$((failed + fail))
  fi
  rm -f "$log"
  return $rc
}

bash scripts/build.sh build-asan address
echo "asan+ubsan build done after $(elapsed)"
run_ctest build-asan
echo "asan+ubsan suite done after $(elapsed)"
# The benchmarks run once, briefly, so that they keep building and running.
if bash scripts/bench.sh --smoke build-asan; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
echo "benchmark smoke run done after $(elapsed)"

bash scripts/build.sh build-tsan thread -DPAVIX_ONLY_CONCURRENCY=ON -DPAVIX_BUILD_BENCHMARKS=OFF
echo "tsan build done after $(elapsed)"
run_ctest build-tsan -L concurrency
echo "tsan concurrency suite done after $(elapsed)"

# Install into a temporary prefix, build and run the examples against it, build the Debian
# packages and install/remove them (a release build of its own, without sanitizers).
bash scripts/package-test.sh build-pkg
echo "package stage done after $(elapsed)"

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
echo "whole suite done after $(elapsed)"
echo "suite: $passed passed, $failed failed"
