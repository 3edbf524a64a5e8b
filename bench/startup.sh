#!/usr/bin/env bash
# Start-up time and memory of zun beside the incus client.
# Usage: bench/startup.sh [build-dir] [runs]   (default build/bench, 200 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
runs=${2:-200}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" zun cli_startup_bench >/dev/null
"$build/bench/cli_startup_bench" "$build/zun" "$runs"
