#!/usr/bin/env bash
# The CA's main job, end to end on this machine: a fresh runtime directory, a generated file CA
# key, the development gateway's root imported, `ca_service --no-ui` started, one certificate
# requested with an approval over the WebSocket link, shown by `ssh-keygen -L`; then everything
# is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what the demo builds and runs: the headless CA and the development gateway, in a tree of
# their own (build/demo: no window, tests or benchmarks; scripts/test.sh builds build/release).
bash scripts/install-deps.sh demo
echo "== building (first run takes a while)"
# The gateway first: its WebSocket units are the longest to compile, so they start early.
bash scripts/build.sh demo ca_devgateway ca_service >/dev/null

bin=build/demo/src/ca_service/ca_service
devgw=build/demo/tools/ca_devgateway
work=$(mktemp -d /tmp/ca_demo.XXXXXX)
ca_pid=""
cleanup() {
  if [ -n "$ca_pid" ]; then kill "$ca_pid" 2>/dev/null || true; wait "$ca_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_CONFIG_HOME="$work/config"
runtime="$XDG_CONFIG_HOME/corvane"
mkdir -p "$runtime/root_certs"
url="ws://127.0.0.1:${DEMO_PORT:-8443}/v1/ca/ws"
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

echo "== generating a file CA key"
"$bin" --generate-key "$runtime/ca_key.pem"

echo "== the development gateway's identity (its signing key and the approvers' root)"
identity=$("$devgw" --state-dir "$work/devgateway" --print-identity)
echo "$identity"
root_file=$(echo "$identity" | sed -n 's/^root certificate to import: //p')
cp "$root_file" "$runtime/root_certs/"

cat > "$runtime/ca_service.toml" <<TOML
[ca]
key_source = "file"
key_path = "ca_key.pem"
gateway_ws_url = "$url"
ca_token = "$token"
$(echo "$identity" | grep '^gateway_')
TOML

echo "== a fresh user key"
ssh-keygen -q -t ed25519 -N '' -C demo-user -f "$work/user"

echo "== starting ca_service --no-ui"
"$bin" --no-ui > "$work/ca.log" 2>&1 &
ca_pid=$!

echo "== the gateway asks for a 300 s certificate for principal 'demo', with one approval"
"$devgw" --url "$url" --token "$token" --state-dir "$work/devgateway" --wait 30 \
  --cert-out "$work/user-cert.pub" --do "sign demo $work/user.pub 300 demo-host"

echo "== ssh-keygen -L"
ssh-keygen -L -f "$work/user-cert.pub"

echo "== stopping the CA"
kill -TERM "$ca_pid"
wait "$ca_pid" || true
ca_pid=""
echo "== what the CA logged"
cat "$work/ca.log"
