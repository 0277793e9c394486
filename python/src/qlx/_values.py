"""Setting values as people write them, and the words in which a value is refused.

The same names and sentences as the qlx command line and the C++ header, so that a refusal reads
the same on every interface (tests/data/value_refusals.tsv holds them for all three).
"""

from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from ._generated import CATALOGUE

__all__ = ["ValueRefused", "VALUE_NAMES"]

#: The names of the values of the enumerated settings, by catalogue identifier, in any letter case.
VALUE_NAMES: Dict[int, Tuple[Tuple[str, int], ...]] = {}
for _ident, (_name, _) in CATALOGUE.items():
    if _name == "Parity":
        VALUE_NAMES[_ident] = (("none", 0), ("odd", 1), ("even", 2))
    elif _name in ("FlowControl", "FlowControl.DM"):
        VALUE_NAMES[_ident] = (("none", 0), ("xon-xoff", 1), ("rts-cts", 2), ("dtr-dsr", 3))
    elif _name in ("KeepaliveEnable", "UseGetCount"):
        VALUE_NAMES[_ident] = (("off", 0), ("on", 1))
del _ident, _name

#: Catalogue rows that only the capability file holds: no port stores them.
CAPABILITY_ROWS = frozenset(ident for ident, (name, _) in CATALOGUE.items() if name == "BaudRate.RP")

# The largest number that the property files give back unchanged.
LARGEST_READABLE = 0x7FFFFFFF

STORED_ANYWAY = "; nothing was stored (force=True stores it anyway)"


class ValueRefused(ValueError):
    """``Client.set`` refused a value before storing anything: the capability file does not allow
    it, there is no capability file to check it against, it is neither a number nor a name of the
    setting, or the setting is no port setting. ``setting`` is the setting's name, ``value`` the
    value given and ``reason`` the sentence without the advice on ``force``.
    ``capability_file_missing`` tells the refusal that ``force=True`` overrides for want of a file.
    """

    def __init__(self, setting: str, value: object, reason: str, storable: bool,
                 capability_file_missing: bool = False) -> None:
        self.setting = setting
        self.value = value
        self.reason = reason
        self.capability_file_missing = capability_file_missing
        super().__init__(reason + (STORED_ANYWAY if storable else ""))

    def __reduce__(self):  # type: ignore[no-untyped-def]
        storable = str(self) != self.reason
        return (type(self), (self.setting, self.value, self.reason, storable, self.capability_file_missing))


class Capability(NamedTuple):
    """What the capability file says of one setting: its list and its range, each None when the
    file holds none."""

    values: Optional[List[int]]
    range: Optional[Tuple[int, int]]


def parse_unsigned32(text: str) -> Optional[int]:
    """Decimal ("9600") or hexadecimal after "0x" ("0x2580"); no sign, no blanks; None otherwise."""
    digits, base = text, 10
    if len(text) >= 2 and text[0] == "0" and text[1] in "xX":
        digits, base = text[2:], 16
    allowed = "0123456789abcdefABCDEF" if base == 16 else "0123456789"
    if not digits or any(c not in allowed for c in digits):
        return None
    value = int(digits, base)
    return value if value <= 0xFFFFFFFF else None


def parse_setting_number(ident: int, text: str) -> Optional[int]:
    """A number as parse_unsigned32 reads it, or a name of the setting's values."""
    value = parse_unsigned32(text)
    if value is not None:
        return value
    for name, number in VALUE_NAMES.get(ident, ()):
        if name.lower() == text.lower():
            return number
    return None


def edit_distance(a: str, b: str) -> int:
    """Insertions, deletions and substitutions, ignoring ASCII letter case."""
    a, b = a.lower(), b.lower()
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def nearest_names(text: str, names: Sequence[str]) -> List[str]:
    """The names at the smallest edit distance when it is at most a third of the word (and at
    least 2) and when there are at most three of them."""
    best: Optional[int] = None
    nearest: List[str] = []
    for name in names:
        distance = edit_distance(text, name)
        if best is None or distance < best:
            best, nearest = distance, []
        if distance == best:
            nearest.append(name)
    if best is not None and best <= max(2, len(text.encode("utf-8")) // 3) and len(nearest) <= 3:
        return nearest
    return []


def join_alternatives(names: Sequence[str]) -> str:
    """"a", "a or b", "a, b or c"."""
    if len(names) < 2:
        return "".join(names)
    return ", ".join(names[:-1]) + " or " + names[-1]


def value_names(ident: int) -> str:
    """"none 0, odd 1, even 2"; "" for a setting without names."""
    return ", ".join("%s %d" % pair for pair in VALUE_NAMES.get(ident, ()))


def value_text_problem(ident: int, text: str, capability: Optional[Capability]) -> str:
    """Why a text is no value of a number setting, naming what the capability file allows."""
    if capability is not None and capability.values is not None:
        listed = ", ".join(str(v) for v in capability.values)
        takes = "one of " + listed if listed else "no value (the capability file's list is empty)"
    elif capability is not None and capability.range is not None:
        takes = "a number from %d to %d" % capability.range
    else:
        takes = "a number from 0 to 4294967295"
    names = value_names(ident)
    if names:
        takes += " or a name (%s)" % names
    sentence = "%s takes %s, not '%s'" % (CATALOGUE[ident][0], takes, text)
    nearest = nearest_names(text, [name for name, _ in VALUE_NAMES.get(ident, ())])
    if nearest:
        sentence += "; did you mean %s?" % join_alternatives(nearest)
    return sentence


def number_value_problem(ident: int, value: int, capability: Capability) -> str:
    """Why a number may not be stored in a setting, or "" when it may."""
    name = CATALOGUE[ident][0]
    if capability.values is not None:
        if value not in capability.values:
            allowed = ", ".join(str(v) for v in capability.values)
            names = value_names(ident)
            if names:
                allowed += " (%s)" % names
            return "%d is not an allowed value of %s; the capability file allows %s" % (value, name, allowed or "none")
    elif capability.range is not None:
        low, high = capability.range
        if not low <= value <= high:
            return "%d is outside the range of %s, %d to %d" % (value, name, low, high)
    if value > LARGEST_READABLE:
        return "%d is above 2147483647 and would read back as 2147483647" % value
    return ""


def no_capability_file_problem(ident: int) -> str:
    return ("there is no capability file, so the values that %s allows are not known "
            "('qlxd install' puts the file in place)" % CATALOGUE[ident][0])


def not_a_port_setting_problem(ident: int) -> str:
    name = CATALOGUE[ident][0]
    return ("%s is a row of the capability file (the baud rates a port may be given), not a port setting: "
            "no port stores or reads it ('qlx caps %s' shows it)" % (name, name))
