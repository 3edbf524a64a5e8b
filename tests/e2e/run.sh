#!/usr/bin/env bash
# End-to-end suite: runs the given zun binary against a private Incus daemon
# started here, on images that zun itself builds (zun image build) from a
# local Debian base.
#
# Usage: tests/e2e/run.sh <zun-binary> [pytest arguments] [test files]
#
# Test files (test_db.py, tests/e2e/test_db.py::test_name) run alone; with
# none given the whole suite runs.
#
# Needs root (the daemon, debootstrap, apt-cacher-ng, the test account). Settings:
#   ZUN_E2E_STATE  state directory of the daemon and the tests [/var/tmp/zun-e2e]
#   ZUN_E2E_CACHE  image cache, keyed by recipe hash [/var/cache/zun-e2e]
#   ZUN_E2E_BRIDGE, ZUN_E2E_CIDR  the daemon's bridge and its address, so that
#                  two suites with their own state directories can run side by
#                  side [zune2ebr0, 10.187.43.1/24]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
zun=${1:?usage: tests/e2e/run.sh <zun-binary> [pytest arguments]}
shift
[ -x "$zun" ] || { echo "not an executable: $zun" >&2; exit 2; }
zun=$(readlink -f "$zun")
[ "$(id -u)" -eq 0 ] || { echo "the end-to-end suite must run as root" >&2; exit 2; }

state=${ZUN_E2E_STATE:-/var/tmp/zun-e2e}
cache=${ZUN_E2E_CACHE:-/var/cache/zun-e2e}
test_user=zun-e2e

started=$(date +%s)
base=$("$here/lib/base-image.sh" "$cache")
echo "[e2e] base ready after $(( $(date +%s) - started ))s: $base"

test_id=$("$here/lib/testuser.sh" "$test_user")

mkdir -p "$state"
chmod 0711 "$state"
# One run at a time per state directory (and bridge): a second run waits.
exec 9>"$state.lock"
if ! flock -n 9; then
  echo "[e2e] waiting for another run of the suite to finish" >&2
  flock 9
fi
cleanup() {
  "$here/lib/daemon.sh" stop "$state/images-daemon" || true
  "$here/lib/daemon.sh" stop "$state" || true
  "$here/lib/apt-proxy.sh" stop "$state/apt-proxy" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ZUN_E2E_DAEMON_GROUP=$test_user "$here/lib/daemon.sh" start "$state" \
  "${ZUN_E2E_CIDR:-10.187.43.1/24}" "${ZUN_E2E_BRIDGE:-zune2ebr0}"
export INCUS_DIR=$state/incus

# Project instances of version 17.0 use odoo-jammy, 18.0 odoo-noble; the
# latter never gets an address, for the tests of the wait bound. The
# database server image is pg-e2e (PostgreSQL 15); the tests that need a
# server name it as Database.Image with Database.Version 15.
cidr=${ZUN_E2E_CIDR:-10.187.43.1/24}
"$here/lib/zun-images.sh" "$zun" "$state" "$cache" "$base" "${cidr%/*}"
"$here/lib/daemon.sh" check "$state" odoo-jammy ||
  { echo "[e2e] containers cannot run on this machine; see above" >&2; exit 1; }
# The daemon answers on HTTPS too, for the tests that reach it as a remote.
"$here/lib/daemon.sh" https "$state" >/dev/null
echo "[e2e] daemon and images ready after $(( $(date +%s) - started ))s"

rm -rf --one-file-system "$state/work"
mkdir -p "$state/work"
chmod 0711 "$state/work"

export ZUN_E2E_BIN=$zun ZUN_E2E_STATE=$state
export ZUN_E2E_CIDR=${ZUN_E2E_CIDR:-10.187.43.1/24}
export ZUN_E2E_USER=$test_user ZUN_E2E_UID=$test_id
export PYTHONDONTWRITEBYTECODE=1
# pytest runs in this folder: a test file named from elsewhere is made absolute.
args=()
targets=(.)
for arg in "$@"; do
  file=${arg%%::*}
  if [[ $file == *.py && ( -f $file || -f $here/$file ) ]]; then
    [ -f "$file" ] && arg=$(readlink -f "$file")${arg#"$file"}
    targets=()
  fi
  args+=("$arg")
done
status=0
(cd "$here" && /usr/bin/python3 -m pytest -p no:cacheprovider -q -rfE "${args[@]}" "${targets[@]}") </dev/null || status=$?

# The same daemon made a one-member cluster: the tests that run over HTTPS
# run once more over HTTPS, as a team reaches its cluster, last, since a
# cluster cannot be turned back.
member=zun-e2e-member
if incus cluster enable "$member" >/dev/null; then
  echo "[e2e] the daemon is now the one-member cluster $member"
  cluster_status=0
  (cd "$here" && ZUN_E2E_CLUSTER=$member /usr/bin/python3 -m pytest -p no:cacheprovider -q -rfE \
    -m over_https -k "not unix" "${args[@]}" "${targets[@]}") </dev/null || cluster_status=$?
  # 5: the arguments selected none of them.
  [ "$cluster_status" -eq 0 ] || [ "$cluster_status" -eq 5 ] || status=$cluster_status
else
  echo "[e2e] cannot make the daemon a cluster" >&2
  status=1
fi
echo "[e2e] finished after $(( $(date +%s) - started ))s"
exit "$status"
