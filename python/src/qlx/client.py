"""``Client``: the library's 20 operations for one target, with Python types."""

import ctypes
import os
from typing import Callable, List, Optional, Tuple, Union

from . import _library, _reason
from ._errors import QlxError
from . import _values
from . import _watch
from ._generated import CATALOGUE, CustomValueNotFound, FileNotFound, Setting, UnknownProperty
from ._values import ValueRefused

__all__ = ["Client", "SettingLike", "CustomValue", "DERIVED_CAPABILITY", "ValueRefused", "version"]

QLX_OK = 0
QLX_ERR_BUFFER_TOO_SMALL = 0x80000009
QLX_ERR_UNKNOWN_PROPERTY = 0x20000008
QLX_ERR_CUSTOM_VALUE_NOT_FOUND = 0x20000009

#: The capability that ``Client.capability_value`` derives from a port's type.
DERIVED_CAPABILITY = 21

#: A setting: a ``Setting``, its identifier, or its name ("BaudRate", "BaudRate.RP", "BaudRate_RP").
SettingLike = Union[Setting, int, str]
#: The three kinds of custom value.
CustomValue = Union[int, str, bytes]

# Rounds of "ask for the size, allocate, fetch" before a value that keeps growing between the
# two calls is given up.
_FETCH_ROUNDS = 8
# Room offered to QLX_AddPort at once: generated names have 9 units.
_ADD_PORT_ROOM = 256

_U16 = ctypes.c_uint16
_U32 = ctypes.c_uint32
_U8 = ctypes.c_uint8


def _text(value: str, what: str) -> "ctypes.Array[ctypes.c_uint16]":
    """A str as a NUL-terminated array of UTF-16 units."""
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    if "\0" in value:
        # The library reads its text up to the first NUL: the rest would be dropped without a word.
        label = "the port name" if what == "port" else "the " + what
        raise ValueError("%s holds a NUL character, which the property files cannot keep" % label)
    data = value.encode("utf-16-le", "surrogatepass")
    units = (_U16 * (len(data) // 2 + 1))()
    ctypes.memmove(units, data, len(data))
    return units


def _decode(units: "ctypes.Array[ctypes.c_uint16]", count: int) -> str:
    count = min(count, len(units))
    return ctypes.string_at(ctypes.addressof(units), 2 * count).decode("utf-16-le", "surrogatepass")


def _string(units: Optional["ctypes.Array[ctypes.c_uint16]"], count: int) -> str:
    """The text before the first NUL of the first ``count`` units."""
    if units is None:
        return ""
    return _decode(units, count).split("\0", 1)[0]


def _names(units: Optional["ctypes.Array[ctypes.c_uint16]"], count: int) -> List[str]:
    """A name list: each name followed by a NUL, one more NUL after the last."""
    if units is None or count == 0:
        return []
    names = []
    for name in _decode(units, count).split("\0"):
        if not name:
            break
        names.append(name)
    return names


def _u32(value: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not 0 <= value <= 0xFFFFFFFF:
        # ctypes would keep the low 32 bits without a word.
        raise ValueError("%s must be from 0 to 4294967295, not %d" % (what, value))
    return value


def setting_id(setting: SettingLike) -> int:
    """The catalogue identifier of a ``Setting``, an int or a setting's name. A name is matched
    exactly first, then without regard to letter case; an unknown name raises
    ``UnknownProperty``, as the library does for an unknown identifier."""
    if isinstance(setting, Setting):
        return int(setting)
    if isinstance(setting, str):
        wanted = setting.replace("_", ".")
        for ident, (name, _) in CATALOGUE.items():
            if name == setting or name == wanted:
                return ident
        for ident, (name, _) in CATALOGUE.items():
            if name.lower() == wanted.lower():
                return ident
        raise UnknownProperty(QLX_ERR_UNKNOWN_PROPERTY, "unknown setting %r" % setting)
    return _u32(setting, "setting")


def _check(rc: int, function: str) -> None:
    if rc != QLX_OK:
        raise QlxError.from_code(rc, function)


def _fetch(function: str, element: type, call: Callable[[ctypes.c_uint32, object], int]) -> Tuple[object, int]:
    """The buffer contract: ask with no buffer, allocate the size named, fetch; again when the
    value grew in between. Returns (buffer or None, count)."""
    buffer = None
    capacity = 0
    for _ in range(_FETCH_ROUNDS):
        count = _U32(capacity)
        rc = call(count, buffer)
        if rc == QLX_OK and count.value <= capacity:
            return buffer, count.value
        if rc not in (QLX_OK, QLX_ERR_BUFFER_TOO_SMALL):
            raise QlxError.from_code(rc, function)
        if count.value == 0:
            return None, 0
        if count.value <= capacity:
            # Too small although the buffer holds the size asked for: a broken peer.
            raise QlxError.from_code(QLX_ERR_BUFFER_TOO_SMALL, function)
        capacity = count.value
        buffer = (element * capacity)()
    raise QlxError.from_code(QLX_ERR_BUFFER_TOO_SMALL, function)


class Client:
    """The library's operations on one target.

    ``target`` is None or "" for the property files of this machine, "host:port" (or
    "[ipv6]:port") for the service at that host and TCP port, or ":" for the service on this
    machine through its local pipe. ``library`` is the path of the library to use (see ``load_library``).

    Every local call reads the files afresh and saves a change before it returns; every call
    on a service target opens a connection of its own. A result other than QLX_OK raises the
    ``QlxError`` subclass of its code.
    """

    def __init__(self, target: Optional[str] = None, library: Optional[Union[str, "os.PathLike[str]"]] = None) -> None:
        self._lib = _library.load_library(None if library is None else os.fspath(library))
        if target is not None and not isinstance(target, str):
            raise TypeError("target must be a str or None, not %s" % type(target).__name__)
        self._target_text = target or None
        self._target = None if self._target_text is None else _text(self._target_text, "target")

    @property
    def target(self) -> Optional[str]:
        """The target: None for this machine's property files, else "host:port"."""
        return self._target_text

    @property
    def is_local(self) -> bool:
        """True when the calls work on this machine's property files themselves."""
        return self._target_text is None

    def __repr__(self) -> str:
        return "qlx.Client(%r)" % self._target_text

    def version(self) -> str:
        """The library's version text, "3.37.0.0"."""
        return _version(self._lib)

    # -- ports ---------------------------------------------------------------------------------

    def ports(self) -> List[str]:
        """The names of all ports, in the order of the file; [] when there are none."""
        lib, target = self._lib, self._target
        buffer, count = _fetch("QLX_EnumPortName", _U16, lambda n, b: lib.QLX_EnumPortName(target, n, b))
        return _names(buffer, count)  # type: ignore[arg-type]

    def add_port(self) -> str:
        """Adds a port under the next free generated name ("LMVPRT001") and returns the name.
        Raises ``NoFreePortName`` when all 999 names are in use."""
        # Not "ask for the size first": a request to a service carries no capacity, so the
        # service adds the port before the buffer is found too small, and asking first would add
        # a port whose name nobody learns. Offer far more room than any name needs at once.
        buffer = (_U16 * _ADD_PORT_ROOM)()
        count = _U32(_ADD_PORT_ROOM)
        rc = self._lib.QLX_AddPort(self._target, ctypes.byref(count), buffer)
        if rc == QLX_ERR_BUFFER_TOO_SMALL and self.is_local:
            # The local files add nothing while the buffer is too small: ask again with room.
            lib = self._lib
            grown, size = _fetch("QLX_AddPort", _U16, lambda n, b: lib.QLX_AddPort(None, n, b))
            return _string(grown, size)  # type: ignore[arg-type]
        _check(rc, "QLX_AddPort")
        return _string(buffer, count.value)

    def delete_port(self, port: str) -> None:
        """Deletes a port with its settings and custom values; nothing happens when there is
        no such port."""
        _check(self._lib.QLX_DelPort(self._target, _text(port, "port")), "QLX_DelPort")

    # -- settings ------------------------------------------------------------------------------

    def get(self, port: str, setting: SettingLike) -> Union[int, str]:
        """A setting of a port with the catalogue's type: an int for a number setting (its
        default from the capability file while none is stored), a str for a string setting."""
        ident = setting_id(setting)
        if CATALOGUE.get(ident, ("", "number"))[1] == "string":
            return self.get_string(port, ident)
        return self.get_number(port, ident)

    def set(self, port: str, setting: SettingLike, value: Union[int, str], force: bool = False) -> None:
        """Stores a setting with the catalogue's type, checked against the capability file first.

        A string setting takes a str. A number setting takes an int, or a str: a number in decimal
        or after "0x", or a name of its values in any letter case (Parity "none", "odd", "even";
        FlowControl and FlowControl.DM "none", "xon-xoff", "rts-cts", "dtr-dsr"; KeepaliveEnable
        and UseGetCount "off", "on"). The number must be one that the capability file allows (its
        list, else its range) and at most 2147483647 (larger ones read back as 2147483647).

        Raises ``ValueRefused`` (a ValueError) before anything is stored when the capability file
        does not allow the number, when there is no capability file to check it against, when a
        str is neither a number nor a name (the message names what the file allows and the
        nearest name), and for BaudRate.RP, which is no port setting. ``force=True`` stores a
        number that the capability file does not allow, or that no file can check. TypeError for a
        value of the other type; ``set_number`` and ``set_string`` store without any check."""
        ident = setting_id(setting)
        if ident not in CATALOGUE:
            # Not a setting of the catalogue: the library answers it.
            if isinstance(value, str):
                self.set_string(port, ident, value)
            else:
                self.set_number(port, ident, value)
            return
        name, kind = CATALOGUE[ident]
        if ident in _values.CAPABILITY_ROWS:
            raise ValueRefused(name, value, _values.not_a_port_setting_problem(ident), storable=False)
        if kind == "string":
            if not isinstance(value, str):
                raise TypeError("%s is a string setting, not %s" % (name, type(value).__name__))
            self.set_string(port, ident, value)
            return
        if isinstance(value, str):
            number = _values.parse_setting_number(ident, value)
            if number is None:
                try:
                    capability = self._capability(ident)
                except QlxError:
                    capability = None  # the message names what any number setting takes
                raise ValueRefused(name, value, _values.value_text_problem(ident, value, capability), storable=False)
        elif isinstance(value, int) and not isinstance(value, bool):
            number = _u32(value, "value")
        else:
            raise TypeError("%s is a number setting, not %s" % (name, type(value).__name__))
        if not force:
            capability = self._capability(ident)
            if capability is None:
                raise ValueRefused(name, value, _values.no_capability_file_problem(ident), storable=True,
                                   capability_file_missing=True)
            problem = _values.number_value_problem(ident, number, capability)
            if problem:
                raise ValueRefused(name, value, problem, storable=True)
        self.set_number(port, ident, number)

    def _capability(self, ident: int) -> "Optional[_values.Capability]":
        """The list and range of a setting from the target's capability file; None without one."""
        try:
            values: Optional[List[int]] = self.capability_values(ident)
        except UnknownProperty:
            values = None
        except FileNotFound:
            return None
        try:
            limits: Optional[Tuple[int, int]] = self.capability_range(ident)
        except UnknownProperty:
            limits = None
        return _values.Capability(values, limits)

    def get_number(self, port: str, setting: SettingLike) -> int:
        """A number setting of a port, or its default while none is stored."""
        value = _U32()
        rc = self._lib.QLX_GetPortConfigNumber(self._target, _text(port, "port"), setting_id(setting), ctypes.byref(value))
        _check(rc, "QLX_GetPortConfigNumber")
        return value.value

    def get_string(self, port: str, setting: SettingLike) -> str:
        """A string setting of a port."""
        lib, target, name, ident = self._lib, self._target, _text(port, "port"), setting_id(setting)
        buffer, count = _fetch(
            "QLX_GetPortConfigString", _U16, lambda n, b: lib.QLX_GetPortConfigString(target, name, ident, n, b)
        )
        return _string(buffer, count)  # type: ignore[arg-type]

    def set_number(self, port: str, setting: SettingLike, value: int) -> None:
        """Stores a number setting (0 to 4294967295; the files read numbers back as at most
        2147483647)."""
        rc = self._lib.QLX_SetPortConfigNumber(self._target, _text(port, "port"), setting_id(setting), _u32(value, "value"))
        _check(rc, "QLX_SetPortConfigNumber")

    def set_string(self, port: str, setting: SettingLike, value: str) -> None:
        """Stores a string setting; "" is a value like any other."""
        rc = self._lib.QLX_SetPortConfigString(self._target, _text(port, "port"), setting_id(setting), _text(value, "value"))
        _check(rc, "QLX_SetPortConfigString")

    def delete_setting(self, port: str, setting: SettingLike) -> None:
        """Removes a stored setting, so that its default applies again."""
        rc = self._lib.QLX_DelPortConfig(self._target, _text(port, "port"), setting_id(setting))
        _check(rc, "QLX_DelPortConfig")

    # -- capabilities --------------------------------------------------------------------------

    def capability_values(self, setting: SettingLike) -> List[int]:
        """The allowed values of a setting, from the capability file; [] for an empty list."""
        lib, target, ident = self._lib, self._target, setting_id(setting)
        buffer, count = _fetch(
            "QLX_EnumPortCapabilityValue", _U32, lambda n, b: lib.QLX_EnumPortCapabilityValue(target, ident, n, b)
        )
        return [] if buffer is None else list(buffer[:count])  # type: ignore[index]

    def capability_range(self, setting: SettingLike) -> Tuple[int, int]:
        """(lowest, highest) allowed value of a setting, from the capability file."""
        low, high = _U32(), _U32()
        rc = self._lib.QLX_GetPortCapabilityRange(self._target, setting_id(setting), ctypes.byref(low), ctypes.byref(high))
        _check(rc, "QLX_GetPortCapabilityRange")
        return low.value, high.value

    def capability_default(self, setting: SettingLike) -> int:
        """The value a port has for a setting while none is stored."""
        value = _U32()
        rc = self._lib.QLX_GetPortCapabilityDefault(self._target, setting_id(setting), ctypes.byref(value))
        _check(rc, "QLX_GetPortCapabilityDefault")
        return value.value

    def capability_value(self, port: str, selector: int = 0, capability: int = DERIVED_CAPABILITY) -> int:
        """The capability value derived from the port's PortType (and for some types its
        DeviceType) and ``selector``. Raises ``ValueUnavailable`` for a type without one."""
        value = _U32()
        rc = self._lib.QLX_GetPortCapabilityValue(
            self._target, _text(port, "port"), _u32(capability, "capability"), _u32(selector, "selector"),
            ctypes.byref(value)
        )
        _check(rc, "QLX_GetPortCapabilityValue")
        return value.value

    # -- custom values -------------------------------------------------------------------------

    def custom_keys(self, port: str) -> List[str]:
        """The keys of the port's custom values, in the order of the file."""
        lib, target, name = self._lib, self._target, _text(port, "port")
        buffer, count = _fetch("QLX_EnumCustomValue", _U16, lambda n, b: lib.QLX_EnumCustomValue(target, name, n, b))
        return _names(buffer, count)  # type: ignore[arg-type]

    def get_custom(self, port: str, key: str) -> CustomValue:
        """A custom value with the type it is stored with: int, str or bytes. Raises
        ``CustomValueNotFound`` when the port holds no value under the key."""
        for read in (self.get_custom_number, self.get_custom_string, self.get_custom_binary):
            try:
                return read(port, key)
            except CustomValueNotFound:
                continue
        raise CustomValueNotFound(QLX_ERR_CUSTOM_VALUE_NOT_FOUND, "custom value %r of %s" % (key, port))

    def set_custom(self, port: str, key: str, value: CustomValue) -> None:
        """Stores a custom value with the type of ``value``: int (a 32-bit unsigned number),
        str, or bytes (bytearray, memoryview; at least one byte)."""
        if isinstance(value, bool):
            raise TypeError("a custom value is an int, a str or bytes, not bool")
        if isinstance(value, int):
            self.set_custom_number(port, key, value)
        elif isinstance(value, str):
            self.set_custom_string(port, key, value)
        elif isinstance(value, (bytes, bytearray, memoryview)):
            self.set_custom_binary(port, key, value)
        else:
            raise TypeError("a custom value is an int, a str or bytes, not %s" % type(value).__name__)

    def get_custom_number(self, port: str, key: str) -> int:
        """A custom value stored as a number."""
        value = _U32()
        rc = self._lib.QLX_GetCustomValueNumber(self._target, _text(port, "port"), _text(key, "key"), ctypes.byref(value))
        _check(rc, "QLX_GetCustomValueNumber")
        return value.value

    def get_custom_string(self, port: str, key: str) -> str:
        """A custom value stored as a string. Every key that begins with "PortConnector."
        reads the value stored under "PortConnector"."""
        lib, target, name, k = self._lib, self._target, _text(port, "port"), _text(key, "key")
        buffer, count = _fetch(
            "QLX_GetCustomValueString", _U16, lambda n, b: lib.QLX_GetCustomValueString(target, name, k, n, b)
        )
        return _string(buffer, count)  # type: ignore[arg-type]

    def get_custom_binary(self, port: str, key: str) -> bytes:
        """A custom value stored as bytes."""
        lib, target, name, k = self._lib, self._target, _text(port, "port"), _text(key, "key")
        buffer, count = _fetch(
            "QLX_GetCustomValueBinary", _U8, lambda n, b: lib.QLX_GetCustomValueBinary(target, name, k, n, b)
        )
        return b"" if buffer is None else bytes(buffer[:count])  # type: ignore[index]

    def set_custom_number(self, port: str, key: str, value: int) -> None:
        """Stores a custom value as a number (0 to 4294967295; the files read numbers back as at
        most 2147483647)."""
        rc = self._lib.QLX_SetCustomValueNumber(self._target, _text(port, "port"), _text(key, "key"), _u32(value, "value"))
        _check(rc, "QLX_SetCustomValueNumber")

    def set_custom_string(self, port: str, key: str, value: str) -> None:
        """Stores a custom value as a string. Every key that begins with "PortConnector."
        stores under "PortConnector"."""
        rc = self._lib.QLX_SetCustomValueString(self._target, _text(port, "port"), _text(key, "key"), _text(value, "value"))
        _check(rc, "QLX_SetCustomValueString")

    def set_custom_binary(self, port: str, key: str, data: Union[bytes, bytearray, memoryview]) -> None:
        """Stores a custom value as bytes; an empty value, and one over 4092 bytes (which the
        files could not hand back), raise ``InvalidArgument``."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("data must be bytes, not %s" % type(data).__name__)
        data = bytes(data)
        if len(data) > 0xFFFFFFFF:
            raise ValueError("a binary value holds at most 4294967295 bytes")
        buffer = (_U8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))
        rc = self._lib.QLX_SetCustomValueBinary(self._target, _text(port, "port"), _text(key, "key"), len(data), buffer)
        _check(rc, "QLX_SetCustomValueBinary")

    def watch(self, ports: Optional[List[str]] = None, callback: "Optional[Callable[[_watch.Change], None]]" = None,
              executable: Optional[Union[str, "os.PathLike[str]"]] = None) -> "_watch.Watch":
        """Watches the configuration: a ``Watch`` that yields each ``Change`` as it happens (only
        those of ``ports`` when given), or with ``callback`` calls it for each one from a thread
        of its own. Runs the qlx command line (``executable``, else ``qlx`` on the PATH) as
        ``qlx watch --json``; raises ``WatchError`` with its message when it cannot start."""
        names = list(ports or [])
        for name in names:
            _text(name, "a port name")
        argv = [_watch.find_tool(executable)]
        if self._target_text is not None:
            argv += ["--target", self._target_text]
        # The port names after "--", so that none is read as an option.
        argv += ["watch", "--json"] + (["--"] + names if names else [])
        return _watch.Watch(argv, callback)

    def delete_custom(self, port: str, key: str) -> None:
        """Removes a custom value; nothing happens when there is none. A key that begins with
        "PortConnector." removes the value stored under exactly that key, and only when there is
        none the string "PortConnector"."""
        rc = self._lib.QLX_DelCustomValue(self._target, _text(port, "port"), _text(key, "key"))
        _check(rc, "QLX_DelCustomValue")


# A failure raised by a method says why, where the service or the files tell (see _reason).
_reason.explaining(Client)


def _version(lib: ctypes.CDLL) -> str:
    # QLX_GetVersion tells no size and needs room for 9 units; more room does no harm.
    buffer = (_U16 * 16)()
    _check(lib.QLX_GetVersion(buffer, len(buffer)), "QLX_GetVersion")
    return _string(buffer, len(buffer))


def version(library: Optional[str] = None) -> str:
    """The version text of the library, "3.37.0.0" (see ``load_library`` for ``library``)."""
    return _version(_library.load_library(library))
