#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the layout, then builds a small C program
# and the C++ example against the installed tree twice, through the CMake package and through
# pkg-config, and runs them on data folders of their own.
# Arguments: cmake, the build folder, the consumer's source folder, the C compiler, the
# sanitizers the build was made with (empty for none), "service" when qlxd is built, the C++
# compiler and the C++ example's source file.
set -euo pipefail
cmake=$1 build=$2 consumer=$3 cc=$4 sanitize=${5:-} service=${6:-} cxx=$7 cpp_example=$8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

pc=$(find "$prefix" -name qlx.pc -path '*/pkgconfig/*' | head -n1)
[[ -n $pc ]] || fail "no qlx.pc installed"
libdir=$(dirname "$(dirname "$pc")")
# Every public header of the tree (the C++ layer is several headers under qlx.hpp).
headers=$(cd "$(dirname "$0")/../../include" && find qlx -type f \( -name '*.h' -o -name '*.hpp' \) | sort)
expected=(bin/qlx share/qlx/qlx.portcapability)
for header in $headers; do expected+=("include/$header"); done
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

# The C++ example lists one port, made with the installed tool; no capability file, no default.
check_example() {
  local program=$1 data out
  data=$(mktemp -d "$work/data.XXXX")
  QLX_COMMON_APPDATA=$data "$prefix/bin/qlx" add >/dev/null || fail "the installed tool could not add a port"
  QLX_COMMON_APPDATA=$data "$prefix/bin/qlx" set LMVPRT001 ModelName Model-42 || fail "the installed tool could not set"
  out=$(QLX_COMMON_APPDATA=$data "$program") || fail "$program failed: $out"
  [[ $out == 'LMVPRT001  model Model-42  baud rate (unset)' ]] || fail "$program printed: $out"
}

# The CMake package.
"$cmake" -S "$consumer" -B "$work/by-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DQLX_CPP_EXAMPLE="$cpp_example" -DCMAKE_C_FLAGS="${flags[*]:-}" \
  -DCMAKE_CXX_FLAGS="${flags[*]:-}" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "configure failed"; }
"$cmake" --build "$work/by-cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "build failed"; }
check_run "$work/by-cmake/consumer"
check_example "$work/by-cmake/cpp_example"

# pkg-config.
export PKG_CONFIG_PATH=$(dirname "$pc")
read -r -a cflags <<<"$(pkg-config --cflags qlx)"
read -r -a libs <<<"$(pkg-config --libs qlx)"
"$cc" "${flags[@]}" "${cflags[@]}" -o "$work/by-pkg-config" "$consumer/consumer.c" "${libs[@]}" \
  -Wl,-rpath,"$libdir" || fail "pkg-config build failed"
check_run "$work/by-pkg-config"
"$cxx" -std=c++17 -Wall -Wextra -Werror "${flags[@]}" "${cflags[@]}" -o "$work/cpp-by-pkg-config" "$cpp_example" \
  "${libs[@]}" -Wl,-rpath,"$libdir" || fail "pkg-config build of the C++ example failed"
check_example "$work/cpp-by-pkg-config"

echo "install test: ok ($prefix)"
