"""``Client.set`` checks values against the capability file, locally and through qlxd, and refuses
in the words of the command line (the table is shared with the tool's and the C++ header's tests)."""

import os
import shutil
from pathlib import Path
from typing import List, Tuple

import pytest

import qlx
from conftest import make_data_folder
from qlx import Setting

SOURCE = Path(os.environ.get("QLX_SOURCE_DIR") or Path(__file__).resolve().parents[2])
SHIPPED_CAPABILITIES = SOURCE / "data" / "qlx.portcapability"
FORCE_ADVICE = "; nothing was stored (force=True stores it anyway)"


def refusal_rows() -> List[Tuple[str, str, str, str]]:
    rows = []
    with open(SOURCE / "tests" / "data" / "value_refusals.tsv", encoding="utf-8") as table:
        for line in table:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                setting, text, kind, sentence = line.split("\t")
                rows.append((setting, text, kind, sentence))
    return rows


def properties(setup) -> bytes:
    return (setup.data / "qlx.properties").read_bytes()


@pytest.fixture(autouse=True)
def restore_capabilities(setup):
    """These tests replace or remove the capability file; qlxd's outlives them."""
    yield
    make_data_folder(setup.data.parent.parent)


@pytest.mark.parametrize("setting, text, kind, sentence", refusal_rows())
def test_refusals_name_what_the_capability_file_allows(setup, setting, text, kind, sentence):
    capabilities = setup.data / "qlx.portcapability"
    if kind == "nofile":
        capabilities.unlink()
    else:
        shutil.copyfile(SHIPPED_CAPABILITIES, capabilities)
    port = setup.client.add_port()
    before = properties(setup)
    storable = kind in ("refused", "nofile")
    values = [text]
    number = qlx._values.parse_unsigned32(text)
    if number is not None:
        values.append(number)  # an int is refused in the same words as its text
    for value in values:
        with pytest.raises(qlx.ValueRefused) as caught:
            setup.client.set(port, setting, value)
        assert str(caught.value) == sentence + (FORCE_ADVICE if storable else "")
        assert caught.value.reason == sentence and caught.value.setting == setting
        assert caught.value.capability_file_missing == (kind == "nofile")
        assert properties(setup) == before
    if storable:
        setup.client.set(port, setting, text, force=True)
        assert setup.client.get_number(port, setting) == qlx._values.parse_setting_number(qlx.setting_id(setting), text)


def test_names_and_numbers_that_the_file_allows_are_stored(setup):
    shutil.copyfile(SHIPPED_CAPABILITIES, setup.data / "qlx.portcapability")
    client = setup.client
    port = client.add_port()
    for setting, value, stored in [
        (Setting.Parity, "EVEN", 2),
        (Setting.FlowControl, "rts-cts", 2),
        (Setting.KeepaliveEnable, "on", 1),
        (Setting.DeviceID, "0x1F", 31),
        (Setting.BaudRate, 19200, 19200),
    ]:
        client.set(port, setting, value)
        assert client.get(port, setting) == stored
    # A string setting needs no capability file and takes any text.
    (setup.data / "qlx.portcapability").unlink()
    client.set(port, Setting.ModelName, "even")
    assert client.get(port, Setting.ModelName) == "even"


@pytest.mark.parametrize(
    "call",
    [
        lambda c, p: c.set(p, Setting.ModelName, "a\0b"),
        lambda c, p: c.set(p, Setting.ModelName, "a\0b", force=True),
        lambda c, p: c.set_custom(p, "fw\0y", "v"),
        lambda c, p: c.set_custom(p, "fw", "a\0b"),
        lambda c, p: c.delete_custom(p, "fw\0y"),
    ],
)
def test_a_nul_in_a_value_or_key_changes_nothing(setup, call):
    port = setup.client.add_port()
    setup.client.set_custom(port, "fw", "kept")
    before = properties(setup)
    with pytest.raises(ValueError, match=r"^the (value|key) holds a NUL character, which the property files cannot keep$"):
        call(setup.client, port)
    assert properties(setup) == before
