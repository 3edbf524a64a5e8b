#!/usr/bin/env bash
# The suite's images, built by the zun under test with `zun image build` from
# the local base (base-image.sh), packages reaching the builders through
# apt-cacher-ng on the bridge's gateway (apt-proxy.sh). Imports into the
# running daemon (INCUS_DIR):
#   odoo-jammy  the project image (projects of version 17.0)
#   odoo-noble  the same with eth0 left unconfigured, so its instances never
#               get an IPv4 address (projects of version 18.0, for the tests
#               of the wait bound)
#   pg-e2e      the database server image, PostgreSQL 15 from bookworm
# and leaves the base imported as e2e-base, for the tests of image builds.
# The built images are exported to <cache-root>/built-<key>/, the key taken
# over zun's recipe hashes, the base and the variant part of this script, so
# a later run only imports them.
#
# Usage: zun-images.sh <zun> <state-dir> <cache-root> <base-dir> <gateway-address>
set -euo pipefail

zun=${1:?zun} state=${2:?state} cache_root=${3:?cache} base=${4:?base} gateway=${5:?gateway}
self=$(readlink -f "${BASH_SOURCE[0]}")
here=$(dirname "$self")
: "${INCUS_DIR:?INCUS_DIR of the running daemon}"
log() { printf '[images] %s\n' "$*" >&2; }

# zun as the image builder: root, with a configuration of its own.
# shellcheck source=zun-build-env.sh
. "$here/zun-build-env.sh"
zun_build_env "$state/image-build"

incus image import "$base/base.tar.zst" --alias e2e-base >/dev/null
recipes=$(run_zun image list --json | /usr/bin/python3 -c '
import json, sys
rows = {row["alias"]: row["current_recipe"] for row in json.load(sys.stdin)}
print(rows["odoo-jammy"], rows["pg-e2e"])')
key=$( (echo "$recipes"; basename "$base"; sed -n '/^# --- variant ---/,$p' "$self") | sha256sum | cut -c1-16)
out=$cache_root/built-$key

import_cached() {
  incus image import "$(ls "$out"/project.tar*)" --alias odoo-jammy >/dev/null
  incus image import "$(ls "$out"/noaddr.tar*)" --alias odoo-noble >/dev/null
  incus image import "$(ls "$out"/db.tar*)" --alias pg-e2e >/dev/null
}

exec 8>"$out.lock"
flock 8
if [ -f "$out/done" ]; then
  log "cached images in $out"
  import_cached
  exit 0
fi

proxy_dir=$state/apt-proxy
proxy=$("$here/apt-proxy.sh" start "$proxy_dir" "$gateway")
trap '"$here/apt-proxy.sh" stop "$proxy_dir"' EXIT
started=$(date +%s)
log "zun image build odoo-jammy and pg-e2e from the local base through $proxy"
# The two builds run side by side: most of a build waits on downloads and on
# the disk, and each alias has a lock of its own.
run_zun image build pg-e2e --from e2e-base --apt-proxy "$proxy" 2>"$state/pg-e2e-build.log" &
db_build=$!
run_zun image build odoo-jammy --from e2e-base --apt-proxy "$proxy"
wait "$db_build" || { cat "$state/pg-e2e-build.log" >&2; exit 1; }
cat "$state/pg-e2e-build.log" >&2
log "zun builds took $(( $(date +%s) - started ))s"

# --- variant ---------------------------------------------------------------------
variant=zun-e2e-noaddr
incus init odoo-jammy "$variant" >/dev/null
printf '# eth0 is left unconfigured: instances of this image never get an address\n' |
  incus file push - "$variant/etc/network/interfaces.d/eth0"
# Uncompressed: compressing took most of the variant's time, and the cached
# tarball imports faster so.
incus publish "$variant" --alias odoo-noble --compression none >/dev/null
incus delete "$variant"
log "variant odoo-noble published after $(( $(date +%s) - started ))s"

rm -rf "$out.part"
mkdir -p "$out.part"
incus image export odoo-jammy "$out.part/project" >/dev/null
incus image export odoo-noble "$out.part/noaddr" >/dev/null
incus image export pg-e2e "$out.part/db" >/dev/null
rm -rf "$out"
mv "$out.part" "$out"
touch "$out/done"
log "images built and cached in $out after $(( $(date +%s) - started ))s"
