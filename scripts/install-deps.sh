#!/usr/bin/env bash
# Installs everything zun needs to build and test on Debian 12.
# The backports suite (for the incus daemon) is added from the machine's own
# Debian archive address, so no registry address is written here.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# shellcheck source=debian-archive.sh
. "$(dirname "$0")/debian-archive.sh"

add_backports() {
  local list=/etc/apt/sources.list.d/zun-backports.list
  [ -f "$list" ] && return 0
  local uri
  uri=$(debian_archive) || return 1
  echo "deb $uri bookworm-backports main" | $SUDO tee "$list" >/dev/null
}

BUILD_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev
  libboost1.81-dev libpqxx-dev libssl-dev libfmt-dev libgtest-dev zlib1g-dev
  dpkg-dev debhelper
)
TEST_PACKAGES=(
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev python3-pexpect python3-pytest python3-passlib python3-psycopg2
  postgresql tmux debootstrap xz-utils curl ca-certificates openssh-client
  zsh fish clang-format apt-cacher-ng zstd lintian
)

want_tests=0
[ "${1:-}" = "--tests" ] && want_tests=1

add_backports
$SUDO apt-get update -qq
pkgs=("${BUILD_PACKAGES[@]}")
if [ "$want_tests" = 1 ]; then pkgs+=("${TEST_PACKAGES[@]}"); fi
$SUDO apt-get install -y -qq --no-install-recommends "${pkgs[@]}" >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends -t bookworm-backports incus dnsmasq-base >/dev/null
# The object store tests run against s3rver, installed with npm into a cache
# directory. A Node.js that came with its own npm (not from Debian) conflicts
# with Debian's npm package, so Debian's pair is installed only when npm is missing.
if [ "$want_tests" = 1 ]; then
  command -v npm >/dev/null || $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
  bash "$(dirname "$0")/install-s3rver.sh" >/dev/null
fi
