#!/usr/bin/env bash
# Installs zun's dependencies, builds and installs zun, then shows its main job.
# zun is installed as its Debian package; with PREFIX set, cmake --install
# puts the same files under PREFIX instead (PREFIX/bin must be on PATH).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if [ -n "${PREFIX:-}" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUN_TESTS=OFF -DZUN_BENCH=OFF >/dev/null
  ninja -C build/release
  cmake --install build/release --prefix "$PREFIX" >/dev/null
else
  deb=$(scripts/package.sh)
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$deb" >/dev/null
fi

demo_home=$(mktemp -d)
trap 'rm -rf "$demo_home"' EXIT
export XDG_CONFIG_HOME="$demo_home/.config"
zun --help
zun config show

# ---------------------------------------------------------------------------
# Main job, host side: Odoo checkouts cloned, a project set up without a form,
# its editor and tool configurations, `switch` and the welcome screen. All of
# it lives in the throw-away home above; the Odoo organisation's repositories
# are stood in for by local bare repositories (no network needed).
(
  export HOME="$demo_home"
  step() { printf '\n\033[1m### %s\033[0m\n' "$*"; }
  gitq() { git -c user.name=demo -c user.email=demo@example.invalid -c init.defaultBranch=main "$@"; }

  step "local stand-ins for the Odoo repositories (branch 17.0)"
  origin="$demo_home/origin"
  for repo in odoo enterprise design-themes industry; do
    work="$demo_home/seed/$repo"
    gitq init -q "$work"
    mkdir -p "$work/addons"
    echo "# $repo 17.0" >"$work/README.md"
    [ "$repo" = odoo ] && printf '#!/usr/bin/env python3\n' >"$work/odoo-bin"
    gitq -C "$work" add -A
    gitq -C "$work" commit -q -m "$repo 17.0"
    gitq -C "$work" branch 17.0
    gitq clone -q --bare "$work" "$origin/$repo"
  done
  export ZUN_GIT_BASE_URL="file://$origin"

  step "zun repo clone --version 17.0 --yes"
  zun repo clone --version 17.0 --yes
  ls -l "$demo_home/workspace/repos/odoo/17.0"

  step "zun project init (answers as flags, no form)"
  zun project init --name "Shop" --dir shop --edition community --version 17.0 --yes
  project="$demo_home/workspace/odoo/shop"
  (cd "$project" && find . | sort)
  sed -n '1,3p;/^db_/p' "$project/conf/odoo.conf"
  cat "$project/conf/zuns.yaml"

  step "editor and tool configurations, in the project directory"
  cd "$project"
  zun config vscode
  zun config zed
  zun config ruff
  zun config caddy
  zun config alloy
  cat .vscode/settings.json; echo
  cat .zed/settings.json; echo
  head -n 1 conf/Caddyfile

  step "zun switch shop"
  cd /
  cd "$(zun switch shop)"
  pwd
  zun switch nosuchproject || echo "(exit status $? for an unknown project)"

  step "zun repo update --version 17.0 --yes"
  zun repo update --version 17.0 --yes

  step "zun welcome"
  zun welcome
)

# ---------------------------------------------------------------------------
# Main job: a project container, created, started and stopped by zun.
# Everything happens in a private Incus daemon (own state directory and
# bridge, NAT off) and a throw-away configuration; the project image is built
# by `zun image build` from the end-to-end suite's local Debian base, its
# packages fetched through apt-cacher-ng on the demo bridge's gateway.
{ command -v debootstrap && command -v ssh-keygen; } >/dev/null || bash scripts/install-deps.sh --tests
e2e_lib=$PWD/tests/e2e/lib
zun_bin=$(command -v zun)
demo_state=/var/tmp/zun-demo
demo_user=zun-e2e
version=17.0
case "$version" in
  15.* | 16.* | 17.*) image_alias=odoo-jammy ;;
  *) image_alias=odoo-noble ;;
esac

say() { printf '\n\033[1m### %s\033[0m\n' "$*"; }
stop_demo() {
  "$e2e_lib/apt-proxy.sh" stop "$demo_state/apt-proxy" || true
  "$e2e_lib/daemon.sh" stop "$demo_state" || true
  rm -rf "$demo_home"
}
trap stop_demo EXIT

say "making (or reusing) the local Debian base"
base=$("$e2e_lib/base-image.sh" /var/cache/zun-e2e)

# zun runs as an unprivileged account, as on a workstation: its user ID is
# what the container's odoo user maps onto.
demo_uid=$("$e2e_lib/testuser.sh" "$demo_user")
work=$demo_state/work
user_home=$work/home
as_user() {
  env HOME="$user_home" XDG_CONFIG_HOME="$user_home/.config" PATH="$work/bin:$PATH" \
    LANG=C.UTF-8 INCUS_DIR="$INCUS_DIR" \
    setpriv --reuid="$demo_uid" --regid="$demo_uid" --clear-groups -- "$@"
}

say "starting a private Incus daemon"
ZUN_E2E_DAEMON_GROUP=$demo_user "$e2e_lib/daemon.sh" start "$demo_state" 10.187.46.1/24 zundemobr0
export INCUS_DIR=$demo_state/incus
incus image import "$base/base.tar.zst" --alias demo-base >/dev/null

say "zun image build $image_alias --from demo-base"
proxy=$("$e2e_lib/apt-proxy.sh" start "$demo_state/apt-proxy" 10.187.46.1)
zun=$zun_bin
# shellcheck source=../tests/e2e/lib/zun-build-env.sh
. "$e2e_lib/zun-build-env.sh"
zun_build_env "$demo_state/image-build"
run_zun image build "$image_alias" --from demo-base --apt-proxy "$proxy"
"$e2e_lib/apt-proxy.sh" stop "$demo_state/apt-proxy"
run_zun image list

say "a workstation for $demo_user with a project 'shop' on Odoo $version"
rm -rf --one-file-system "$work"
install -d -m 0755 -o "$demo_uid" -g "$demo_uid" "$work" "$work/bin"
cat >"$work/bin/sshconfig" <<'SH'
#!/bin/sh
# Stand-in for the host's sshconfig: turns ~/.ssh/sshconfig.csv into ~/.ssh/config.
awk -F';' -v ssh="$HOME/.ssh" 'NR > 1 { printf "Host %s\n  HostName %s\n  User %s\n  IdentityFile %s/%s\n  Port %s\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n\n", $2, $3, $4, ssh, $5, $6 }' \
  "$HOME/.ssh/sshconfig.csv" >"$HOME/.ssh/config"
SH
chmod 0755 "$work/bin/sshconfig"
as_user mkdir -p "$user_home"
as_user "$zun_bin" config show >/dev/null   # first run: zun.yaml with its defaults
zun_yaml=$user_home/.config/zun/zun.yaml
sed -i "s|^\( *socket:\).*|\1 $INCUS_DIR/unix.socket|" "$zun_yaml"
echo "$zun_yaml, pointed at the private daemon:"
grep -A6 '^incus:' "$zun_yaml"
repos=$user_home/workspace/repos/odoo
project=$user_home/workspace/odoo/shop
as_user mkdir -p "$repos/$version"/{odoo,enterprise,design-themes,industry} \
  "$project"/{addons,conf,data} "$user_home/.ssh"
# The suite's stand-in Odoo is the checkout's odoo-bin, run by odoo.service.
install -m 0755 -o "$demo_uid" -g "$demo_uid" "$e2e_lib/odoo-standin.py" "$repos/$version/odoo/odoo-bin"
as_user sh -c "printf '[options]\ndata_dir = /opt/odoo/data\n' >'$project/conf/odoo.conf'"
as_user sh -c "printf 'project:\n    name: shop\nodoo:\n    edition: community\n    version: \"$version\"\n' >'$project/conf/zuns.yaml'"
as_user sh -c "echo '# a module of the developer' >'$project/addons/hello.py'"
as_user ssh-keygen -q -t ed25519 -N '' -C demo -f "$user_home/.ssh/id_rsa"
as_user sh -c "echo 'prio;host;ip;user;key;port' >'$user_home/.ssh/sshconfig.csv'"

cd "$project"
say "zun instance create"
as_user "$zun_bin" instance create
incus config show shop 2>/dev/null | sed -n '/^config:/,/^ephemeral/p' | grep -E 'raw.idmap|limits|source|path:' || true

say "zun start"
as_user "$zun_bin" start
say "the SSH host list and a login with the installed key"
cat "$user_home/.ssh/sshconfig.csv"
# sshd may still be starting right after the address came.
for _ in $(seq 1 30); do
  as_user ssh -F "$user_home/.ssh/config" -o BatchMode=yes -o ConnectTimeout=5 shop.local true \
    2>/dev/null && break
  sleep 0.5
done
as_user ssh -F "$user_home/.ssh/config" -o BatchMode=yes -o ConnectTimeout=5 shop.local \
  'echo "logged in as $(id -un) ($(id -u)) on $(hostname)"; ls -ln /opt/odoo/addons' ||
  echo "(ssh login failed)"

say "zun stop"
as_user "$zun_bin" stop
incus list -c ns4 2>/dev/null
cd /
say "stopping the private daemon"
