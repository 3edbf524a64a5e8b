#!/usr/bin/env bash
# Installs zun's dependencies, builds and installs zun, then shows its main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUN_TESTS=OFF -DZUN_BENCH=OFF >/dev/null
ninja -C build/release
cmake --install build/release --prefix "${PREFIX:-/usr/local}" >/dev/null

demo_home=$(mktemp -d)
trap 'rm -rf "$demo_home"' EXIT
export XDG_CONFIG_HOME="$demo_home/.config"
zun --help
zun config show
