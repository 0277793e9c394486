"""Python bindings of the qlx port-configuration library, over ctypes.

Every export of the library has a method here, with Python types: str for text, int for
numbers, bytes for binary values, lists for the name lists. A result other than QLX_OK raises
QlxError, which carries the code and its name.

    import qlx
    ports = qlx.Qlx()                     # the property files of this machine
    name = ports.add_port()               # "LMVPRT001"
    ports.set_number(name, "BaudRate", 19200)
    ports.get_number(name, "BaudRate")    # 19200
    remote = qlx.Qlx("127.0.0.1:9100")    # the same through the service

The library is found by the environment variable QLX_LIBRARY (a path), else by its usual name
("qlx.dll", "libqlx.so.3") on the system's search path.
"""

import ctypes
import ctypes.util
import os
import sys

__all__ = ["Qlx", "QlxError", "RESULT_NAMES", "SETTINGS", "load_library", "version"]

QLX_OK = 0x00000000
QLX_ERR_FAILED = 0x80000001
QLX_ERR_BUFFER_TOO_SMALL = 0x80000009

# Value, name and sentence of every result code.
_RESULTS = [
    (0x00000000, "QLX_OK", "success"),
    (0x80000001, "QLX_ERR_FAILED", "the operation failed"),
    (0x80000003, "QLX_ERR_INVALID_ARGUMENT", "an argument is missing or invalid"),
    (0x80000004, "QLX_ERR_NOT_CONNECTED", "there is no open connection"),
    (0x80000009, "QLX_ERR_BUFFER_TOO_SMALL", "the buffer is too small"),
    (0x8000000A, "QLX_ERR_CONNECT_FAILED", "the service could not be reached"),
    (0x8000000B, "QLX_ERR_SEND_FAILED", "the request could not be sent"),
    (0x8000000D, "QLX_ERR_TIMEOUT", "no reply arrived in time"),
    (0x20000001, "QLX_ERR_NO_FREE_PORT_NAME", "no free port name is left"),
    (0x20000003, "QLX_ERR_FILE_ACCESS_DENIED", "access to the property file was denied"),
    (0x20000004, "QLX_ERR_FILE_BUSY", "the property file is in use by another process"),
    (0x20000005, "QLX_ERR_FILE_NOT_FOUND", "the property file does not exist"),
    (0x20000006, "QLX_ERR_PATH_NOT_FOUND", "a folder of the property file's path is missing"),
    (0x20000008, "QLX_ERR_UNKNOWN_PROPERTY", "the setting is unknown or not available"),
    (0x20000009, "QLX_ERR_CUSTOM_VALUE_NOT_FOUND", "the custom value does not exist"),
    (0x2000000A, "QLX_ERR_VALUE_UNAVAILABLE", "the value is not available"),
    (0x2000000B, "QLX_ERR_PORT_NOT_FOUND", "the port does not exist"),
]
RESULT_NAMES = {value: name for value, name, _ in _RESULTS}
_RESULT_TEXTS = {value: text for value, _, text in _RESULTS}

# The property catalogue: name -> (identifier, value type).
SETTINGS = {
    "PortType": (0, "number"),
    "PortName": (1, "string"),
    "DeviceType": (2, "number"),
    "DeviceID": (3, "number"),
    "ModelName": (4, "string"),
    "BaudRate": (5, "number"),
    "BaudRate.RP": (6, "number"),
    "DataBit": (7, "number"),
    "Parity": (8, "number"),
    "StopBits": (9, "number"),
    "FlowControl": (10, "number"),
    "FlowControl.DM": (11, "number"),
    "MonitorInterval": (12, "number"),
    "MonitorTimeout": (13, "number"),
    "WiredOffCount": (14, "number"),
    "WiredOfflineCount": (15, "number"),
    "WirelessOffCount": (16, "number"),
    "WirelessOfflineCount": (17, "number"),
    "PowerOffMonitorTimeout": (18, "number"),
    "PowerOffMonitorRetryCount": (19, "number"),
    "PowerOffMonitorInterval": (20, "number"),
    "NICMACAddress": (22, "string"),
    "BtOpenRetryTime": (23, "number"),
    "KeepaliveEnable": (24, "number"),
    "KeepaliveInterval": (25, "number"),
    "KeepaliveTimeout": (27, "number"),
    "UseGetCount": (26, "number"),
}
_SETTINGS_BY_LOWER_NAME = {name.lower(): id_ for name, (id_, _) in SETTINGS.items()}

# The derived capability of GetPortCapabilityValue.
CAPABILITY_VALUE = 21

# Rounds of "ask for the size, allocate, fetch" before a list that keeps growing is given up.
_FETCH_ROUNDS = 8
# Room offered to QLX_AddPort at once.
_ADD_PORT_ROOM = 256


class QlxError(Exception):
    """A result other than QLX_OK. `code` is the value, `name` its name ("QLX_ERR_...")."""

    def __init__(self, code, function):
        self.code = code
        self.name = RESULT_NAMES.get(code, "unknown result")
        self.function = function
        text = _RESULT_TEXTS.get(code, "unknown result")
        super().__init__("%s: %s (%s, 0x%08X)" % (function, text, self.name, code))


_u32 = ctypes.c_uint32
_p_u32 = ctypes.POINTER(ctypes.c_uint32)
_p_u16 = ctypes.POINTER(ctypes.c_uint16)
_p_u8 = ctypes.POINTER(ctypes.c_uint8)

# argtypes of the exports; the text arguments are UTF-16 code units (QLX_CHAR is 16 bits wide on
# every system, so ctypes' c_wchar, 32 bits on Linux, does not fit).
_SIGNATURES = {
    "QLX_GetVersion": [_p_u16, _u32],
    "QLX_EnumPortName": [_p_u16, _p_u32, _p_u16],
    "QLX_AddPort": [_p_u16, _p_u32, _p_u16],
    "QLX_DelPort": [_p_u16, _p_u16],
    "QLX_GetPortConfigNumber": [_p_u16, _p_u16, _u32, _p_u32],
    "QLX_GetPortConfigString": [_p_u16, _p_u16, _u32, _p_u32, _p_u16],
    "QLX_SetPortConfigNumber": [_p_u16, _p_u16, _u32, _u32],
    "QLX_SetPortConfigString": [_p_u16, _p_u16, _u32, _p_u16],
    "QLX_DelPortConfig": [_p_u16, _p_u16, _u32],
    "QLX_EnumPortCapabilityValue": [_p_u16, _u32, _p_u32, _p_u32],
    "QLX_GetPortCapabilityRange": [_p_u16, _u32, _p_u32, _p_u32],
    "QLX_GetPortCapabilityDefault": [_p_u16, _u32, _p_u32],
    "QLX_GetPortCapabilityValue": [_p_u16, _p_u16, _u32, _u32, _p_u32],
    "QLX_EnumCustomValue": [_p_u16, _p_u16, _p_u32, _p_u16],
    "QLX_GetCustomValueNumber": [_p_u16, _p_u16, _p_u16, _p_u32],
    "QLX_GetCustomValueString": [_p_u16, _p_u16, _p_u16, _p_u32, _p_u16],
    "QLX_GetCustomValueBinary": [_p_u16, _p_u16, _p_u16, _p_u32, _p_u8],
    "QLX_SetCustomValueNumber": [_p_u16, _p_u16, _p_u16, _u32],
    "QLX_SetCustomValueString": [_p_u16, _p_u16, _p_u16, _p_u16],
    "QLX_SetCustomValueBinary": [_p_u16, _p_u16, _p_u16, _u32, _p_u8],
    "QLX_DelCustomValue": [_p_u16, _p_u16, _p_u16],
}

_library = None


def load_library(path=None):
    """Loads the library (once): `path`, else $QLX_LIBRARY, else the system's search."""
    global _library
    if _library is not None and path is None:
        return _library
    if path is None:
        path = os.environ.get("QLX_LIBRARY") or _default_library_name()
    loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
    library = loader(path)
    for name, argtypes in _SIGNATURES.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = _u32
    _library = library
    return library


def _default_library_name():
    if sys.platform == "win32":
        return "qlx.dll"
    return ctypes.util.find_library("qlx") or "libqlx.so.3"


def _text(value, what):
    """A str as a NUL-terminated UTF-16 array; None stays NULL."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    if "\0" in value:
        raise ValueError("%s holds a NUL character" % what)
    data = value.encode("utf-16-le", "surrogatepass")
    units = (ctypes.c_uint16 * (len(data) // 2 + 1))()
    ctypes.memmove(units, data, len(data))
    return units


def _from_units(units, count):
    """The text before the first NUL of the first `count` units."""
    text = ctypes.string_at(ctypes.addressof(units), 2 * count).decode("utf-16-le", "surrogatepass")
    return text.split("\0", 1)[0]


def _names(units, count):
    """A name list: names each followed by a NUL, one more NUL after the last."""
    if count == 0:
        return []
    data = ctypes.string_at(ctypes.addressof(units), 2 * count).decode("utf-16-le", "surrogatepass")
    names = []
    for name in data.split("\0"):
        if not name:
            break
        names.append(name)
    return names


def _u32_value(value, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int" % what)
    if not 0 <= value <= 0xFFFFFFFF:
        # ctypes would keep the low 32 bits without a word.
        raise ValueError("%s must be from 0 to 4294967295, not %d" % (what, value))
    return value


class Qlx:
    """The library for one target: None or "" for the property files of this machine,
    "host:port" for the service at that host and TCP port, ":" for the local service."""

    def __init__(self, target=None, library=None):
        self._lib = load_library(library)
        self.target = target or None
        self._target = _text(self.target, "target")

    # -- plumbing ------------------------------------------------------------------------------

    def _check(self, rc, function):
        if rc != QLX_OK:
            raise QlxError(rc, function)

    def _fetch(self, function, element, call):
        """The buffer contract: ask with no buffer, allocate the size named, fetch.
        Returns (buffer or None, count)."""
        buffer = None
        capacity = 0
        for _ in range(_FETCH_ROUNDS):
            count = _u32(capacity)
            rc = call(ctypes.byref(count), buffer)
            if rc == QLX_OK and count.value <= capacity:
                return buffer, count.value
            if rc not in (QLX_OK, QLX_ERR_BUFFER_TOO_SMALL):
                raise QlxError(rc, function)
            if count.value == 0:
                return None, 0
            if count.value <= capacity:
                raise QlxError(rc, function)
            capacity = count.value
            buffer = (element * capacity)()
        raise QlxError(QLX_ERR_BUFFER_TOO_SMALL, function)

    @staticmethod
    def _setting(setting):
        """A catalogue identifier from an int or a name in any letter case."""
        if isinstance(setting, str):
            try:
                return _SETTINGS_BY_LOWER_NAME[setting.lower()]
            except KeyError:
                raise KeyError("unknown setting %r" % setting) from None
        return _u32_value(setting, "setting")

    # -- ports ---------------------------------------------------------------------------------

    def ports(self):
        """The names of all ports, in the order they were added."""
        lib = self._lib
        buffer, count = self._fetch(
            "QLX_EnumPortName", ctypes.c_uint16, lambda n, b: lib.QLX_EnumPortName(self._target, n, b)
        )
        return _names(buffer, count) if buffer is not None else []

    def add_port(self):
        """Adds a port and returns its new name."""
        # Not "ask for the size first": a request to a service carries no capacity, so the
        # service adds the port before the buffer is found too small, and asking would add a
        # port whose name nobody learns. Generated names have 9 units; offer far more at once.
        lib = self._lib
        buffer = (ctypes.c_uint16 * _ADD_PORT_ROOM)()
        count = _u32(_ADD_PORT_ROOM)
        rc = lib.QLX_AddPort(self._target, ctypes.byref(count), buffer)
        if rc == QLX_ERR_BUFFER_TOO_SMALL and self._target is None:
            # The local files add nothing while the buffer is too small.
            buffer, size = self._fetch("QLX_AddPort", ctypes.c_uint16, lambda n, b: lib.QLX_AddPort(None, n, b))
            return _from_units(buffer, size) if buffer is not None else ""
        self._check(rc, "QLX_AddPort")
        return _from_units(buffer, min(count.value, _ADD_PORT_ROOM))

    def del_port(self, port):
        self._check(self._lib.QLX_DelPort(self._target, _text(port, "port")), "QLX_DelPort")

    # -- settings ------------------------------------------------------------------------------

    def get_number(self, port, setting):
        value = _u32()
        rc = self._lib.QLX_GetPortConfigNumber(self._target, _text(port, "port"), self._setting(setting),
                                               ctypes.byref(value))
        self._check(rc, "QLX_GetPortConfigNumber")
        return value.value

    def get_string(self, port, setting):
        lib = self._lib
        name = _text(port, "port")
        ident = self._setting(setting)
        buffer, count = self._fetch(
            "QLX_GetPortConfigString",
            ctypes.c_uint16,
            lambda n, b: lib.QLX_GetPortConfigString(self._target, name, ident, n, b),
        )
        return _from_units(buffer, count) if buffer is not None else ""

    def set_number(self, port, setting, value):
        rc = self._lib.QLX_SetPortConfigNumber(self._target, _text(port, "port"), self._setting(setting),
                                               _u32_value(value, "value"))
        self._check(rc, "QLX_SetPortConfigNumber")

    def set_string(self, port, setting, value):
        rc = self._lib.QLX_SetPortConfigString(self._target, _text(port, "port"), self._setting(setting),
                                               _text(value, "value"))
        self._check(rc, "QLX_SetPortConfigString")

    def del_setting(self, port, setting):
        rc = self._lib.QLX_DelPortConfig(self._target, _text(port, "port"), self._setting(setting))
        self._check(rc, "QLX_DelPortConfig")

    # -- capabilities --------------------------------------------------------------------------

    def capability_values(self, setting):
        """The allowed values of a setting."""
        lib = self._lib
        ident = self._setting(setting)
        buffer, count = self._fetch(
            "QLX_EnumPortCapabilityValue",
            ctypes.c_uint32,
            lambda n, b: lib.QLX_EnumPortCapabilityValue(self._target, ident, n, b),
        )
        return list(buffer[:count]) if buffer is not None else []

    def capability_range(self, setting):
        """(minimum, maximum) of a setting."""
        low, high = _u32(), _u32()
        rc = self._lib.QLX_GetPortCapabilityRange(self._target, self._setting(setting), ctypes.byref(low),
                                                  ctypes.byref(high))
        self._check(rc, "QLX_GetPortCapabilityRange")
        return low.value, high.value

    def capability_default(self, setting):
        value = _u32()
        rc = self._lib.QLX_GetPortCapabilityDefault(self._target, self._setting(setting), ctypes.byref(value))
        self._check(rc, "QLX_GetPortCapabilityDefault")
        return value.value

    def capability_value(self, port, capability=CAPABILITY_VALUE, selector=0):
        """The capability value derived from the port's type."""
        value = _u32()
        rc = self._lib.QLX_GetPortCapabilityValue(self._target, _text(port, "port"),
                                                  _u32_value(capability, "capability"),
                                                  _u32_value(selector, "selector"), ctypes.byref(value))
        self._check(rc, "QLX_GetPortCapabilityValue")
        return value.value

    # -- custom values -------------------------------------------------------------------------

    def custom_keys(self, port):
        lib = self._lib
        name = _text(port, "port")
        buffer, count = self._fetch(
            "QLX_EnumCustomValue", ctypes.c_uint16, lambda n, b: lib.QLX_EnumCustomValue(self._target, name, n, b)
        )
        return _names(buffer, count) if buffer is not None else []

    def get_custom_number(self, port, key):
        value = _u32()
        rc = self._lib.QLX_GetCustomValueNumber(self._target, _text(port, "port"), _text(key, "key"),
                                                ctypes.byref(value))
        self._check(rc, "QLX_GetCustomValueNumber")
        return value.value

    def get_custom_string(self, port, key):
        lib = self._lib
        name, k = _text(port, "port"), _text(key, "key")
        buffer, count = self._fetch(
            "QLX_GetCustomValueString",
            ctypes.c_uint16,
            lambda n, b: lib.QLX_GetCustomValueString(self._target, name, k, n, b),
        )
        return _from_units(buffer, count) if buffer is not None else ""

    def get_custom_binary(self, port, key):
        lib = self._lib
        name, k = _text(port, "port"), _text(key, "key")
        buffer, count = self._fetch(
            "QLX_GetCustomValueBinary",
            ctypes.c_uint8,
            lambda n, b: lib.QLX_GetCustomValueBinary(self._target, name, k, n, b),
        )
        return bytes(buffer[:count]) if buffer is not None else b""

    def set_custom_number(self, port, key, value):
        rc = self._lib.QLX_SetCustomValueNumber(self._target, _text(port, "port"), _text(key, "key"),
                                                _u32_value(value, "value"))
        self._check(rc, "QLX_SetCustomValueNumber")

    def set_custom_string(self, port, key, value):
        rc = self._lib.QLX_SetCustomValueString(self._target, _text(port, "port"), _text(key, "key"),
                                                _text(value, "value"))
        self._check(rc, "QLX_SetCustomValueString")

    def set_custom_binary(self, port, key, data):
        data = bytes(data)
        if len(data) > 0xFFFFFFFF:
            raise ValueError("a binary value holds at most 4294967295 bytes")
        buffer = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))
        rc = self._lib.QLX_SetCustomValueBinary(self._target, _text(port, "port"), _text(key, "key"), len(data),
                                                buffer)
        self._check(rc, "QLX_SetCustomValueBinary")

    def del_custom(self, port, key):
        rc = self._lib.QLX_DelCustomValue(self._target, _text(port, "port"), _text(key, "key"))
        self._check(rc, "QLX_DelCustomValue")


def version(library=None):
    """The library's version text, "3.37.0.0"."""
    lib = load_library(library)
    # QLX_GetVersion needs room for 9 units and tells no size; more room does no harm.
    buffer = (ctypes.c_uint16 * 64)()
    rc = lib.QLX_GetVersion(buffer, 63)
    if rc != QLX_OK:
        raise QlxError(rc, "QLX_GetVersion")
    return _from_units(buffer, 64)
