#!/usr/bin/env bash
# Removes what `make install` installed, as cmake --install listed it in
# the build directory's install_manifest.txt: the programs, the unit, the
# man pages and the shared files, and the directories of this project left
# empty. A unit systemd has enabled from there is disabled (and stopped)
# first, so that no link is left naming a removed file. The account kest
# and /var/lib/kest (the store, its key, the SSH directory: devices,
# figures and settings) are kept, for the Debian package or a later
# install to take over.
#
#   [DESTDIR=DIR] uninstall.sh MANIFEST
#
# With DESTDIR (as given to a staged `make install`), the files are removed
# below DIR and systemd is left alone.
set -euo pipefail

die() { echo "uninstall: $*" >&2; exit 1; }
[ $# -eq 1 ] || die "usage: uninstall.sh MANIFEST"
manifest=$1
[ -f "$manifest" ] ||
  die "no $manifest: nothing was installed from this build directory (make install BUILD=... names another)"
root=${DESTDIR:-}
root=${root%/}
[ -n "$root" ] || [ "$(id -u)" -eq 0 ] || die "needs root (removes files under the install prefix)"

unit=kestresourcemon.service
installed() { grep -qxF -- "$1" "$manifest"; }

# The unit, if the one systemd knows (or has enabled) is the installed one.
if [ -z "$root" ] && command -v systemctl >/dev/null 2>&1; then
  enabled_from_here=no
  for link in /etc/systemd/system/*.wants/"$unit"; do
    [ -L "$link" ] || continue
    if installed "$(readlink -- "$link")"; then enabled_from_here=yes; fi
  done
  running_from_here=no
  if [ -d /run/systemd/system ]; then
    fragment=$(systemctl show -P FragmentPath "$unit" 2>/dev/null || true)
    if [ -n "$fragment" ] && installed "$fragment"; then running_from_here=yes; fi
  fi
  if [ "$running_from_here" = yes ]; then
    echo "Stopping and disabling $unit"
    systemctl disable --now "$unit"
  elif [ "$enabled_from_here" = yes ]; then
    echo "Disabling $unit"
    systemctl disable "$unit"
  fi
fi

# The files, then this project's directories that are left empty (deepest
# first); shared directories such as bin/ or share/man/ stay.
removed=0
dirs=()
while IFS= read -r path || [ -n "$path" ]; do
  [ -n "$path" ] || continue
  case $path in
    /*) ;;
    *) echo "uninstall: skipping $path (not an absolute path)" >&2; continue ;;
  esac
  path=$root$path
  if [ -f "$path" ] || [ -L "$path" ]; then
    rm -f -- "$path"
    echo "Removed $path"
    removed=$((removed + 1))
  fi
  dir=$(dirname -- "$path")
  while case $dir in */kestresourcemon | */kestresourcemon/*) true ;; *) false ;; esac; do
    dirs+=("$dir")
    dir=$(dirname -- "$dir")
  done
done <"$manifest"
if [ ${#dirs[@]} -gt 0 ]; then
  printf '%s\n' "${dirs[@]}" | sort -u -r | while IFS= read -r dir; do
    if [ -d "$dir" ]; then rmdir --ignore-fail-on-non-empty -- "$dir"; fi
  done
fi

if [ -z "$root" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
  systemctl daemon-reload || true
fi
echo "Removed $removed files. Kept: the account kest and /var/lib/kest (store, key, SSH directory)."
