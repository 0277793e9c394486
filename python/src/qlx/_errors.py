"""The base of the exceptions that stand for the library's result codes."""

from typing import Optional


class QlxError(Exception):
    """A call of the library returned a result other than QLX_OK.

    ``code`` is the result's value (0x2000000B), ``name`` its name ("QLX_ERR_PORT_NOT_FOUND") and
    ``function`` the export that returned it ("QLX_DelPort"), or "" when none did. Each known code
    has a subclass of its own, which is also the fitting built-in exception where there is one
    (``PortNotFound`` is a ``LookupError``, ``Timeout`` a ``TimeoutError``); ``QlxError.from_code``
    picks it. A code outside the library's table makes a plain ``QlxError``.

    ``reason`` is the sentence that says why, when more is known than the code (the file and the
    line of a damaged file, a read-only file system, a busy lock, a refused connection, a service
    that is not installed; see ``qlx._reason``), and ``kind`` its kind ("damaged", "busy",
    "refused", ...); both are None otherwise. The message then holds the reason.
    """

    code: int
    name: str
    function: str
    reason: Optional[str] = None
    kind: Optional[str] = None

    def __init__(self, code: Optional[int] = None, function: str = "") -> None:
        from ._generated import RESULTS

        if code is None:
            code = type(self).__dict__.get("code")
            if code is None:
                raise TypeError("QlxError needs a result code")
        self.code = code
        self.function = function
        known = {value: (name, text) for value, name, text in RESULTS}
        self.name, text = known.get(code, ("unknown result", "an unknown result"))
        where = function + ": " if function else ""
        super().__init__("%s%s (%s, 0x%08X)" % (where, text, self.name, code))

    def add_reason(self, kind: str, sentence: str, replaces: bool) -> None:
        """Puts the reason into the message: in place of the code's words, or after them."""
        from ._generated import RESULTS

        text = {value: text for value, _, text in RESULTS}.get(self.code, "an unknown result")
        self.kind = kind
        self.reason = sentence if replaces else "%s: %s" % (text, sentence)
        where = self.function + ": " if self.function else ""
        self.args = ("%s%s (%s, 0x%08X)" % (where, self.reason, self.name, self.code),)

    @staticmethod
    def from_code(code: int, function: str = "") -> "QlxError":
        """The exception for a result code: an instance of the code's own subclass."""
        from ._generated import ERROR_CLASSES

        return ERROR_CLASSES.get(code, QlxError)(code, function)

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (self.code, self.function))


class LibraryNotFoundError(OSError):
    """The qlx library could not be loaded. ``tried`` lists every place that was looked at,
    with the reason each one failed."""

    def __init__(self, tried: "list[tuple[str, str]]") -> None:
        self.tried = tried
        lines = ["the qlx library could not be loaded; looked at:"]
        lines += ["  %s: %s" % place for place in tried]
        lines.append("set QLX_LIBRARY to the library's path, or pass it as library=")
        super().__init__("\n".join(lines))
