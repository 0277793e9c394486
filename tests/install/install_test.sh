#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the layout, then builds a small program
# against the installed tree twice, through the CMake package and through pkg-config, and runs
# both on a data folder of their own.
# Arguments: cmake, the build folder, the consumer's source folder, the C compiler, the
# sanitizers the build was made with (empty for none), and "service" when qlxd is built.
set -euo pipefail
cmake=$1 build=$2 consumer=$3 cc=$4 sanitize=${5:-} service=${6:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

pc=$(find "$prefix" -name qlx.pc -path '*/pkgconfig/*' | head -n1)
[[ -n $pc ]] || fail "no qlx.pc installed"
libdir=$(dirname "$(dirname "$pc")")
expected=(include/qlx/qlx.h bin/qlx share/qlx/qlx.portcapability)
[[ $service == service ]] && expected+=(bin/qlxd lib/systemd/system/qlxd.service lib/systemd/system/qlxd.socket)
for file in "${expected[@]}"; do
  [[ -e $prefix/$file ]] || fail "missing $file"
done
[[ -e $libdir/libqlx.so && -e $libdir/cmake/qlx/qlxConfig.cmake ]] || fail "missing the library or its package"

# The installed tool finds the installed library by itself.
"$prefix/bin/qlx" version | grep -qx 'library 3.37.0.0' || fail "the installed tool does not run"

flags=()
[[ -n $sanitize ]] && flags=("-fsanitize=$sanitize")

check_run() {
  local program=$1 data
  data=$(mktemp -d "$work/data.XXXX")
  local out
  out=$(QLX_COMMON_APPDATA=$data "$program") || fail "$program failed: $out"
  [[ $out == $'version 3.37.0.0\nports 1' ]] || fail "$program printed: $out"
}

# The CMake package.
"$cmake" -S "$consumer" -B "$work/by-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="${flags[*]:-}" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "configure failed"; }
"$cmake" --build "$work/by-cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "build failed"; }
check_run "$work/by-cmake/consumer"

# pkg-config.
export PKG_CONFIG_PATH=$(dirname "$pc")
read -r -a cflags <<<"$(pkg-config --cflags qlx)"
read -r -a libs <<<"$(pkg-config --libs qlx)"
"$cc" "${flags[@]}" "${cflags[@]}" -o "$work/by-pkg-config" "$consumer/consumer.c" "${libs[@]}" \
  -Wl,-rpath,"$libdir" || fail "pkg-config build failed"
check_run "$work/by-pkg-config"

echo "install test: ok ($prefix)"
