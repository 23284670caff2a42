# shellcheck shell=bash
# Shared by scripts/package-test.sh and scripts/package-unit-test.sh (sourced; the caller
# defines `fail`).

# Sets up a CA runtime directory for a file key and the development gateway: generates the key
# with the given ca_service, imports the gateway's approval root (its state in
# <scratch>/devgateway) and writes ca_service.toml for <url> and <token>. Prints the key's
# fingerprint as ssh-keygen -L shows it: "SHA256:" and unpadded base64.
# Usage: setup_file_ca <ca_service> <ca_devgateway> <runtime dir> <scratch dir> <url> <token>
setup_file_ca() {
  local bin=$1 devgw=$2 runtime=$3 scratch=$4 url=$5 token=$6 fp_hex identity
  mkdir -p "$runtime/root_certs"
  "$bin" --generate-key "$runtime/ca_key.pem" 2>"$scratch/keygen.log" ||
    fail "ca_service --generate-key: $(cat "$scratch/keygen.log")"
  fp_hex=$(sed -n 's/.*fingerprint=SHA256:\([0-9a-f]\{64\}\).*/\1/p' "$scratch/keygen.log")
  [ -n "$fp_hex" ] || fail "no fingerprint in: $(cat "$scratch/keygen.log")"
  identity=$("$devgw" --state-dir "$scratch/devgateway" --print-identity)
  cp "$(sed -n 's/^root certificate to import: //p' <<<"$identity")" "$runtime/root_certs/"
  cat >"$runtime/ca_service.toml" <<TOML
[ca]
key_source = "file"
key_path = "ca_key.pem"
gateway_ws_url = "$url"
ca_token = "$token"
$(grep '^gateway_' <<<"$identity")
TOML
  echo "SHA256:$(echo "$fp_hex" | tr a-f A-F | basenc --base16 -d | base64 | tr -d =)"
}
