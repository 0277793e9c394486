#!/usr/bin/env bash
# scripts/check-layers on small trees: what it refuses and what it lets pass, then on the
# repository itself.
set -uo pipefail
source_dir=$1
check=$source_dir/scripts/check-layers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME EXPECTED_STATUS WORDS FILE:INCLUDE...: a tree whose FILE includes "INCLUDE" (each
# pair one file; INCLUDE "-" for none); the check must exit EXPECTED_STATUS and, when it fails,
# say WORDS.
case_() {
  local name=$1 expected=$2 words=$3; shift 3
  local tree=$work/$name
  mkdir -p "$tree"
  local pair file include
  for pair in "$@"; do
    file=${pair%%:*} include=${pair#*:}
    mkdir -p "$tree/$(dirname "$file")"
    : >>"$tree/$file"
    [[ $include != - ]] && printf '#include %s\n' "$include" >>"$tree/$file"
  done
  local out status
  out=$(bash "$check" "$tree" 2>&1)
  status=$?
  if [[ $status != "$expected" ]] || [[ $expected != 0 && $out != *"$words"* ]]; then
    echo "FAIL $name: status $status (expected $expected), output:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

case_ down 0 "" \
  'src/platform/text.h:-' 'src/core/text.h:"platform/text.h"' 'src/store/s.cpp:"core/text.h"' \
  'src/store/s.cpp:"xml/doc.h"' 'src/xml/doc.h:<string>' 'src/api/e.cpp:"qlx/qlx.h"' 'include/qlx/qlx.h:-' \
  'src/platform/win32/fs.cpp:"platform/text.h"' 'service/main.cpp:"api/factory.h"' 'src/api/factory.h:-' \
  'service/main.cpp:"server.h"' 'service/server.h:-'
case_ up 1 'src/platform/error.cpp includes core/text.h: src/core is above src/platform' \
  'src/core/text.h:-' 'src/platform/error.cpp:"core/text.h"'
case_ up_from_a_subfolder 1 'src/platform/posix/fs.cpp includes core/text.h: src/core is above' \
  'src/core/text.h:-' 'src/platform/posix/fs.cpp:"core/text.h"'
case_ protocol_into_api 1 'src/api is above src/network' \
  'src/api/factory.h:-' 'src/network/protocol.h:"api/factory.h"'
case_ sideways 1 'src/network is beside src/local' \
  'src/network/protocol.h:-' 'src/local/local.cpp:"network/protocol.h"'
case_ public_header_into_src 1 'include/qlx/client.hpp includes core/text.h' \
  'src/core/text.h:-' 'include/qlx/client.hpp:"core/text.h"'
case_ tool_into_service 1 'service is beside tools' \
  'service/server.h:-' 'tools/cli.cpp:"service/server.h"'
case_ folder_without_a_place 1 'src/extra/x.cpp is in src/extra that has no place' 'src/extra/x.cpp:-'
case_ include_of_nothing 1 'includes "missing.h", which is in no layer' 'src/core/a.cpp:"missing.h"'
case_ angle_brackets_of_a_layer 1 'src/platform/fs.cpp includes core/text.h: src/core is above' \
  'src/core/text.h:-' 'src/platform/fs.cpp:<core/text.h>'
case_ example_into_src 1 'examples/list.c includes platform/net.h: src/platform is beside examples' \
  'src/platform/net.h:-' 'examples/list.c:"platform/net.h"'
case_ top_floor_and_examples 0 "" \
  'examples/list.c:<qlx/qlx.h>' 'include/qlx/qlx.h:-' 'tests/tool/t.cpp:"support/anything.h"' \
  'bench/b.cpp:"server.h"' 'fuzz/f.cpp:<api/exports.h>'
case_ top_folder_without_a_place 1 'extra/x.c is in extra that has no place' 'extra/x.c:-'

if out=$(bash "$check" "$source_dir" 2>&1); then
  echo "ok   the repository"
else
  echo "FAIL the repository:"
  echo "$out"
  failures=$((failures + 1))
fi

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check-layers: every case as expected"
