#!/usr/bin/env bash
# Builds the local base the suite's images are built from with `zun image
# build --from`: a Debian bookworm root file system made with debootstrap
# from the machine's own Debian archive (read from its apt sources), with
# systemd and DHCP on eth0 and nothing else, packed as a unified image
# tarball (base.tar.zst: metadata.yaml + templates/ + rootfs/).
#
# Usage: base-image.sh <cache-root>
# The tarball lands in <cache-root>/base-<recipe hash>/; a rebuild happens
# only when the recipe (below the marker line) changes. Prints that directory.
set -euo pipefail

cache_root=${1:?usage: base-image.sh <cache-root>}
self=$(readlink -f "${BASH_SOURCE[0]}")
here=$(dirname "$self")
hash=$(sed -n '/^# --- recipe ---/,$p' "$self" | sha256sum | cut -c1-16)
out=$cache_root/base-$hash

log() { printf '[base-image] %s\n' "$*" >&2; }

mkdir -p "$cache_root"
# Runs that need the same base wait for one build.
exec 8>"$out.lock"
flock 8

if [ -f "$out/done" ]; then
  log "cached base in $out"
  printf '%s\n' "$out"
  exit 0
fi

# shellcheck source=../../../scripts/debian-archive.sh
. "$here/../../../scripts/debian-archive.sh"

# --- recipe ---------------------------------------------------------------------
PACKAGES=systemd,systemd-sysv,dbus,ifupdown,isc-dhcp-client,iproute2
SUITE=bookworm

rm -rf "$out"
mkdir -p "$out"
work=$out/work
rootfs=$work/rootfs
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

started=$(date +%s)
mirror=$(debian_archive)
log "debootstrap $SUITE (minbase + $PACKAGES)"
debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$rootfs" "$mirror" \
  >"$out/debootstrap.log" 2>&1 || { tail -n 30 "$out/debootstrap.log" >&2; exit 1; }
log "debootstrap took $(( $(date +%s) - started ))s"

cat >"$rootfs/etc/network/interfaces" <<'IFACES'
auto lo
iface lo inet loopback

source /etc/network/interfaces.d/*
IFACES
printf 'auto eth0\niface eth0 inet dhcp\n' >"$rootfs/etc/network/interfaces.d/eth0"

# Every instance makes its own machine id; no package caches in the base.
: >"$rootfs/etc/machine-id"
rm -f "$rootfs/var/lib/dbus/machine-id"
rm -rf "$rootfs"/var/lib/apt/lists/* "$rootfs"/var/cache/apt/*.bin "$rootfs"/var/cache/apt/archives/*.deb

mkdir -p "$work/meta/templates"
cat >"$work/meta/metadata.yaml" <<META
architecture: x86_64
creation_date: $(date +%s)
properties:
  description: zun e2e base (Debian $SUITE, debootstrap)
  os: debian
  release: $SUITE
templates:
  /etc/hostname:
    when: [create, copy]
    template: hostname.tpl
META
printf '{{ instance.name }}\n' >"$work/meta/templates/hostname.tpl"

log "packing base.tar.zst"
tar --numeric-owner -cf - -C "$work/meta" metadata.yaml templates -C "$work" rootfs |
  zstd -q -T2 -3 >"$out/base.tar.zst.part"
mv "$out/base.tar.zst.part" "$out/base.tar.zst"
log "base built in $(( $(date +%s) - started ))s"
touch "$out/done"
printf '%s\n' "$out"
