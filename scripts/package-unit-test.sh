#!/usr/bin/env bash
# The package's systemd user unit under a real user manager (run by scripts/package-test.sh).
# Inside a private mount namespace, with the unpacked package overlaid on /usr, a throwaway
# account's `systemd --user` starts ca_service.service as installed, and the checks are:
#   - with no runtime directory the unit creates it (0700) and the CA starts (no sandbox set-up
#     failure) and reaches pcscd through the sandbox;
#   - with a file key and the development gateway at ws://localhost, the CA issues a certificate;
#   - under the unit's sandbox only the runtime directory (and the private /tmp) is writable.
# Needs root on a machine whose PID 1 is not systemd (a CI container or VM): anything else, or a
# machine where the namespace, the overlay or a cgroup cannot be set up, skips with a message.
# Usage: scripts/package-unit-test.sh <unpacked package root> <ca_devgateway> <loopback port>
set -euo pipefail
# shellcheck source=scripts/package-lib.sh
source "$(dirname "$0")/package-lib.sh"

skip() {
  echo "package-test: skipped: the user unit under a user manager: $*"
  exit 0
}
fail() {
  echo "package-test: FAIL: the user unit under a user manager: $*" >&2
  exit 1
}

if [ "${1:-}" = "--inside" ]; then
  skip_note=$2
  shift 2
  inside=1
else
  inside=0
fi
root=$(realpath "$1")
devgw=$(realpath "$2")
port=$3

# --- outside: preconditions, then the same script inside a private mount namespace ------------
if [ "$inside" = 0 ]; then
  [ "$(id -u)" = 0 ] || skip "needs root"
  [ ! -d /run/systemd/system ] || skip "systemd runs this machine; try the unit in a real user session"
  for tool in unshare setpriv /lib/systemd/systemd systemctl; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
  done
  [ -d /home ] || skip "no /home"
  # The inside says in this file why it skips (exit status 77).
  skip_note=$(mktemp)
  status=0
  unshare --mount --propagation private bash "$0" --inside "$skip_note" "$root" "$devgw" "$port" ||
    status=$?
  reason=$(cat "$skip_note")
  rm -f "$skip_note"
  [ "$status" != 77 ] || skip "${reason:-set-up failed}"
  exit "$status"
fi

# --- inside -------------------------------------------------------------------------------------
not_here() {
  echo "$*" >"$skip_note"
  exit 77
}

home=$(mktemp -d /home/ca-unit-test.XXXXXX)
user=${home##*/}
user=${user//./-}
uid=4242
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
cgroups=()
manager=""
pcscd=""
cleanup() {
  if [ -n "$manager" ]; then
    kill -TERM "$manager" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$manager" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -z "$pcscd" ] || kill "$pcscd" 2>/dev/null || true
  # Whatever is left in the test's cgroups goes, then the cgroups themselves, innermost first.
  for cg in "${cgroups[@]}"; do
    echo $$ >"${cg%/*}/cgroup.procs" 2>/dev/null || true
    left=$(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null || true)
    # shellcheck disable=SC2086 # one pid a word
    [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
  done
  sleep 0.2
  for cg in "${cgroups[@]}"; do
    find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  rm -rf "$home"
}
trap cleanup EXIT

mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr 2>/dev/null ||
  not_here "cannot overlay the package on /usr"
[ -x /usr/bin/ca_service ] || fail "the overlay shows no /usr/bin/ca_service"
# A /run of its own, a tmpfs as on a booted machine (a unit's namespace keeps it then), holding
# what systemd as PID 1 makes at boot and a user manager relies on: the marker that systemd runs
# the machine, the mount point of a unit's namespace, and the nodes that stand in for paths a
# unit may not see. pcscd's socket goes there too.
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/systemd /run/user /run/pcscd
mkdir /run/systemd/system /run/systemd/unit-root
mkdir -m 0755 /run/systemd/inaccessible
mkdir -m 0000 /run/systemd/inaccessible/dir
install -m 0000 /dev/null /run/systemd/inaccessible/reg
mkfifo -m 0000 /run/systemd/inaccessible/fifo
mknod -m 0000 /run/systemd/inaccessible/chr c 0 0
mknod -m 0000 /run/systemd/inaccessible/blk b 0 0

mkdir -p "$home/.etc"
for f in passwd group shadow; do cp "/etc/$f" "$home/.etc/$f"; done
echo "$user:x:$uid:$uid::$home:/bin/sh" >>"$home/.etc/passwd"
echo "$user:x:$uid:" >>"$home/.etc/group"
echo "$user:!:19000::::::" >>"$home/.etc/shadow"
for f in passwd group shadow; do mount --bind "$home/.etc/$f" "/etc/$f"; done
chown "$uid:$uid" "$home"
chmod 0755 "$home"
runtime_user=/run/user/$uid
mkdir -m 0700 "$runtime_user"
chown "$uid:$uid" "$runtime_user"

# The manager needs a cgroup of its own that it may write: one per mounted hierarchy it uses.
for hierarchy in /sys/fs/cgroup /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
  case "$(stat -f -c %T "$hierarchy" 2>/dev/null)" in
    cgroup2fs) ;;
    cgroupfs) [ "$hierarchy" = /sys/fs/cgroup/systemd ] || continue ;;
    *) continue ;;
  esac
  cg="$hierarchy/$user"
  mkdir "$cg" 2>/dev/null || not_here "cannot create a cgroup under $hierarchy"
  cgroups+=("$cg")
  chown -R "$uid:$uid" "$cg"
  echo $$ >"$cg/cgroup.procs" || not_here "cannot move into $cg"
done
[ ${#cgroups[@]} -gt 0 ] || not_here "no writable cgroup hierarchy"

as_user() {
  setpriv --reuid="$uid" --regid="$uid" --clear-groups -- env -i HOME="$home" USER="$user" \
    LOGNAME="$user" XDG_RUNTIME_DIR="$runtime_user" PATH=/usr/bin:/bin "$@"
}
unit_state() { as_user systemctl --user show -p ExecMainStatus -p ActiveState --value ca_service | paste -sd' '; }

# No reader drivers: the CA only has to reach the daemon (and no virtual reader port is taken).
mkdir "$home/.readers"
/usr/sbin/pcscd --foreground --debug -c "$home/.readers" >"$home/pcscd.log" 2>&1 &
pcscd=$!
as_user /lib/systemd/systemd --user >"$home/manager.log" 2>&1 &
manager=$!
for _ in $(seq 1 50); do
  as_user systemctl --user is-system-running >/dev/null 2>&1 && break
  sleep 0.2
done
as_user systemctl --user is-system-running >/dev/null 2>&1 ||
  not_here "the user manager did not come up: $(tail -n 3 "$home/manager.log")"
as_user systemctl --user cat ca_service.service >/dev/null || fail "the manager does not find ca_service.service"

# The CA's output, which would go to the journal, goes to a file outside the sandbox.
mkdir -p "$home/.config/systemd/user/ca_service.service.d"
dropin="$home/.config/systemd/user/ca_service.service.d/test.conf"
printf '[Service]\nStandardOutput=append:%s/ca.log\nStandardError=append:%s/ca.log\n' \
  "$home" "$home" >"$dropin"
chown -R "$uid:$uid" "$home/.config"
as_user systemctl --user daemon-reload

# 1. Nothing set up yet: the unit makes the runtime directory and the CA runs (and, with the
#    default YubiKey key source and no token, stops again).
runtime="$home/.config/corvane"
as_user systemctl --user start ca_service || true
for _ in $(seq 1 50); do
  state=$(unit_state)
  [ "${state%% *}" != 0 ] && break
  sleep 0.1
done
case "${state%% *}" in
  0) fail "the CA did not stop without a CA key: $state" ;;
  2[0-9][0-9]) fail "the sandbox could not be set up (exit $state); see systemd.exec(5), PROCESS EXIT CODES" ;;
esac
[ "$(stat -c '%a %u' "$runtime" 2>/dev/null)" = "700 $uid" ] ||
  fail "the runtime directory is not 0700 and the user's: $(stat -c '%a %u' "$runtime" 2>&1)"
grep -q 'ESTABLISH_CONTEXT' "$home/pcscd.log" ||
  fail "the CA did not reach pcscd from inside the sandbox: $(tail -n 5 "$home/ca.log")"
as_user systemctl --user stop ca_service
as_user systemctl --user reset-failed ca_service 2>/dev/null || true

# 2. A file key and the development gateway: one certificate through the running unit.
url="ws://localhost:$port/v1/ca/ws"
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
fp_ssh=$(setup_file_ca /usr/bin/ca_service "$devgw" "$runtime" "$home" "$url" "$token")
chown -R "$uid:$uid" "$runtime"
# What the sandbox lets the service write, tried by a shell under the same sandbox.
probes="$home/probe $home/.config/probe $runtime/probe /tmp/probe /var/tmp/probe"
cat >>"$dropin" <<CONF
ExecStartPre=/bin/sh -c 'for p in $probes; do if touch \$p 2>/dev/null; then echo "\$p writable"; else echo "\$p read-only"; fi; done >$runtime/probes'
CONF
as_user systemctl --user daemon-reload
as_user systemctl --user start ca_service || fail "the unit does not start: $(tail -n 5 "$home/ca.log")"
ssh-keygen -q -t ed25519 -N '' -C unit-test -f "$home/user"
if ! timeout 90 "$devgw" --url "ws://127.0.0.1:$port/v1/ca/ws" --token "$token" \
  --state-dir "$home/devgateway" --wait 30 --cert-out "$home/user-cert.pub" \
  --do "sign unittest $home/user.pub 300 unittest-host" >"$home/devgw.log" 2>&1; then
  cat "$home/devgw.log" "$home/ca.log" >&2
  fail "no certificate from the CA that the unit runs ($(unit_state))"
fi
ssh-keygen -L -f "$home/user-cert.pub" | grep -q "Signing CA: ED25519 $fp_ssh " ||
  fail "the certificate is not signed by the generated key"
expected="$home/probe read-only
$home/.config/probe read-only
$runtime/probe writable
/tmp/probe writable
/var/tmp/probe writable"
[ "$(cat "$runtime/probes")" = "$expected" ] ||
  fail "the sandbox's writable paths differ: $(cat "$runtime/probes")"
as_user systemctl --user stop ca_service
echo "package-test: ok: the user unit under a user manager: creates the runtime directory, reaches pcscd, issues a certificate, writes nothing else"
