#!/usr/bin/env bash
# Fails when a file of the project names a folder beside the checkout (a sibling "shared" folder
# that exists only where qlx is developed): a clone in an empty folder must find everything it
# needs inside itself.
#   check_references.sh SOURCE_DIR
set -u
cd "$1" || exit 2
pattern='[.][.][/\\]shared|/work[/]shared'
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  found=$(git grep -n -I -E "$pattern" -- .)
  rc=$?
else
  found=$(grep -rn -I -E "$pattern" --exclude-dir=build --exclude-dir=.git .)
  rc=$?
fi
case $rc in
  0) echo "files that name a folder outside the checkout:"; echo "$found"; exit 1 ;;
  1) echo "no file names a folder outside the checkout"; exit 0 ;;
  *) echo "check_references: the search failed ($rc)"; exit 2 ;;
esac
