#!/usr/bin/env bash
# Makes sure the unprivileged account that runs zun in the end-to-end suite
# exists, with the same number for its user and group ID (zun maps one host
# number onto the container's odoo user and group), and that root may map that
# ID into containers (raw.idmap needs it in /etc/subuid and /etc/subgid).
#
# Usage: testuser.sh <name>   prints the ID
set -euo pipefail

name=${1:?usage: testuser.sh <name>}

same_ids() {
  local uid gid
  uid=$(id -u "$name" 2>/dev/null) || return 1
  gid=$(id -g "$name")
  [ "$uid" = "$gid" ]
}

if ! same_ids; then
  if id "$name" >/dev/null 2>&1; then
    userdel "$name"
    getent group "$name" >/dev/null && groupdel "$name"
  fi
  for n in $(seq 2901 2999); do
    if ! getent passwd "$n" >/dev/null && ! getent group "$n" >/dev/null; then
      groupadd --gid "$n" "$name"
      useradd --uid "$n" --gid "$n" --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin "$name"
      break
    fi
  done
  same_ids || { echo "cannot create the test account $name" >&2; exit 1; }
fi

id=$(id -u "$name")
for f in /etc/subuid /etc/subgid; do
  grep -qx "root:$id:1" "$f" 2>/dev/null || printf 'root:%s:1\n' "$id" >>"$f"
done
printf '%s\n' "$id"
