#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build/fuzz and runs each for
# FUZZ_SECONDS (default 60) on the seed corpora. Findings land in build/fuzz/findings/.
# Usage: tests/fuzz/run.sh [target ...]   (default: every permchain target)
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_EACH="${FUZZ_SECONDS:-60}"
BUILD=build/fuzz
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCA_BUILD_FUZZ=ON -DCA_SANITIZE=ON -DCA_BUILD_TESTS=OFF -DCA_BUILD_BENCH=OFF -DCA_BUILD_UI=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(permchain_decode_fuzz permchain_check_fuzz); fi
ninja -C "$BUILD" -j2 permchain_fuzz_seeds "${targets[@]}"
"$BUILD/tests/fuzz/permchain_fuzz_seeds" "$BUILD/seeds"
mkdir -p "$BUILD/findings"
for t in "${targets[@]}"; do
  corpus="$BUILD/corpus/$t"
  mkdir -p "$corpus"
  case "$t" in
    permchain_decode_fuzz) seeds="$BUILD/seeds/decode" ;;
    permchain_check_fuzz) seeds="$BUILD/seeds/check" ;;
    *) seeds="" ;;
  esac
  echo "== $t for ${SECONDS_EACH}s"
  "$BUILD/tests/fuzz/$t" -max_total_time="$SECONDS_EACH" -dict="$BUILD/seeds/permchain.dict" \
    -artifact_prefix="$BUILD/findings/$t-" -print_final_stats=1 "$corpus" $seeds
done
