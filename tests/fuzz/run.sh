#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (outside the normal CMake build) and runs each for
# FUZZ_SECONDS (default 60). Usage: tests/fuzz/run.sh [target...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${FUZZ_OUT:-$root/build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"
command -v clang++ >/dev/null || { echo "clang++ not found (install clang)" >&2; exit 1; }
mkdir -p "$out"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -DFMT_SHARED -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -DSPDLOG_SHARED_LIB -I"$root/src")
base=(bytes json_text ossl quoted logging time)
libs=(-lcrypto -lspdlog -lfmt -lpthread)

build() {
  local name="$1"; shift
  local srcs=()
  for b in "${base[@]}"; do srcs+=("$root/src/ca_service/base/$b.cpp"); done
  for c in "$@"; do srcs+=("$root/src/ca_service/core/$c.cpp"); done
  clang++ "${flags[@]}" "${srcs[@]}" "$here/${name}_fuzz.cpp" "${libs[@]}" -o "$out/${name}_fuzz"
}

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(cert_decode canonical_json)
for t in "${targets[@]}"; do
  case "$t" in
    cert_decode) build cert_decode pki/identity_cert ;;
    canonical_json) build canonical_json pki/gateway_verifier pki/json_fields ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
  esac
  mkdir -p "$out/corpus_$t"
  "$out/${t}_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$out/corpus_$t" "$here/seeds/$t" \
    2>&1 | tail -n 25
done
