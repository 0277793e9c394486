"""Why a call failed, in more words than its result code.

The library returns result codes only. When a call on a service target fails, the binding asks
the service, on a connection of its own (the call's connection is closed once the export
returns), why that operation failed: the service answers the FailureReason request of this
project's protocol with the file, the kind of fault and the system's words. A service that knows
only the protocol's twenty commands answers it as unknown, and the exception keeps the result
code's words. When that connection fails too, its failure is what is told: refused, no such
host, permission denied on the local socket (with the group to join), no socket or pipe, the
service not installed, timed out, closed in the middle of a reply, not the service.

For this machine's own files the binding looks itself: a file that is damaged (with the line and
the words of its first fault, as the tool's check finds them), busy or refused.

The sentences are the ones the ``qlx`` tool prints for the same fault.
"""

import functools
import os
import re
import socket
import struct
import sys
import threading
import time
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


def _is_name_start(c: str) -> bool:
    return ("A" <= c <= "Z") or ("a" <= c <= "z") or c in "_:" or ord(c) >= 0x80


def _is_name_char(c: str) -> bool:
    return _is_name_start(c) or ("0" <= c <= "9") or c in "-."


def _first_fault(t: str) -> Tuple[int, str]:
    """(line, what) of the first place where the text stops being one well-formed XML document,
    in the words of the tool's check; (0, "") when none is found."""
    n = len(t)
    space = " \t\r\n"

    def line_at(at: int) -> int:
        return t.count("\n", 0, at) + 1

    def name_at(at: int) -> Tuple[str, int]:
        begin = at
        if at < n and _is_name_start(t[at]):
            while at < n and _is_name_char(t[at]):
                at += 1
        return t[begin:at], at

    def skip_space(at: int) -> int:
        while at < n and t[at] in space:
            at += 1
        return at

    opened = []  # (name, place)
    root_seen = False
    i = 0
    while i < n:
        c = t[i]
        if c == "<":
            if t.startswith("<?", i):
                end = t.find("?>", i + 2)
                if end < 0:
                    return line_at(i), "a processing instruction is not closed"
                i = end + 2
            elif t.startswith("<!--", i):
                end = t.find("-->", i + 4)
                if end < 0:
                    return line_at(i), "a comment is not closed"
                i = end + 3
            elif t.startswith("<![CDATA[", i):
                if not opened:
                    return line_at(i), "a CDATA section outside the root element"
                end = t.find("]]>", i + 9)
                if end < 0:
                    return line_at(i), "a CDATA section is not closed"
                i = end + 3
            elif t.startswith("<!", i):
                end = t.find(">", i + 2)
                if end < 0:
                    return line_at(i), "a declaration is not closed"
                i = end + 1
            elif t.startswith("</", i):
                at = i
                name, i = name_at(i + 2)
                i = skip_space(i)
                if not name or i >= n or t[i] != ">":
                    return line_at(at), "a malformed end tag"
                if not opened:
                    return line_at(at), "end tag </%s> closes no element" % name
                if opened[-1][0] != name:
                    return line_at(at), "end tag </%s> does not close <%s> (line %d)" % (
                        name, opened[-1][0], line_at(opened[-1][1]))
                opened.pop()
                i += 1
            else:
                at = i
                name, i = name_at(i + 1)
                if not name:
                    return line_at(at), "a '<' that begins no tag"
                if not opened and root_seen:
                    return line_at(at), "a second top-level element <%s>" % name
                empty = False
                while True:
                    before = i
                    i = skip_space(i)
                    if i >= n:
                        return line_at(at), "tag <%s> is not closed" % name
                    if t[i] == ">":
                        i += 1
                        break
                    if t.startswith("/>", i):
                        i += 2
                        empty = True
                        break
                    if i == before:
                        return line_at(i), "a malformed attribute in <%s>" % name
                    attribute, i = name_at(i)
                    i = skip_space(i)
                    if not attribute or i >= n or t[i] != "=":
                        return line_at(i), "a malformed attribute in <%s>" % name
                    i = skip_space(i + 1)
                    if i >= n or t[i] not in "\"'":
                        return line_at(i), "attribute %s has no quoted value" % attribute
                    close = t.find(t[i], i + 1)
                    lt = t.find("<", i + 1)
                    if close < 0 or 0 <= lt < close:
                        return line_at(i), "the value of attribute %s is not closed" % attribute
                    i = close + 1
                if not opened:
                    root_seen = True
                if not empty:
                    opened.append((name, at))
        elif c == "&":
            end = t.find(";", i)
            if end < 0 or end == i + 1 or end - i > 12:
                return line_at(i), "a '&' that begins no reference"
            i = end + 1
        else:
            if not opened and c not in space:
                return line_at(i), "text outside the root element"
            i += 1
    if opened:
        return line_at(opened[-1][1]), "element <%s> is never closed" % opened[-1][0]
    if not root_seen:
        return 0, "no root element"
    return 0, ""


def _text(data: bytes) -> str:
    """A file's text: a UTF-16 file (with its byte-order mark) decoded, a UTF-8 mark dropped."""
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        return data[2:].decode("utf-16-le" if data[:2] == b"\xff\xfe" else "utf-16-be", "replace")
    if data[:3] == b"\xef\xbb\xbf":
        data = data[3:]
    return data.decode("utf-8", "replace")


def _damage(path: str) -> Optional[Tuple[int, str]]:
    """(line, what) of the first fault of a property file as the tool's check finds it, None
    when it is well formed, empty or cannot be read."""
    try:
        with open(path, "rb") as f:
            text = _text(f.read())
    except OSError:
        return None
    if not text.strip(" \t\r\n"):
        return None  # a file without content reads as a new one
    line, what = _first_fault(text)
    if what:
        return line, what
    root = text.find("<")
    while root >= 0 and text.startswith(("<?", "<!"), root):
        root = text.find("<", root + 1)
    if root >= 0:
        if re.match(r"<([^ \t\r\n/>]*)", text[root:]).group(1) != "xmlroot":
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
