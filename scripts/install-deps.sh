#!/usr/bin/env bash
# Installs the Debian packages a job needs. Usage: scripts/install-deps.sh [all|demo]
#   all (the default): the build, the tests, the window, the benchmarks and the Debian package.
#   demo: only what scripts/demo.sh builds and runs (the headless CA and the development gateway),
#         so that a new machine shows its first certificate sooner.
# Idempotent: packages already present are skipped, and apt runs only when something is missing.
set -euo pipefail

DEMO_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libssl-dev libsqlite3-dev
  libboost1.81-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  libcpp-httplib-dev libcurl4-openssl-dev
  libpcsclite-dev
  openssh-client
)

# Everything: the demo's packages and what the tests, the window, the benchmarks and the Debian
# package add to them.
PACKAGES=(
  "${DEMO_PACKAGES[@]}"
  git lld sqlite3
  pcscd vsmartcard-vpcd yubico-piv-tool
  libsecret-1-dev
  qt6-base-dev qt6-qpa-plugins xvfb fonts-dejavu-core fonts-noto-color-emoji
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server procps
  clang libclang-rt-14-dev
  # the Debian package (scripts/package.sh) and its checks (scripts/package-test.sh)
  dpkg-dev file lintian desktop-file-utils systemd
)

case "${1:-all}" in
  all) wanted=("${PACKAGES[@]}") ;;
  demo) wanted=("${DEMO_PACKAGES[@]}") ;;
  *) echo "install-deps: unknown set '$1' (all or demo)" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
