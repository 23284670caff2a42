#!/usr/bin/env bash
# Builds the snapshot-bundle and control-intake fuzz targets with clang (ASan + UBSan +
# libFuzzer) straight from the sources they need, outside the CMake build, writes their seed
# corpora, and runs each for FUZZ_SECONDS (default 120) in one process. Findings land in
# $FUZZ_OUT/findings/<target>/.
# Usage: tests/fuzz/run_intake.sh [snapshot_bundle|control_intake ...] [-- libFuzzer options]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${FUZZ_OUT:-$root/build/fuzz-intake}"
seconds="${FUZZ_SECONDS:-120}"

targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#targets[@]} -eq 0 ] && targets=(snapshot_bundle control_intake)
# The targets' private store files; libFuzzer exits without running destructors.
scratch_base="${TMPDIR:-/tmp}"
[ -d /dev/shm ] && scratch_base=/dev/shm
export CA_FUZZ_SCRATCH="$(mktemp -d "$scratch_base/ca-fuzz-intake.XXXXXX")"
trap 'rm -rf "$CA_FUZZ_SCRATCH"' EXIT

source "$here/intake_build.sh"

for t in "${targets[@]}"; do
  case "$t" in
    snapshot_bundle) extra=("$root/tests/support/chain/replacement_world.cpp") ;;
    control_intake) extra=("$root/tests/support/chain/control_root.cpp") ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
  esac
  link_target "${t}_fuzz" "${common[@]}" "${extra[@]}" "$here/${t}_fuzz.cpp"
  mkdir -p "$out/corpus/$t" "$out/seeds/$t" "$out/findings/$t"
  # The seeds are valid inputs that only the target's own fixture can make; -runs=0 writes them.
  CA_FUZZ_SEED_DIR="$out/seeds/$t" "$out/${t}_fuzz" -runs=0 >/dev/null 2>&1
  "$out/${t}_fuzz" -max_total_time="$seconds" -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$t/" "$@" "$out/corpus/$t" "$out/seeds/$t"
done
