"""Why a call failed: the reason in the exception, the same locally and through the service, and
the words of each way a connection fails."""

import socket
import struct
import threading

import pytest

import qlx
from qlx import Setting

from conftest import clear_ports


@pytest.mark.parametrize("way", ["local", "tcp", "pipe"])
def test_a_damaged_file_is_named_with_its_line_on_every_way(way, data_folder, request):
    if way == "local":
        data, client, where = data_folder, qlx.Client(), ""
    else:
        service = request.getfixturevalue("service")
        clear_ports(service.data)
        target = service.target if way == "tcp" else ":"
        data, client, where = service.data, qlx.Client(target), " on " + target
    properties = data / "qlx.properties"
    properties.write_bytes(b"<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n</xmlroot>\r\n")
    try:
        with pytest.raises(qlx.OperationFailed) as caught:
            client.ports()
    finally:
        properties.unlink()
    error = caught.value
    assert error.kind == "damaged"
    # The words of the tool's check, whichever way.
    assert error.reason == (
        "the file %s%s is damaged at line 3: end tag </xmlroot> does not close <type> (line 2); it was left "
        "untouched (restore it from a copy, or move it away to start afresh)" % (properties, where)), error.reason
    assert str(error).startswith("QLX_EnumPortName: the file ") and str(error).endswith("(QLX_ERR_FAILED, 0x80000001)")


def test_a_failure_the_code_says_all_of_keeps_its_words(setup):
    with pytest.raises(qlx.PortNotFound) as caught:
        setup.client.get(("LMVPRT009"), Setting.BaudRate)
    assert caught.value.reason is None and caught.value.kind is None


class Peer:
    """A loopback peer that answers each request frame with ``answer(command)`` (bytes to send,
    or None to close the connection)."""

    def __init__(self, answer):
        self._answer = answer
        self._server = socket.socket()
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(8)
        self._server.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()
        self.target = "127.0.0.1:%d" % self._server.getsockname()[1]

    def _run(self):
        while not self._stop.is_set():
            try:
                connection, _ = self._server.accept()
            except socket.timeout:
                continue
            with connection:
                data = b""
                connection.settimeout(5)
                try:
                    while len(data) < 32:
                        chunk = connection.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    continue
                if len(data) >= 32:
                    reply = self._answer(struct.unpack_from("<I", data, 16)[0])
                    if reply:
                        connection.sendall(reply)
                    if reply is not None and len(reply) >= 28:
                        self._stop.wait(0.5)

    def close(self):
        self._stop.set()
        self._thread.join(10)
        self._server.close()


def reply(command, result, data=b""):
    return struct.pack("<I12xI4xI", 28 + len(data), command, result) + data


def test_a_peer_that_knows_only_the_protocols_commands_leaves_the_codes_words():
    peer = Peer(lambda command: reply(command, 0x80000001 if command == 0x20000004 else 0x80000003))
    try:
        with pytest.raises(qlx.OperationFailed) as caught:
            qlx.Client(peer.target).ports()
    finally:
        peer.close()
    assert caught.value.reason is None
    assert str(caught.value) == "QLX_EnumPortName: the operation failed (QLX_ERR_FAILED, 0x80000001)"


@pytest.mark.parametrize(
    "answer, kind, words",
    [
        (lambda command: reply(command, 0, b"\x01\x00\x00\x00")[:20], "closed-mid-reply",
         "closed the connection in the middle of a reply"),
        (lambda command: b"HTTP/1.0 400 Bad Request\r\n\r\n", "not-the-service", "is not the service"),
    ],
)
def test_connection_failures_in_words(answer, kind, words):
    peer = Peer(answer)
    try:
        with pytest.raises(qlx.Timeout) as caught:
            qlx.Client(peer.target).ports()
    finally:
        peer.close()
    assert caught.value.kind == kind
    assert words in caught.value.reason


def test_a_refused_connection_and_a_missing_socket(tmp_path, monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(qlx.ConnectFailed) as refused:
        qlx.Client("127.0.0.1:%d" % port).ports()
    assert refused.value.kind == "refused" and "the connection was refused" in refused.value.reason
    monkeypatch.setenv("QLX_PIPE_DIR", str(tmp_path))
    with pytest.raises(qlx.ConnectFailed) as missing:
        qlx.Client(":").ports()
    assert missing.value.kind == "no-pipe"
    assert "there is no socket %s" % (tmp_path / "QLXVC30PIPEConnectPoint") in missing.value.reason
