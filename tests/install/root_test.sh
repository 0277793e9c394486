#!/usr/bin/env bash
# The .deb as an administrator meets it: installed with apt, with its maintainer scripts, into
# minimal Debian roots that mmdebstrap makes from this machine's apt sources, and checked there
# (root_checks.sh): one root without systemd (the account from adduser, the folders from the
# scripts), one with systemd's sysusers and tmpfiles (the account and /run/qlx from the
# package's entries). Each root is private to this run: its processes run in a PID and mount
# namespace of their own, which ends with them, and the roots are removed at the end. Nothing of
# this machine is installed or changed. Needs root (chroot) and mmdebstrap (scripts/setup).
# usage: root_test.sh PACKAGES_FOLDER
set -uo pipefail
packages=$1
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "root test: $*"; exit 1; }
[[ $(id -u) -eq 0 ]] || fail "needs root (it installs the package into Debian roots with chroot)"
command -v mmdebstrap >/dev/null 2>&1 || fail "mmdebstrap is not installed (scripts/setup installs it)"
deb=$(ls "$packages"/qlx_*.deb 2>/dev/null | head -1)
[[ -n $deb ]] || fail "no .deb in $packages"

work=$(mktemp -d "${TMPDIR:-/tmp}/qlx-root-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The machine's own sources (deb822 or one-line form) and release.
sources=
for file in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
  [[ -s $file ]] && { sources=$file; break; }
done
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")

# Both roots at once (about 10 s each).
make_root() {
  local name=$1 include=$2
  mmdebstrap --quiet --variant=apt --include="$include" "$suite" "$work/$name" ${sources:+"$sources"} \
    </dev/null >"$work/$name.log" 2>&1
}
make_root plain adduser & plain_pid=$!
make_root sysusers adduser,systemd-standalone-sysusers,systemd-standalone-tmpfiles & sysusers_pid=$!
wait "$plain_pid" || { cat "$work/plain.log"; fail "mmdebstrap could not make the root"; }
wait "$sysusers_pid" || { cat "$work/sysusers.log"; fail "mmdebstrap could not make the root with sysusers"; }

# The next version of the same package, for the upgrade: the same files, a higher version.
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$work/next" || fail "dpkg-deb -R $deb"
sed -i "s/^Version: .*/Version: $version+1/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/next" "$work/plain/tmp/qlx_next.deb" >/dev/null || fail "cannot build the next version"

status=0
for name in plain sysusers; do
  cp "$deb" "$work/$name/tmp/qlx.deb"
  cp "$here/root_checks.sh" "$work/$name/tmp/"
  echo "== $name root"
  unshare --mount --pid --fork --mount-proc="$work/$name/proc" \
    chroot "$work/$name" /bin/bash /tmp/root_checks.sh "$name" /tmp/qlx.deb /tmp/qlx_next.deb </dev/null || status=1
done
exit $status
