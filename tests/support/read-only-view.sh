#!/usr/bin/env bash
# Runs a test program with a small file system of its own seen twice: writable at
# QLX_TEST_WRITABLE_VIEW and read-only at QLX_TEST_READ_ONLY_VIEW (a bind mount of the same
# tmpfs, made read-only), so that a suite can write files through the one and see every write
# refused through the other by the system itself (as root a folder's mode refuses nothing).
#
#   read-only-view.sh PROGRAM [ARGUMENTS...]
#
# The mounts live in a private mount namespace made for this run (unshare -m): every process the
# program starts, a Wine server included, sees them, nothing outside does, and they end with the
# run however it ends. Where that cannot be made (not root, no unshare, mounts refused), the
# program runs without them and QLX_TEST_NO_READ_ONLY_VIEW says why. The exit status is the
# program's.
set -u
if (($# == 0)); then
  echo "usage: read-only-view.sh PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi
if [[ ${1:-} == --inside ]]; then
  shift
  root=$1
  shift
  if mount -t tmpfs -o size=1m,mode=0755 qlx-view "$root/writable" &&
     mount --bind "$root/writable" "$root/read-only" &&
     mount -o remount,bind,ro "$root/read-only"; then
    export QLX_TEST_WRITABLE_VIEW=$root/writable QLX_TEST_READ_ONLY_VIEW=$root/read-only
  else
    export QLX_TEST_NO_READ_ONLY_VIEW="the read-only view could not be mounted in a private mount namespace"
  fi
  exec "$@"
fi

unset QLX_TEST_WRITABLE_VIEW QLX_TEST_READ_ONLY_VIEW QLX_TEST_NO_READ_ONLY_VIEW
why=""
if ((EUID != 0)); then
  why="a read-only view needs root (a private mount namespace and a tmpfs)"
elif ! command -v unshare >/dev/null 2>&1; then
  why="a read-only view needs unshare (util-linux)"
elif ! unshare -m --propagation private true 2>/dev/null; then
  why="this machine refuses a private mount namespace (unshare -m)"
fi
if [[ -n $why ]]; then
  export QLX_TEST_NO_READ_ONLY_VIEW=$why
  exec "$@"
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/qlx-view.XXXXXX") || exit 1
mkdir "$root/writable" "$root/read-only"
unshare -m --propagation private bash "$0" --inside "$root" "$@"
status=$?
rm -rf "$root"
exit $status
