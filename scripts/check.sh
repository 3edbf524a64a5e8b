#!/usr/bin/env bash
# Installs what the tests need, builds zun twice (warnings as errors, then with
# AddressSanitizer + UBSan) and runs every test: unit tests under both builds,
# the fuzz run and the end-to-end suite against a private Incus daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

step() { printf '\n==> %s\n' "$*"; }

# Every runner's output is kept so the closing line can add up what passed.
logs=$root/build/check-logs
mkdir -p "$logs"
rm -f "$logs"/*.log
logged() { local name=$1; shift; "$@" 2>&1 | tee "$logs/$name.log"; }

step "installing dependencies"
bash scripts/install-deps.sh --tests

step "formatting"
scripts/format-check.sh

step "building (warnings as errors)"
cmake -S . -B build/check -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUN_WERROR=ON >/dev/null
ninja -C build/check -j "$jobs"

step "unit tests"
logged unit ctest --test-dir build/check --output-on-failure -j "$jobs"

step "building unit tests with AddressSanitizer and UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUN_WERROR=ON -DZUN_SANITIZE=ON -DZUN_BENCH=OFF >/dev/null
ninja -C build/asan -j "$jobs"

step "unit tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  logged sanitizers ctest --test-dir build/asan --output-on-failure -j "$jobs"

step "host-side end-to-end tests"
logged host_e2e tests/host_e2e/run.sh "$root/build/check/zun"

if [ -x tests/fuzz/run.sh ]; then
  step "fuzzing"
  tests/fuzz/run.sh "$root/build/fuzz"
fi

if [ -x tests/e2e/run.sh ]; then
  step "end-to-end suite"
  logged e2e tests/e2e/run.sh "$root/build/check/zun"
fi

# Reached only when every step passed (set -e stops at the first failure).
passed=0
skipped=0
for log in "$logs"/*.log; do
  if total=$(grep -oE 'tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$'); then
    skips=$(grep -c '(Skipped)' "$log" || true)
    passed=$((passed + total - skips))
    skipped=$((skips + skipped))
  elif n=$(grep -oE '^[0-9]+ passed' "$log" | grep -oE '^[0-9]+'); then
    passed=$((passed + n))
  fi
done
printf '\ncheck: %d passed, 0 failed, %d skipped\n' "$passed" "$skipped"
