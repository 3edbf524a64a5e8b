#!/usr/bin/env bash
# Installs what the tests need, builds zun twice (warnings as errors, then with
# AddressSanitizer + UBSan) and runs every test: unit tests under both builds,
# the fuzz run and the end-to-end suite against a private Incus daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

step() { printf '\n==> %s\n' "$*"; }

step "installing dependencies"
bash scripts/install-deps.sh --tests

step "building (warnings as errors)"
cmake -S . -B build/check -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUN_WERROR=ON >/dev/null
ninja -C build/check -j "$jobs"

step "unit tests"
ctest --test-dir build/check --output-on-failure -j "$jobs"

step "building unit tests with AddressSanitizer and UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUN_WERROR=ON -DZUN_SANITIZE=ON -DZUN_BENCH=OFF >/dev/null
ninja -C build/asan -j "$jobs"

step "unit tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

step "host-side end-to-end tests"
tests/host_e2e/run.sh "$root/build/check/zun"

if [ -x tests/fuzz/run.sh ]; then
  step "fuzzing"
  tests/fuzz/run.sh "$root/build/fuzz"
fi

if [ -x tests/e2e/run.sh ]; then
  step "end-to-end suite"
  tests/e2e/run.sh "$root/build/check/zun"
fi
