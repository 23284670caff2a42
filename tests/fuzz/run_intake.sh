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
command -v clang++ >/dev/null || { echo "clang++ not found (install clang)" >&2; exit 1; }

targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#targets[@]} -eq 0 ] && targets=(snapshot_bundle control_intake)
mkdir -p "$out/obj"
# The targets' private store files; libFuzzer exits without running destructors.
scratch_base="${TMPDIR:-/tmp}"
[ -d /dev/shm ] && scratch_base=/dev/shm
export CA_FUZZ_SCRATCH="$(mktemp -d "$scratch_base/ca-fuzz-intake.XXXXXX")"
trap 'rm -rf "$CA_FUZZ_SCRATCH"' EXIT

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -DFMT_SHARED -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -DSPDLOG_SHARED_LIB
       -I"$root/src" -I"$root/tests")
common=()
for b in bytes json_text ossl quoted logging time; do common+=("$root/src/ca_service/base/$b.cpp"); done
common+=("$root"/src/ca_service/permchain/*.cpp "$root/src/ca_service/core/sqlite.cpp")
common+=("$root"/src/ca_service/intake/*.cpp)
common+=("$root/tests/intake/chain_pair.cpp" "$root/tests/permchain/chain_world.cpp")

cxx=(clang++)
command -v ccache >/dev/null && cxx=(ccache clang++)

obj_of() { echo "$out/obj/$(echo "${1#$root/}" | tr / _).o"; }
# Compiles, two at a time, each source whose object is older than it or than any header it may
# include.
compile() {
  local s o running=0
  for s in "$@"; do
    o="$(obj_of "$s")"
    if [ ! -f "$o" ] || [ "$s" -nt "$o" ] ||
       [ -n "$(find "$root/src" "$root/tests/intake" "$root/tests/permchain" -name '*.h' -newer "$o" -print -quit)" ]; then
      "${cxx[@]}" "${flags[@]}" -c "$s" -o "$o" &
      running=$((running + 1))
      if [ "$running" -ge 2 ]; then wait -n; running=$((running - 1)); fi
    fi
  done
  wait
}

for t in "${targets[@]}"; do
  case "$t" in
    snapshot_bundle) extra=("$root/tests/intake/replacement_world.cpp") ;;
    control_intake) extra=("$root/tests/intake/control_root.cpp") ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
  esac
  srcs=("${common[@]}" "${extra[@]}" "$here/${t}_fuzz.cpp")
  compile "${srcs[@]}"
  objs=()
  for s in "${srcs[@]}"; do objs+=("$(obj_of "$s")"); done
  clang++ -fsanitize=fuzzer,address,undefined "${objs[@]}" -lcrypto -lsqlite3 -lspdlog -lfmt \
    -lpthread -o "$out/${t}_fuzz"
  mkdir -p "$out/corpus/$t" "$out/seeds/$t" "$out/findings/$t"
  # The seeds are valid inputs that only the target's own fixture can make; -runs=0 writes them.
  CA_FUZZ_SEED_DIR="$out/seeds/$t" "$out/${t}_fuzz" -runs=0 >/dev/null 2>&1
  "$out/${t}_fuzz" -max_total_time="$seconds" -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$t/" "$@" "$out/corpus/$t" "$out/seeds/$t"
done
