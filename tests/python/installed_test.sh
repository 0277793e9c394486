#!/usr/bin/env bash
# Installs the Python package as a user would: a wheel with the library inside (built by
# python/build_wheel.py from QLX_LIBRARY, the build's library), into a fresh virtual environment
# without the system's site packages, offline; then runs the package's tests with that
# environment's interpreter against that installation, which loads its own library (QLX_LIBRARY
# is unset for them). The environment borrows only the test runner: the folder of the system's
# pytest comes after its own site packages (a .pth file), so that nothing there can stand in for
# the installed package.
# Arguments: the Python interpreter, the package's source folder (python/), the report to write.
# The environment carries what the tests need (QLX_LIBRARY, QLXD, ...); LD_PRELOAD, when set, is
# that of the test run only (sanitizer runtimes), not of pip.
set -euo pipefail
python=$1 source=$2 report=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "installed test: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
preload=${LD_PRELOAD:-}
unset LD_PRELOAD
library=${QLX_LIBRARY:?QLX_LIBRARY names the library of the build}
unset QLX_LIBRARY

wheel=$("$python" "$source/build_wheel.py" --library "$(readlink -f "$library")" --platform "linux_$(uname -m)" \
  --out "$work/dist") || fail "the wheel could not be built"
"$python" -m venv "$work/venv" || fail "no virtual environment (Debian: python3-venv)"
venv_python=$work/venv/bin/python
PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_ROOT_USER_ACTION=ignore \
  "$venv_python" -m pip install --no-index "$wheel" >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install failed"; }

site=$("$venv_python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
for file in qlx/__init__.py qlx/_generated.py qlx/py.typed qlx/libqlx.so; do
  [[ -f $site/$file ]] || fail "$file is not installed"
done
ls -d "$site"/qlx-*.dist-info >/dev/null || fail "no distribution metadata"
runner=$("$python" -c 'import os, pytest; print(os.path.dirname(os.path.dirname(pytest.__file__)))')
echo "$runner" >"$site/zz-test-runner.pth"

# The tests without the package's sources beside them.
cp -r "$source/tests" "$work/tests"
cd "$work"
where=$(LD_PRELOAD=$preload "$venv_python" -c 'import qlx; print(qlx.__file__, qlx.load_library()._name)')
[[ $where == "$site/qlx/__init__.py $site/qlx/libqlx.so" ]] || fail "qlx and its library were loaded from $where"

[[ -n $preload ]] && export LD_PRELOAD=$preload
"$venv_python" "$here/run_pytest.py" "$report" -q -p no:cacheprovider -W error::ResourceWarning \
  --rootdir "$work" "$work/tests"
