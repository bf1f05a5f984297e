#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Idempotent and quiet when everything is there already. Needs root (or sudo).
# Samba is for the tests only: its `net` client, which the Windows service
# monitor runs, is checked against a local Samba server. python3-impacket is
# what kest-wmic, the WMI client, runs on. mmdebstrap builds the real Debian
# userlands the Linux tests poll; busybox-static is the userland of another.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libsqlite3-dev sqlite3 libsodium-dev libssh-dev
  libcli11-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client python3 procps iproute2 ethtool
  samba samba-common-bin
  postgresql-15 libpq-dev
  prometheus-cpp-dev libcurl4-openssl-dev prometheus
  python3-impacket
  mmdebstrap busybox-static faketime
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
# policy-rc.d keeps the package scripts from starting the system's sshd:
# tests start their own servers on loopback.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo_cmd[@]}" chmod 755 /usr/sbin/policy-rc.d
  trap '"${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
fi
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Prometheus and PostgreSQL are for the tests only, which start their own
# servers on loopback and on a private socket: the packages' services are
# never enabled.
if command -v systemctl >/dev/null 2>&1; then
  "${sudo_cmd[@]}" systemctl disable prometheus.service postgresql.service >/dev/null 2>&1 || true
fi
