#!/usr/bin/env bash
# The collection against a fleet on this machine: 20 hosts (QLX_FLEET_HOSTS others), each a qlxd
# on its own loopback port with its own data folder, reached with ansible_connection=local and the
# module's target.
#   fleet_test.sh QLX QLXD
# Checks: the first run changes every host, a second run changes none, a run in check mode
# changes no file, and a host whose qlxd is stopped fails alone while the others succeed.
# Exit 77 (skipped) when ansible-playbook is not installed. Every qlxd started here is stopped
# by its process id.
set -uo pipefail
qlx=$1
qlxd=$2
here=$(cd "$(dirname "$0")" && pwd)
collection_root=$(cd "$here/.." && pwd)
capabilities=$(cd "$here/../.." && pwd)/data/qlx.portcapability
hosts=${QLX_FLEET_HOSTS:-20}

if ! command -v ansible-playbook >/dev/null 2>&1; then
  echo "SKIPPED: ansible-playbook is not installed (scripts/setup installs Debian's ansible-core)"
  exit 77
fi

work=$(mktemp -d /tmp/qlx-fleet.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  [[ -n ${QLX_FLEET_KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

for i in $(seq 1 $hosts); do
  mkdir -p "$work/host$i/zorvel/quillane"
  cp "$capabilities" "$work/host$i/zorvel/quillane/"
  "$qlxd" run --listen 127.0.0.1:0 --port-file "$work/port$i" --data-folder "$work/host$i" \
    --pipe "$work/host$i/pipe" >"$work/qlxd$i.log" 2>&1 &
  pids[$i]=$!
done
for i in $(seq 1 $hosts); do
  for _ in $(seq 1 200); do
    [[ -s $work/port$i ]] && break
    sleep 0.05
  done
  [[ -s $work/port$i ]] || fail "qlxd of host $i did not start: $(cat "$work/qlxd$i.log")"
done

{
  echo "[fleet]"
  for i in $(seq 1 $hosts); do
    echo "host$i ansible_connection=local ansible_python_interpreter=$(command -v python3) qlx_target=127.0.0.1:$(head -n1 "$work/port$i")"
  done
} >"$work/inventory.ini"

cat >"$work/fleet.json" <<'JSON'
{
  "ports": {
    "LMVPRT001": {"settings": {"PortType": 2, "BaudRate": 19200, "Parity": "even", "ModelName": "Counter reader"},
                  "custom": {"Location": {"type": "string", "value": "front desk"}}},
    "LMVPRT003": {"settings": {"KeepaliveEnable": "off"},
                  "custom": {"Firmware": {"type": "binary", "value": "01a0ff"}}}
  }
}
JSON
sed -e 's/19200/38400/' "$work/fleet.json" >"$work/fleet2.json"

cat >"$work/playbook.yml" <<YAML
- hosts: all
  gather_facts: false
  tasks:
    - zorvel.qlx.port_config:
        config: "{{ lookup('file', document) | from_json }}"
        target: "{{ qlx_target }}"
        qlx: "$qlx"
YAML

export ANSIBLE_COLLECTIONS_PATH=$collection_root ANSIBLE_FORKS=$hosts ANSIBLE_HOST_KEY_CHECKING=False
export ANSIBLE_NOCOLOR=1 ANSIBLE_LOCAL_TEMP=$work/ansible-local ANSIBLE_REMOTE_TEMP=$work/ansible-remote
export ANSIBLE_RETRY_FILES_ENABLED=False ANSIBLE_STDOUT_CALLBACK=default

play() {
  local log=$1; shift
  ansible-playbook -i "$work/inventory.ini" "$work/playbook.yml" "$@" >"$log" 2>&1
}

# The recap line of each host: "hostN : ok=1 changed=1 unreachable=0 failed=0 ..."
expect_recap() {
  local log=$1 changed=$2 failed=$3 except=${4:-0}
  for i in $(seq 1 $hosts); do
    local line want_changed=$changed want_failed=$failed
    if [[ $i == "$except" ]]; then want_changed=0; want_failed=1; fi
    line=$(grep -E "^host$i +:" "$log") || fail "no recap for host$i in $log: $(tail -n 30 "$log")"
    [[ $line =~ changed=$want_changed\  && $line =~ failed=$want_failed\  ]] ||
      fail "host$i: wanted changed=$want_changed failed=$want_failed, got: $line ($(tail -n 40 "$log"))"
  done
}

checksums() {
  for i in $(seq 1 $hosts); do cat "$work/host$i/zorvel/quillane/qlx.properties" 2>/dev/null | sha1sum; done
}

start=$(date +%s)
ms() { date +%s%3N; }
t0=$(ms)
play "$work/run1.log" -e document="$work/fleet.json" || fail "first run failed: $(tail -n 40 "$work/run1.log")"
t1=$(ms)
expect_recap "$work/run1.log" 1 0
for i in 1 $hosts; do
  got=$("$qlx" --target "127.0.0.1:$(head -n1 "$work/port$i")" ports | tr '\n' ' ')
  [[ $got == "LMVPRT001 LMVPRT003 " ]] || fail "host$i has ports '$got'"
done

t2=$(ms)
play "$work/run2.log" -e document="$work/fleet.json" || fail "second run failed: $(tail -n 40 "$work/run2.log")"
t3=$(ms)
echo "per host: $(( (t1 - t0) / hosts )) ms for the run that changes every host, $(( (t3 - t2) / hosts )) ms for the run that changes none ($hosts hosts)"
expect_recap "$work/run2.log" 0 0

before=$(checksums)
play "$work/check.log" -e document="$work/fleet2.json" --check --diff || fail "check run failed"
expect_recap "$work/check.log" 1 0
grep -q 'LMVPRT001 BaudRate: 19200 -> 38400' "$work/check.log" || fail "check mode shows no difference"
[[ $(checksums) == "$before" ]] || fail "check mode changed a file"

# The module run by itself: "changes" holds what was made, a lone surrogate is a clean failure.
module=$collection_root/ansible_collections/zorvel/qlx/plugins/modules/port_config.py
# The interpreter that runs Ansible itself has its module_utils.
ansible_python=$(sed -n '1s/^#! *//p' "$(command -v ansible-playbook)")
run_module() {
  printf '%s' "$1" >"$work/args.json"
  $ansible_python "$module" "$work/args.json" 2>&1
}
target1=127.0.0.1:$(head -n1 "$work/port1")
out=$(run_module '{"ANSIBLE_MODULE_ARGS": {"config": {"ports": {"LMVPRT002": {"settings": {"ModelName": "desk reader"}}}}, "target": "'"$target1"'", "qlx": "'"$qlx"'"}}')
python3 -c 'import json, sys; r = json.loads(sys.argv[1]); assert r["changed"] and not r.get("failed"), r; assert [c["action"] for c in r["changes"]] == ["add-port", "set"], r["changes"]; assert r["qlx_status"] == 0, r' "$out" ||
  fail "a change through the module: $out"
out=$(run_module '{"ANSIBLE_MODULE_ARGS": {"config": {"ports": {"LMVPRT002": {"settings": {"ModelName": "\ud800"}}}}, "target": "'"$target1"'", "qlx": "'"$qlx"'"}}')
python3 -c 'import json, sys; r = json.loads(sys.argv[1]); assert r["failed"] and "lone surrogate" in r["msg"], r' "$out" ||
  fail "a lone surrogate through the module: $out"

down=7
kill "${pids[$down]}" && wait "${pids[$down]}" 2>/dev/null
play "$work/run3.log" -e document="$work/fleet2.json" && fail "a run with a stopped host reported success"
expect_recap "$work/run3.log" 1 0 $down
grep -q 'could not be reached' "$work/run3.log" || fail "the failed host's message does not say why"

echo "fleet of $hosts hosts: first run changed all, second none, check mode no file, stopped host $down failed alone ($(( $(date +%s) - start )) s)"
