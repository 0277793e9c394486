#!/usr/bin/env bash
# The .deb as an administrator meets it: installed with apt, with its maintainer scripts, into
# minimal Debian roots that mmdebstrap makes from this machine's apt sources, and checked there
# (root_checks.sh): one root without systemd, entered with chroot (the account from adduser, the
# folders from the scripts, qlxd under another supervisor, an upgrade, remove and purge), and one
# with systemd, booted with systemd-nspawn (the account and /run/qlx from the package's sysusers.d
# and tmpfiles.d entries, the socket unit enabled and started, qlxd started by its first client,
# the upgrade restarting it, remove stopping it). Each root is private to this run: the chroot's
# processes run in a PID and mount namespace of their own, which ends with them, the booted root
# has no network and no registration with this machine's service manager, and both roots are
# removed at the end. Nothing of this machine is installed or changed. Needs root, mmdebstrap and
# systemd-nspawn (scripts/setup installs them).
# usage: root_test.sh PACKAGES_FOLDER
set -uo pipefail
packages=$1
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "root test: $*"; exit 1; }
[[ $(id -u) -eq 0 ]] || fail "needs root (it installs the package into Debian roots with chroot)"
for tool in mmdebstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/setup installs it)"
done
deb=$(ls "$packages"/qlx_*.deb 2>/dev/null | head -1)
[[ -n $deb ]] || fail "no .deb in $packages"

work=$(mktemp -d "${TMPDIR:-/tmp}/qlx-root-XXXXXX")
booted=
stop_booted() {
  [[ -n $booted ]] || return 0
  # nspawn shuts the booted system down on SIGTERM.
  kill "$booted" 2>/dev/null
  local i
  for ((i = 0; i < 100; i++)); do kill -0 "$booted" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$booted" 2>/dev/null
  wait "$booted" 2>/dev/null
  booted=
}
trap 'stop_booted; rm -rf "$work"' EXIT

# The machine's own sources (deb822 or one-line form) and release.
sources=
for file in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
  [[ -s $file ]] && { sources=$file; break; }
done
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")

# Both roots at once (about 10 s each); a second try after a failed download.
make_root() {
  local name=$1 include=$2 try
  for try in 1 2; do
    rm -rf "${work:?}/$name"
    mmdebstrap --quiet --variant=apt --include="$include" "$suite" "$work/$name" ${sources:+"$sources"} \
      </dev/null >"$work/$name.log" 2>&1 && return 0
  done
  return 1
}
make_root plain adduser & plain_pid=$!
make_root systemd adduser,systemd,systemd-sysv,dbus & systemd_pid=$!
wait "$plain_pid" || { cat "$work/plain.log"; fail "mmdebstrap could not make the root"; }
wait "$systemd_pid" || { cat "$work/systemd.log"; fail "mmdebstrap could not make the root with systemd"; }

# The next version of the same package, for the upgrade: the same files, a higher version.
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$work/next" || fail "dpkg-deb -R $deb"
sed -i "s/^Version: .*/Version: $version+1/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/next" "$work/qlx_next.deb" >/dev/null || fail "cannot build the next version"
for name in plain systemd; do
  mkdir -p "$work/$name/srv/test"
  cp "$deb" "$work/$name/srv/test/qlx.deb"
  cp "$work/qlx_next.deb" "$here/root_checks.sh" "$work/$name/srv/test/"
done
checks=(env -i /bin/bash /srv/test/root_checks.sh)
packages=(/srv/test/qlx.deb /srv/test/qlx_next.deb)

status=0
echo "== root without systemd (chroot)"
unshare --mount --pid --fork --mount-proc="$work/plain/proc" \
  chroot "$work/plain" "${checks[@]}" plain "${packages[@]}" </dev/null || status=1

echo "== root with systemd (booted)"
systemd-nspawn --quiet --directory="$work/systemd" --boot --register=no --keep-unit --private-network \
  --machine="qlx-test-$$" --pipe </dev/null >"$work/boot.log" 2>&1 &
booted=$!
# The booted system's first process, once its service manager has finished the boot.
init= state=
for ((i = 0; i < 300; i++)); do
  kill -0 "$booted" 2>/dev/null || break
  [[ -n $init ]] || init=$(pgrep -P "$booted" -x systemd | head -1)
  if [[ -n $init ]]; then
    state=$(nsenter -t "$init" -a -- /bin/systemctl is-system-running --wait 2>/dev/null)
    [[ $state == running || $state == degraded ]] && break
  fi
  sleep 0.1
done
if [[ $state != running && $state != degraded ]]; then
  cat "$work/boot.log"
  echo "root test: the root with systemd did not boot (${state:-no service manager})"
  status=1
else
  nsenter -t "$init" -a -- "${checks[@]}" systemd "${packages[@]}" </dev/null || status=1
fi
stop_booted
exit $status
