# Shared by the image recipes: run as root inside the builder instance by
# `zun image build`, before the recipe proper. Settings come in the
# environment: ZUN_APT_PROXY (an apt proxy URL, may be empty).
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

step() { printf '\n### %s\n' "$*"; }
die() { printf 'recipe: %s\n' "$*" >&2; exit 1; }

. /etc/os-release
step "base: ${PRETTY_NAME:-unknown}"

if [ -n "${ZUN_APT_PROXY:-}" ]; then
  printf 'Acquire::http::Proxy "%s";\nAcquire::https::Proxy "DIRECT";\n' "$ZUN_APT_PROXY" \
    >/etc/apt/apt.conf.d/00zun-build-proxy
fi

# The instance may still be bringing its network up. Any index that cannot
# be fetched is a failure: an image must not be built from stale or missing
# package lists (a broken proxy would otherwise go unnoticed).
tries=0
until apt-get update --error-on=any; do
  tries=$((tries + 1))
  [ "$tries" -lt 5 ] || die "apt-get update failed $tries times"
  sleep 3
done

# True when the archive offers a package (a real one, not a virtual name).
available() {
  apt-cache policy "$1" 2>/dev/null | grep -q '^  Candidate: [^(]'
}

# Installs every named package the archive offers and lists the ones it
# lacks in /usr/share/zun/missing-packages (one line each), so an image says
# what it goes without.
install_available() {
  present=""
  for package in "$@"; do
    if available "$package"; then
      present="$present $package"
    else
      echo "not in this base's archive: $package"
      mkdir -p /usr/share/zun
      echo "$package" >>/usr/share/zun/missing-packages
    fi
  done
  # shellcheck disable=SC2086
  [ -z "$present" ] || apt-get install -y --no-install-recommends $present
}

install_required() {
  apt-get install -y --no-install-recommends "$@"
}

# What every image leaves out: the build's proxy, package caches, the
# machine identity (made at each instance's first boot).
finish_image() {
  step "cleaning up"
  rm -f /etc/apt/apt.conf.d/00zun-build-proxy
  apt-get clean
  rm -rf /var/lib/apt/lists/* /root/zun-recipe /tmp/* 2>/dev/null || true
  : >/etc/machine-id
  rm -f /var/lib/dbus/machine-id
}

# DHCP on eth0 where the base does not bring it up itself (netplan,
# systemd-networkd or ifupdown already configured for it).
ensure_dhcp_eth0() {
  if ls /etc/netplan/*.yaml >/dev/null 2>&1 || ls /etc/systemd/network/*.network >/dev/null 2>&1 ||
    grep -qs 'eth0' /etc/network/interfaces /etc/network/interfaces.d/* 2>/dev/null; then
    return 0
  fi
  mkdir -p /etc/systemd/network
  printf '[Match]\nName=eth0\n\n[Network]\nDHCP=ipv4\n' >/etc/systemd/network/eth0.network
  systemctl enable systemd-networkd
}
