#!/usr/bin/env bash
# Builds the Debian binary package (Release) and leaves the .deb, its debug-symbol
# package, .buildinfo and .changes in OUT_DIR (default: build-deb/ in the checkout).
#
# dpkg-buildpackage writes its products beside the source tree, in the tree's parent
# directory, and leaves build state in debian/. Neither may touch the checkout (its
# parent may belong to someone else, as in CI), so the package is built from a
# staging copy of the checkout's files inside OUT_DIR.
#
# Usage: scripts/build-deb.sh [OUT_DIR]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/build-deb}")"
jobs="${JOBS:-$(nproc)}"
version="$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)"
stage="$out/stage"
src="$stage/vardel-korvu-$version"

rm -rf "$stage"
mkdir -p "$src"
# The checkout's files, tracked or new but not ignored, so no build directory (nor
# OUT_DIR itself) is copied. Files deleted but not yet staged are skipped.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard \
     | while IFS= read -r -d '' f; do
         if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
       done \
     | tar --null -T - -cf -) | tar -xf - -C "$src"
else
  tar -C "$root" --exclude-vcs --exclude='./build*' --exclude='./run' \
      --exclude='node_modules' -cf - . | tar -xf - -C "$src"
fi

# debhelper points HOME at a scratch directory; keep a configured compiler cache on
# the cache the caller uses. ccache's base_dir rewrites absolute source paths into
# relative ones, which -fmacro-prefix-map then no longer strips: the relay's log lines
# would name their source files "../../src/...". The staging path is stable, so the
# cache still hits from one package build to the next.
if command -v ccache >/dev/null 2>&1 && [ -z "${CCACHE_DIR:-}" ]; then
  CCACHE_DIR="$(ccache -k cache_dir)"
  export CCACHE_DIR
fi
unset CCACHE_BASEDIR

(cd "$src" && dpkg-buildpackage -us -uc -b -j"$jobs")

rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
mv "$stage"/*.deb "$stage"/*.buildinfo "$stage"/*.changes "$out"/
if compgen -G "$stage/*.ddeb" >/dev/null; then mv "$stage"/*.ddeb "$out"/; fi
rm -rf "$stage"
ls -l "$out"
