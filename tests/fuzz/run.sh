#!/usr/bin/env bash
# Builds the ParseDomain fuzz target with clang (libFuzzer, ASan, UBSan) into
# the given directory and fuzzes it for about a minute. Any crash, leak,
# sanitizer report or broken property fails the run.
#
# clang 16 is used because the error type needs std::expected from
# libstdc++, whose header is only enabled when the compiler reports
# C++20 concepts at level 202002 (conditionally trivial special members).
# clang 16 implements that feature but still reports the older level, so
# the macro is raised to the value the compiler actually supports.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++-16}

mkdir -p "$out/corpus"
"$cxx" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L \
  -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root/src" \
  "$here/domain_fuzz.cpp" "$root"/src/searchdomain/*.cpp "$root/src/common/error.cpp" \
  -lfmt -o "$out/domain_fuzz"

cd "$out"
# libFuzzer reports every new coverage point; keep that in a log and show it
# only when the run fails.
log="$out/fuzz.log"
if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./domain_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "$here/seeds" >"$log" 2>&1; then
  tail -n 80 "$log"
  echo "fuzzing ParseDomain: FAILED (full log: $log)"
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
echo "fuzzing ParseDomain: no failure in ${seconds}s"
