#!/usr/bin/env bash
# Builds the test images from Debian packages with debootstrap:
#   project.tar.xz  a project image: systemd, DHCP on eth0, sshd, the odoo
#                   account (uid/gid 1001) with ~/.ssh, the /opt/odoo mount
#                   points, a `zuns` program whose `logs` follows a log, a
#                   unit that notes each clean shutdown in /var/log/shutdowns,
#                   and the stand-in Odoo JSON-RPC server (odoo-standin.py
#                   beside this script) on port 8069.
#   noaddr.tar.xz   the same root file system with networking masked, so its
#                   instances never get an IPv4 address.
# Both are unified image tarballs (metadata.yaml + templates/ + rootfs/).
#
# Usage: image-recipe.sh <cache-root>
# The images land in <cache-root>/<recipe hash>/; a rebuild happens only when
# the recipe (below the marker line) changes. Prints that directory.
set -euo pipefail

cache_root=${1:?usage: image-recipe.sh <cache-root>}
self=$(readlink -f "${BASH_SOURCE[0]}")
standin=$(dirname "$self")/odoo-standin.py
# The images depend on the recipe below the marker line and the stand-in server.
hash=$( (sed -n '/^# --- recipe ---/,$p' "$self"; cat "$standin") | sha256sum | cut -c1-16)
out=$cache_root/$hash

log() { printf '[images] %s\n' "$*" >&2; }

mkdir -p "$cache_root"
# Runs that need the same images wait for one build.
exec 8>"$out.lock"
flock 8

if [ -f "$out/done" ]; then
  log "cached images in $out"
  printf '%s\n' "$out"
  exit 0
fi

# The mirror is the machine's own Debian archive, read from its apt sources.
# shellcheck source=../../../scripts/debian-archive.sh
. "$(dirname "$self")/../../../scripts/debian-archive.sh"

# --- recipe ---------------------------------------------------------------------
PACKAGES=systemd,systemd-sysv,dbus,ifupdown,isc-dhcp-client,iproute2,bash,openssh-server,python3,python3-psycopg2,python3-passlib
SUITE=bookworm

rm -rf "$out"
mkdir -p "$out"
work=$out/work
mkdir -p "$work"
rootfs=$work/rootfs

started=$(date +%s)
mirror=$(debian_archive)
log "debootstrap $SUITE (minbase + $PACKAGES)"
debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$rootfs" "$mirror" \
  >"$out/debootstrap.log" 2>&1 || { tail -n 30 "$out/debootstrap.log" >&2; exit 1; }
log "debootstrap took $(( $(date +%s) - started ))s"

# configuration inside the root file system
run_in() { chroot "$rootfs" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

cat >"$rootfs/etc/network/interfaces" <<'EOF'
auto lo
iface lo inet loopback

source /etc/network/interfaces.d/*
EOF
cat >"$rootfs/etc/network/interfaces.d/eth0" <<'EOF'
auto eth0
iface eth0 inet dhcp
EOF

run_in groupadd --gid 1001 odoo
run_in useradd --uid 1001 --gid 1001 --create-home --shell /bin/bash odoo
install -d -m 0700 -o 1001 -g 1001 "$rootfs/home/odoo/.ssh"
for d in addons conf data odoo enterprise design-themes industry; do
  install -d -m 0755 -o 1001 -g 1001 "$rootfs/opt/odoo/$d"
done
install -d -m 0755 -o 1001 -g 1001 "$rootfs/var/log/odoo"
install -m 0644 -o 1001 -g 1001 /dev/null "$rootfs/var/log/odoo/odoo.log"

cat >"$rootfs/usr/local/bin/zuns" <<'EOF'
#!/bin/bash
# Small helper of the project image. `zuns logs` follows the Odoo log until
# interrupted.
set -euo pipefail
log=/var/log/odoo/odoo.log
case "${1:-}" in
  logs) exec tail -n 100 -F "$log" ;;
  *) echo "usage: zuns logs" >&2; exit 2 ;;
esac
EOF
chmod 0755 "$rootfs/usr/local/bin/zuns"

# A clean shutdown leaves a line in the log (a forced stop does not).
cat >"$rootfs/etc/systemd/system/shutdown-marker.service" <<'EOF'
[Unit]
Description=Record clean shutdowns
After=local-fs.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/true
ExecStop=/bin/sh -c 'date +%%s >>/var/log/shutdowns'

[Install]
WantedBy=multi-user.target
EOF
ln -s /etc/systemd/system/shutdown-marker.service \
  "$rootfs/etc/systemd/system/multi-user.target.wants/shutdown-marker.service"

# The stand-in Odoo server, run as odoo; it reads the mounted conf/odoo.conf.
install -d -m 0755 "$rootfs/usr/local/lib/zun"
install -m 0755 "$standin" "$rootfs/usr/local/lib/zun/odoo-standin.py"
cat >"$rootfs/etc/systemd/system/odoo-standin.service" <<'EOF'
[Unit]
Description=Stand-in Odoo JSON-RPC server
After=network.target

[Service]
User=odoo
Group=odoo
ExecStart=/usr/bin/python3 /usr/local/lib/zun/odoo-standin.py
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
EOF
ln -s /etc/systemd/system/odoo-standin.service \
  "$rootfs/etc/systemd/system/multi-user.target.wants/odoo-standin.service"

# Every instance makes its own machine id; no package caches in the image.
: >"$rootfs/etc/machine-id"
rm -f "$rootfs/var/lib/dbus/machine-id"
rm -rf "$rootfs"/var/lib/apt/lists/* "$rootfs"/var/cache/apt/*.bin "$rootfs"/var/cache/apt/archives/*.deb

# image metadata
write_metadata() { # dir description
  mkdir -p "$1/templates"
  cat >"$1/metadata.yaml" <<EOF
architecture: x86_64
creation_date: $(date +%s)
properties:
  description: $2
  os: debian
  release: $SUITE
templates:
  /etc/hostname:
    when: [create, copy]
    template: hostname.tpl
EOF
  printf '{{ instance.name }}\n' >"$1/templates/hostname.tpl"
}

pack() { # tarball meta-dir [extra-dir]
  local tarball=$1 meta=$2 extra=${3:-}
  local args=(-C "$meta" metadata.yaml templates)
  [ -n "$extra" ] && args+=(-C "$extra" rootfs)
  args+=(-C "$work" rootfs)
  tar --numeric-owner -cf - "${args[@]}" | xz -T2 -1 >"$tarball.part"
  mv "$tarball.part" "$tarball"
}

write_metadata "$work/meta-project" "zun e2e project image"
log "packing project.tar.xz"
pack "$out/project.tar.xz" "$work/meta-project"

# The no-address image masks the networking service: eth0 stays without IPv4.
write_metadata "$work/meta-noaddr" "zun e2e image without network"
mkdir -p "$work/noaddr/rootfs/etc/systemd/system"
ln -s /dev/null "$work/noaddr/rootfs/etc/systemd/system/networking.service"
log "packing noaddr.tar.xz"
pack "$out/noaddr.tar.xz" "$work/meta-noaddr" "$work/noaddr"

# The root file system stays for the benchmarks that pad it.
mv "$rootfs" "$out/rootfs"
rm -rf "$work"
log "images built in $(( $(date +%s) - started ))s"
touch "$out/done"
printf '%s\n' "$out"
