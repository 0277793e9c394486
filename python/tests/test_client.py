"""The 20 operations of a Client, each on the local files and through qlxd (the fixture
``setup`` runs every test both ways), and the errors they raise."""

import socket
import struct
import threading

import pytest

import qlx
from conftest import make_data_folder
from qlx import Setting

MODEL = "Modell Ä \u00e9\U0001F600 x"  # outside ASCII and outside the basic plane


def test_ports_are_numbered_from_the_smallest_free_name(client):
    assert client.ports() == []
    assert [client.add_port() for _ in range(3)] == ["LMVPRT001", "LMVPRT002", "LMVPRT003"]
    client.delete_port("LMVPRT002")
    client.delete_port("LMVPRT002")  # nothing left to delete is no error
    assert client.ports() == ["LMVPRT001", "LMVPRT003"]
    assert client.add_port() == "LMVPRT002"
    assert sorted(client.ports()) == ["LMVPRT001", "LMVPRT002", "LMVPRT003"]


def test_settings_by_the_catalogues_type(client):
    port = client.add_port()
    assert client.get(port, Setting.BaudRate) == 9600  # the capability file's default
    client.set(port, Setting.BaudRate, 19200)
    client.set(port, "ModelName", MODEL)
    assert client.get(port, "BaudRate") == 19200 and client.get_number(port, 5) == 19200
    assert client.get(port, Setting.ModelName) == MODEL and client.get_string(port, 4) == MODEL
    client.set_string(port, Setting.NICMACAddress, "")
    assert client.get(port, Setting.NICMACAddress) == ""
    client.set_number(port, Setting.MonitorInterval, 0x7FFFFFFF)
    assert client.get(port, Setting.MonitorInterval) == 0x7FFFFFFF
    client.delete_setting(port, Setting.BaudRate)
    assert client.get(port, Setting.BaudRate) == 9600
    long_text = "x" * 3000  # more than any first guess of a buffer
    client.set(port, Setting.PortName, long_text)
    assert client.get(port, Setting.PortName) == long_text


@pytest.mark.parametrize(
    "setting, value, error",
    [
        (Setting.BaudRate, 19200.0, TypeError),
        (Setting.ModelName, 5, TypeError),
        (Setting.BaudRate, True, TypeError),
        (Setting.BaudRate, -1, ValueError),
        (Setting.BaudRate, 1 << 32, ValueError),
        (Setting.ModelName, "a\0b", ValueError),
    ],
)
def test_values_of_the_wrong_type_or_range_are_refused_before_a_call(client, setting, value, error):
    port = client.add_port()
    with pytest.raises(error):
        client.set(port, setting, value)
    assert client.get(port, Setting.BaudRate) == 9600


def test_capabilities(client):
    assert client.capability_values(Setting.BaudRate) == [2400, 9600, 19200]
    assert client.capability_range("BaudRate") == (2400, 19200)
    assert client.capability_default(Setting.PortType) == 1
    port = client.add_port()
    assert client.capability_value(port) == 9  # PortType 1 by default
    client.set(port, Setting.PortType, 3)
    assert (client.capability_value(port, selector=2), client.capability_value(port, selector=0)) == (13, 7)
    client.set(port, Setting.PortType, 6)
    client.set(port, Setting.DeviceType, 1)
    assert client.capability_value(port) == 5


def test_custom_values_come_back_with_their_stored_type(client):
    port = client.add_port()
    values = {"count": 0x7FFFFFFF, "label": MODEL, "empty": "", "blob": bytes(range(256)) * 3, "one": b"\0"}
    for key, value in values.items():
        client.set_custom(port, key, value)
    assert client.custom_keys(port) == list(values)
    for key, value in values.items():
        got = client.get_custom(port, key)
        assert type(got) is type(value) and got == value
    assert client.get_custom_number(port, "count") == 0x7FFFFFFF
    assert client.get_custom_string(port, "label") == MODEL
    assert client.get_custom_binary(port, "blob") == values["blob"]
    client.set_custom_number(port, "other", 7)
    client.set_custom_string(port, "text", "t")
    client.set_custom_binary(port, "bytes", bytearray(b"ab"))
    client.delete_custom(port, "count")
    client.delete_custom(port, "count")
    assert "count" not in client.custom_keys(port)
    with pytest.raises(qlx.CustomValueNotFound):
        client.get_custom(port, "count")
    with pytest.raises(qlx.CustomValueNotFound):
        client.get_custom_number(port, "label")  # stored as a string
    with pytest.raises(TypeError):
        client.set_custom(port, "x", 1.5)  # type: ignore[arg-type]


def test_keys_beginning_with_port_connector_share_one_string(client):
    port = client.add_port()
    client.set_custom_string(port, "PortConnector.A", "usb")
    assert client.custom_keys(port) == ["PortConnector"]
    assert client.get_custom(port, "PortConnector.B") == "usb"
    client.delete_custom(port, "PortConnector.zzz")
    assert client.custom_keys(port) == []


def test_without_a_properties_file(setup):
    client = setup.client
    assert client.ports() == []
    client.delete_port("LMVPRT001")
    client.delete_setting("LMVPRT001", Setting.BaudRate)
    client.delete_custom("LMVPRT001", "k")
    with pytest.raises(qlx.PortNotFound):
        client.get("LMVPRT001", Setting.BaudRate)
    assert not (setup.data / "qlx.properties").exists()


def port_calls():
    """Every operation on a port, for a port that does not exist."""
    return [
        ("get_number", (Setting.BaudRate,)),
        ("get_string", (Setting.ModelName,)),
        ("set_number", (Setting.BaudRate, 1)),
        ("set_string", (Setting.ModelName, "m")),
        ("capability_value", ()),
        ("custom_keys", ()),
        ("get_custom_number", ("k",)),
        ("get_custom_string", ("k",)),
        ("get_custom_binary", ("k",)),
        ("set_custom_number", ("k", 1)),
        ("set_custom_string", ("k", "v")),
        ("set_custom_binary", ("k", b"v")),
    ]


@pytest.mark.parametrize("method, args", port_calls())
def test_operations_on_a_missing_port_raise_port_not_found(client, method, args):
    client.add_port()
    with pytest.raises(qlx.PortNotFound) as caught:
        getattr(client, method)("lmvprt001", *args)  # names are case-sensitive
    assert caught.value.code == 0x2000000B and isinstance(caught.value, LookupError)
    assert caught.value.function.startswith("QLX_")


@pytest.mark.parametrize(
    "call, error, code",
    [
        (lambda c, p: c.get_number(p, 21), qlx.UnknownProperty, 0x20000008),
        (lambda c, p: c.get_number(p, Setting.BaudRate_RP), qlx.UnknownProperty, 0x20000008),
        (lambda c, p: c.get_string(p, Setting.BaudRate), qlx.UnknownProperty, 0x20000008),
        (lambda c, p: c.capability_values(Setting.DeviceID), qlx.UnknownProperty, 0x20000008),
        (lambda c, p: c.capability_range(Setting.PortType), qlx.UnknownProperty, 0x20000008),
        (lambda c, p: c.capability_default(99), qlx.UnknownProperty, 0x20000008),
        (lambda c, p: c.capability_value(p, capability=20), qlx.UnknownProperty, 0x20000008),
        (lambda c, p: (c.set(p, Setting.PortType, 7), c.capability_value(p)), qlx.ValueUnavailable, 0x2000000A),
        (lambda c, p: c.get_custom_string(p, "none"), qlx.CustomValueNotFound, 0x20000009),
        (lambda c, p: c.set_custom_binary(p, "k", b""), qlx.InvalidArgument, 0x80000003),
        (lambda c, p: c.delete_port(""), qlx.InvalidArgument, 0x80000003),
        (lambda c, p: c.get_custom_number(p, ""), qlx.InvalidArgument, 0x80000003),
    ],
)
def test_results_raise_their_exception(client, call, error, code):
    port = client.add_port()
    with pytest.raises(error) as caught:
        call(client, port)
    assert caught.value.code == code


def test_a_missing_capability_file(setup):
    (setup.data / "qlx.portcapability").unlink()
    with pytest.raises(qlx.FileNotFound) as caught:
        setup.client.capability_default(Setting.BaudRate)
    assert isinstance(caught.value, FileNotFoundError) and caught.value.function == "QLX_GetPortCapabilityDefault"


def test_the_local_service_through_its_pipe(service):
    make_data_folder(service.data.parent.parent)  # an earlier test may have removed the capability file
    clear_target = qlx.Client(service.target)
    for port in clear_target.ports():
        clear_target.delete_port(port)
    pipe = qlx.Client(":")
    port = pipe.add_port()
    pipe.set(port, Setting.BaudRate, 2400)
    assert clear_target.get(port, Setting.BaudRate) == 2400
    assert pipe.ports() == [port]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize(
    "target, error, builtin",
    [
        (None, qlx.ConnectFailed, ConnectionError),  # a closed port
        ("no-colon", qlx.InvalidArgument, ValueError),
    ],
)
def test_targets_that_cannot_be_served(target, error, builtin):
    client = qlx.Client(target or "127.0.0.1:%d" % free_port())
    with pytest.raises(error) as caught:
        client.ports()
    assert isinstance(caught.value, builtin)


class FakeService:
    """A stand-in for the service on an ephemeral loopback port: answers every request with
    ``result`` (and no data), or with silence while ``result`` is None."""

    def __init__(self):
        self.result = None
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
                connection.settimeout(0.2)
                self._serve(connection)

    def _serve(self, connection):
        pending = b""
        while not self._stop.is_set():
            try:
                data = connection.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            pending += data
            while len(pending) >= 4 and len(pending) >= struct.unpack_from("<I", pending)[0]:
                length = struct.unpack_from("<I", pending)[0]
                frame, pending = pending[:length], pending[length:]
                if length <= 4 or self.result is None:
                    continue  # a keep-alive, or silence
                command = struct.unpack_from("<I", frame, 16)[0]
                connection.sendall(struct.pack("<I12xI4xI", 28, command, self.result))

    def close(self):
        self._stop.set()
        self._thread.join(10)
        self._server.close()


@pytest.fixture
def fake_service():
    service = FakeService()
    yield service
    service.close()


def test_every_result_from_a_service_raises_its_class(fake_service):
    client = qlx.Client(fake_service.target)
    for code, name, _ in qlx.RESULTS:
        if code == 0:
            continue
        fake_service.result = code
        with pytest.raises(qlx.QlxError) as caught:
            client.delete_port("LMVPRT001")
        assert type(caught.value) is qlx.ERROR_CLASSES[code], name
        assert (caught.value.code, caught.value.name, caught.value.function) == (code, name, "QLX_DelPort")
    fake_service.result = 0
    client.delete_port("LMVPRT001")


def test_a_service_that_never_answers_times_out(fake_service):
    with pytest.raises(qlx.Timeout) as caught:
        qlx.Client(fake_service.target).get_number("LMVPRT001", Setting.BaudRate)
    assert isinstance(caught.value, TimeoutError) and caught.value.function == "QLX_GetPortConfigNumber"


def test_client_arguments(data_folder):
    assert qlx.Client("").is_local and qlx.Client().target is None
    assert repr(qlx.Client("127.0.0.1:1")) == "qlx.Client('127.0.0.1:1')"
    with pytest.raises(TypeError):
        qlx.Client(5)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        qlx.Client().delete_port(None)  # type: ignore[arg-type]
