#!/usr/bin/env bash
# The release packages that scripts/package made: the .deb unpacked into a scratch root, its tool
# run against a data folder of its own, lintian without errors or warnings; each Windows zip with
# its files, stripped, the debug information beside, and DLL imports from the system only; the
# Python wheels: each with the package, its library and metadata that match, the Linux one
# installed offline into a fresh virtual environment and its example run there, locally and
# through the .deb's qlxd; each Windows Installer package with its files and the service's rows.
# (tests/install/root_test.sh installs the .deb itself.)
# usage: package_test.sh PACKAGES_FOLDER
set -uo pipefail
packages=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qlx-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

deb=$(ls "$packages"/qlx_*.deb 2>/dev/null | head -1)
root=$work/root
if [[ -z $deb ]]; then
  fail "no .deb in $packages"
else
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
    errors=$(lintian "$deb" 2>/dev/null | grep -E '^(E|W):')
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
  for file in qlx.dll qlx.lib qlx.def include/qlx/qlx.h include/qlx/qlx.hpp qlx.exe qlxd.exe qlx.portcapability README.md LICENSE \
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

# Each wheel: its tag in the name and in WHEEL alike, its RECORD true to its files, the package
# and the library of its platform inside.
check_wheel() {
  local wheel=$1 library=$2
  python3 - "$wheel" "$library" <<'CHECK' || fail "$(basename "$wheel"): its contents"
import base64, hashlib, re, sys, zipfile
wheel, library = sys.argv[1], sys.argv[2]
archive = zipfile.ZipFile(wheel)
names = set(archive.namelist())
tag = re.fullmatch(r"qlx-([0-9.]+)-(py3-none-[a-z0-9_]+)\.whl", wheel.rsplit("/", 1)[-1])
assert tag, "the file name is no wheel's"
info = "qlx-%s.dist-info/" % tag.group(1)
assert "Tag: %s\n" % tag.group(2) in archive.read(info + "WHEEL").decode(), "WHEEL has another tag"
assert "Root-Is-Purelib: false" in archive.read(info + "WHEEL").decode(), "WHEEL takes it for pure Python"
for needed in ("qlx/__init__.py", "qlx/_library.py", "qlx/client.py", "qlx/py.typed", "qlx/" + library, info + "METADATA"):
    assert needed in names, "no " + needed
recorded = set()
for line in archive.read(info + "RECORD").decode().splitlines():
    path, digest, size = line.rsplit(",", 2)
    recorded.add(path)
    if path == info + "RECORD":
        continue
    data = archive.read(path)
    ours = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    assert (digest, int(size)) == (ours, len(data)), "RECORD is wrong for " + path
assert recorded == names, "RECORD lists other files than the wheel holds"
CHECK
}

linux_wheel=$(ls "$packages"/qlx-*-py3-none-manylinux_2_*_x86_64.whl 2>/dev/null | head -1)
if [[ -z $linux_wheel ]]; then
  fail "no Linux wheel"
else
  check_wheel "$linux_wheel" libqlx.so
  unzip -q -o "$linux_wheel" qlx/libqlx.so -d "$work/wheel-linux"
  needs=$(readelf -d "$work/wheel-linux/qlx/libqlx.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  [[ $needs == "ld-linux-x86-64.so.2 libc.so.6 " ]] || fail "the Linux wheel's library needs $needs"
  # As a user installs it: a fresh virtual environment, no system site packages, no index.
  venv=$work/venv
  if ! python3 -m venv "$venv" >"$work/venv.log" 2>&1 ||
     ! PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore "$venv/bin/pip" install -q --no-index "$linux_wheel" \
         >>"$work/venv.log" 2>&1; then
    fail "the Linux wheel does not install into a fresh virtual environment: $(tail -5 "$work/venv.log")"
  else
    example=$(cd "$(dirname "$0")/../.." && pwd)/examples/python/list_ports.py
    wdata=$work/wheel-data
    mkdir -p "$wdata"
    QLX_COMMON_APPDATA=$wdata "$root/usr/bin/qlx" add >/dev/null 2>&1 &&
      QLX_COMMON_APPDATA=$wdata "$root/usr/bin/qlx" set LMVPRT001 ModelName Model-42 >/dev/null 2>&1 ||
      fail "installed qlx could not prepare the wheel's data folder"
    expected='LMVPRT001  model Model-42  baud rate (unset)'
    where=$(env -u QLX_LIBRARY "$venv/bin/python" -c 'import qlx; print(qlx.load_library()._name)' 2>&1)
    [[ $where == "$venv"/lib/python3*/site-packages/qlx/libqlx.so ]] || fail "the wheel's package loaded $where"
    out=$(env -u QLX_LIBRARY QLX_COMMON_APPDATA=$wdata "$venv/bin/python" "$example" 2>&1)
    [[ $out == "$expected" ]] || fail "the wheel's example printed '$out'"
    # Through the .deb's qlxd, on a socket of this test's own.
    mkdir -p "$work/pipe"
    : >"$work/qlxd.out"
    QLX_PIPE_DIR=$work/pipe "$root/usr/bin/qlxd" run --data-folder "$wdata" >>"$work/qlxd.out" 2>&1 &
    qlxd_pid=$!
    for ((i = 0; i < 100; i++)); do
      grep -q 'serving the pipe' "$work/qlxd.out" && break
      sleep 0.1
    done
    out=$(env -u QLX_LIBRARY QLX_PIPE_DIR=$work/pipe QLX_COMMON_APPDATA=$work/nowhere "$venv/bin/python" "$example" : 2>&1)
    [[ $out == "$expected" ]] || fail "the wheel's example through qlxd printed '$out' ($(cat "$work/qlxd.out"))"
    kill "$qlxd_pid" 2>/dev/null
    wait "$qlxd_pid" 2>/dev/null
  fi
fi

for arch in x64 x86; do
  tag=win_amd64 format=pei-x86-64
  [[ $arch == x86 ]] && tag=win32 format=pei-i386
  wheel=$(ls "$packages"/qlx-*-py3-none-$tag.whl 2>/dev/null | head -1)
  if [[ -z $wheel ]]; then fail "no Windows $arch wheel"; continue; fi
  check_wheel "$wheel" qlx.dll
  unzip -q -o "$wheel" qlx/qlx.dll -d "$work/wheel-$arch"
  objdump -f "$work/wheel-$arch/qlx/qlx.dll" | grep -q "file format $format" || fail "the $tag wheel's DLL is not $format"
  zip=$(ls "$packages"/qlx-*-windows-$arch.zip 2>/dev/null | head -1)
  [[ -n $zip ]] && unzip -p "$zip" "*/qlx.dll" | cmp -s - "$work/wheel-$arch/qlx/qlx.dll" ||
    fail "the $tag wheel's DLL is not the one of the $arch zip"
done

# Each Windows Installer package registers the service with its own rows, and stops and removes it
# on uninstall, besides running qlxd install and uninstall (its installation under Wine is
# msi_test.sh's).
for arch in x64 x86; do
  msi=$(ls "$packages"/qlx-*-windows-$arch.msi 2>/dev/null | head -1)
  if [[ -z $msi ]]; then fail "no Windows $arch MSI"; continue; fi
  rows=$(msiinfo export "$msi" ServiceInstall 2>&1 | tr -d '\r')
  [[ $rows == *$'\tZORVEL_Quillane\t'*'NT AUTHORITY\LocalService'* ]] || fail "$arch MSI: no ServiceInstall row of the service: $rows"
  rows=$(msiinfo export "$msi" ServiceControl 2>&1 | tr -d '\r')
  [[ $rows == *$'\tZORVEL_Quillane\t'* ]] || fail "$arch MSI: no ServiceControl row of the service: $rows"
  actions=$(msiinfo export "$msi" CustomAction 2>&1 | tr -d '\r')
  [[ $actions == *RegisterTheService*qlxd.exe*install* && $actions == *UnregisterTheService*qlxd.exe*uninstall* ]] ||
    fail "$arch MSI: qlxd install and uninstall are not its custom actions: $actions"
  files=$(msiinfo export "$msi" File 2>&1 | tr -d '\r')
  for file in qlx.dll qlx.lib qlx.def qlx.h qlx.hpp qlx.exe qlxd.exe qlx.portcapability README.md LICENSE; do
    [[ $files == *$'\t'"$file"$'\t'* ]] || fail "$arch MSI lacks $file"
  done
done

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "packages: all checks passed"
