"""The package's tables against the library's: result codes, exceptions, catalogue, version."""

import json
import os
import pickle
import re
import subprocess

import pytest

import qlx


def test_result_codes_match_the_c_header():
    header = os.environ.get("QLX_HEADER")
    if not header:
        pytest.skip("QLX_HEADER is not set")
    with open(header, encoding="utf-8") as f:
        defined = {
            name: int(value, 16)
            for name, value in re.findall(r"#define\s+(QLX_(?:OK|ERR_\w+))\s+(0x[0-9A-Fa-f]+)u", f.read())
        }
    assert defined == {name: value for value, name, _ in qlx.RESULTS}
    assert set(qlx.ERROR_CLASSES) == set(defined.values()) - {0}


@pytest.mark.parametrize(
    "code, cls, builtin",
    [
        (0x2000000B, qlx.PortNotFound, LookupError),
        (0x20000009, qlx.CustomValueNotFound, LookupError),
        (0x20000008, qlx.UnknownProperty, LookupError),
        (0x2000000A, qlx.ValueUnavailable, LookupError),
        (0x8000000D, qlx.Timeout, TimeoutError),
        (0x8000000A, qlx.ConnectFailed, ConnectionError),
        (0x8000000B, qlx.SendFailed, ConnectionError),
        (0x80000004, qlx.NotConnected, ConnectionError),
        (0x20000003, qlx.AccessDenied, PermissionError),
        (0x20000005, qlx.FileNotFound, FileNotFoundError),
        (0x20000006, qlx.PathNotFound, FileNotFoundError),
        (0x80000003, qlx.InvalidArgument, ValueError),
        (0x80000001, qlx.OperationFailed, qlx.QlxError),
        (0x20000004, qlx.FileBusy, qlx.QlxError),
        (0x20000001, qlx.NoFreePortName, qlx.QlxError),
        (0x80000009, qlx.BufferTooSmall, qlx.QlxError),
    ],
)
def test_each_code_raises_its_class(code, cls, builtin):
    error = qlx.QlxError.from_code(code, "QLX_DelPort")
    assert type(error) is cls and isinstance(error, builtin) and isinstance(error, qlx.QlxError)
    name = dict((value, name) for value, name, _ in qlx.RESULTS)[code]
    assert (error.code, error.name, error.function) == (code, name, "QLX_DelPort")
    assert name in str(error) and "0x%08X" % code in str(error) and str(error).startswith("QLX_DelPort: ")
    assert cls().code == code  # a subclass knows its own code
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is cls and copy.code == code and str(copy) == str(error)


def test_a_code_outside_the_table_is_a_plain_error():
    error = qlx.QlxError.from_code(0x20000002)
    assert type(error) is qlx.QlxError
    assert error.code == 0x20000002 and error.name == "unknown result" and "0x20000002" in str(error)


def test_settings_match_the_tools_catalogue():
    tool = os.environ.get("QLX_TOOL")
    if not tool:
        pytest.skip("QLX_TOOL is not set")
    listed = json.loads(subprocess.run([tool, "settings", "--json"], check=True, capture_output=True).stdout)
    catalogue = {s["id"]: (s["name"], s["type"]) for s in listed["settings"]}
    assert catalogue == {int(s): (s.name_in_file, s.value_type) for s in qlx.Setting}
    assert qlx.Setting.BaudRate_RP.name_in_file == "BaudRate.RP"
    assert (qlx.Setting.KeepaliveTimeout, qlx.Setting.UseGetCount) == (27, 26)


@pytest.mark.parametrize(
    "given, ident",
    [(qlx.Setting.ModelName, 4), (5, 5), ("BaudRate", 5), ("BaudRate.RP", 6), ("BaudRate_RP", 6), ("baudrate", 5),
     ("NICMACAddress", 22)],
)
def test_settings_by_member_number_or_name(given, ident):
    assert qlx.setting_id(given) == ident


def test_unknown_setting_names_raise_like_unknown_identifiers():
    with pytest.raises(qlx.UnknownProperty) as caught:
        qlx.setting_id("BaudRates")
    assert caught.value.code == 0x20000008 and "BaudRates" in str(caught.value)
    with pytest.raises(TypeError):
        qlx.setting_id(True)  # type: ignore[arg-type]


def test_version_comes_from_the_library():
    assert qlx.__version__ == qlx.version() == qlx.Client().version() == "3.37.0.0"
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # Python 3.7
        return
    try:
        installed = version("qlx")
    except PackageNotFoundError:
        installed = None  # run from the source tree
    assert installed in (None, qlx.__version__)
