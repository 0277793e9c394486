#!/bin/bash
# Run by root_test.sh inside a fresh Debian root, as its root: installs the package with apt and
# checks what it set up and how accounts use it, then removes and purges it.
# "plain": a root without systemd (a chroot in a PID namespace of its own), where the package makes
# the account with adduser and the runtime folder itself; also qlxd under another supervisor, as
# "qlx" and as root, the start without the runtime folder, an upgrade, remove, purge and a new
# install over the kept data.
# "systemd": a booted root, where the package's sysusers.d and tmpfiles.d entries make the account
# and the runtime folder, and systemd listens on the socket and starts qlxd for the first client.
# usage: root_checks.sh plain|systemd PACKAGE NEXT_VERSION_PACKAGE
set -uo pipefail
kind=$1 deb=$2 next=$3
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin
failures=0
fail() { echo "FAIL ($kind): $*"; failures=$((failures + 1)); }

data=/var/lib/zorvel/quillane
socket=/run/qlx/QLXVC30PIPEConnectPoint
log=/tmp/checks.log

apt_get() {
  apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >"$log" 2>&1 || { cat "$log"; fail "apt-get $*"; return 1; }
}

# expect_stat PATH "OWNER:GROUP MODE"
expect_stat() {
  local got
  got=$(stat -c '%U:%G %a' "$1" 2>&1)
  [[ $got == "$2" ]] || fail "$1 is '$got', not '$2'"
}

# as ACCOUNT COMMAND...: the command as that account, with its groups (each account here has a
# primary group of its own name), its output and status; README's way to run qlxd as qlx.
as() {
  local account=$1; shift
  setpriv --reuid="$account" --regid="$account" --init-groups -- "$@" 2>&1
}

# start_qlxd ACCOUNT [OPTIONS...]: qlxd run as ACCOUNT in the background; once it serves, its
# process id is in qlxd_pid. Fails when it ends or is silent for 10 s.
qlxd_pid=
start_qlxd() {
  local account=$1; shift
  # A file of this start's own: an earlier start's words must not be taken for this one's.
  : >/tmp/qlxd.out
  setpriv --reuid="$account" --regid="$account" --init-groups -- qlxd run "$@" >>/tmp/qlxd.out 2>&1 &
  qlxd_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q 'serving the pipe' /tmp/qlxd.out && return 0
    kill -0 "$qlxd_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "qlxd run as $account did not start: $(cat /tmp/qlxd.out)"
  stop_qlxd
  return 1
}
stop_qlxd() {
  [[ -n $qlxd_pid ]] || return 0
  kill "$qlxd_pid" 2>/dev/null
  wait "$qlxd_pid" 2>/dev/null
  qlxd_pid=
}

check_installed() {
  local passwd
  passwd=$(getent passwd qlx) || { fail "no account qlx"; return; }
  IFS=: read -r _ _ uid gid gecos home shell <<<"$passwd"
  ((uid < 1000)) || fail "qlx is not a system account (uid $uid)"
  [[ $(getent group qlx | cut -d: -f3) == "$gid" ]] || fail "qlx's primary group is not the group qlx"
  [[ $home == /var/lib/zorvel && $shell == */nologin ]] || fail "qlx has home $home and shell $shell"
  [[ $gecos == "qlx port configuration service"* ]] || fail "qlx is described as '$gecos'"
  expect_stat /run/qlx "qlx:qlx 755"
  expect_stat /var/lib/zorvel "root:root 755"
  expect_stat "$data" "root:qlx 2775"
  expect_stat "$data/qlx.portcapability" "root:qlx 664"
  cmp -s /usr/share/qlx/qlx.portcapability "$data/qlx.portcapability" || fail "the capability file is not the default"
  [[ -L /etc/systemd/system/sockets.target.wants/qlxd.socket ]] || fail "qlxd.socket is not enabled"
}

check_purged() {
  dpkg -s qlx >/dev/null 2>&1 && fail "qlx is still known to dpkg after purge"
  [[ -e /run/qlx ]] && fail "purge left /run/qlx"
  [[ -e /etc/systemd/system/sockets.target.wants/qlxd.socket ]] && fail "purge left the socket unit enabled"
  ls /var/lib/systemd/deb-systemd-helper-*/qlxd.* >/dev/null 2>&1 && fail "purge left the unit state of deb-systemd-helper"
  [[ -e /usr/bin/qlxd || -e /usr/lib/tmpfiles.d/qlx.conf ]] && fail "purge left files of the package"
  [[ -d $data ]] || fail "purge removed the data folder"
}

apt_get install "$deb" || exit 1
check_installed

useradd -M -G qlx member
useradd -M outsider

if [[ $kind == systemd ]]; then
  # The account as the sysusers.d entry describes it (adduser would add ",,," to the description).
  [[ $(getent passwd qlx | cut -d: -f5) == "qlx port configuration service" ]] ||
    fail "the account did not come from the sysusers.d entry: $(getent passwd qlx)"
  [[ $(systemctl is-active qlxd.socket) == active ]] || fail "qlxd.socket was not started"
  [[ $(systemctl is-active qlxd.service) == inactive ]] || fail "qlxd.service runs before its first client"
  expect_stat "$socket" "root:qlx 660"
  out=$(as member qlx --target : add)
  [[ $out == LMVPRT001 ]] || fail "a member's add through the service printed: $out"
  out=$(as member qlx --target : set LMVPRT001 BaudRate 19200) || fail "a member's set through the service: $out"
  [[ $(systemctl is-active qlxd.service) == active ]] || fail "the first client did not start qlxd.service"
  [[ $(stat -c '%U:%G %a' "$data/qlx.properties") == "qlx:qlx 664" ]] ||
    fail "the service's property file is $(stat -c '%U:%G %a' "$data/qlx.properties")"
  as outsider qlx --target : set LMVPRT001 BaudRate 9600 >/dev/null && fail "an outsider's set through the service succeeded"
  [[ $(qlx get LMVPRT001 BaudRate) == 19200 ]] || fail "after the outsider's try the baud rate is $(qlx get LMVPRT001 BaudRate)"
  # The upgrade restarts the running service with the new program and keeps the data.
  before=$(sha256sum "$data"/qlx.*)
  main=$(systemctl show -P MainPID qlxd.service)
  apt_get install "$next" && {
    [[ $(systemctl is-active qlxd.service) == active && $(systemctl show -P MainPID qlxd.service) != "$main" ]] ||
      fail "the upgrade did not restart qlxd.service"
    [[ $(sha256sum "$data"/qlx.*) == "$before" ]] || fail "the upgrade changed the data folder's files"
    out=$(as member qlx --target : get LMVPRT001 BaudRate)
    [[ $out == 19200 ]] || fail "a member read through the upgraded service: $out"
  }
  apt_get remove qlx && {
    [[ $(systemctl is-active qlxd.socket qlxd.service | sort -u) == inactive ]] || fail "remove left the units running"
    [[ -e $socket ]] && fail "remove left the socket"
    [[ $(sha256sum "$data"/qlx.*) == "$before" ]] || fail "remove changed the data folder's files"
  }
  apt_get purge qlx && check_purged
  ((failures == 0)) && echo "root checks ($kind): passed"
  exit $((failures > 0))
fi

# The service as "qlx" under a supervisor of its own: the socket belongs to the group.
if start_qlxd qlx; then
  expect_stat "$socket" "qlx:qlx 660"
  out=$(as member qlx --target : add)
  [[ $out == LMVPRT001 ]] || fail "a member's add through the service printed: $out"
  out=$(as member qlx --target : set LMVPRT001 BaudRate 19200) || fail "a member's set through the service: $out"
  out=$(as member qlx set LMVPRT001 ModelName Model-7) || fail "a member's local set: $out"
  out=$(as member qlx --target : get LMVPRT001 ModelName)
  [[ $out == Model-7 ]] || fail "a member read through the service: $out"
  [[ $(stat -c '%G %a' "$data/qlx.properties") == "qlx 664" ]] || fail "the property file is $(stat -c '%U:%G %a' "$data/qlx.properties")"
  # An account outside the group reads, and changes nothing.
  out=$(as outsider qlx get LMVPRT001 BaudRate)
  [[ $out == 19200 ]] || fail "an outsider read: $out"
  out=$(as outsider qlx set LMVPRT001 BaudRate 9600) && fail "an outsider's local set succeeded"
  [[ $out == *"access denied"* ]] || fail "an outsider's local set was refused with: $out"
  as outsider qlx --target : set LMVPRT001 BaudRate 9600 >/dev/null && fail "an outsider's set through the service succeeded"
  out=$(qlx get LMVPRT001 BaudRate)
  [[ $out == 19200 ]] || fail "after the outsider's tries the baud rate is $out"
  # A second qlxd on the same socket says what to do.
  out=$(as qlx qlxd run) && fail "a second qlxd started on the same socket"
  [[ $out == *"another qlxd serves this socket"*"--pipe NAME or QLX_PIPE_DIR"* ]] || fail "a second qlxd said: $out"
  stop_qlxd
fi

# Run by root, qlxd gives its socket the data folder's group.
if start_qlxd root; then
  expect_stat "$socket" "root:qlx 660"
  out=$(as member qlx --target : get LMVPRT001 BaudRate)
  [[ $out == 19200 ]] || fail "a member read through root's qlxd: $out"
  stop_qlxd
fi

# Without systemd nothing makes /run/qlx at boot: qlxd says what is missing or in its way and what
# to do, and the step README gives makes it start.
for case in "missing|the folder /run/qlx does not exist and the account qlx cannot create it*install -d -o qlx -g qlx -m 0755 /run/qlx" \
            "root's|the account qlx may not write in the folder /run/qlx*chown qlx /run/qlx"; do
  IFS='|' read -r folder words <<<"$case"
  rm -rf /run/qlx
  [[ $folder == "root's" ]] && install -d -m 0755 /run/qlx
  out=$(as qlx qlxd run) && fail "qlxd started with a $folder runtime folder"
  [[ $out == *$words* ]] || fail "qlxd with a $folder runtime folder said: $out"
done
rm -rf /run/qlx
install -d -o qlx -g qlx -m 0755 /run/qlx
if start_qlxd qlx; then
  out=$(as member qlx --target : get LMVPRT001 BaudRate)
  [[ $out == 19200 ]] || fail "a member read through qlxd after the steps: $out"
  stop_qlxd
fi

# The upgrade keeps the data, the edited capability file and the administrator's choice of units.
echo '<!-- edited -->' >>"$data/qlx.portcapability"
before=$(sha256sum "$data"/qlx.*)
apt_get install "$next" && {
  [[ $(dpkg-query -W -f='${Version}' qlx) == *+1 ]] || fail "the upgrade did not install the next version"
  [[ $(sha256sum "$data"/qlx.*) == "$before" ]] || fail "the upgrade changed the data folder's files"
  expect_stat "$data" "root:qlx 2775"
  [[ -L /etc/systemd/system/sockets.target.wants/qlxd.socket ]] || fail "the upgrade disabled qlxd.socket"
}

# Remove keeps the data, purge also what the package configured (not the data folder).
apt_get remove qlx && {
  [[ -e /usr/bin/qlxd ]] && fail "remove left /usr/bin/qlxd"
  [[ $(sha256sum "$data"/qlx.*) == "$before" ]] || fail "remove changed the data folder's files"
  getent group qlx >/dev/null || fail "remove took the group qlx"
}
apt_get purge qlx && {
  check_purged
  [[ $(sha256sum "$data"/qlx.*) == "$before" ]] || fail "purge changed the data folder's files"
}

# Installed again after the purge: the account and the data are taken up as they are.
apt_get install "$deb" && {
  expect_stat "$data" "root:qlx 2775"
  [[ $(sha256sum "$data"/qlx.*) == "$before" ]] || fail "the new install changed the data folder's files"
  expect_stat /run/qlx "qlx:qlx 755"
}

# qlxd install, as the package runs it: a folder of root's group (as an older install left it) goes
# to the group qlx; one that an administrator gave to another group stays as it is.
for case in "root 755:root:qlx 2775" "member 2770:root:member 2770"; do
  IFS=: read -r given expected <<<"$case"
  chgrp "${given% *}" "$data" && chmod "${given#* }" "$data"
  out=$(qlxd install --quiet 2>&1) || fail "qlxd install on a folder of $given: $out"
  expect_stat "$data" "$expected"
done

((failures == 0)) && echo "root checks ($kind): passed"
exit $((failures > 0))
