#!/usr/bin/env bash
# The bash completion of qlx and what `cmake --install` puts in place.
#   completion_test.sh QLX BUILD_DIR
set -uo pipefail
qlx=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../tools/completion/qlx.bash
work=$(mktemp -d /tmp/qlx-completion.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# shellcheck source=/dev/null
source "$script"
complete_line() {  # the words of a command line whose last word is being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_WORDS[0]=$qlx
  COMPREPLY=()
  _qlx
  echo "${COMPREPLY[*]}"
}

export QLX_COMMON_APPDATA=$work/data
unset QLX_TARGET
"$qlx" add >/dev/null && "$qlx" add >/dev/null || fail "qlx add"

[[ $(complete_line qlx ex) == "export" ]] || fail "commands: $(complete_line qlx ex)"
[[ $(complete_line qlx get "") == "LMVPRT001 LMVPRT002" ]] || fail "port names: $(complete_line qlx get "")"
[[ $(complete_line qlx set LMVPRT001 Keepalive) == "KeepaliveEnable KeepaliveInterval KeepaliveTimeout" ]] ||
  fail "setting names: $(complete_line qlx set LMVPRT001 Keepalive)"
[[ $(complete_line qlx custom get L) == "LMVPRT001 LMVPRT002" ]] || fail "custom ports"
[[ $(complete_line qlx apply --dr) == "--dry-run" ]] || fail "options"
# Every setting of the catalogue, and nothing else.
catalogue=$("$qlx" settings | awk 'NR > 1 { print $2 }' | sort | tr '\n' ' ')
offered=$(complete_line qlx caps "" | tr ' ' '\n' | sort | tr '\n' ' ')
[[ $catalogue == "$offered" ]] || fail "the completion's settings differ from the catalogue: $offered"
# get, set and unset offer the settings that a port stores: BaudRate.RP only for caps.
[[ $(complete_line qlx set LMVPRT001 BaudRate) == "BaudRate" ]] ||
  fail "set offers: $(complete_line qlx set LMVPRT001 BaudRate)"
[[ $(complete_line qlx caps BaudRate) == "BaudRate BaudRate.RP" ]] || fail "caps offers: $(complete_line qlx caps BaudRate)"

# cmake --install: the man pages and the completion.
if cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  for file in share/man/man1/qlx.1 share/man/man8/qlxd.8 share/bash-completion/completions/qlx; do
    [[ -s $work/prefix/$file ]] || fail "cmake --install did not install $file"
  done
else
  fail "cmake --install failed: $(tail -n 5 "$work/install.log")"
fi

((failures == 0)) || exit 1
echo "completion and installed files: ok"
