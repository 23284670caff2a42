#!/usr/bin/env bash
# Builds the Debian package of ca_service: the release build of the two installed programs,
# then cpack (cmake/install.cmake) with the Depends found by dpkg-shlibdeps. Prints the path of
# the .deb on its last line. Extra arguments go to ninja (for example -j1).
# Usage: scripts/package.sh [ninja args...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh release ca_service ca_permroot "$@" >&2

# The changelog is dated by the commit, so one commit packs to the same files.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi

out=build/release/package
rm -f "$out"/*.deb
cpack --config build/release/CPackConfig.cmake >&2
debs=("$out"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package: expected one .deb in $out, found: ${debs[*]}" >&2
  exit 1
fi
echo "$PWD/${debs[0]}"
