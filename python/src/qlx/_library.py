"""Finding and loading the qlx library, and the signatures of its 21 exports."""

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Dict, List, Optional, Tuple

from ._errors import LibraryNotFoundError

u32 = ctypes.c_uint32
p_u32 = ctypes.POINTER(ctypes.c_uint32)
# Text is UTF-16 on every system (QLX_CHAR is 16 bits wide), so ctypes' c_wchar, 32 bits on
# Linux, does not fit: text goes through arrays of 16-bit units.
p_u16 = ctypes.POINTER(ctypes.c_uint16)
p_u8 = ctypes.POINTER(ctypes.c_uint8)

SIGNATURES: Dict[str, List[type]] = {
    "QLX_GetVersion": [p_u16, u32],
    "QLX_EnumPortName": [p_u16, p_u32, p_u16],
    "QLX_AddPort": [p_u16, p_u32, p_u16],
    "QLX_DelPort": [p_u16, p_u16],
    "QLX_GetPortConfigNumber": [p_u16, p_u16, u32, p_u32],
    "QLX_GetPortConfigString": [p_u16, p_u16, u32, p_u32, p_u16],
    "QLX_SetPortConfigNumber": [p_u16, p_u16, u32, u32],
    "QLX_SetPortConfigString": [p_u16, p_u16, u32, p_u16],
    "QLX_DelPortConfig": [p_u16, p_u16, u32],
    "QLX_EnumPortCapabilityValue": [p_u16, u32, p_u32, p_u32],
    "QLX_GetPortCapabilityRange": [p_u16, u32, p_u32, p_u32],
    "QLX_GetPortCapabilityDefault": [p_u16, u32, p_u32],
    "QLX_GetPortCapabilityValue": [p_u16, p_u16, u32, u32, p_u32],
    "QLX_EnumCustomValue": [p_u16, p_u16, p_u32, p_u16],
    "QLX_GetCustomValueNumber": [p_u16, p_u16, p_u16, p_u32],
    "QLX_GetCustomValueString": [p_u16, p_u16, p_u16, p_u32, p_u16],
    "QLX_GetCustomValueBinary": [p_u16, p_u16, p_u16, p_u32, p_u8],
    "QLX_SetCustomValueNumber": [p_u16, p_u16, p_u16, u32],
    "QLX_SetCustomValueString": [p_u16, p_u16, p_u16, p_u16],
    "QLX_SetCustomValueBinary": [p_u16, p_u16, p_u16, u32, p_u8],
    "QLX_DelCustomValue": [p_u16, p_u16, p_u16],
}

_lock = threading.Lock()
_loaded: Dict[str, ctypes.CDLL] = {}
_default: Optional[ctypes.CDLL] = None


def _file_names() -> List[str]:
    if sys.platform == "win32":
        return ["qlx.dll"]
    if sys.platform == "darwin":
        return ["libqlx.dylib"]
    return ["libqlx.so", "libqlx.so.3"]


def _open(path: str) -> ctypes.CDLL:
    """Loads one file (or system name) and declares the exports; raises OSError."""
    with _lock:
        library = _loaded.get(path)
        if library is not None:
            return library
        loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL  # type: ignore[attr-defined]
        library = loader(path)
        for name, argtypes in SIGNATURES.items():
            try:
                function = getattr(library, name)
            except AttributeError:
                raise OSError("%s does not export %s; it is not the qlx library" % (path, name)) from None
            function.argtypes = argtypes
            function.restype = u32
        _loaded[path] = library
        return library


def candidates() -> List[Tuple[str, str]]:
    """The places the library is looked for when no path is given, in order, each as
    (what, path or name): $QLX_LIBRARY when it is set (then nothing else), the folder of
    the package, the system's search."""
    env = os.environ.get("QLX_LIBRARY")
    if env:
        return [("QLX_LIBRARY", env)]
    here = os.path.dirname(os.path.abspath(__file__))
    places = [("beside the package", os.path.join(here, name)) for name in _file_names()]
    found = ctypes.util.find_library("qlx")
    if found:
        places.append(("the system's search", found))
    places += [("the system's search", name) for name in _file_names()]
    return places


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """The loaded qlx library.

    With ``path``, exactly that file. Without it: the file named by the environment variable
    QLX_LIBRARY when that is set; else the library in the package's own folder; else the
    system's search (qlx.dll on Windows, libqlx.so on Linux). Each library is loaded once per
    process. Raises ``LibraryNotFoundError``, naming every place it looked, when none loads.
    """
    global _default
    if path is not None:
        try:
            return _open(os.fspath(path))
        except OSError as error:
            raise LibraryNotFoundError([("the path given", "%s (%s)" % (path, error))]) from None
    if _default is not None:
        return _default
    tried: List[Tuple[str, str]] = []
    for what, place in candidates():
        if os.path.isabs(place) and not os.path.exists(place):
            tried.append((what, "%s (no such file)" % place))
            continue
        try:
            library = _open(place)
        except OSError as error:
            tried.append((what, "%s (%s)" % (place, error)))
            continue
        if not os.environ.get("QLX_LIBRARY"):
            _default = library
        return library
    raise LibraryNotFoundError(tried)
