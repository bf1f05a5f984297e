#!/usr/bin/env bash
# Post-install of kestresourcemon, run as root by `make install` (and by a
# package's own post-install): the account the daemon runs as, its state
# directory and its SSH login key. Idempotent: an existing account, store or
# key is kept; only the ownership and modes of the two directories are put
# right. It authorises nothing: it prints the command that lets the daemon
# log in to this machine (the appliance polls itself over SSH).
#
#   kest-postinstall.sh [--user NAME] [--state-dir DIR] [--package]
#
# The defaults (kest, /var/lib/kest) are what the systemd unit names; the
# options are for trying the script out on a scratch account. --package is
# for the Debian package's postinst, whose own part enables, starts and
# reloads the unit: the script then leaves systemd alone and does not say
# to enable it.
set -euo pipefail

user=kest
state=/var/lib/kest
package=no
while [ $# -gt 0 ]; do
  case $1 in
    --user) user=$2; shift 2 ;;
    --state-dir) state=$2; shift 2 ;;
    --package) package=yes; shift ;;
    *) echo "usage: $0 [--user NAME] [--state-dir DIR] [--package]" >&2; exit 2 ;;
  esac
done
sshdir=$state/ssh
key=$sshdir/id_dsa

die() { echo "kest-postinstall: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (creates the account '$user' and $state)"
command -v ssh-keygen >/dev/null || die "ssh-keygen not found: install openssh-client"

# A system account with a locked password ('!': no password login) and a
# shell: the appliance's own sshd runs the poll commands through it. Its
# home is the state directory, so its authorized_keys is
# $state/.ssh/authorized_keys.
if ! getent passwd "$user" >/dev/null; then
  group_opt=(--user-group)
  getent group "$user" >/dev/null && group_opt=(--gid "$user")
  useradd --system "${group_opt[@]}" --home-dir "$state" --no-create-home \
    --shell /bin/sh --comment "kestresourcemon daemon" "$user"
  usermod --lock "$user"
  echo "Created system account '$user' (home $state, password locked)"
else
  home=$(getent passwd "$user" | cut -d: -f6)
  [ "$home" = "$state" ] ||
    echo "Note: account '$user' exists with home $home, not $state; its key must be authorised in $home/.ssh"
fi
group=$(id -gn "$user")

# The state directory and everything in it belong to the daemon's user (a
# store left by an earlier install that ran the daemon as root is handed
# over whole, as systemd's StateDirectory= would on start). chown -R does
# not follow symbolic links.
mkdir -p "$state"
if [ "$(stat -c %U "$state")" != "$user" ]; then
  chown -R -h "$user:$group" "$state"
fi
chmod 0700 "$state"
mkdir -p "$sshdir"
[ "$(stat -c %U "$sshdir")" = "$user" ] || chown -h "$user:$group" "$sshdir"
chmod 0700 "$sshdir"

# The login key, made by the account itself so that root never writes into
# a directory the daemon's user controls.
if [ ! -e "$key" ] && [ ! -L "$key" ]; then
  runuser -u "$user" -- ssh-keygen -q -t ed25519 -N '' -C "$user@$(hostname)" -f "$key"
  echo "Created the SSH login key $key (ed25519, no passphrase)"
elif [ ! -e "$key.pub" ]; then
  runuser -u "$user" -- sh -c 'umask 077; ssh-keygen -y -P "" -f "$1" > "$1.pub"' sh "$key" ||
    die "cannot derive $key.pub from $key"
fi

home=$(getent passwd "$user" | cut -d: -f6)
auth=$home/.ssh/authorized_keys
echo
if [ -f "$auth" ] && grep -qxF -- "$(cat "$key.pub")" "$auth"; then
  echo "The key $key.pub is authorised in $auth: the appliance can poll itself."
else
  cat <<EOF
For the appliance to poll itself, the daemon logs in over SSH to this machine
as '$user' with $key. Authorise that key for '$user' here:

  runuser -u $user -- sh -c 'umask 077 && mkdir -p ~/.ssh && cat $key.pub >> ~/.ssh/authorized_keys'

For other Linux hosts polled with key login, append $key.pub to the
monitoring account's ~/.ssh/authorized_keys there.
EOF
fi
[ "$package" = yes ] && exit 0
echo
echo "Then: systemctl enable --now kestresourcemon"

# Make systemd read the unit just installed (nothing is started).
if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
  systemctl daemon-reload || true
fi
