#!/usr/bin/env bash
# Builds the standby ACK fuzz target with clang (ASan + UBSan + libFuzzer) straight from the
# sources it needs, outside the CMake build, and runs it for FUZZ_SECONDS (default 120).
# Findings land in $FUZZ_OUT/findings/. Usage: tests/fuzz/run_standby.sh [libFuzzer options]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${FUZZ_OUT:-$root/build/fuzz-standby}"
seconds="${FUZZ_SECONDS:-120}"
command -v clang++ >/dev/null || { echo "clang++ not found (install clang)" >&2; exit 1; }
mkdir -p "$out/obj" "$out/corpus" "$out/findings"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -DFMT_SHARED -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -DSPDLOG_SHARED_LIB
       -I"$root/src" -I"$root/tests")
srcs=()
for b in bytes json_text ossl quoted logging time; do srcs+=("$root/src/ca_service/base/$b.cpp"); done
srcs+=("$root"/src/ca_service/permchain/*.cpp "$root/src/ca_service/core/sqlite.cpp")
srcs+=("$root"/src/ca_service/intake/*.cpp)
srcs+=("$root/tests/intake/chain_pair.cpp" "$root/tests/permchain/chain_world.cpp"
       "$here/standby_ack_fuzz.cpp")

objs=()
for s in "${srcs[@]}"; do
  o="$out/obj/$(echo "${s#$root/}" | tr / _).o"
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] ||
     [ -n "$(find "$root/src" "$root/tests/intake" "$root/tests/permchain" -name '*.h' -newer "$o" -print -quit)" ]; then
    clang++ "${flags[@]}" -c "$s" -o "$o"; fi
  objs+=("$o")
done
clang++ -fsanitize=fuzzer,address,undefined "${objs[@]}" -lcrypto -lsqlite3 -lspdlog -lfmt -lpthread \
  -o "$out/standby_ack_fuzz"
"$out/standby_ack_fuzz" -max_total_time="$seconds" -max_len=2048 -print_final_stats=1 \
  -artifact_prefix="$out/findings/" "$@" "$out/corpus"
