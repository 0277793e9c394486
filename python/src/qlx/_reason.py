"""Why a call failed, in more words than its result code.

The library returns result codes only. When a call on a service target fails, the binding asks
the service, on a connection of its own (the call's connection is closed once the export
returns), why that operation failed: the service answers the FailureReason request of this
project's protocol with the file, the kind of fault and the system's words. A service that knows
only the protocol's twenty commands answers it as unknown, and the exception keeps the result
code's words. When that connection fails too, its failure is what is told: refused, no such
host, permission denied on the local socket (with the group to join), no socket or pipe, the
service not installed, timed out, closed in the middle of a reply, not the service.

For this machine's own files the binding looks itself: a file that is damaged (with the line of
the first fault as Python's XML parser finds it), busy or refused.

The sentences are the ones the ``qlx`` tool prints for the same fault.
"""

import functools
import os
import socket
import struct
import sys
import threading
import time
import xml.parsers.expat
from typing import Optional, Tuple

from ._errors import QlxError
from ._generated import COMMANDS

__all__ = ["explain", "explaining"]

QLX_ERR_FAILED = 0x80000001
QLX_ERR_NOT_CONNECTED = 0x80000004
QLX_ERR_CONNECT_FAILED = 0x8000000A
QLX_ERR_SEND_FAILED = 0x8000000B
QLX_ERR_TIMEOUT = 0x8000000D
QLX_ERR_NO_FREE_PORT_NAME = 0x20000001
QLX_ERR_FILE_ACCESS_DENIED = 0x20000003
QLX_ERR_FILE_BUSY = 0x20000004
QLX_ERR_FILE_NOT_FOUND = 0x20000005
QLX_ERR_VALUE_UNAVAILABLE = 0x2000000A

# The results whose words a reason can make more precise, and those of the connection.
_FILE_CODES = {QLX_ERR_FAILED, QLX_ERR_VALUE_UNAVAILABLE, QLX_ERR_NO_FREE_PORT_NAME, QLX_ERR_FILE_BUSY,
               QLX_ERR_FILE_ACCESS_DENIED, QLX_ERR_FILE_NOT_FOUND}
_CONNECTION_CODES = {QLX_ERR_CONNECT_FAILED, QLX_ERR_TIMEOUT, QLX_ERR_SEND_FAILED, QLX_ERR_NOT_CONNECTED}

SERVICE_NAME = "ZORVEL_Quillane"
PIPE_BASE_NAME = "QLXVC30PIPEConnectPoint"
_WAIT_S = 3.0
_MAX_FRAME = 16 * 1024 * 1024
_UNTOUCHED = "; it was left untouched (restore it from a copy, or move it away to start afresh)"


class Reason:
    """What was found: ``kind`` ("damaged", "busy", "refused", "timed-out", ...), the sentence
    for people and, for the ``qlx`` tool's exit status, nothing more."""

    def __init__(self, kind: str, sentence: str, replaces: bool = True) -> None:
        self.kind = kind
        self.sentence = sentence
        # False: the sentence goes after the result code's words (a change that could not be saved).
        self.replaces = replaces


def _file_reason(kind: str, line: int, folder: bool, file: str, words: str, where: str) -> Optional[Reason]:
    place = file + where
    if kind == "damaged":
        at = " at line %d" % line if line else ""
        return Reason(kind, "the file %s is damaged%s: %s%s" % (place, at, words, _UNTOUCHED))
    if kind == "busy":
        return Reason(kind, "the file %s is busy: another process held its lock throughout the wait; try again" % place)
    if kind == "denied" and not words:
        return Reason(kind, "access to %s was denied" % place)
    if kind in ("denied", "read-only", "no-space"):
        verb = "cannot create files in " if folder else "cannot write "
        return Reason(kind, "%s%s: %s" % (verb, place, words), replaces=False)
    if kind == "no-folder":
        return Reason(kind, "the data folder %s does not exist" % place, replaces=False)
    return None


# -- the service ----------------------------------------------------------------------------------


def _split(target: str) -> Tuple[str, int]:
    if target.startswith("["):
        host, _, rest = target[1:].partition("]")
        return host, int(rest[1:] or 0)
    host, _, port = target.partition(":")
    digits = port.strip()
    try:
        return host, int(digits) & 0xFFFF
    except ValueError:
        return host, 0


def _pipe_path() -> str:
    if sys.platform == "win32":
        return "\\\\.\\pipe\\" + PIPE_BASE_NAME
    return os.path.join(os.environ.get("QLX_PIPE_DIR") or "/run/qlx", PIPE_BASE_NAME)


def _service_installed() -> Optional[bool]:
    """Windows: whether the service manager knows the service (None when it cannot be asked)."""
    if sys.platform != "win32":
        return None
    import ctypes

    advapi = ctypes.WinDLL("advapi32", use_last_error=True)  # type: ignore[attr-defined]
    advapi.OpenSCManagerW.restype = ctypes.c_void_p
    advapi.OpenSCManagerW.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p, ctypes.c_uint32]
    advapi.OpenServiceW.restype = ctypes.c_void_p
    advapi.OpenServiceW.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_uint32]
    advapi.CloseServiceHandle.argtypes = [ctypes.c_void_p]
    manager = advapi.OpenSCManagerW(None, None, 0x0001)
    if not manager:
        return None
    try:
        service = advapi.OpenServiceW(manager, SERVICE_NAME, 0x0004)
        if service:
            advapi.CloseServiceHandle(service)
            return True
        return False if ctypes.get_last_error() == 1060 else None  # ERROR_SERVICE_DOES_NOT_EXIST
    finally:
        advapi.CloseServiceHandle(manager)


class _Link:
    """One connection to the service: a socket, or the Windows pipe opened as a file."""

    def __init__(self, target: str) -> None:
        self.target = target
        self.sock: Optional[socket.socket] = None
        self.pipe = None

    def service(self) -> str:
        return "the local service" if self.target.startswith(":") else "the service at " + self.target

    def open(self) -> Optional[Reason]:
        host, port = _split(self.target)
        if not host:
            return self._open_pipe()
        try:
            infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
        except socket.gaierror as error:
            return Reason("no-such-host", "%s could not be reached: no such host '%s' (%s)"
                          % (self.service(), host, error.strerror))
        try:
            family, kind, proto, _, address = infos[0]
            self.sock = socket.socket(family, kind, proto)
            self.sock.settimeout(_WAIT_S)
            self.sock.connect(address)
        except ConnectionRefusedError:
            return Reason("refused", "%s could not be reached: the connection was refused (nothing listens on "
                          "that port)" % self.service())
        except socket.timeout:
            return Reason("timed-out", "%s did not answer in time" % self.service())
        except OSError as error:
            return Reason("other", "%s could not be reached: %s" % (self.service(), error.strerror or error))
        return None

    def _open_pipe(self) -> Optional[Reason]:
        path = _pipe_path()
        try:
            if sys.platform == "win32":
                self.pipe = open(path, "r+b", buffering=0)
            else:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.settimeout(_WAIT_S)
                self.sock.connect(path)
        except PermissionError:
            return Reason("denied", _denied(path))
        except (FileNotFoundError, ConnectionRefusedError):
            if sys.platform == "win32":
                if _service_installed() is False:
                    return Reason("not-installed", "the service %s is not installed; run qlxd install as an "
                                  "administrator" % SERVICE_NAME)
                return Reason("no-pipe", "the local service does not run: its pipe %s is not there; start it with "
                              "'sc start %s' as an administrator" % (path, SERVICE_NAME))
            return Reason("no-pipe", "the local service does not run: there is no socket %s; start it with "
                          "'systemctl enable --now qlxd.socket' (or run 'qlxd run')" % path)
        except OSError as error:
            return Reason("other", "the local service could not be reached: %s" % (error.strerror or error))
        return None

    def send(self, data: bytes) -> bool:
        try:
            if self.pipe is not None:
                self.pipe.write(data)
            else:
                assert self.sock is not None
                self.sock.sendall(data)
            return True
        except OSError:
            return False

    def _recv(self, deadline: float) -> Optional[bytes]:
        """Some bytes, b"" when the peer closed, None when the time ran out."""
        if self.pipe is not None:
            # A read of the pipe file has no time-out of its own: it waits in a thread of its own.
            box = []

            def read() -> None:
                try:
                    box.append(self.pipe.read(65536))
                except OSError:
                    box.append(b"")

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            reader.join(max(0.0, deadline - time.monotonic()))
            return box[0] if box else None
        assert self.sock is not None
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        self.sock.settimeout(left)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None
        except OSError:
            return b""

    def frame(self) -> Tuple[Optional[bytes], Optional[Reason]]:
        """The next frame that is not a keep-alive, or why none came."""
        deadline = time.monotonic() + _WAIT_S
        pending = b""
        while True:
            while len(pending) >= 4:
                length = struct.unpack_from("<I", pending)[0]
                if length <= 4:
                    pending = pending[4:]
                    continue
                if length > _MAX_FRAME:
                    return None, Reason("not-the-service", "the peer at %s is not the service: its reply is not of "
                                        "the protocol" % self.target)
                if len(pending) >= length:
                    return pending[:length], None
                break
            data = self._recv(deadline)
            if data is None:
                return None, Reason("timed-out", "%s did not answer in time" % self.service())
            if not data:
                if pending:
                    return None, Reason("closed-mid-reply", "%s closed the connection in the middle of a reply"
                                        % self.service())
                return None, Reason("closed", "%s closed the connection without a reply" % self.service())
            pending += data

    def close(self) -> None:
        for end in (self.sock, self.pipe):
            if end is not None:
                try:
                    end.close()
                except OSError:
                    pass


def _denied(path: str) -> str:
    group = ""
    if sys.platform != "win32":
        try:
            import grp

            group = grp.getgrgid(os.stat(path).st_gid).gr_name
        except (OSError, KeyError, ImportError):
            group = ""
    where = "pipe " if sys.platform == "win32" else "socket "
    advice = ("; join the group %s (usermod -aG %s NAME, then log in again)" % (group, group) if group
              else "; ask an administrator for access")
    return "permission denied on the local service's " + where + path + advice


def _ask_service(target: str, command: int, result: int) -> Tuple[Optional[Reason], Optional[Reason]]:
    """(reason the service gave, failure of the connection that asked)."""
    link = _Link(target)
    try:
        failure = link.open()
        if failure is not None:
            return None, failure
        request = struct.pack("<IIIIIIIIII", 40, 20, 0, 0, COMMANDS["FailureReason"], 12, 2, 0, command, result)
        if not link.send(request):
            return None, Reason("closed", "%s closed the connection without a reply" % link.service())
        frame, failure = link.frame()
        if failure is not None:
            return None, failure
        assert frame is not None
        if len(frame) < 30 or struct.unpack_from("<I", frame, 16)[0] != COMMANDS["FailureReason"]:
            return None, None
        if struct.unpack_from("<I", frame, 24)[0] != 0 or (len(frame) - 28) % 2:
            return None, None  # a service that does not know the request
        text = frame[28:].decode("utf-16-le", "replace").rstrip("\0")
        fields = text.split("\t")
        if len(fields) != 5 or not fields[1].isdigit() or fields[2] not in ("0", "1"):
            return None, None
        kind, line, folder, file, words = fields
        return _file_reason(kind, int(line), folder == "1", file, words, " on " + target), None
    finally:
        link.close()


# -- this machine's files -------------------------------------------------------------------------


def _data_folder() -> str:
    if sys.platform == "win32":
        base = os.environ.get("ProgramData") or os.environ.get("ALLUSERSPROFILE") or "C:\\ProgramData"
    else:
        base = os.environ.get("QLX_COMMON_APPDATA") or "/var/lib"
    return os.path.join(base, "zorvel", "quillane")


def _damage(path: str) -> Optional[Tuple[int, str]]:
    """(line, what) of the first fault of a property file, None when it parses or cannot be read."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if not data.strip(b" \t\r\n\xef\xbb\xbf\xff\xfe\x00"):
        return None  # a file without content reads as a new one
    parser = xml.parsers.expat.ParserCreate()
    roots = []
    parser.StartElementHandler = lambda name, attributes: roots.append(name) if not roots else None
    try:
        parser.Parse(data, True)
    except xml.parsers.expat.ExpatError as error:
        return error.lineno, xml.parsers.expat.ErrorString(error.code)
    if roots and roots[0] != "xmlroot":
        return 0, "its root element is not <xmlroot>"
    return None


def _local(function: str, code: int) -> Optional[Reason]:
    folder = _data_folder()
    capability = function in ("QLX_EnumPortCapabilityValue", "QLX_GetPortCapabilityRange",
                              "QLX_GetPortCapabilityDefault")
    own = os.path.join(folder, "qlx.portcapability" if capability else "qlx.properties")
    if code == QLX_ERR_FILE_BUSY:
        return _file_reason("busy", 0, False, own, "", "")
    if code == QLX_ERR_FILE_ACCESS_DENIED:
        return _file_reason("denied", 0, False, own, "", "")
    if code != QLX_ERR_FAILED:
        return None
    files = [own]
    if function == "QLX_GetPortConfigNumber":
        files.append(os.path.join(folder, "qlx.portcapability"))
    for path in files:
        found = _damage(path)
        if found is not None:
            return _file_reason("damaged", found[0], False, path, found[1], "")
    return None


def explain(target: Optional[str], function: str, code: int) -> Optional[Reason]:
    """Why the export ``function`` ("QLX_EnumPortName") failed with ``code`` on ``target`` (None:
    this machine's files), or None when nothing more than the code's words is known. Never
    raises."""
    try:
        if target is None:
            return _local(function, code)
        command = COMMANDS.get(function[len("QLX_"):])
        if command is None or (code not in _FILE_CODES and code not in _CONNECTION_CODES):
            return None
        reason, failure = _ask_service(target, command, code)
        if failure is not None:
            # The service answered the call itself: a second connection that fails says nothing of it.
            return failure if code in _CONNECTION_CODES else None
        return reason
    except Exception:  # noqa: BLE001 - the explanation must never hide the failure it explains
        return None


def explaining(cls: type) -> type:
    """Wraps every public method of ``cls`` (which has a ``target``) so that a ``QlxError`` it
    raises carries the reason of its failure, found once however deep the call."""

    def wrap(method):  # type: ignore[no-untyped-def]
        @functools.wraps(method)
        def call(self, *args, **kwargs):  # type: ignore[no-untyped-def]
            try:
                return method(self, *args, **kwargs)
            except QlxError as error:
                if error.function and not getattr(error, "_looked", False):
                    error._looked = True  # type: ignore[attr-defined]
                    reason = explain(self.target, error.function, error.code)
                    if reason is not None:
                        error.add_reason(reason.kind, reason.sentence, reason.replaces)
                raise

        return call

    for name, member in list(vars(cls).items()):
        if not name.startswith("_") and callable(member) and not isinstance(member, (staticmethod, classmethod)):
            setattr(cls, name, wrap(member))
    return cls
