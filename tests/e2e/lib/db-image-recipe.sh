#!/usr/bin/env bash
# Builds the database-server test image on top of the root file system the
# project image recipe (image-recipe.sh) keeps in its cache, so that the base
# system is bootstrapped once for both:
#   db.tar.zst  systemd, DHCP on eth0, PostgreSQL 15 (with its contrib modules,
#               among them pg_stat_statements and pg_trgm) run as
#               postgresql.service / postgresql@15-main.service. The postgres
#               account reaches psql over the local socket without a password;
#               every other login is a scram-sha-256 password login over TCP,
#               on 127.0.0.1 inside and from any address outside (the server
#               listens on all addresses).
# A unified image tarball (metadata.yaml + templates/ + rootfs/).
#
# Usage: db-image-recipe.sh <cache-root>
# The image lands in <cache-root>/db-<hash>/, the hash taken over the recipe
# (below the marker line) and the base it starts from. Prints that directory.
set -euo pipefail

cache_root=${1:?usage: db-image-recipe.sh <cache-root>}
self=$(readlink -f "${BASH_SOURCE[0]}")
here=$(dirname "$self")

log() { printf '[db-image] %s\n' "$*" >&2; }

started=$(date +%s)
base=$("$here/image-recipe.sh" "$cache_root")
hash=$( (sed -n '/^# --- recipe ---/,$p' "$self"; basename "$base") | sha256sum | cut -c1-16)
out=$cache_root/db-$hash

mkdir -p "$cache_root"
# Runs that need the same image wait for one build.
exec 8>"$out.lock"
flock 8

if [ -f "$out/done" ]; then
  log "cached image in $out"
  printf '%s\n' "$out"
  exit 0
fi

# --- recipe ---------------------------------------------------------------------
PACKAGES="postgresql-15"
SUITE=bookworm
PG=15

rm -rf "$out"
mkdir -p "$out"
work=$out/work
mkdir -p "$work"
rootfs=$work/rootfs

cleanup() {
  mountpoint -q "$rootfs/proc" && umount "$rootfs/proc"
  rm -rf "$work"
}
trap cleanup EXIT

log "copying the base root file system from $base"
cp -a "$base/rootfs" "$rootfs"

# The project's services have no place on a database server.
rm -f "$rootfs"/etc/systemd/system/multi-user.target.wants/{odoo-standin,shutdown-marker,ssh}.service

run_in() { chroot "$rootfs" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

# Package installation inside: the host's name servers, /proc, and no service
# started by a maintainer script. The cluster is made once, below.
cp --remove-destination /etc/resolv.conf "$rootfs/etc/resolv.conf.build"
mv "$rootfs/etc/resolv.conf" "$rootfs/etc/resolv.conf.image"
mv "$rootfs/etc/resolv.conf.build" "$rootfs/etc/resolv.conf"
mount -t proc proc "$rootfs/proc"
printf '#!/bin/sh\nexit 101\n' >"$rootfs/usr/sbin/policy-rc.d"
chmod 0755 "$rootfs/usr/sbin/policy-rc.d"
mkdir -p "$rootfs/etc/postgresql-common/createcluster.d"
echo "create_main_cluster = false" >"$rootfs/etc/postgresql-common/createcluster.d/no-main.conf"

log "apt-get install $PACKAGES"
{
  run_in apt-get update &&
    run_in env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $PACKAGES
} >"$out/install.log" 2>&1 || { tail -n 30 "$out/install.log" >&2; exit 1; }
log "installation took $(( $(date +%s) - started ))s"

umount "$rootfs/proc"
rm -f "$rootfs/usr/sbin/policy-rc.d" "$rootfs/etc/postgresql-common/createcluster.d/no-main.conf"
mv "$rootfs/etc/resolv.conf.image" "$rootfs/etc/resolv.conf"

# A cluster with a known encoding, whatever the build machine's locale was.
run_in pg_dropcluster "$PG" main 2>/dev/null || true
run_in pg_createcluster --locale=C.UTF-8 --encoding=UTF8 "$PG" main >/dev/null

cat >"$rootfs/etc/postgresql/$PG/main/conf.d/zun-e2e.conf" <<'EOF'
listen_addresses = '*'
password_encryption = 'scram-sha-256'
shared_preload_libraries = 'pg_stat_statements'
EOF
cat >"$rootfs/etc/postgresql/$PG/main/pg_hba.conf" <<'EOF'
# TYPE  DATABASE  USER      ADDRESS        METHOD
local   all       postgres                 peer
local   all       all                      peer
host    all       all       127.0.0.1/32   scram-sha-256
host    all       all       ::1/128        scram-sha-256
host    all       all       0.0.0.0/0      scram-sha-256
EOF
chown 0:0 "$rootfs/etc/postgresql/$PG/main/conf.d/zun-e2e.conf"
run_in chown postgres:postgres "/etc/postgresql/$PG/main/pg_hba.conf"
chmod 0640 "$rootfs/etc/postgresql/$PG/main/pg_hba.conf"

# With one server version the client programs need not go through Debian's
# Perl wrapper, which costs seconds a call on a busy machine.
for program in psql pg_isready createdb dropdb; do
  ln -sf "../lib/postgresql/$PG/bin/$program" "$rootfs/usr/bin/$program"
done

# postgresql.service starts every cluster of the machine (postgresql@15-main).
wants=$rootfs/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
[ -e "$wants/postgresql.service" ] ||
  ln -s /lib/systemd/system/postgresql.service "$wants/postgresql.service"

# Every instance makes its own machine id; no package caches in the image.
: >"$rootfs/etc/machine-id"
rm -f "$rootfs/var/lib/dbus/machine-id"
rm -rf "$rootfs"/var/lib/apt/lists/* "$rootfs"/var/cache/apt/*.bin "$rootfs"/var/cache/apt/archives/*.deb

meta=$work/meta
mkdir -p "$meta/templates"
cat >"$meta/metadata.yaml" <<EOF
architecture: x86_64
creation_date: $(date +%s)
properties:
  description: zun e2e database server image (PostgreSQL $PG)
  os: debian
  release: $SUITE
templates:
  /etc/hostname:
    when: [create, copy]
    template: hostname.tpl
EOF
printf '{{ instance.name }}\n' >"$meta/templates/hostname.tpl"

# zstd at a low level: xz took most of the build on a loaded machine.
log "packing db.tar.zst"
tar --numeric-owner -cf - -C "$meta" metadata.yaml templates -C "$work" rootfs |
  zstd -q -T2 -3 >"$out/db.tar.zst.part"
mv "$out/db.tar.zst.part" "$out/db.tar.zst"
log "image built in $(( $(date +%s) - started ))s"
touch "$out/done"
printf '%s\n' "$out"
