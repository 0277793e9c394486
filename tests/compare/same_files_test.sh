#!/usr/bin/env bash
# The same calls through the command line of each build give the same property file, byte for
# byte: the Linux build, and each Windows build under Wine in its own prefix.
#
# usage: same_files_test.sh LINUX_QLX [WINDOWS_QLX_EXE WINEPREFIX]...
set -uo pipefail
if (($# < 3 || ($# - 1) % 2 != 0)); then
  echo "usage: $0 LINUX_QLX [WINDOWS_QLX_EXE WINEPREFIX]..." >&2
  exit 2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/qlx-same-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The call script: ports added and deleted, settings of each type, custom values of each type,
# text outside ASCII.
calls() {
  local q=("$@")
  "${q[@]}" add && "${q[@]}" add && "${q[@]}" add &&
    "${q[@]}" set LMVPRT001 ModelName "QX-20 caisse é" &&
    "${q[@]}" set LMVPRT001 BaudRate 19200 &&
    "${q[@]}" set LMVPRT003 DeviceID 7 &&
    "${q[@]}" custom set LMVPRT001 Greeting "héllo wörld" &&
    "${q[@]}" custom set LMVPRT001 Count 42 --number &&
    "${q[@]}" custom set LMVPRT003 Blob 00ff10 --binary &&
    "${q[@]}" unset LMVPRT003 DeviceID &&
    "${q[@]}" del LMVPRT002 &&
    "${q[@]}" custom del LMVPRT001 Count
}

linux=$1
shift
repo=$(cd "$(dirname "$0")/../.." && pwd)
runner=$repo/cmake/wine-run.sh
# The capability file in place, as qlxd install leaves it: set checks its numbers against it.
capabilities() { mkdir -p "$1" && cp "$repo/data/qlx.portcapability" "$1/"; }
capabilities "$work/linux/zorvel/quillane"
if ! QLX_COMMON_APPDATA=$work/linux calls "$linux" >"$work/linux.log" 2>&1; then
  echo "FAIL: the calls on the Linux build"; cat "$work/linux.log"; exit 1
fi
reference=$work/linux/zorvel/quillane/qlx.properties
[[ -s $reference ]] || { echo "FAIL: no property file from the Linux build"; exit 1; }

failures=0
n=0
while (($#)); do
  exe=$1 prefix=$2
  shift 2
  n=$((n + 1))
  folder=$prefix/drive_c/ProgramData/zorvel/quillane
  rm -rf "$prefix/drive_c/ProgramData/zorvel"
  capabilities "$folder"
  # 0x014c in the PE header: a 32-bit program, for Wine's 32-bit loader.
  offset=$(od -An -t u4 -j 60 -N 4 "$exe" | tr -d ' ')
  machine=$(od -An -t x2 -j $((offset + 4)) -N 2 "$exe" | tr -d ' ')
  bits=64
  [[ $machine == 014c ]] && bits=32
  if ! QLX_WINEPREFIX=$prefix QLX_WINE_BITS=$bits calls bash "$runner" "$exe" </dev/null >"$work/win$n.log" 2>&1; then
    echo "FAIL: the calls on $exe"; grep -v -e wine32 -e multiarch -e dpkg -e apt-get "$work/win$n.log"
    failures=$((failures + 1))
  elif ! cmp "$reference" "$folder/qlx.properties"; then
    echo "FAIL: $exe wrote another property file than the Linux build"
    diff <(od -c "$reference") <(od -c "$folder/qlx.properties") | head -20
    failures=$((failures + 1))
  else
    echo "same file from $exe"
  fi
  rm -rf "$prefix/drive_c/ProgramData/zorvel"
done
((failures == 0)) || exit 1
echo "the same property file from every build"
