#!/usr/bin/env bash
# Installs the Debian packages that building and running need; with
# --test, also what only the tests need (servers they start on loopback,
# sanitizer runtimes, fuzzing, test userlands). Idempotent and quiet when
# everything is there already. Needs root (or sudo).
#
#   install-deps.sh          build and run: compilers, libraries, sshd for
#                            the demo, python3-impacket (kest-wmic runs on it)
#   install-deps.sh --deb    and the tools that build and check the Debian
#                            package (`make deb`): debhelper, lintian, fakeroot
#   install-deps.sh --test   and the tests': Samba (its `net` client is checked
#                            against a local server), PostgreSQL's server,
#                            Prometheus with Chromium (headless, loads its
#                            console pages), clang's sanitizer runtime, mmdebstrap
#                            and busybox-static (real Linux userlands), faketime,
#                            systemd (systemd-analyze checks the unit), and the
#                            packaging tools (the package is built and installed
#                            by a test)
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsqlite3-dev sqlite3 libsodium-dev libssh-dev
  libcli11-dev libfmt-dev nlohmann-json3-dev
  libpq-dev prometheus-cpp-dev libcurl4-openssl-dev libpcre2-dev
  openssh-server openssh-client python3 procps iproute2 ethtool
  python3-impacket
)
test_packages=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  samba samba-common-bin
  postgresql-15
  prometheus chromium
  mmdebstrap busybox-static faketime
  systemd
)
deb_packages=(
  debhelper lintian fakeroot dpkg-dev
)
if [ "${1:-}" = "--test" ]; then
  packages+=("${test_packages[@]}" "${deb_packages[@]}")
elif [ "${1:-}" = "--deb" ]; then
  packages+=("${deb_packages[@]}")
elif [ $# -gt 0 ]; then
  echo "usage: install-deps.sh [--deb | --test]" >&2
  exit 2
fi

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
