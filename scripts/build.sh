#!/usr/bin/env bash
# Configures and builds with CMake and Ninja. Usage: scripts/build.sh [release|demo|asan] [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
# Cache hits across checkouts in different folders (CI clones elsewhere).
export CCACHE_BASEDIR="$PWD"
# Builds carry -g, and ccache would otherwise hash the working directory into every entry.
export CCACHE_NOHASHDIR=1
preset="${1:-release}"
shift || true
if [ ! -f "build/$preset/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build "build/$preset" -- "$@"
