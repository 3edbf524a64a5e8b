#!/usr/bin/env bash
# kill -9 at random moments in a series of `zun image build` runs, on a
# daemon of its own: after each kill the alias must name a complete image
# (one the daemon lists, with its recipe property), and the next build must
# remove what the killed one left (its builder instance, a published image no
# alias names). Prints, per round, the step the build was in when killed and
# what the next build found, then the counts.
#
# Usage: sudo tests/e2e/kill_build_loop.sh <zun-binary> <built-images-dir> [rounds]
# <built-images-dir> is one of the suite's cached image sets
# (<cache>/built-<key>, made by tests/e2e/run.sh); its project image is the
# base of the builds. Settings:
#   ZUN_KILL_STATE   state directory of its daemon [/var/tmp/zun-kill-loop]
#   ZUN_KILL_BRIDGE, ZUN_KILL_CIDR  its bridge [zunkillbr0, 10.199.44.1/24]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
zun=$(readlink -f "${1:?usage: kill_build_loop.sh <zun-binary> <built-images-dir> [rounds]}")
built=${2:?usage: kill_build_loop.sh <zun-binary> <built-images-dir> [rounds]}
rounds=${3:-10}
state=${ZUN_KILL_STATE:-/var/tmp/zun-kill-loop}
cidr=${ZUN_KILL_CIDR:-10.199.44.1/24}
bridge=${ZUN_KILL_BRIDGE:-zunkillbr0}
alias=kill-trial
builder=zun-build-$alias

cleanup() {
  "$here/lib/apt-proxy.sh" stop "$state/apt-proxy" || true
  "$here/lib/daemon.sh" stop "$state" || true
}
trap cleanup EXIT
"$here/lib/daemon.sh" start "$state" "$cidr" "$bridge"
export INCUS_DIR=$state/incus
incus image import "$(ls "$built"/project.tar*)" --alias odoo-jammy >/dev/null
proxy=$("$here/lib/apt-proxy.sh" start "$state/apt-proxy" "${cidr%/*}")
# shellcheck source=lib/zun-build-env.sh
. "$here/lib/zun-build-env.sh"
zun_build_env "$state/image-build"
build_args=(image build odoo-jammy --from odoo-jammy --as "$alias" --apt-proxy "$proxy" --force)
# A build in the background whose $! is zun itself, so that kill -9 hits it.
build_in_background() { # log
  (exec env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" NO_COLOR=1 \
    "$zun" "${build_args[@]}" >/dev/null 2>"$1") &
}

# Images no alias names that a build of the alias published.
orphans() {
  incus query "/1.0/images?recursion=1" | /usr/bin/python3 -c '
import json, sys
print(sum(1 for i in json.load(sys.stdin)
          if not i["aliases"] and i["properties"].get("zun.builder") == sys.argv[1]))' "$builder"
}
has_builder() { incus query "/1.0/instances/$builder" >/dev/null 2>&1; }
# The alias names an image the daemon lists, with its recipe property.
alias_complete() {
  local target
  target=$(incus query "/1.0/images/aliases/$alias" 2>/dev/null |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["target"])') || return 0  # no alias yet
  incus query "/1.0/images/$target" | /usr/bin/python3 -c '
import json, sys
image = json.load(sys.stdin)
sys.exit(0 if image["properties"].get("zun.recipe") and image["size"] > 0 else 1)'
}

# A first complete build gives the alias an image and the length of a build.
started=$(date +%s)
run_zun "${build_args[@]}" >/dev/null 2>"$state/kill-first.log"
length=$(( $(date +%s) - started ))
echo "[kill] a whole build takes ${length}s"

killed=0 bad_alias=0 builders_left=0 orphans_left=0 removed_next=0
for round in $(seq "$rounds"); do
  delay=$(( RANDOM % length + 1 ))
  build_in_background "$state/kill-round.log"
  pid=$!
  sleep "$delay"
  if kill -9 "$pid" 2>/dev/null; then killed=$((killed + 1)); fi
  wait "$pid" 2>/dev/null || true
  step=$(grep -aE '^[a-z ]+ \.\.\.$' "$state/kill-round.log" | tail -n 1 | sed 's/ \.\.\.$//' || true)
  builder_now=0; has_builder && builder_now=1
  orphans_now=$(orphans)
  alias_ok=yes; alias_complete || { alias_ok=no; bad_alias=$((bad_alias + 1)); }
  builders_left=$((builders_left + builder_now))
  orphans_left=$((orphans_left + orphans_now))
  # The next build (here a round of its own, or the last one) removes them.
  if [ "$builder_now" = 1 ] || [ "$orphans_now" != 0 ]; then
    build_in_background "$state/kill-next.log"
    next=$!
    sleep 15
    kill -9 "$next" 2>/dev/null || true
    wait "$next" 2>/dev/null || true
    if grep -aq "an interrupted build of $alias left" "$state/kill-next.log"; then
      removed_next=$((removed_next + 1))
    fi
  fi
  echo "[kill] round $round: killed after ${delay}s in '${step:-start}'; builder left: $builder_now, unnamed images left: $orphans_now, alias complete: $alias_ok"
done

# One build to its end: nothing may be left afterwards.
run_zun "${build_args[@]}" >/dev/null 2>"$state/kill-last.log"
final_builder=0; has_builder && final_builder=1
final_orphans=$(orphans)
final_ok=yes; alias_complete || final_ok=no
echo "[kill] rounds $rounds, killed $killed, alias incomplete $bad_alias times;" \
  "left after kills: builders $builders_left, unnamed images $orphans_left;" \
  "next build reported removing them $removed_next times;" \
  "after a whole build: builder $final_builder, unnamed images $final_orphans, alias complete $final_ok"
[ "$bad_alias" = 0 ] && [ "$final_builder" = 0 ] && [ "$final_orphans" = 0 ] && [ "$final_ok" = yes ]
