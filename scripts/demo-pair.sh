#!/usr/bin/env bash
# A CA pair with a permission chain, end to end on this machine: two ca_service processes (an
# active CA and its standby), each with one outbound WebSocket to the development relay; the
# deployment root (ca_permroot) starts the chain with a genesis, commits one command that both
# stores then hold, and the active CA issues one certificate, shown by `ssh-keygen -L`.
# Everything listens on loopback only and is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
echo "== building (first run takes a while)"
bash scripts/build.sh release ca_service ca_devgateway ca_permroot >/dev/null

bin=$PWD/build/release/src/ca_service/ca_service
devgw=$PWD/build/release/tools/ca_devgateway
root_tool=$PWD/build/release/tools/ca_permroot
work=$(mktemp -d /tmp/ca_pair_demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port=${DEMO_PAIR_PORT:-8453}
admin_port=${DEMO_PAIR_ADMIN_PORT:-8454}
url="ws://127.0.0.1:$port/v1/ca/ws"
relay="http://127.0.0.1:$admin_port"
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
deployment=demo-deployment

echo "== the deployment root's key"
root_out=$("$root_tool" keygen --out "$work/root.pem")
echo "$root_out"
root_fp=$(echo "$root_out" | sed -n 's/^permchain_root_fp = "\(.*\)"$/\1/p')

echo "== the development gateway's identity (its signing key and the approvers' root)"
identity=$("$devgw" --state-dir "$work/devgateway" --print-identity)
root_cert=$(echo "$identity" | sed -n 's/^root certificate to import: //p')

# One CA: its runtime directory, CA key, record key and configuration. Prints the record key's
# public key and the SSH key's fingerprint (hex) for the genesis.
setup_ca() {
  local ca_id=$1
  local runtime="$work/$ca_id/corvane"
  mkdir -p "$runtime/root_certs"
  cp "$root_cert" "$runtime/root_certs/"
  local key_out record_out
  key_out=$(XDG_CONFIG_HOME="$work/$ca_id" "$bin" --generate-key "$runtime/ca_key.pem" 2>&1)
  record_out=$(XDG_CONFIG_HOME="$work/$ca_id" "$bin" --generate-record-key "$runtime/record_key.pem" 2>/dev/null)
  cat > "$runtime/ca_service.toml" <<TOML
[ca]
ca_id = "$ca_id"
key_source = "file"
key_path = "ca_key.pem"
gateway_ws_url = "$url"
ca_token = "$token"
permchain_enabled = true
permchain_root_fp = "$root_fp"
permchain_record_key = "record_key.pem"
$(echo "$identity" | grep '^gateway_')
TOML
  echo "$(echo "$record_out" | sed -n 's/^record_pub=//p') $(echo "$key_out" | sed -n 's/.*fingerprint=SHA256:\([0-9a-f]*\).*/\1/p')"
}

echo "== two CAs: ca-a (to become active) and ca-b (its standby)"
read -r a_pub a_ssh <<<"$(setup_ca ca-a)"
read -r b_pub b_ssh <<<"$(setup_ca ca-b)"
echo "ca-a record key $a_pub"
echo "ca-b record key $b_pub"

echo "== starting the relay and both CAs"
"$devgw" --relay --url "$url" --token "$token" --admin-port "$admin_port" --state-dir "$work/devgateway" \
  --route ca-a=ca-b --route ca-b=ca-a > "$work/relay.log" 2>&1 &
pids+=($!)
for ca_id in ca-a ca-b; do
  XDG_CONFIG_HOME="$work/$ca_id" "$bin" --no-ui > "$work/$ca_id.log" 2>&1 &
  pids+=($!)
done
for _ in $(seq 1 100); do
  if curl -sf "$relay/connected" 2>/dev/null | grep -q '"ca-a", "ca-b"\|"ca-a","ca-b"'; then break; fi
  sleep 0.2
done
curl -sf "$relay/connected"; echo

echo "== genesis: the root names ca-a active and ca-b standby"
"$root_tool" genesis --root "$work/root.pem" --deployment "$deployment" \
  --active-id ca-a --active-pub "$a_pub" --active-ssh-fp "$a_ssh" \
  --standby-id ca-b --standby-pub "$b_pub" --standby-ssh-fp "$b_ssh" \
  --relay "$relay" --to ca-a

echo "== one command: the root imports a phone key"
"$root_tool" keygen --out "$work/phone.pem" > "$work/phone.txt"
phone_pub=$(sed -n 's/^root_pubkey_hex = "\(.*\)"$/\1/p' "$work/phone.txt")
"$root_tool" command --root "$work/root.pem" --deployment "$deployment" --relay "$relay" --to ca-a \
  --action phone.import --field "phone_pubkey_hex=$phone_pub"

echo "== both stores hold the same chain"
for ca_id in ca-a ca-b; do
  db="$work/$ca_id/corvane/perm_chain.db"
  echo "$ca_id: $(sqlite3 "$db" 'SELECT ca_state, head_seq, head_hash FROM perm_state')"
done

echo "== the active CA issues a 300 s certificate for principal 'demo'"
ssh-keygen -q -t ed25519 -N '' -C demo-user -f "$work/user"
body=$(printf '{"public_key": "%s", "principal": "demo", "valid_seconds": 300}' "$(cat "$work/user.pub")")
curl -sf -X POST --data "$body" "$relay/sign/ca-a" > "$work/answer.json"
python3 - "$work/answer.json" "$work/user-cert.pub" <<'PY'
import base64, json, sys
answer = json.load(open(sys.argv[1]))
if "certificate" not in answer:
    sys.exit("no certificate: " + answer.get("error", json.dumps(answer)))
blob = base64.b64decode(answer["certificate"])
kind = blob[4:4 + int.from_bytes(blob[:4], "big")].decode()
open(sys.argv[2], "w").write(f"{kind} {answer['certificate']} demo-user\n")
PY

echo "== ssh-keygen -L"
ssh-keygen -L -f "$work/user-cert.pub"
