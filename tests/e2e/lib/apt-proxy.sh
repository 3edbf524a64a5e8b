#!/usr/bin/env bash
# Debian's apt-cacher-ng as the apt proxy of the suite's image builds: it
# listens on the test bridge's gateway address only and forwards to the
# machine's own Debian archive (read from its apt sources), so the builder
# instances talk to nothing but the host.
#
#   apt-proxy.sh start <dir> <address>   prints the proxy URL
#   apt-proxy.sh stop <dir>
#
# <dir> holds its configuration, log, pid file and package cache.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/debian-archive.sh
. "$here/../../../scripts/debian-archive.sh"
log() { printf '[apt-proxy] %s\n' "$*" >&2; }
PORT=3142

proxy_stop() { # dir
  local pid
  pid=$(cat "$1/apt-cacher-ng.pid" 2>/dev/null) || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$1/apt-cacher-ng.pid"
}

proxy_start() { # dir address
  local dir=$1 address=$2 mirror
  mkdir -p "$dir/conf" "$dir/cache" "$dir/log"
  proxy_stop "$dir"
  mirror=$(debian_archive)
  cat >"$dir/conf/acng.conf" <<CONF
CacheDir: $dir/cache
LogDir: $dir/log
SupportDir: /usr/lib/apt-cacher-ng
BindAddress: $address
Port: $PORT
Remap-debrep: file:deb_mirror*.gz /debian ; $mirror
ExThreshold: 4
ReportPage: acng-report.html
CONF
  log "apt-cacher-ng on $address:$PORT"
  setsid apt-cacher-ng -c "$dir/conf" ForeGround=1 </dev/null >>"$dir/log/stdout.log" 2>&1 &
  echo $! >"$dir/apt-cacher-ng.pid"
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/$address/$PORT") 2>/dev/null; then
      printf 'http://%s:%s\n' "$address" "$PORT"
      return 0
    fi
    sleep 0.1
  done
  log "apt-cacher-ng did not start; its log:"
  tail -n 20 "$dir/log/"*.log >&2 || true
  proxy_stop "$dir"
  return 1
}

case "${1:-}" in
  start) proxy_start "${2:?dir}" "${3:?address}" ;;
  stop) proxy_stop "${2:?dir}" ;;
  *) echo "usage: apt-proxy.sh start <dir> <address> | stop <dir>" >&2; exit 2 ;;
esac
