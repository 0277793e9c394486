#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's private prefix.
# QLX_WINEPREFIX names the prefix; by default it is QLX_WINEPREFIX_DEFAULT, or else
# build/mingw/wineprefix beside this tree. QLX_WINE names the loader (default: the 64-bit one).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${QLX_WINEPREFIX:-${QLX_WINEPREFIX_DEFAULT:-$here/build/mingw/wineprefix}}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    [[ -f $WINEPREFIX/system.reg ]] || wineboot -i >/dev/null 2>&1
  ) 9>"$WINEPREFIX.lock"
fi
# The 64-bit loader by its own path: once Wine's 32-bit support is installed, the `wine` command
# runs the 32-bit loader, which cannot start in a prefix made without that support.
# QLX_WINE_BITS=32 (the 32-bit build's runner): the 32-bit loader, QLX_WINE32 or Debian's.
wine=${QLX_WINE:-}
if [[ -z $wine && ${QLX_WINE_BITS:-64} == 32 ]]; then
  wine=${QLX_WINE32:-/usr/lib/wine/wine}
  [[ -x $wine ]] || { echo "wine-run: no 32-bit Wine loader ($wine): install wine32:i386 (scripts/setup)" >&2; exit 127; }
fi
if [[ -z $wine ]]; then
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64)" "$(command -v wine)"; do
    if [[ -n $candidate && -x $candidate ]]; then wine=$candidate; break; fi
  done
fi
exec "$wine" "$@" 2> >(grep -v -e 'wine32 is missing' -e 'multiarch' -e 'dpkg --add-architecture' -e 'apt-get update' -e 'apt-get install wine32' >&2)
