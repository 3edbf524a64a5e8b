#!/usr/bin/env bash
# Host-side end-to-end tests: runs the given zun binary on project,
# repository, editor-configuration, switch and welcome commands in throw-away
# workspaces. Needs no Incus daemon and no root; Git remotes are local bare
# repositories, forms are driven through a real pseudo-terminal.
#
# Usage: tests/host_e2e/run.sh <zun-binary> [pytest arguments]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
zun=${1:?usage: tests/host_e2e/run.sh <zun-binary> [pytest arguments]}
shift
[ -x "$zun" ] || { echo "not an executable: $zun" >&2; exit 2; }

export ZUN_HOST_E2E_BIN
ZUN_HOST_E2E_BIN=$(readlink -f "$zun")
export PYTHONDONTWRITEBYTECODE=1
cd "$here"
exec /usr/bin/python3 -m pytest -p no:cacheprovider --rootdir "$here" --confcutdir "$here" -q -rfE "$@" .
