#!/usr/bin/env bash
# Installs zun's dependencies, builds and installs zun, then shows its main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUN_TESTS=OFF -DZUN_BENCH=OFF >/dev/null
ninja -C build/release
cmake --install build/release --prefix "${PREFIX:-/usr/local}" >/dev/null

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
