#!/usr/bin/env bash
# Installs the Python package as a user would, offline, into a folder of its own, and runs the
# package's tests against that installation (not against the source tree).
# Arguments: the Python interpreter, the package's source folder (python/), the report to write.
# The environment carries what the tests need (QLX_LIBRARY, QLXD, ...); PIP_ENV_PRELOAD, when
# set, is the LD_PRELOAD of the test run only (sanitizer runtimes), not of pip.
set -euo pipefail
python=$1 source=$2 report=$3
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
preload=${LD_PRELOAD:-}
unset LD_PRELOAD

# pip builds a local folder in place: build from a copy so that the source tree stays clean.
cp -r "$source" "$work/source"
rm -rf "$work/source/build" "$work/source"/src/*.egg-info
PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_ROOT_USER_ACTION=ignore \
  "$python" -m pip install --no-index --no-build-isolation --target "$work/site" "$work/source" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; echo "installed test: pip install failed" >&2; exit 1; }

for file in qlx/__init__.py qlx/_generated.py qlx/py.typed; do
  [[ -f $work/site/$file ]] || { echo "installed test: $file is not installed" >&2; exit 1; }
done
ls -d "$work"/site/qlx-*.dist-info >/dev/null || { echo "installed test: no distribution metadata" >&2; exit 1; }

# The tests without the package's sources beside them.
cp -r "$source/tests" "$work/tests"
cd "$work"
where=$(PYTHONPATH=$work/site "$python" -c 'import qlx; print(qlx.__file__)')
[[ $where == "$work/site/qlx/__init__.py" ]] || { echo "installed test: qlx imported from $where" >&2; exit 1; }

export PYTHONPATH=$work/site
[[ -n $preload ]] && export LD_PRELOAD=$preload
"$python" "$here/run_pytest.py" "$report" -q -p no:cacheprovider -W error::ResourceWarning \
  --rootdir "$work" "$work/tests"
