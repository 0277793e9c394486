#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's private prefix.
# QLX_WINEPREFIX names the prefix; by default it is QLX_WINEPREFIX_DEFAULT, or else
# build/mingw/wineprefix beside this tree. QLX_WINE names the loader (default: wine64, else wine).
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
wine=${QLX_WINE:-$(command -v wine64 || command -v wine)}
exec "$wine" "$@" 2> >(grep -v -e 'wine32 is missing' -e 'multiarch' -e 'dpkg --add-architecture' -e 'apt-get update' -e 'apt-get install wine32' >&2)
