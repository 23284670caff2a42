#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the unit tests in a normal build and
# again under AddressSanitizer + UndefinedBehaviorSanitizer, then the end-to-end tests (real
# binary, real sshd, real pcscd). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export AWS_EC2_METADATA_DISABLED=true

echo "== build (release)"
bash scripts/build.sh release

# The release tests spend most of their time waiting on the processes they start, so the sanitizer
# build runs beside them at the lowest priority and takes only the CPU they leave idle. It has its
# own process group, so a failure here stops it too; its output follows the tests'.
asan_log=$(mktemp /tmp/ca_asan_build.XXXXXX)
asan_build=""
stop_asan_build() {
  if [ -n "$asan_build" ]; then kill -- "-$asan_build" 2>/dev/null || true; fi
  rm -f "$asan_log"
}
trap stop_asan_build EXIT
set -m
nice -n 19 bash scripts/build.sh asan unit_tests < /dev/null > "$asan_log" 2>&1 &
asan_build=$!
set +m

echo "== unit and end-to-end tests (release)"
ctest --test-dir build/release --output-on-failure --timeout 600 -j2

echo "== package (build, contents, install into a scratch root, one certificate)"
bash scripts/package-test.sh

echo "== build (asan+ubsan: the unit tests and what they run; started with the release tests)"
asan_status=0
wait "$asan_build" || asan_status=$?
asan_build=""
if [ "$asan_status" -ne 0 ]; then
  cat "$asan_log"
  echo "test.sh: the sanitizer build failed (exit $asan_status)" >&2
  exit "$asan_status"
fi
tail -n 1 "$asan_log"
echo "== unit tests (asan+ubsan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure --timeout 900 -j2 -L unit
