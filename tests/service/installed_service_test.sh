#!/usr/bin/env bash
# The service as an administrator installs it: the programs copied into a folder of their own
# outside the build tree, a fresh Wine prefix with no persistent server, `qlxd install`, and then
# separate client programs one after the other. The service started by the first call must stay
# running between the calls, so the second call costs a pipe round trip, not a service start;
# `sc stop` then stops it.
#
# usage: installed_service_test.sh QLXD_EXE QLX_EXE QLX_DLL CAPABILITY_FILE PROBE_EXE
set -uo pipefail

if (($# != 5)); then
  echo "usage: $0 QLXD_EXE QLX_EXE QLX_DLL CAPABILITY_FILE PROBE_EXE" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qlx-installed-XXXXXX")
app=$work/app
mkdir -p "$app"
cp "$@" "$app/" || exit 1

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset QLX_WINEPREFIX WINESERVER
# The loader for these programs (QLX_WINE, as the build's test runner sets it), else the 64-bit one.
wine=${QLX_WINE:-}
[[ -z $wine && ${QLX_WINE_BITS:-64} == 32 ]] && wine=${QLX_WINE32:-/usr/lib/wine/wine}
if [[ -z $wine ]]; then
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64)" "$(command -v wine)"; do
    if [[ -n $candidate && -x $candidate ]]; then wine=$candidate; break; fi
  done
fi
service=ZORVEL_Quillane
failures=0

# Every Wine program runs with its output in a file: the prefix's own services inherit the
# output of the program that started them and would hold a pipe open long after it ended.
run() {
  local out=$work/out.$RANDOM
  (cd "$app" && "$wine" "$@" </dev/null >"$out" 2>"$out.err")
  local rc=$?
  tr -d '\r' <"$out"
  return $rc
}

cleanup() {
  run sc stop "$service" >/dev/null 2>&1
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A person's pause between two commands: longer than the moment after which Wine ends a
# prefix's session once its last ordinary program has ended.
pause() { sleep 5; }

# "STATE EXITCODE" of the service (QueryServiceStatus).
state() { run session_probe.exe state "$service"; }

expect_running() {
  local s
  s=$(state)
  [[ $s == "4 "* ]] || fail "$1: the service is not running (state and exit code: $s)"
}

wineboot -i </dev/null >"$work/wineboot.log" 2>&1
wineserver -w  # the prefix is made; its first session has ended

out=$(run qlxd.exe install) || fail "qlxd install: $out"
echo "$out"
wineserver -w  # the installer's session has ended, as it has when an administrator goes on later

first=$(run session_probe.exe call :0) || fail "the first call after the install: $first"
echo "first call: $first"
pause
expect_running "after the first call"
pause

second=$(run session_probe.exe call :0) || fail "the second call: $second"
echo "second call: $second"
pause
expect_running "after the second call"

first_us=${first##* }
second_us=${second##* }
if [[ $first_us =~ ^[0-9]+$ && $second_us =~ ^[0-9]+$ ]]; then
  ((second_us * 10 < first_us)) || fail "the second call took ${second_us} us, not less than a tenth of the first (${first_us} us)"
else
  fail "no call times"
fi

# The command line gets the same service.
pause
out=$(run qlx.exe --target : ports) || fail "qlx --target : ports: $out"
pause
expect_running "after qlx --target : ports"

run sc stop "$service" >/dev/null
stopped=0
for _ in $(seq 1 60); do
  s=$(state)
  if [[ $s == "1 "* ]]; then stopped=1; break; fi
  sleep 0.5
done
((stopped)) || fail "sc stop did not stop the service (state: $s)"

# A service that cannot start says so: registered to listen on a TCP port that another program
# holds, its start by the install fails (the install says so and fails), and the command line
# names the failed start instead of an unreachable service.
holder_port=$work/holder.port
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open(sys.argv[1], "w").write(str(s.getsockname()[1])); time.sleep(120)' "$holder_port" &
holder=$!
for _ in $(seq 1 50); do [[ -s $holder_port ]] && break; sleep 0.1; done
busy=$(cat "$holder_port" 2>/dev/null)
(cd "$app" && "$wine" qlxd.exe install --listen "127.0.0.1:$busy" </dev/null >"$work/busy.out" 2>"$work/busy.err")
rc=$?
said=$(tr -d '\r' <"$work/busy.err")
[[ $rc == 1 && $said == *"could not start"* ]] ||
  fail "qlxd install --listen on a port that is taken exited $rc and said: $said"
wineserver -w
(cd "$app" && "$wine" qlx.exe --target : ports </dev/null >"$work/refused.out" 2>"$work/refused.err")
rc=$?
said=$(tr -d '\r' <"$work/refused.err")
[[ $rc == 4 ]] || fail "qlx --target : ports with a service that cannot start exited $rc, not 4: $said"
[[ $said == *"failed to start"* ]] || fail "qlx did not say that the service failed to start: $said"
echo "refused start: $said"
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "installed service: all checks passed"
