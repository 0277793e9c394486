#!/usr/bin/env bash
# The release packages that scripts/package made: the .deb unpacked into a scratch root, its tool
# run against a data folder of its own, lintian without errors; each Windows zip with its files,
# stripped, the debug information beside, and DLL imports from the system only.
# usage: package_test.sh PACKAGES_FOLDER
set -uo pipefail
packages=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qlx-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

deb=$(ls "$packages"/qlx_*.deb 2>/dev/null | head -1)
if [[ -z $deb ]]; then
  fail "no .deb in $packages"
else
  root=$work/root
  dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x $deb"
  for file in usr/bin/qlx usr/bin/qlxd usr/include/qlx/qlx.h usr/include/qlx/qlx.hpp \
              usr/lib/systemd/system/qlxd.service usr/lib/systemd/system/qlxd.socket usr/lib/sysusers.d/qlx.conf \
              usr/share/qlx/qlx.portcapability usr/share/doc/qlx/copyright usr/share/man/man1/qlx.1.gz \
              usr/share/man/man8/qlxd.8.gz; do
    [[ -e $root/$file ]] || fail "the package lacks $file"
  done
  ls "$root"/usr/lib/*/libqlx.so.3 >/dev/null 2>&1 || fail "the package lacks libqlx.so.3"
  ls "$root"/usr/lib/*/pkgconfig/qlx.pc >/dev/null 2>&1 || fail "the package lacks qlx.pc"
  ls "$root"/usr/lib/*/cmake/qlx/qlxConfig.cmake >/dev/null 2>&1 || fail "the package lacks the CMake package"
  grep -q '^ExecStart=/usr/bin/qlxd run' "$root/usr/lib/systemd/system/qlxd.service" ||
    fail "qlxd.service does not start /usr/bin/qlxd"
  # The installed tool, from the scratch root, on a data folder of its own.
  data=$work/data
  mkdir -p "$data/zorvel/quillane"
  # set checks numbers against a capability file: the one the package ships.
  cp "$root/usr/share/qlx/qlx.portcapability" "$data/zorvel/quillane/"
  added=$(QLX_COMMON_APPDATA=$data "$root/usr/bin/qlx" add 2>&1) || fail "installed qlx add: $added"
  [[ $added == LMVPRT001 ]] || fail "installed qlx add printed '$added'"
  QLX_COMMON_APPDATA=$data "$root/usr/bin/qlx" set LMVPRT001 BaudRate 9600 >/dev/null 2>&1 || fail "installed qlx set"
  value=$(QLX_COMMON_APPDATA=$data "$root/usr/bin/qlx" get LMVPRT001 BaudRate 2>&1)
  [[ $value == 9600 ]] || fail "installed qlx get printed '$value'"
  [[ -f $data/zorvel/quillane/qlx.properties ]] || fail "no property file in the data folder"
  version=$("$root/usr/bin/qlxd" --version 2>&1) || fail "installed qlxd --version: $version"
  if command -v lintian >/dev/null 2>&1; then
    errors=$(lintian "$deb" 2>/dev/null | grep '^E:')
    [[ -z $errors ]] || fail "lintian: $errors"
  else
    fail "lintian is not installed (scripts/setup installs it)"
  fi
fi

for arch in x64 x86; do
  zip=$(ls "$packages"/qlx-*-windows-$arch.zip 2>/dev/null | head -1)
  if [[ -z $zip ]]; then fail "no Windows $arch zip"; continue; fi
  unzip -q "$zip" -d "$work/$arch" || { fail "unzip $zip"; continue; }
  dir=$(ls -d "$work/$arch"/*/)
  for file in qlx.dll qlx.lib qlx.def include/qlx/qlx.h qlx.exe qlxd.exe qlx.portcapability README.md LICENSE \
              qlx.dll.debug qlx.exe.debug qlxd.exe.debug; do
    [[ -e $dir/$file ]] || fail "$arch zip lacks $file"
  done
  triplet=x86_64-w64-mingw32
  [[ $arch == x86 ]] && triplet=i686-w64-mingw32
  for binary in qlx.dll qlx.exe qlxd.exe; do
    [[ -e $dir/$binary ]] || continue
    sections=$("$triplet-objdump" -h "$dir/$binary")
    [[ $sections == *.debug_info* ]] && fail "$arch $binary keeps its debug information"
    [[ $sections == *.gnu_debuglink* ]] || fail "$arch $binary has no link to its debug file"
    # The version resource's key, stored in UTF-16.
    LC_ALL=C grep -aqP 'V\x00S\x00_\x00V\x00E\x00R\x00S\x00I\x00O\x00N\x00_\x00I\x00N\x00F\x00O' "$dir/$binary" ||
      fail "$arch $binary has no version resource"
    for dep in $("$triplet-objdump" -p "$dir/$binary" | sed -n 's/^\s*DLL Name: //p'); do
      case $(echo "$dep" | tr 'A-Z' 'a-z') in
        qlx.dll|advapi32.dll|kernel32.dll|msvcrt.dll|shell32.dll|shlwapi.dll|ws2_32.dll|user32.dll|ole32.dll|version.dll) ;;
        *) fail "$arch $binary depends on $dep" ;;
      esac
    done
  done
done

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "packages: all checks passed"
