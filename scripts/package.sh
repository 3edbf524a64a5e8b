#!/usr/bin/env bash
# Builds the Debian package zun_<version>_<arch>.deb with dpkg-buildpackage
# and checks it with lintian.
#
# Usage: scripts/package.sh [output directory]   (default: build/package)
#
# The package is built from a copy of this tree (the files git tracks or
# would track, as they are on disk), so nothing is written beside the
# checkout; the copy carries the commit of HEAD, which `zun version` shows.
# Prints the path of the .deb on standard output; the build log, the lintian
# report and the list of the package's files stay in the output directory.
# Settings: ZUN_JOBS (parallel jobs, default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/build/package}
jobs=${ZUN_JOBS:-$(nproc)}

fail() {
  echo "package: $*" >&2
  exit 1
}
say() { echo "package: $*" >&2; }

command -v dpkg-buildpackage >/dev/null || fail "dpkg-buildpackage is missing (scripts/install-deps.sh installs it)"
command -v dh >/dev/null || fail "debhelper is missing (scripts/install-deps.sh installs it)"
version=$(dpkg-parsechangelog -S Version)
# A release names its version in both changelogs: the one for people must
# not lag behind the one the package is made from.
grep -qE "^## \[?${version//./\\.}\]?( |$)" CHANGELOG.md ||
  fail "CHANGELOG.md has no section for $version, the version of debian/changelog"

mkdir -p "$out"
out=$(cd "$out" && pwd)
src=$out/zun-$version
rm -rf --one-file-system "$src"
rm -f "$out"/zun_* "$out"/zun-dbgsym_*
mkdir -p "$src"

say "copying the source tree to $src"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do
    # A tracked file deleted on disk is left out, as the build would see it.
    [ -e "$file" ] && printf '%s\0' "$file"
  done |
  tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
if stamp=$(TZ=UTC git -C "$root" log -1 --date=iso-strict-local --format=%cd/%H 2>/dev/null); then
  printf '%s\n' "$stamp" >"$src/.zun-commit"
fi

if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
log=$out/build.log
say "building zun $version with dpkg-buildpackage -j$jobs (log: $log)"
if ! (cd "$src" && dpkg-buildpackage -b -us -uc -j"$jobs") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  fail "dpkg-buildpackage failed (log: $log)"
fi
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=$out/zun_${version}_${arch}.deb
[ -f "$deb" ] || fail "dpkg-buildpackage made no $deb"
rm -rf --one-file-system "$src"

dpkg-deb -c "$deb" >"$out/files.txt"
say "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB, $(grep -vc '/$' "$out/files.txt") files (list: $out/files.txt)"

if command -v lintian >/dev/null; then
  say "lintian (report: $out/lintian.txt)"
  # Every warning left is overridden with its reason in
  # debian/zun.lintian-overrides; a new one fails the build.
  status=0
  lintian --fail-on error,warning --display-info --show-overrides "$out"/zun_"${version}"_"${arch}".changes \
    >"$out/lintian.txt" 2>&1 || status=$?
  cat "$out/lintian.txt" >&2
  [ "$status" -eq 0 ] || fail "lintian found errors or warnings in the package (report: $out/lintian.txt)"
else
  say "lintian is not installed: the package was not checked"
fi
printf '%s\n' "$deb"
