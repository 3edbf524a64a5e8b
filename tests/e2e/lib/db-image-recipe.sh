#!/usr/bin/env bash
# Builds the database-server test image from Debian packages with debootstrap:
#   db.tar.xz  systemd, DHCP on eth0, PostgreSQL 15 (with its contrib modules,
#              among them pg_stat_statements and pg_trgm) run as
#              postgresql.service / postgresql@15-main.service. The postgres
#              account reaches psql over the local socket without a password;
#              every other login is a scram-sha-256 password login over TCP,
#              on 127.0.0.1 inside and from any address outside (the server
#              listens on all addresses).
# A unified image tarball (metadata.yaml + templates/ + rootfs/).
#
# Usage: db-image-recipe.sh <cache-root>
# The image lands in <cache-root>/db-<recipe hash>/; a rebuild happens only
# when the recipe (below the marker line) changes. Prints that directory.
set -euo pipefail

cache_root=${1:?usage: db-image-recipe.sh <cache-root>}
self=$(readlink -f "${BASH_SOURCE[0]}")
# The image depends on the recipe below the marker line only.
hash=$(sed -n '/^# --- recipe ---/,$p' "$self" | sha256sum | cut -c1-16)
out=$cache_root/db-$hash

log() { printf '[db-image] %s\n' "$*" >&2; }

mkdir -p "$cache_root"
# Runs that need the same image wait for one build.
exec 8>"$out.lock"
flock 8

if [ -f "$out/done" ]; then
  log "cached image in $out"
  printf '%s\n' "$out"
  exit 0
fi

# The mirror is the machine's own Debian archive, read from its apt sources.
debian_mirror() {
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $3 ~ /^bookworm$/ {print $2; exit}' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { echo "cannot find the Debian archive address in the apt sources" >&2; return 1; }
  printf '%s' "$uri"
}

# --- recipe ---------------------------------------------------------------------
PACKAGES=systemd,systemd-sysv,dbus,ifupdown,isc-dhcp-client,iproute2,bash,postgresql-15
SUITE=bookworm
PG=15

rm -rf "$out"
mkdir -p "$out"
work=$out/work
mkdir -p "$work"
rootfs=$work/rootfs

started=$(date +%s)
mirror=$(debian_mirror)
log "debootstrap $SUITE (minbase + $PACKAGES)"
debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$rootfs" "$mirror" \
  >"$out/debootstrap.log" 2>&1 || { tail -n 30 "$out/debootstrap.log" >&2; exit 1; }
log "debootstrap took $(( $(date +%s) - started ))s"

run_in() { chroot "$rootfs" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

cat >"$rootfs/etc/network/interfaces" <<'EOF'
auto lo
iface lo inet loopback

source /etc/network/interfaces.d/*
EOF
cat >"$rootfs/etc/network/interfaces.d/eth0" <<'EOF'
auto eth0
iface eth0 inet dhcp
EOF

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

log "packing db.tar.xz"
tar --numeric-owner -cf - -C "$meta" metadata.yaml templates -C "$work" rootfs |
  xz -T2 -1 >"$out/db.tar.xz.part"
mv "$out/db.tar.xz.part" "$out/db.tar.xz"
rm -rf "$work"
log "image built in $(( $(date +%s) - started ))s"
touch "$out/done"
printf '%s\n' "$out"
