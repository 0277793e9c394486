#!/usr/bin/env bash
# Runs one Windows test program under Wine in a prefix made for this run alone and removed after
# it, so that the prefix's C:\ProgramData and its service manager belong to this suite run: no
# other suite, and no earlier or concurrent run of the same suite, sees or changes them.
#
#   wine-own-prefix.sh TEMPLATE RUNNER... -- PROGRAM [ARGUMENTS...]
#
# RUNNER is the build's emulator command (cmake/wine-run.sh, with the environment it needs), which
# runs the program and, beforehand, the prefix's own services.
# TEMPLATE is a prefix booted once per build tree (here, when absent) and never run in. A run's
# prefix is a copy of it beside it: the large program and library files are hard links to the
# template's (Wine only reads them), every other file and the registry are copies of its own. The
# exit status is the program's.
set -u
template=$1
shift
runner=()
while (($#)) && [[ $1 != -- ]]; do
  runner+=("$1")
  shift
done
shift
if ((${#runner[@]} == 0 || $# == 0)); then
  echo "usage: wine-own-prefix.sh TEMPLATE RUNNER... -- PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset WINESERVER

mkdir -p "$(dirname "$template")"
exec 9>"$template.lock"
flock 9
# The template is made again when the installed Wine changed (another version, or its 32-bit
# half added or removed: a prefix made without it cannot start programs with it).
installation=$( (wine --version; ls -ld --time-style=+%s /usr/lib/wine /usr/lib/*-linux-gnu/wine /usr/share/wine) 2>/dev/null)
if [[ -f $template/system.reg && $(cat "$template/.qlx-wine-installation" 2>/dev/null) != "$installation" ]]; then
  rm -rf "$template"
fi
if [[ ! -f $template/system.reg ]]; then
  rm -rf "$template"
  mkdir -p "$template"
  if ! WINEPREFIX=$template wineboot -i </dev/null >/dev/null 2>&1; then
    echo "wine-own-prefix: cannot create the prefix $template" >&2
    exit 1
  fi
  # The server writes the registry out when it ends.
  WINEPREFIX=$template wineserver -w
  printf '%s' "$installation" >"$template/.qlx-wine-installation"
fi
# Prefixes of runs that ended without removing theirs (a run killed at its time-out).
for stale in "$template".run.*; do
  [[ -d $stale ]] || continue
  if flock -n "$stale/.in-use" true 2>/dev/null; then
    WINEPREFIX=$stale wineserver -k >/dev/null 2>&1
    rm -rf "$stale"
  fi
done
run=$(mktemp -d "$template.run.XXXXXX")
exec 8>"$run/.in-use"
flock 8
exec 9>&-

cleanup() {
  WINEPREFIX=$run wineserver -k >/dev/null 2>&1
  WINEPREFIX=$run wineserver -w >/dev/null 2>&1
  exec 8>&-
  rm -rf "$run"
}
trap cleanup EXIT

if ! cp -al "$template/." "$run/"; then
  echo "wine-own-prefix: cannot copy the prefix $template" >&2
  exit 1
fi
# Everything but the large system files becomes a file of its own, the registry first of all:
# the server writes it in place.
if ! (cd "$template" && find . -type f \( -size -256k -o -name '*.reg' \) -print0 |
      xargs -0 -r cp -p --parents --remove-destination -t "$run"); then
  echo "wine-own-prefix: cannot copy the prefix $template" >&2
  exit 1
fi
# The copy is never brought up to date in place: that is the template's business.
echo disable >"$run/.update-timestamp"

export WINEPREFIX=$run QLX_WINEPREFIX=$run
# What tells the suite that the machine's data folder it sees is this run's own.
export QLX_TEST_OWN_WINE_PREFIX=1
# The server and the prefix's own services start here, away from the test runner's output pipes,
# which they would otherwise hold open; the server stays up until the cleanup.
# Neither holds the run's lock: a run killed at its time-out leaves a prefix whose lock is free
# once its programs have ended, which the next run then removes.
# QLX_WINESERVER_TRACE names a file for the server's trace of every request (tests/local/call_counts.py).
if [[ -n ${QLX_WINESERVER_TRACE:-} ]]; then
  setsid wineserver -p -d1 </dev/null >/dev/null 2>"$QLX_WINESERVER_TRACE" 8>&- &
else
  setsid wineserver -p </dev/null >/dev/null 2>&1 8>&- &
fi
"${runner[@]}" cmd /c exit </dev/null >/dev/null 2>&1 8>&-
"${runner[@]}" "$@"
