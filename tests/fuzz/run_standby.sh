#!/usr/bin/env bash
# Builds the standby ACK fuzz target with clang (ASan + UBSan + libFuzzer) straight from the
# sources it needs, outside the CMake build, and runs it for FUZZ_SECONDS (default 120).
# Findings land in $FUZZ_OUT/findings/. Usage: tests/fuzz/run_standby.sh [libFuzzer options]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${FUZZ_OUT:-$root/build/fuzz-standby}"
seconds="${FUZZ_SECONDS:-120}"
mkdir -p "$out/corpus" "$out/findings"
source "$here/intake_build.sh"

link_target standby_ack_fuzz "${common[@]}" "$here/standby_ack_fuzz.cpp"
"$out/standby_ack_fuzz" -max_total_time="$seconds" -max_len=2048 -print_final_stats=1 \
  -artifact_prefix="$out/findings/" "$@" "$out/corpus"
