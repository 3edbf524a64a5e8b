#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) into the given
# directory and fuzzes each for a bounded time (FUZZ_SECONDS, default 25).
# Any crash, leak, sanitizer report or broken property fails the run.
# Inputs that once failed are kept among the seeds.
#
# Targets: domain_fuzz (the search-domain parser), config_fuzz (zun.yaml,
# zuns.yaml and odoo.conf readers), cmdline_fuzz (the command-line parser) and
# incus_fuzz (the daemon's response envelopes and operations, the exec answers read from them)
# and zip_fuzz (the zip reader, ZIP64 records included). Each starts from its seeds in the
# repository, with its dictionary of tokens.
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
seconds=${FUZZ_SECONDS:-25}
# A fixed seed makes a run repeatable: the same tree fuzzes the same inputs,
# so a check passes or fails for the code, not for the luck of the draw.
# FUZZ_SEED=0 lets libFuzzer pick one, for longer exploratory runs.
seed=${FUZZ_SEED:-1}
cxx=${FUZZ_CXX:-clang++-16}

build() {
  local name=$1; shift
  "$cxx" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L \
    -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$root/src" "$here/$name.cpp" "$@" -o "$out/$name"
}

# fuzz <target> <seed directory> [dictionary]
fuzz() {
  local name=$1 seeds=$2 dict=${3:-}
  mkdir -p "$out/corpus-$name"
  local log="$out/$name.log"
  # libFuzzer reports every new coverage point; keep that in a log and show
  # it only when the run fails.
  if ! (cd "$out" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "./$name" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -seed="$seed" \
        ${dict:+-dict="$dict"} -print_final_stats=1 -artifact_prefix="$out/$name-" \
        "$out/corpus-$name" "$seeds" >"$log" 2>&1); then
    tail -n 80 "$log"
    echo "fuzzing $name: FAILED (full log: $log)"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  echo "fuzzing $name: no failure in ${seconds}s"
}

# Two at a time: a build or a run keeps one core busy.
both() { # both <pid> <pid>: fails when either job failed
  local status=0
  for pid in "$@"; do wait "$pid" || status=1; done
  return "$status"
}

mkdir -p "$out"
build domain_fuzz "$root"/src/searchdomain/*.cpp "$root/src/common/error.cpp" -lfmt &
first=$!
build config_fuzz "$root"/src/config/{yaml_codec,zunconf,zunsconf,odooconf,templates,branches,settings}.cpp \
  "$root"/src/host/{files,text,facts}.cpp "$root"/src/ui/style.cpp "$root/src/common/error.cpp" \
  -lyaml-cpp -lfmt &
both "$first" $! || { echo "fuzzing: a build failed"; exit 1; }

build cmdline_fuzz "$root"/src/cmdline/{command,parser}.cpp "$root"/src/host/text.cpp "$root/src/common/error.cpp" -lfmt &
first=$!
# The client's side of the network stack links; its module is never opened here.
build incus_fuzz "$root"/src/incus/{transport,exec}.cpp "$root"/src/net/{url,endpoint,loader}.cpp \
  "$root/src/plugin/loader.cpp" "$root"/src/host/text.cpp "$root/src/common/error.cpp" -ldl -lfmt &
both "$first" $! || { echo "fuzzing: a build failed"; exit 1; }
build zip_fuzz "$root/src/backup/zip.cpp" "$root/src/common/error.cpp" -lz -lfmt || {
  echo "fuzzing: a build failed"
  exit 1
}

fuzz domain_fuzz "$here/seeds" &
first=$!
fuzz config_fuzz "$here/config_seeds" "$here/config.dict" &
both "$first" $! || exit 1
fuzz cmdline_fuzz "$here/cmdline_seeds" "$here/cmdline.dict" &
first=$!
fuzz incus_fuzz "$here/incus_seeds" "$here/incus.dict" &
both "$first" $! || exit 1
fuzz zip_fuzz "$here/zip_seeds" "$here/zip.dict" || exit 1
