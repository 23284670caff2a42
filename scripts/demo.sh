#!/usr/bin/env bash
# The CA's main job in miniature: a fresh runtime directory, a generated file CA key, one OpenSSH
# user certificate for a fresh user key, shown by ssh-keygen -L.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh release ca_service ca_issue_sample >/dev/null

work=$(mktemp -d /tmp/ca_demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
bin=build/release/src/ca_service/ca_service

echo "== generating a file CA key"
"$bin" --generate-key "$work/ca_key.pem"

echo "== a fresh user key"
ssh-keygen -q -t ed25519 -N '' -C demo-user -f "$work/user"

echo "== signing a 300 s certificate for principal 'demo' through the signing core"
build/release/tools/ca_issue_sample "$work/ca_key.pem" "$work/user.pub" demo demo-request-1 > "$work/user-cert.pub"

echo "== ssh-keygen -L"
ssh-keygen -L -f "$work/user-cert.pub"
