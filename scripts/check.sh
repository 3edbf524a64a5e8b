#!/usr/bin/env bash
# Installs what the tests need, builds zun twice (its Debian package,
# optimised with warnings as errors and checked by lintian, then with
# AddressSanitizer + UBSan and the unit tests) and runs every test: the unit
# tests under the sanitizers, the host-side end-to-end tests against the
# packaged program and the sanitized one, the fuzz run and the end-to-end
# suite against a private Incus daemon, which also installs the package on a
# clean container.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

# Each step line carries the time since the start, so a slow step shows.
elapsed() { printf '%dm%02ds' $((SECONDS / 60)) $((SECONDS % 60)); }
step() { printf '\n==> %s  [%s]\n' "$*" "$(elapsed)"; }

# Every runner's output is kept so the closing line can add up what passed.
logs=$root/build/check-logs
mkdir -p "$logs"
rm -f "$logs"/*.log
logged() { local name=$1; shift; "$@" 2>&1 | tee "$logs/$name.log"; }

step "installing dependencies"
bash scripts/install-deps.sh --tests

# The end-to-end suite's local base is made while the compilers run: most of
# a first build is waiting on the Debian archive and on disk, which the
# compile does not need. A cached build (same recipe hash) returns at once.
# The images themselves are built by the zun under test (tests/e2e/run.sh).
step "building the end-to-end base image in the background"
images_log=$root/build/images.log
# In a process group of its own, so that a failing step ends all of it.
setsid tests/e2e/lib/base-image.sh "${ZUN_E2E_CACHE:-/var/cache/zun-e2e}" >"$images_log" 2>&1 </dev/null &
images_pid=$!
trap 'kill -- "-$images_pid" 2>/dev/null || true' EXIT

step "formatting"
scripts/format-check.sh

step "building the program as its Debian package (warnings as errors, lintian)"
# The end-to-end suites run the packaged program itself: one optimised
# compile serves both, where a separate optimised build doubled the time.
# The unit tests are built and run once, in the sanitizer build below.
deb=$(ZUN_WERROR=ON scripts/package.sh)
ls -l "$deb"
export ZUN_E2E_DEB=$deb
installed=$root/build/package/root
rm -rf --one-file-system "$installed"
dpkg-deb -x "$deb" "$installed"
zun=$installed/usr/bin/zun

step "building the unit tests with AddressSanitizer and UBSan (warnings as errors)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUN_WERROR=ON -DZUN_SANITIZE=ON -DZUN_BENCH=OFF >/dev/null
ninja -C build/asan -j "$jobs"

step "unit tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  logged unit ctest --test-dir build/asan --output-on-failure -j "$jobs"

step "host-side end-to-end tests"
logged host_e2e tests/host_e2e/run.sh "$zun"

step "host-side end-to-end tests (sanitizers)"
# The sanitized zun must end cleanly on every run these tests make: a report
# changes its exit status and output, which fails the test.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  logged host_e2e_asan tests/host_e2e/run.sh "$root/build/asan/zun"

if [ -x tests/fuzz/run.sh ]; then
  step "fuzzing"
  tests/fuzz/run.sh "$root/build/fuzz"
fi

step "waiting for the end-to-end base image"
if ! wait "$images_pid"; then
  cat "$images_log"
  echo "check: building the end-to-end base image failed (log: $images_log)" >&2
  exit 1
fi
trap - EXIT
tail -n 3 "$images_log"

if [ -x tests/e2e/run.sh ]; then
  step "end-to-end suite"
  logged e2e tests/e2e/run.sh "$zun"
fi

# Reached only when every step passed (set -e stops at the first failure).
passed=0
skipped=0
for log in "$logs"/*.log; do
  if total=$(grep -oE 'tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$'); then
    skips=$(grep -c '(Skipped)' "$log" || true)
    passed=$((passed + total - skips))
    skipped=$((skips + skipped))
  elif grep -qE '^[0-9]+ passed' "$log"; then
    # The end-to-end log has a line for each of its passes.
    n=$(grep -oE '^[0-9]+ passed' "$log" | awk '{ sum += $1 } END { print sum }')
    passed=$((passed + n))
  fi
done
printf '\ncheck: %d passed, 0 failed, %d skipped in %s\n' "$passed" "$skipped" "$(elapsed)"
