#!/usr/bin/env bash
# make demo: polls this machine through a throwaway SSH endpoint on
# loopback and prints what the daemon stored. Everything it starts or
# creates lives in a temporary directory and goes when it ends (also on
# Ctrl-C); only the unprivileged account "kestdemo" stays for next time.
set -euo pipefail

build=${1:-build}
bin=$(cd "$build/bin" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "make demo needs root (it starts sshd and creates a demo account)"; exit 1; }

tmp=$(mktemp -d /tmp/kest-demo.XXXXXX)
chmod 755 "$tmp"
daemon_pid=""
sshd_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

export KEST_STORE=$tmp/kest.db
user=kestdemo
id "$user" >/dev/null 2>&1 || useradd --system --no-create-home --home-dir /nonexistent --shell /bin/sh "$user"
usermod --shell /bin/sh "$user" >/dev/null 2>&1 || true
# A locked password ('!') would make sshd refuse even key logins on some
# set-ups; '*' means "no password" and still allows keys.
usermod -p '*' "$user"

echo "== A throwaway SSH endpoint on 127.0.0.1 (keys and config in $tmp)"
mkdir -p "$tmp/ssh" "$tmp/keys" /run/sshd
chmod 700 "$tmp/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/keys/host" -C kest-demo-host
ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh/id_dsa" -C kest-demo-client
cp "$tmp/ssh/id_dsa.pub" "$tmp/keys/authorized_keys"
chmod 644 "$tmp/keys/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$tmp/keys/sshd_config" <<CFG
ListenAddress 127.0.0.1:$port
HostKey $tmp/keys/host
PidFile $tmp/keys/sshd.pid
AuthorizedKeysFile $tmp/keys/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowUsers $user
LogLevel ERROR
CFG
/usr/sbin/sshd -D -e -f "$tmp/keys/sshd_config" 2>"$tmp/keys/sshd.log" &
sshd_pid=$!
for _ in $(seq 50); do
  (echo > /dev/tcp/127.0.0.1/$port) 2>/dev/null && break
  sleep 0.1
done

echo "== Registering this machine (127.0.0.1, user $user, key login)"
ctl() { "$bin/kestctl" "$@"; }
ctl config set ssh port "$port"
ctl config set kestresourcemon pollintv 10
id=$(ctl device add --ip 127.0.0.1 --os linux --user "$user" </dev/null)
echo "device $id"
ctl watch process "$id" sshd
ctl watch service "$id" cron
ctl device list

echo "== Starting kestresourcemon (store $KEST_STORE)"
"$bin/kestresourcemon" >"$tmp/daemon.out" 2>&1 &
daemon_pid=$!
# A job is complete once the service monitor, its last step, has stored.
for _ in $(seq 60); do
  if ctl stats "$id" --json | python3 -c 'import json,sys; d=json.load(sys.stdin); sys.exit(0 if d["cpustat"] and d["memstat"] and d["services"] and d["services"][0]["status"] is not None else 1)'; then
    break
  fi
  sleep 1
done
ctl status
echo
ctl stats "$id"
echo
echo "== Stopping the daemon (SIGTERM)"
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
daemon_pid=""
echo "daemon output:"
sed 's/^/  /' "$tmp/daemon.out"
echo "status now: $(ctl config get kestresourcemon status)"
echo
echo "== Windows hosts are queried with a WMI client: kest-wmic (this project's), one resident session per device pass unless the setting wmi/client names another"
"$bin/kest-wmic" --help | sed 's/^/  /'
echo "  register one with: kestctl device add --ip ADDRESS --os windows --user USER --domain DOMAIN"
