#!/usr/bin/env bash
# The Debian package end to end: builds it (scripts/package.sh), checks its contents and control
# fields, lints it, verifies the systemd user unit and the desktop entry, unpacks it into a
# scratch root and runs the CA installed there: a generated file key, a headless start against
# the development gateway on loopback, one certificate checked with ssh-keygen -L, and the
# shipped CA bundle found when the system trust store is empty, and the window that the desktop
# entry opens; then the user unit under a user manager (scripts/package-unit-test.sh). Exits non-zero with a message on the first check that
# fails. Extra arguments go to ninja (for example -j1).
# Environment: PKG_TEST_PORT, the first loopback port to try for the gateway (default 18443).
set -euo pipefail
cd "$(dirname "$0")/.."
export AWS_EC2_METADATA_DISABLED=true
# shellcheck source=scripts/package-lib.sh
source scripts/package-lib.sh

fail() {
  echo "package-test: FAIL: $*" >&2
  exit 1
}
ok() { echo "package-test: ok: $*"; }

work=$(mktemp -d /tmp/ca_pkgtest.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

deb=$(bash scripts/package.sh "$@" | tail -n 1)
[ -f "$deb" ] || fail "scripts/package.sh printed no package path (got '$deb')"
bash scripts/build.sh release ca_devgateway "$@" >/dev/null
devgw=build/release/tools/ca_devgateway
ok "built $deb"

# --- contents -------------------------------------------------------------------------------
dpkg-deb -c "$deb" >"$work/contents"
# "path mode" per entry, without the leading "." and the trailing "/" of directories.
awk '{ p = $NF; sub(/^\./, "", p); sub(/\/$/, "", p); print p, $1 }' "$work/contents" >"$work/paths"
expect_file() { # path mode
  local line
  line=$(awk -v p="$1" '$1 == p { print $2 }' "$work/paths")
  [ -n "$line" ] || fail "the package lacks $1"
  [ "$line" = "$2" ] || fail "$1 has mode $line, expected $2"
}
expect_file /usr/bin/ca_service -rwxr-xr-x
expect_file /usr/bin/ca_permroot -rwxr-xr-x
expect_file /usr/lib/systemd/user/ca_service.service -rw-r--r--
expect_file /usr/share/applications/ca_service.desktop -rw-r--r--
expect_file /usr/share/ca_service/ca-bundle.pem -rw-r--r--
for doc in README.md operator.md copyright changelog.gz; do
  expect_file "/usr/share/doc/ca-service/$doc" -rw-r--r--
done
for page in ca_service ca_permroot; do
  expect_file "/usr/share/man/man1/$page.1.gz" -rw-r--r--
done
outside=$(awk '$1 != "" && $1 !~ /^\/usr(\/|$)/ || $1 ~ /^\/usr\/local(\/|$)/ { print $1 }' "$work/paths")
[ -z "$outside" ] || fail "the package installs outside /usr: $outside"
ok "contents"

# --- control fields ---------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^project(ca_service VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(field Package)" = "ca-service" ] || fail "Package is '$(field Package)', expected ca-service"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', expected $version"
for name in Maintainer Description Section Priority Architecture; do
  [ -n "$(field "$name")" ] || fail "the control field $name is empty"
done
depends=$(field Depends)
# Found by dpkg-shlibdeps from the binaries: each library the CA links shows up as its package.
for lib in libc6 libssl3 libsqlite3-0 libcurl4 libpcsclite1; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
apt-get install --simulate --no-install-recommends "$(realpath "$deb")" >"$work/apt.out" 2>&1 ||
  fail "apt cannot install the package: $(tail -n 5 "$work/apt.out")"
ok "control fields; Depends: $depends"

# --- lintian ----------------------------------------------------------------------------------
if command -v lintian >/dev/null; then
  if ! lintian --fail-on error "$deb" >"$work/lintian.out" 2>&1; then
    cat "$work/lintian.out" >&2
    fail "lintian reports errors"
  fi
  grep -E '^[EW]: ' "$work/lintian.out" || true
  ok "lintian: no errors"
else
  echo "package-test: skipped: lintian is not installed (apt-get install lintian)"
fi

# --- unpack -----------------------------------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root/usr/lib/systemd/user/ca_service.service"
desktop="$root/usr/share/applications/ca_service.desktop"
bin="$root/usr/bin/ca_service"

# --- systemd user unit --------------------------------------------------------------------------
grep -qx 'ExecStart=/usr/bin/ca_service --no-ui' "$unit" ||
  fail "the unit does not start /usr/bin/ca_service --no-ui: $(grep '^ExecStart' "$unit")"
# The sandbox leaves exactly the runtime directory writable.
[ "$(grep -E '^(ReadWritePaths|ProtectSystem|ProtectHome)=' "$unit" | sort | tr '\n' ' ')" = \
  'ProtectHome=read-only ProtectSystem=strict ReadWritePaths=%E/corvane ' ] ||
  fail "the unit's writable paths are not exactly the runtime directory"
if command -v systemd-analyze >/dev/null; then
  # verify checks that ExecStart's program exists, so the copy under test points into the
  # scratch root. It exits 0 after a mistyped key or value but reports it, so any report fails.
  mkdir -p "$work/verify" "$work/xdg-runtime"
  chmod 700 "$work/xdg-runtime"
  verify() { # unit file -> its report; the exit status of verify
    XDG_RUNTIME_DIR="$work/xdg-runtime" systemd-analyze --user --man=no verify "$1" 2>&1
  }
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/verify/ca_service.service"
  if ! report=$(verify "$work/verify/ca_service.service") || [ -n "$report" ]; then
    fail "systemd-analyze verify on the user unit: ${report:-non-zero exit}"
  fi
  # The same check on a copy with one key mistyped must complain, or it proves nothing.
  sed -i 's/^ProtectSystem=/ProtectSytem=/' "$work/verify/ca_service.service"
  report=$(verify "$work/verify/ca_service.service") || true
  [ -n "$report" ] || fail "systemd-analyze verify does not notice a mistyped key"
  ok "systemd-analyze --user verify"
else
  echo "package-test: skipped: systemd-analyze is not installed (apt-get install systemd)"
fi

# --- desktop entry ------------------------------------------------------------------------------
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$root/usr/bin/$exec_name" ] || fail "the desktop entry runs '$exec_name', not in /usr/bin"
if command -v desktop-file-validate >/dev/null; then
  report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
  [ -z "$report" ] || echo "$report"
  ok "desktop-file-validate"
else
  echo "package-test: skipped: desktop-file-validate is not installed (apt-get install desktop-file-utils)"
fi

# --- the installed CA issues one certificate ----------------------------------------------------
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() { # first port -> the first of 20 from there that nothing listens on
  local p
  for p in $(seq "$1" $(($1 + 19))); do
    port_busy "$p" || { echo "$p"; return; }
  done
  fail "no free loopback port from $1 on; set PKG_TEST_PORT"
}
port=$(free_port "${PKG_TEST_PORT:-18443}")
url="ws://127.0.0.1:$port/v1/ca/ws"

export XDG_CONFIG_HOME="$work/config"
runtime="$XDG_CONFIG_HOME/corvane"
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
fp_ssh=$(setup_file_ca "$bin" "$devgw" "$runtime" "$work" "$url" "$token")

ssh-keygen -q -t ed25519 -N '' -C package-test -f "$work/user"
# From the runtime directory, as the user unit starts it.
(cd "$runtime" && exec "$bin" --no-ui) >"$work/ca.log" 2>&1 &
pids+=($!)
if ! timeout 90 "$devgw" --url "$url" --token "$token" --state-dir "$work/devgateway" --wait 30 \
  --cert-out "$work/user-cert.pub" --do "sign pkgtest $work/user.pub 300 pkgtest-host" \
  >"$work/devgw.log" 2>&1; then
  cat "$work/devgw.log" "$work/ca.log" >&2
  fail "the development gateway got no certificate from the installed CA"
fi
ssh-keygen -L -f "$work/user-cert.pub" >"$work/cert.txt" || fail "ssh-keygen -L cannot read the certificate"
if ! grep -q 'Type: ssh-ed25519-cert-v01@openssh.com user certificate' "$work/cert.txt" ||
  ! grep -q "Signing CA: ED25519 $fp_ssh " "$work/cert.txt" ||
  ! grep -Eq '^ +pkgtest$' "$work/cert.txt"; then
  cat "$work/cert.txt" >&2
  fail "the certificate is not a user certificate for pkgtest signed by the generated key $fp_ssh"
fi
sed 's/^/    /' "$work/cert.txt"
ok "the installed CA issued one certificate"

# --- the shipped CA bundle ---------------------------------------------------------------------
# With the system trust store emptied, the installed CA must find the bundle beside it for a
# wss:// gateway (nothing listens there; the link builds its TLS set-up before connecting).
sed "s|^gateway_ws_url = .*|gateway_ws_url = \"wss://127.0.0.1:$port/v1/ca/ws\"|" \
  "$runtime/ca_service.toml" >"$work/tls.toml"
SSL_CERT_FILE=/nonexistent SSL_CERT_DIR=/nonexistent \
  "$bin" --no-ui --config "$work/tls.toml" >"$work/tls.log" 2>&1 &
pids+=($!)
expected_bundle="$root/usr/bin/../share/ca_service/ca-bundle.pem"
for _ in $(seq 1 100); do
  grep -qF "using the shipped CA bundle: $expected_bundle" "$work/tls.log" && break
  sleep 0.1
done
grep -qF "using the shipped CA bundle: $expected_bundle" "$work/tls.log" || {
  cat "$work/tls.log" >&2
  fail "the installed CA did not load its shipped CA bundle $expected_bundle"
}
ok "the installed CA falls back to its shipped CA bundle"
# --- the desktop entry's command opens the window ------------------------------------------------
# Its own runtime directory, the same key, a gateway address where nothing listens; Qt draws
# offscreen. The window runs until SIGTERM, and the CA never falls back to headless.
window_home="$work/window"
mkdir -p "$window_home/corvane"
printf '[ca]\nkey_source = "file"\nkey_path = "%s"\ngateway_ws_url = "ws://127.0.0.1:%s/v1/ca/ws"\n' \
  "$runtime/ca_key.pem" "$(free_port $((port + 1)))" >"$window_home/corvane/ca_service.toml"
(cd "$window_home" && XDG_CONFIG_HOME="$window_home" QT_QPA_PLATFORM=offscreen \
  exec "$root/usr/bin/$exec_name") >"$work/window.log" 2>&1 &
window_pid=$!
pids+=("$window_pid")
for _ in $(seq 1 100); do
  grep -q 'WS client connecting' "$work/window.log" && break
  sleep 0.1
done
sleep 1
if ! kill -0 "$window_pid" 2>/dev/null || grep -q 'headless' "$work/window.log"; then
  cat "$work/window.log" >&2
  fail "'$exec_name' from the desktop entry did not open the window"
fi
kill -TERM "$window_pid"
status=0
timeout 10 tail --pid="$window_pid" -f /dev/null || fail "the window did not close on SIGTERM"
wait "$window_pid" || status=$?
[ "$status" = 0 ] || fail "the window ended with status $status: $(tail -n 5 "$work/window.log")"
ok "the desktop entry's command opens the window"

# --- the user unit, started by a user manager ---------------------------------------------------
bash scripts/package-unit-test.sh "$root" "$devgw" "$(free_port $((port + 1)))"
echo "package-test: all checks passed"
