"""Watching a target's configuration: ``Client.watch``.

The watch runs the qlx command line (``qlx watch --json``), which holds the mechanism that every
interface shares: the data folder's change notices on this machine, one held connection to a
service, or reading at an interval against a service that does not know the watch request.
"""

import json
import os
import shutil
import subprocess
import threading
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Union

__all__ = ["Change", "Watch", "WatchError"]


class WatchError(Exception):
    """The watch could not start, or ended with a failure: the command line's message, and its
    exit status in ``status`` (4: the service could not be reached; -1: it did not run)."""

    def __init__(self, message: str, status: int = -1) -> None:
        super().__init__(message)
        self.status = status


def _custom(value: Optional[Dict[str, Any]]) -> Optional[Union[int, str, bytes]]:
    if value is None:
        return None
    if value["type"] == "binary":
        return bytes.fromhex(value["value"])
    return value["value"]


class Change(NamedTuple):
    """One change: ``action`` is "add-port", "delete-port", "set", "unset", "set-custom" or
    "delete-custom"; ``setting`` (a catalogue name) or ``key`` tells what changed, ``before`` and
    ``after`` its values (None where there is none). ``before_default`` and ``after_default``
    mark a setting's value that is its default: the port does not store it, and a reader of the
    setting gets that value."""

    action: str
    port: str
    setting: Optional[str] = None
    key: Optional[str] = None
    before: Optional[Union[int, str, bytes]] = None
    after: Optional[Union[int, str, bytes]] = None
    before_default: bool = False
    after_default: bool = False

    @staticmethod
    def from_json(line: Dict[str, Any]) -> "Change":
        action = line["action"]
        if action in ("set-custom", "delete-custom"):
            return Change(action, line["port"], key=line["key"], before=_custom(line.get("before")),
                          after=_custom(line.get("after")))
        if action in ("set", "unset"):
            return Change(action, line["port"], setting=line["setting"], before=line.get("before"),
                          after=line.get("after"), before_default=line.get("before_source") == "default",
                          after_default=line.get("after_source") == "default")
        return Change(action, line["port"])


def find_tool(executable: Optional[Union[str, "os.PathLike[str]"]]) -> str:
    if executable is not None:
        return os.fspath(executable)
    found = shutil.which("qlx")
    if found is None:
        raise WatchError("the qlx command line is not on the PATH; pass executable= to name it")
    return found


class Watch:
    """A running watch. Iterate over it for each ``Change`` as it happens (blocks until the next);
    ``stop()`` ends it from any thread, and the iteration then ends. ``configuration`` is the
    document of the configuration when the watch began (as ``qlx export`` prints it), ``path``
    how it watches: "local", "service" or "polling". Also a context manager that stops on exit.
    With a callback (``Client.watch(callback=...)``) a thread of its own calls it for each change
    instead, and ``join()`` waits for the end."""

    def __init__(self, argv: List[str], callback: Optional[Callable[[Change], None]] = None) -> None:
        try:
            self._process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, encoding="utf-8")
        except OSError as error:
            raise WatchError("cannot run %s: %s" % (argv[0], error)) from error
        self._stopped = False
        self._lock = threading.Lock()
        self._errors: List[str] = []
        self._stderr = threading.Thread(target=self._read_errors, daemon=True)
        self._stderr.start()
        assert self._process.stdout is not None
        first = self._process.stdout.readline()
        if not first:
            self._finish()
            raise WatchError(self._message() or "qlx watch ended before it began", self._process.returncode)
        start = json.loads(first)
        self.path: str = start["path"]
        self.configuration: Dict[str, Any] = start["configuration"]
        self._thread: Optional[threading.Thread] = None
        if callback is not None:
            self._thread = threading.Thread(target=self._call, args=(callback,), daemon=True)
            self._thread.start()

    def _read_errors(self) -> None:
        assert self._process.stderr is not None
        for line in self._process.stderr:
            with self._lock:
                self._errors.append(line.rstrip("\n"))

    def _message(self) -> str:
        with self._lock:
            return "\n".join(line for line in self._errors if not line.startswith("qlx: the service does not know"))

    def _call(self, callback: Callable[[Change], None]) -> None:
        try:
            for change in self:
                callback(change)
        except WatchError:
            pass
        finally:
            self.stop()

    def __iter__(self) -> Iterator[Change]:
        stdout = self._process.stdout
        assert stdout is not None
        while True:
            try:
                line = stdout.readline()
            except ValueError:  # closed: the watch was stopped and finished
                break
            if not line:
                break
            event = json.loads(line)
            if event.get("event") == "change":
                yield Change.from_json(event)
        self._finish()
        if not self._stopped and self._process.returncode != 0:
            raise WatchError(self._message() or "qlx watch ended with status %d" % self._process.returncode,
                             self._process.returncode)

    def _finish(self) -> None:
        self._process.wait()
        self._stderr.join()
        for stream in (self._process.stdout, self._process.stderr):
            if stream is not None:
                stream.close()

    def stop(self) -> None:
        """Ends the watch; safe to call more than once and from any thread."""
        with self._lock:
            if self._stopped:
                return
            self._stopped = True
        if self._process.poll() is None:
            self._process.terminate()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join()
        elif self._thread is None:
            self._process.wait()

    def join(self, timeout: Optional[float] = None) -> None:
        if self._thread is not None:
            self._thread.join(timeout)

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
        if self._thread is None and self._process.stdout is not None and not self._process.stdout.closed:
            self._finish()
