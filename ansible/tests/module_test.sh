#!/usr/bin/env bash
# The module run on its own, as Ansible runs it on a managed host (a file of arguments), against
# this machine's property files in a data folder of its own:
#   module_test.sh QLX CAPABILITY_FILE
# Checks: strings that are not whole text (a NUL, a lone surrogate; in a value or a member name)
# fail cleanly with their place and change nothing; a value that the capability file does not
# allow fails with qlx's words; names of enumerated values are taken; force stores anyway.
# Exit 77 (skipped) when no Python with Ansible's module support is found.
set -uo pipefail
qlx=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
capabilities=$2
module=$(cd "$(dirname "$0")/.." && pwd)/ansible_collections/zorvel/qlx/plugins/modules/port_config.py

python=""
for candidate in "$(sed -n '1s/^#! *//p' "$(command -v ansible-playbook 2>/dev/null || echo /dev/null)" 2>/dev/null)" \
    /usr/bin/python3 python3; do
  if [[ -n $candidate ]] && "$candidate" -c 'import ansible.module_utils.basic' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [[ -z $python ]]; then
  echo "SKIPPED: no Python with ansible.module_utils (scripts/setup installs Debian's ansible-core)"
  exit 77
fi

work=$(mktemp -d /tmp/qlx-module.XXXXXX)
trap 'rm -rf "$work"' EXIT
export QLX_COMMON_APPDATA=$work/data
unset QLX_TARGET
data=$work/data/zorvel/quillane
mkdir -p "$data"
cp "$capabilities" "$data/"
"$qlx" add >/dev/null || { echo "FAILED: qlx add"; exit 1; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# run NAME CONFIG_JSON [EXTRA_ARGS_JSON]: the module's JSON result in $work/NAME.out
run() {
  local name=$1 config=$2 extra=${3:-}
  printf '{"ANSIBLE_MODULE_ARGS": {"config": %s, "qlx": "%s"%s}}' "$config" "$qlx" "${extra:+, $extra}" >"$work/$name.json"
  (cd "$work" && "$python" "$module" "$work/$name.json" >"$work/$name.out" 2>"$work/$name.err")
}
field() {  # field NAME KEY: a member of the result, or "no JSON" when the module printed none
  "$python" -c 'import json, sys
try:
    print(json.load(open(sys.argv[1])).get(sys.argv[2]))
except ValueError:
    print("no JSON")' "$work/$1.out" "$2"
}

# Refusals: name, document, words the message must hold.
refusals=(
  'nul-value|{"ports": {"LMVPRT001": {"settings": {"ModelName": "a\u0000b"}}}}|config.ports.LMVPRT001.settings.ModelName: the value '"'"'a\u0000b'"'"' holds a NUL character, which the property files cannot keep'
  'nul-key|{"ports": {"LMVPRT001": {"custom": {"fw\u0000y": {"type": "string", "value": "v"}}}}}|config.ports.LMVPRT001.custom: the member name '"'"'fw\u0000y'"'"' holds a NUL character'
  'surrogate-value|{"ports": {"LMVPRT001": {"settings": {"ModelName": "a\ud800b"}}}}|holds a lone surrogate (U+D800), which is no character and cannot be stored'
  'surrogate-key|{"ports": {"LMVPRT001": {"custom": {"\udc01": {"type": "string", "value": "v"}}}}}|config.ports.LMVPRT001.custom: the member name '"'"'\udc01'"'"' holds a lone surrogate (U+DC01)'
  'not-allowed|{"ports": {"LMVPRT001": {"settings": {"BaudRate": 12345}}}}|12345 is not an allowed value of BaudRate; the capability file allows 1200, 2400'
)
before=$(sha1sum <"$data/qlx.properties")
for row in "${refusals[@]}"; do
  IFS='|' read -r name config words <<<"$row"
  run "$name" "$config"
  [[ $(field "$name" failed) == True ]] || fail "$name: not failed: $(cat "$work/$name.out" "$work/$name.err")"
  msg=$(field "$name" msg)
  [[ $msg == *"$words"* ]] || fail "$name: message '$msg' lacks '$words'"
  grep -q Traceback "$work/$name.err" "$work/$name.out" && fail "$name: a traceback: $(cat "$work/$name.err")"
  [[ $(sha1sum <"$data/qlx.properties") == "$before" ]] || fail "$name: the property file changed"
done

# Names are taken; force stores what the capability file does not allow.
run names '{"ports": {"LMVPRT001": {"settings": {"Parity": "even", "KeepaliveEnable": "on"}}}}'
[[ $(field names changed) == True ]] || fail "names: $(cat "$work/names.out")"
[[ $("$qlx" get LMVPRT001 Parity) == 2 ]] || fail "names: Parity is $("$qlx" get LMVPRT001 Parity)"
run forced '{"ports": {"LMVPRT001": {"settings": {"BaudRate": 12345}}}}' '"force": true'
[[ $(field forced changed) == True ]] || fail "force: $(cat "$work/forced.out")"
[[ $("$qlx" get LMVPRT001 BaudRate) == 12345 ]] || fail "force: BaudRate is $("$qlx" get LMVPRT001 BaudRate)"

((failures == 0)) || exit 1
echo "module: refusals with their place and words, names taken, force stores: ok"
