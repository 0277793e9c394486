"""qlx: configure the ports of the device-communication service from Python.

The package wraps the qlx library (qlx.dll, libqlx.so) through ctypes::

    >>> import qlx
    >>> local = qlx.Client()                  # this machine's property files
    >>> port = local.add_port()               # 'LMVPRT001'
    >>> local.set(port, qlx.Setting.BaudRate, 19200)   # checked against the capability file
    >>> local.set(port, qlx.Setting.Parity, "even")     # names of the enumerated values
    >>> local.get(port, qlx.Setting.BaudRate)
    19200
    >>> remote = qlx.Client("127.0.0.1:9100")  # the same through the service qlxd

Results other than QLX_OK raise the ``QlxError`` subclass of their code. ``__version__`` is
the version of the library that the package loads (``load_library`` tells where it looks).
"""

from typing import Any

from ._errors import LibraryNotFoundError, QlxError
from ._generated import *  # noqa: F401,F403  (the exception classes and Setting)
from ._generated import CATALOGUE, ERROR_CLASSES, RESULTS, Setting
from ._generated import __all__ as _generated_names
from ._library import load_library
from ._values import ValueRefused
from ._watch import Change, Watch, WatchError
from .client import DERIVED_CAPABILITY, Client, CustomValue, SettingLike, setting_id, version

__all__ = [
    "CATALOGUE",
    "Change",
    "Client",
    "CustomValue",
    "DERIVED_CAPABILITY",
    "ERROR_CLASSES",
    "LibraryNotFoundError",
    "QlxError",
    "RESULTS",
    "Setting",
    "SettingLike",
    "ValueRefused",
    "Watch",
    "WatchError",
    "load_library",
    "setting_id",
    "version",
] + [name for name in _generated_names if name != "Setting"]

# The public classes show (and pickle) as qlx.Name, where users find them.
for _name in __all__:
    _value = globals()[_name]
    if isinstance(_value, type):
        _value.__module__ = __name__
del _name, _value


def __getattr__(name: str) -> Any:
    # __version__ comes from the library itself, loaded on first use; without a library it is
    # missing (AttributeError, so that hasattr() and help() keep working) and says why.
    if name == "__version__":
        try:
            return version()
        except LibraryNotFoundError as error:
            raise AttributeError("qlx.__version__ needs the library: %s" % error) from error
    raise AttributeError("module 'qlx' has no attribute %r" % name)
