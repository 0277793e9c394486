"""Fixtures of the package's tests.

Environment: QLX_LIBRARY (the library to load; else the package's own search), QLXD (the
service program; the tests through a service are skipped without it), QLX_HEADER (the C
header, to compare the result codes) and QLX_TOOL (the command line, to compare the catalogue).
"""

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Iterator, NamedTuple

import pytest

import qlx

# A small capability file: enough for defaults, lists, ranges and a setting without them.
CAPABILITIES = (
    "<xmlroot>\r\n"
    '<type value="PortType">\r\n'
    '<property id="default" valuetype="number" value="1"/>\r\n'
    "</type>\r\n"
    '<type value="BaudRate">\r\n'
    '<property id="list" valuetype="string" value="2400/9600/19200"/>\r\n'
    '<property id="min" valuetype="number" value="2400"/>\r\n'
    '<property id="max" valuetype="number" value="19200"/>\r\n'
    '<property id="default" valuetype="number" value="9600"/>\r\n'
    "</type>\r\n"
    "</xmlroot>\r\n"
)


def make_data_folder(root: Path) -> Path:
    """Creates <root>/zorvel/quillane with the capability file; returns that folder."""
    data = root / "zorvel" / "quillane"
    data.mkdir(parents=True, exist_ok=True)
    (data / "qlx.portcapability").write_bytes(CAPABILITIES.encode("ascii"))
    return data


def clear_ports(data: Path) -> None:
    for name in ("qlx.properties", "qlx.propertiesbackup"):
        try:
            (data / name).unlink()
        except FileNotFoundError:
            pass


class Service(NamedTuple):
    target: str
    data: Path


@pytest.fixture(scope="session")
def service() -> Iterator[Service]:
    """qlxd on an ephemeral loopback port and a pipe of its own, with its own data folder;
    stopped by its process id at the end."""
    program = os.environ.get("QLXD")
    if not program:
        pytest.skip("QLXD is not set")
    root = Path(tempfile.mkdtemp(prefix="qlx-python-service-"))
    data = make_data_folder(root / "appdata")
    pipes = root / "pipes"
    pipes.mkdir()
    port_file = root / "port"
    env = dict(os.environ, QLX_PIPE_DIR=str(pipes))
    process = subprocess.Popen(
        [program, "run", "--listen", "127.0.0.1:0", "--port-file", str(port_file), "--data-folder", str(root / "appdata")],
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 30
        text = ""
        while time.monotonic() < deadline and process.poll() is None:
            if port_file.exists():
                text = port_file.read_text()
                if text.endswith("\n"):
                    break
            time.sleep(0.02)
        if not text.endswith("\n"):
            pytest.fail("qlxd did not start listening (exit %r)" % process.poll())
        previous = os.environ.get("QLX_PIPE_DIR")
        os.environ["QLX_PIPE_DIR"] = str(pipes)  # for the target ":"
        try:
            yield Service("127.0.0.1:%d" % int(text), data)
        finally:
            if previous is None:
                del os.environ["QLX_PIPE_DIR"]
            else:
                os.environ["QLX_PIPE_DIR"] = previous
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def data_folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A fresh machine-wide data folder for local calls; returns zorvel/quillane inside it."""
    monkeypatch.setenv("QLX_COMMON_APPDATA", str(tmp_path / "appdata"))
    return make_data_folder(tmp_path / "appdata")


class Setup(NamedTuple):
    client: qlx.Client
    data: Path  # the folder whose files the client's calls work on


@pytest.fixture(params=["local", "service"])
def setup(request: pytest.FixtureRequest, data_folder: Path) -> Setup:
    """A client on fresh files: the local files of this process, or those of qlxd."""
    if request.param == "local":
        return Setup(qlx.Client(), data_folder)
    service = request.getfixturevalue("service")
    clear_ports(service.data)
    make_data_folder(service.data.parent.parent)
    return Setup(qlx.Client(service.target), service.data)


@pytest.fixture
def client(setup: Setup) -> qlx.Client:
    return setup.client
