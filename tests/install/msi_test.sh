#!/usr/bin/env bash
# The Windows Installer packages as an administrator deploys them, under Wine in a fresh prefix of
# its own: a silent install of the x64 package of a lower version (built here from the x64 zip)
# with LISTEN, a call over TCP before any local call, then through the pipe; an upgrade to the
# package of this version without LISTEN, which keeps the TCP service, the data folder and an
# edited capability file; the uninstall, which leaves the data folder; then the x86 package with a
# 32-bit program calling through the pipe. A step that fails shows its msiexec log.
# usage: msi_test.sh PACKAGES_FOLDER
set -uo pipefail
if (($# != 1)); then
  echo "usage: $0 PACKAGES_FOLDER" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/../.." && pwd)
packages=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qlx-msi-XXXXXX")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset QLX_WINEPREFIX WINESERVER
wine64=${QLX_WINE:-}
if [[ -z $wine64 ]]; then
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64)" "$(command -v wine)"; do
    if [[ -n $candidate && -x $candidate ]]; then wine64=$candidate; break; fi
  done
fi
wine32=${QLX_WINE32:-/usr/lib/wine/wine}

cleanup() {
  # Every program of the prefix, the service among them, goes with its server.
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Every Wine program runs with its output in files: the prefix's own services inherit the output
# of the program that started them and would hold a pipe open long after it ended.
# run LOADER PROGRAM ARGS...: the standard output (line ends made Unix ones) and the exit status;
# the error output in $work/last.err.
run() {
  local loader=$1; shift
  "$loader" "$@" </dev/null >"$work/last.out" 2>"$work/last.err"
  local rc=$?
  tr -d '\r' <"$work/last.out"
  return $rc
}
winpath() { local p=${1//\//\\}; echo "Z:$p"; }

# msiexec STEP ARGS...: runs msiexec with a verbose log of its own; on failure shows the log.
step=0
msiexec() {
  local name=$1; shift
  step=$((step + 1))
  local log=$work/msiexec-$step-$name.log
  "$wine64" msiexec "$@" /l*v "$(winpath "$log")" </dev/null >"$work/msiexec.out" 2>&1
  local rc=$?
  echo "$rc" >"$work/msiexec.rc"
  return $rc
}
show_log() {
  local log
  log=$(ls "$work"/msiexec-"$step"-*.log 2>/dev/null | head -1)
  [[ -n $log ]] || return
  echo "---- $(basename "$log") (the end)"
  tr -d '\r' <"$log" | grep -av '^Property(' | tail -60
  echo "----"
}
expect_msiexec() {
  local name=$1 expected=$2; shift 2
  msiexec "$name" "$@"
  local rc
  rc=$(cat "$work/msiexec.rc")
  if [[ $rc != "$expected" && ! ($expected == failure && $rc != 0) ]]; then
    fail "msiexec $name ($*) exited $rc, not $expected"
    show_log
    return 1
  fi
}

x64_msi=$(ls "$packages"/qlx-*-windows-x64.msi 2>/dev/null | head -1)
x86_msi=$(ls "$packages"/qlx-*-windows-x86.msi 2>/dev/null | head -1)
x64_zip=$(ls "$packages"/qlx-*-windows-x64.zip 2>/dev/null | head -1)
if [[ -z $x64_msi || -z $x86_msi || -z $x64_zip ]]; then
  echo "FAIL: $packages lacks an MSI or the x64 zip"
  exit 1
fi

# The older package: the same files, a lower version.
version=$(basename "$x64_msi" | sed -n 's/^qlx-\([0-9.]*\)-windows-x64\.msi$/\1/p')
IFS=. read -r major minor _ <<<"$version"
older=$major.$((minor > 0 ? minor - 1 : 0)).0.0
[[ $minor -gt 0 ]] || older=$((major - 1)).0.0.0
unzip -q "$x64_zip" -d "$work/zip" || { echo "FAIL: unzip $x64_zip"; exit 1; }
bash "$here/scripts/package-msi" "$(ls -d "$work"/zip/*/)" x64 "$older" "$work/qlx-older-x64.msi" ||
  { echo "FAIL: the older package could not be built"; exit 1; }

older_code=$(msiinfo export "$work/qlx-older-x64.msi" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')
older_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$older_code"

wineboot -i </dev/null >"$work/wineboot.log" 2>&1
# A prefix still booting loses a service registered in that moment: it settles first.
wineserver -w

program_files=$WINEPREFIX/drive_c/Program\ Files/qlx
program_files_x86=$WINEPREFIX/drive_c/Program\ Files\ \(x86\)/qlx
data=$WINEPREFIX/drive_c/ProgramData/zorvel/quillane
service_key='HKLM\SYSTEM\CurrentControlSet\Services\ZORVEL_Quillane'
event_source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ZORVEL_Quillane'
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
tcp=127.0.0.1:$port
qlx64() { run "$wine64" "C:\\Program Files\\qlx\\qlx.exe" "$@"; }
qlx32() { run "$wine32" "C:\\Program Files (x86)\\qlx\\qlx.exe" "$@"; }

# Refused installs leave nothing behind: LISTEN ending in a backslash (which would make the quotation
# mark after it part of its argument of the service's command line), and LISTEN on a port that
# another program holds (the service cannot start, and the install is rolled back).
holder_port=$work/holder.port
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open(sys.argv[1], "w").write(str(s.getsockname()[1])); time.sleep(120)' "$holder_port" &
holder=$!
for _ in $(seq 1 50); do [[ -s $holder_port ]] && break; sleep 0.1; done
for listen in '127.0.0.1:9100\' "127.0.0.1:$(cat "$holder_port")"; do
  if expect_msiexec refused failure /i "$(winpath "$work/qlx-older-x64.msi")" /qn "LISTEN=$listen"; then
    run "$wine64" reg query "$service_key" >/dev/null && fail "LISTEN=$listen left the service registered"
    left=$(cd "$program_files" 2>/dev/null && find . -type f | sort | tr '\n' ' ')
    [[ -z $left ]] || fail "LISTEN=$listen left files in $program_files: $left"
  fi
done
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null

# The older package, silently, serving TCP.
if expect_msiexec install-older 0 /i "$(winpath "$work/qlx-older-x64.msi")" /qn "LISTEN=$tcp"; then
  for file in qlx.exe qlxd.exe qlx.dll qlx.lib qlx.def qlx.portcapability include/qlx/qlx.h include/qlx/qlx.hpp; do
    [[ -f $program_files/$file ]] || fail "the x64 package did not install $file"
  done
  [[ -f $data/qlx.portcapability ]] || fail "the x64 package left no capability file in the data folder"
  # The first call of all, over TCP: the service runs without a local call having started it.
  out=$(qlx64 --target "$tcp" add) || fail "the first call, over TCP, right after the install: $out $(cat "$work/last.err")"
  [[ $out == LMVPRT001 ]] || fail "qlx add over TCP printed '$out'"
  out=$(qlx64 --target : ports) || fail "the first call through the pipe: $out $(cat "$work/last.err")"
  [[ $out == *LMVPRT001* ]] || fail "qlx ports through the pipe printed '$out'"
  run "$wine64" reg query "$older_key" >/dev/null || fail "the older product is not registered under $older_key"
  printf '<!-- edited -->\r\n' >>"$data/qlx.portcapability"
  cp "$data/qlx.portcapability" "$work/edited.portcapability"
fi

# The upgrade, without LISTEN: the service keeps serving TCP, the data folder is kept.
if expect_msiexec upgrade 0 /i "$(winpath "$x64_msi")" /qn; then
  out=$(qlx64 --target "$tcp" ports) || fail "over TCP after the upgrade: $out $(cat "$work/last.err")"
  [[ $out == *LMVPRT001* ]] || fail "after the upgrade qlx ports over TCP printed '$out'"
  cmp -s "$data/qlx.portcapability" "$work/edited.portcapability" || fail "the upgrade replaced the edited capability file"
  run "$wine64" reg query "$older_key" >/dev/null && fail "the older product is still registered after the upgrade"
fi

# The uninstall: the service and the files go, the data folder stays.
if expect_msiexec uninstall 0 /x "$(winpath "$x64_msi")" /qn; then
  run "$wine64" reg query "$service_key" >/dev/null && fail "the service is still registered after the uninstall"
  run "$wine64" reg query "$event_source_key" >/dev/null && fail "the uninstall left the Event Log source"
  left=$(cd "$program_files" 2>/dev/null && find . -type f | sort | tr '\n' ' ')
  [[ -z $left ]] || fail "the uninstall left files in $program_files: $left"
  [[ -f $data/qlx.properties && -f $data/qlx.portcapability ]] || fail "the uninstall did not leave the data folder"
fi

# The x86 package, and a 32-bit program calling through the pipe: it starts the service.
if expect_msiexec install-x86 0 /i "$(winpath "$x86_msi")" /qn; then
  [[ -f $program_files_x86/qlxd.exe && -f $program_files_x86/include/qlx/qlx.hpp ]] ||
    fail "the x86 package did not install into Program Files (x86)"
  out=$(qlx32 --target : ports) || fail "a 32-bit program through the pipe: $out $(cat "$work/last.err")"
  [[ $out == *LMVPRT001* ]] || fail "the 32-bit qlx ports through the pipe printed '$out'"
  expect_msiexec uninstall-x86 0 /x "$(winpath "$x86_msi")" /qn
fi

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "MSI packages: all checks passed"
