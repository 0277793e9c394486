"""Finding the library: an explicit path, QLX_LIBRARY, beside the package, and the error when
none of them has it. Each case runs in a fresh interpreter, since a process loads it once."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import qlx

PACKAGE = Path(qlx.__file__).parent
LIBRARY = os.environ.get("QLX_LIBRARY") or qlx.load_library()._name


def run(code, env_changes, cwd):
    env = {k: v for k, v in os.environ.items() if k not in ("QLX_LIBRARY", "PYTHONPATH")}
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=str(cwd), capture_output=True, text=True)


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the package without a library beside it; returns the folder to import from."""
    shutil.copytree(str(PACKAGE), str(tmp_path / "site" / "qlx"), ignore=shutil.ignore_patterns("__pycache__", "*.so*", "*.dll"))
    return tmp_path / "site"


def test_the_environment_variable_and_an_explicit_path(package_copy):
    ok = run("import qlx; print(qlx.version())", {"QLX_LIBRARY": LIBRARY, "PYTHONPATH": str(package_copy)}, package_copy)
    assert ok.stdout == "3.37.0.0\n", ok.stderr
    code = "import sys, qlx; print(qlx.Client(library=sys.argv[1]).version())".replace("sys.argv[1]", repr(LIBRARY))
    ok = run(code, {"PYTHONPATH": str(package_copy)}, package_copy)
    assert ok.stdout == "3.37.0.0\n", ok.stderr


def test_beside_the_package(package_copy):
    shutil.copy(LIBRARY, str(package_copy / "qlx" / ("qlx.dll" if sys.platform == "win32" else "libqlx.so")))
    ok = run("import qlx; print(qlx.version())", {"PYTHONPATH": str(package_copy)}, package_copy)
    assert ok.stdout == "3.37.0.0\n", ok.stderr


@pytest.mark.parametrize(
    "code, env, expected",
    [
        ("import qlx; qlx.Client()", {"QLX_LIBRARY": "/nonexistent/libqlx.so"}, ["QLX_LIBRARY", "/nonexistent/libqlx.so"]),
        ("import qlx; qlx.Client(library='/nonexistent/x.so')", {}, ["the path given", "/nonexistent/x.so"]),
        ("import qlx; qlx.version()", {"LD_LIBRARY_PATH": ""}, ["beside the package", "the system's search"]),
        # Not a library of qlx at all: the C runtime loads, but lacks the exports.
        ("import qlx; qlx.Client(library='libc.so.6')", {}, ["libc.so.6", "does not export QLX_GetVersion"]),
    ],
)
def test_a_clear_error_names_where_it_looked(package_copy, code, env, expected):
    if sys.platform == "win32" and "libc" in code:
        pytest.skip("a Linux library name")
    env = dict(env, PYTHONPATH=str(package_copy))
    failed = run(code + "\n", env, package_copy)
    assert failed.returncode != 0
    assert "LibraryNotFoundError: the qlx library could not be loaded" in failed.stderr
    for text in expected:
        assert text in failed.stderr


def test_version_attribute_without_a_library(package_copy):
    code = "import qlx; print(hasattr(qlx, '__version__')); qlx.__version__"
    failed = run(code, {"PYTHONPATH": str(package_copy)}, package_copy)
    assert failed.stdout == "False\n"
    assert "AttributeError: qlx.__version__ needs the library" in failed.stderr
