"""Client.watch: each change as it happens, locally and through qlxd, as an iterator or a callback."""

import os
import queue
import socket
import threading
from typing import List

import pytest

import qlx


@pytest.fixture
def tool() -> str:
    program = os.environ.get("QLX_TOOL")
    if not program:
        pytest.skip("QLX_TOOL is not set")
    return program


def _stop_later(watch: qlx.Watch, seconds: float = 30) -> threading.Timer:
    """A guard: a watch that never yields what the test waits for is stopped, not waited for."""
    timer = threading.Timer(seconds, watch.stop)
    timer.daemon = True
    timer.start()
    return timer


def test_the_iterator_yields_each_change_with_its_values(client: qlx.Client, tool: str) -> None:
    with client.watch(executable=tool) as watch:
        guard = _stop_later(watch)
        assert watch.path == ("local" if client.is_local else "service")
        assert watch.configuration["ports"] == {}
        changes = iter(watch)
        steps = [
            (lambda: client.add_port(), qlx.Change("add-port", "LMVPRT001")),
            (lambda: client.set_string("LMVPRT001", "ModelName", "Reader 7"),
             qlx.Change("set", "LMVPRT001", setting="ModelName", before=None, after="Reader 7")),
            (lambda: client.set_custom("LMVPRT001", "Place", "desk"),
             qlx.Change("set-custom", "LMVPRT001", key="Place", before=None, after="desk")),
            (lambda: client.set_custom("LMVPRT001", "Place", "shelf"),
             qlx.Change("set-custom", "LMVPRT001", key="Place", before="desk", after="shelf")),
            (lambda: client.set_custom("LMVPRT001", "Mark", b"\x01\xff"),
             qlx.Change("set-custom", "LMVPRT001", key="Mark", before=None, after=b"\x01\xff")),
            (lambda: client.delete_custom("LMVPRT001", "Mark"),
             qlx.Change("delete-custom", "LMVPRT001", key="Mark", before=b"\x01\xff", after=None)),
            (lambda: client.delete_setting("LMVPRT001", "ModelName"),
             qlx.Change("unset", "LMVPRT001", setting="ModelName", before="Reader 7", after=None)),
            # A number that is not stored reads as its default, and is shown as such.
            (lambda: client.set_number("LMVPRT001", "BaudRate", 19200),
             qlx.Change("set", "LMVPRT001", setting="BaudRate", before=9600, after=19200, before_default=True)),
            (lambda: client.delete_setting("LMVPRT001", "BaudRate"),
             qlx.Change("set", "LMVPRT001", setting="BaudRate", before=19200, after=9600, after_default=True)),
            (lambda: client.delete_port("LMVPRT001"), qlx.Change("delete-port", "LMVPRT001")),
        ]
        for act, expected in steps:
            act()
            assert next(changes) == expected
        guard.cancel()
    # Stopped: the iteration has ended.
    assert list(changes) == []


def test_the_callback_gets_the_changes_of_the_ports_asked_for(client: qlx.Client, tool: str) -> None:
    client.add_port()
    client.add_port()
    seen: "queue.Queue[qlx.Change]" = queue.Queue()
    watch = client.watch(["LMVPRT002"], callback=seen.put, executable=tool)
    try:
        client.set_custom("LMVPRT001", "Count", 1)
        client.set_custom("LMVPRT002", "Count", 2)
        assert seen.get(timeout=20) == qlx.Change("set-custom", "LMVPRT002", key="Count", before=None, after=2)
        client.set_custom("LMVPRT001", "Count", 3)
        client.delete_port("LMVPRT002")
        assert seen.get(timeout=20) == qlx.Change("delete-port", "LMVPRT002")
    finally:
        watch.stop()
    watch.join(10)
    assert seen.empty()


def test_a_service_that_cannot_be_reached_is_the_tools_failure(tool: str) -> None:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(qlx.WatchError) as raised:
        qlx.Client("127.0.0.1:%d" % port).watch(executable=tool)
    assert raised.value.status == 4
    assert str(raised.value).startswith("qlx: ")

