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
echo "== unit and end-to-end tests (release)"
ctest --test-dir build/release --output-on-failure --timeout 600 -j2

echo "== package (build, contents, install into a scratch root, one certificate)"
bash scripts/package-test.sh

echo "== build (asan+ubsan: the unit tests and what they run)"
bash scripts/build.sh asan unit_tests
echo "== unit tests (asan+ubsan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure --timeout 900 -j2 -L unit
