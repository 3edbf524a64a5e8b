#!/usr/bin/env bash
# Runs a private Incus daemon with its own state directory, storage pool and
# bridge, so that tests never touch the machine's own daemon.
#
#   daemon.sh start <state-dir> [<bridge-cidr>|none] [<bridge-name>]
#   daemon.sh stop <state-dir>
#   daemon.sh https <state-dir>   make the daemon listen on HTTPS at a free
#                                 loopback port (once); prints the address
#   daemon.sh check <state-dir> <image-alias>   start a throw-away instance to
#                                 see whether containers can run here at all
#
# The daemon's state is <state-dir>/incus and its socket
# <state-dir>/incus/unix.socket. The bridge has NAT and IPv6 off: instances
# reach nothing but the bridge itself.
set -euo pipefail

INCUSD=/usr/libexec/incus/incusd
log() { printf '[daemon] %s\n' "$*" >&2; }

daemon_env() { # state-dir
  export INCUS_DIR=$1/incus
  unset INCUS_SOCKET INCUS_CONF
  export PATH=/usr/libexec/incus:/usr/sbin:/usr/bin:/sbin:/bin
}

daemon_pid() { # state-dir
  local pid
  pid=$(cat "$1/incusd.pid" 2>/dev/null) || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  printf '%s' "$pid"
}

# Containers need the host ID range of root for their base map, plus the
# single host IDs that raw.idmap maps into them.
ensure_subid() { # file id count
  local file=$1 id=$2 count=$3
  grep -qx "root:$id:$count" "$file" 2>/dev/null && return 0
  printf 'root:%s:%s\n' "$id" "$count" >>"$file"
}

# A killed daemon can leave device and storage mounts in its state directory;
# they must go before anything there is removed.
unmount_under() { # dir
  awk -v p="$1/" 'index($2, p) == 1 {print $2}' /proc/self/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
}

daemon_start() { # state-dir cidr bridge
  local state=$1 cidr=${2:-10.187.43.1/24} bridge=${3:-zune2ebr0}
  mkdir -p "$state"
  state=$(readlink -f "$state")
  daemon_env "$state"
  if daemon_pid "$state" >/dev/null; then
    log "a daemon of an interrupted run is still up; stopping it"
    daemon_stop "$state"
    daemon_env "$state"
  fi
  if [ "$cidr" != none ] && ip link show "$bridge" >/dev/null 2>&1; then
    ip link delete "$bridge"
  fi
  # A stale state from an interrupted run would keep old instances and images.
  unmount_under "$state"
  rm -rf --one-file-system "$INCUS_DIR"
  mkdir -p "$INCUS_DIR"
  chmod 0711 "$state" "$INCUS_DIR"
  local f
  for f in /etc/subuid /etc/subgid; do
    awk -F: '$1 == "root" && $3 >= 65536 {found=1} END {exit !found}' "$f" 2>/dev/null ||
      ensure_subid "$f" 1000000 1000000000
  done

  log "starting incusd in $INCUS_DIR"
  setsid "$INCUSD" --group "${ZUN_E2E_DAEMON_GROUP:-root}" --logfile "$state/incusd.log" \
    </dev/null >>"$state/incusd.out" 2>&1 &
  echo $! >"$state/incusd.pid"
  if ! incus admin waitready --timeout 60 >/dev/null 2>&1; then
    log "daemon did not become ready; its log:"
    tail -n 30 "$state/incusd.log" >&2 || true
    daemon_stop "$state"
    return 1
  fi
  incus config set images.auto_update_interval 0
  incus config set images.remote_cache_expiry 1
  incus storage create default dir >/dev/null
  incus profile device add default root disk path=/ pool=default >/dev/null
  if [ "$cidr" = none ]; then
    log "daemon ready (socket $INCUS_DIR/unix.socket, no network)"
    return 0
  fi
  incus network create "$bridge" ipv4.address="$cidr" ipv4.nat=false \
    ipv6.address=none ipv4.dhcp=true >/dev/null
  incus profile device add default eth0 nic network="$bridge" name=eth0 >/dev/null
  echo "$bridge" >"$state/bridge"
  log "daemon ready (socket $INCUS_DIR/unix.socket, bridge $bridge $cidr)"
}

daemon_stop() { # state-dir
  local state=$1 pid
  [ -d "$state" ] || return 0
  state=$(readlink -f "$state")
  daemon_env "$state"
  pid=$(daemon_pid "$state") || { log "no daemon running for $state"; return 0; }
  log "stopping incusd ($pid)"
  # Running instances are stopped by the shutdown; give them a short grace.
  if ! timeout 120 incus admin shutdown --timeout 60 >/dev/null 2>&1; then
    log "shutdown did not finish; killing the daemon"
    kill -TERM "$pid" 2>/dev/null || true
    sleep 2
  fi
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$pid" 2>/dev/null || true
  # The bridge goes with a clean shutdown; remove it ourselves otherwise.
  local bridge
  bridge=$(cat "$state/bridge" 2>/dev/null || true)
  if [ -n "$bridge" ] && ip link show "$bridge" >/dev/null 2>&1; then
    ip link delete "$bridge" 2>/dev/null || true
  fi
  unmount_under "$state"
  rm -f "$state/incusd.pid"
}

# Starts a throw-away instance from an imported image to learn whether
# containers can run in this environment; prints the reason when not.
daemon_check() { # state-dir image-alias
  local state=$1 alias=$2
  daemon_env "$(readlink -f "$state")"
  if ! incus launch "$alias" zun-e2e-probe >"$state/probe.out" 2>&1; then
    log "a container cannot start here:"
    cat "$state/probe.out" >&2
    incus info --show-log zun-e2e-probe 2>&1 | tail -n 20 >&2 || true
    incus delete --force zun-e2e-probe >/dev/null 2>&1 || true
    return 1
  fi
  incus delete --force zun-e2e-probe >/dev/null 2>&1 || true
}

daemon_https() { # state-dir
  daemon_env "$(readlink -f "$1")"
  local address port
  address=$(incus config get core.https_address)
  if [ -z "$address" ]; then
    port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    address=127.0.0.1:$port
    incus config set core.https_address "$address"
  fi
  printf '%s\n' "$address"
}

case "${1:-}" in
  start) shift; daemon_start "$@" ;;
  stop) shift; daemon_stop "$@" ;;
  check) shift; daemon_check "$@" ;;
  https) shift; daemon_https "$@" ;;
  *) echo "usage: daemon.sh start|stop|check|https <state-dir> ..." >&2; exit 2 ;;
esac
