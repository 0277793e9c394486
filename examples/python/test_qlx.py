"""Tests of the Python bindings against the built library, on a fresh data folder per test.

Environment: QLX_LIBRARY (the library to load), and optionally QLX_HEADER (include/qlx/qlx.h,
to compare the result codes) and QLX_TOOL (the qlx tool, to compare the catalogue).
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import qlx

CAPABILITIES = (
    "<xmlroot>\r\n"
    '<type value="PortType">\r\n'
    '<property id="default" valuetype="number" value="5"/>\r\n'
    "</type>\r\n"
    '<type value="BaudRate">\r\n'
    '<property id="list" valuetype="string" value="2400/9600/19200"/>\r\n'
    '<property id="min" valuetype="number" value="2400"/>\r\n'
    '<property id="max" valuetype="number" value="19200"/>\r\n'
    '<property id="default" valuetype="number" value="9600"/>\r\n'
    "</type>\r\n"
    "</xmlroot>\r\n"
)


class DataFolderTest(unittest.TestCase):
    """Each test gets its own data folder with a small capability file."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qlx-python-")
        self.saved = os.environ.get("QLX_COMMON_APPDATA")
        os.environ["QLX_COMMON_APPDATA"] = self.root
        self.data = os.path.join(self.root, "zorvel", "quillane")
        os.makedirs(self.data)
        with open(os.path.join(self.data, "qlx.portcapability"), "w", newline="") as f:
            f.write(CAPABILITIES)
        self.q = qlx.Qlx()

    def tearDown(self):
        if self.saved is None:
            del os.environ["QLX_COMMON_APPDATA"]
        else:
            os.environ["QLX_COMMON_APPDATA"] = self.saved
        shutil.rmtree(self.root, ignore_errors=True)

    def assertFails(self, name, call, *args):
        with self.assertRaises(qlx.QlxError) as caught:
            call(*args)
        self.assertEqual(caught.exception.name, name)
        self.assertIn(name, str(caught.exception))
        return caught.exception


class TablesTest(unittest.TestCase):
    def test_result_codes_match_the_header(self):
        header = os.environ.get("QLX_HEADER")
        if not header:
            self.skipTest("QLX_HEADER is not set")
        with open(header) as f:
            defined = {
                int(value, 16): name
                for name, value in re.findall(r"#define\s+(QLX_(?:OK|ERR_\w+))\s+(0x[0-9A-Fa-f]+)u", f.read())
            }
        self.assertEqual(defined, qlx.RESULT_NAMES)

    def test_catalogue_matches_the_tool(self):
        tool = os.environ.get("QLX_TOOL")
        if not tool:
            self.skipTest("QLX_TOOL is not set")
        listed = json.loads(subprocess.run([tool, "settings", "--json"], check=True, capture_output=True).stdout)
        catalogue = {s["name"]: (s["id"], s["type"]) for s in listed["settings"]}
        self.assertEqual(catalogue, qlx.SETTINGS)

    def test_version(self):
        self.assertEqual(qlx.version(), "3.37.0.0")


class PortsTest(DataFolderTest):
    def test_ports_are_added_listed_and_deleted(self):
        self.assertEqual(self.q.ports(), [])
        self.assertEqual(self.q.add_port(), "LMVPRT001")
        self.assertEqual(self.q.add_port(), "LMVPRT002")
        self.assertEqual(self.q.ports(), ["LMVPRT001", "LMVPRT002"])
        self.q.del_port("LMVPRT001")
        self.assertEqual(self.q.ports(), ["LMVPRT002"])
        self.assertEqual(self.q.add_port(), "LMVPRT001")

    def test_settings_by_name_or_number(self):
        port = self.q.add_port()
        self.assertEqual(self.q.get_number(port, "BaudRate"), 9600)  # the default
        self.q.set_number(port, "baudrate", 19200)
        self.assertEqual(self.q.get_number(port, 5), 19200)
        self.q.set_number(port, "DeviceID", 0x7FFFFFFF)
        self.assertEqual(self.q.get_number(port, "DeviceID"), 0x7FFFFFFF)
        # The property files read numbers back as signed 32-bit values: a larger one is refused.
        self.assertFails("QLX_ERR_INVALID_ARGUMENT", self.q.set_number, port, "DeviceID", 0x80000000)
        self.assertEqual(self.q.get_number(port, "DeviceID"), 0x7FFFFFFF)
        model = "Model \"42\" & <co> Café-ポート 😀"
        self.q.set_string(port, "ModelName", model)
        self.assertEqual(self.q.get_string(port, "ModelName"), model)
        self.q.set_string(port, "ModelName", "")
        self.assertEqual(self.q.get_string(port, "ModelName"), "")
        self.q.del_setting(port, "BaudRate")
        self.assertEqual(self.q.get_number(port, "BaudRate"), 9600)

    def test_failures_carry_the_code_and_its_name(self):
        error = self.assertFails("QLX_ERR_PORT_NOT_FOUND", self.q.get_number, "LMVPRT009", "BaudRate")
        self.assertEqual(error.code, 0x2000000B)
        self.assertEqual(error.function, "QLX_GetPortConfigNumber")
        port = self.q.add_port()
        self.assertFails("QLX_ERR_VALUE_UNAVAILABLE", self.q.get_string, port, "NICMACAddress")
        self.assertFails("QLX_ERR_UNKNOWN_PROPERTY", self.q.set_string, port, "BaudRate", "x")
        self.assertFails("QLX_ERR_UNKNOWN_PROPERTY", self.q.get_number, port, 21)
        self.assertFails("QLX_ERR_INVALID_ARGUMENT", self.q.del_port, "")
        self.assertFails("QLX_ERR_INVALID_ARGUMENT", qlx.Qlx(" ").ports)

    def test_values_that_do_not_fit_are_refused_before_the_call(self):
        port = self.q.add_port()
        before = open(os.path.join(self.data, "qlx.properties"), "rb").read()
        for value in (-1, 2**32, True, "1"):
            with self.assertRaises((ValueError, TypeError)):
                self.q.set_number(port, "BaudRate", value)
        with self.assertRaises(ValueError):
            self.q.set_string(port, "ModelName", "a\0b")
        with self.assertRaises(KeyError):
            self.q.get_number(port, "NoSuchSetting")
        self.assertEqual(open(os.path.join(self.data, "qlx.properties"), "rb").read(), before)


class CapabilitiesTest(DataFolderTest):
    def test_list_range_default_and_derived_value(self):
        self.assertEqual(self.q.capability_values("BaudRate"), [2400, 9600, 19200])
        self.assertEqual(self.q.capability_range("BaudRate"), (2400, 19200))
        self.assertEqual(self.q.capability_default("BaudRate"), 9600)
        self.assertFails("QLX_ERR_UNKNOWN_PROPERTY", self.q.capability_range, "DataBit")
        port = self.q.add_port()
        self.assertEqual(self.q.capability_value(port), 5)  # PortType 5 from the default
        self.q.set_number(port, "PortType", 3)
        self.assertEqual(self.q.capability_value(port, selector=2), 13)
        self.assertFails("QLX_ERR_UNKNOWN_PROPERTY", self.q.capability_value, port, 20)

    def test_without_capability_file(self):
        os.remove(os.path.join(self.data, "qlx.portcapability"))
        self.assertFails("QLX_ERR_FILE_NOT_FOUND", self.q.capability_values, "BaudRate")
        self.assertFails("QLX_ERR_FILE_NOT_FOUND", self.q.capability_default, "BaudRate")


class CustomValuesTest(DataFolderTest):
    def test_every_type_round_trips(self):
        port = self.q.add_port()
        self.assertEqual(self.q.custom_keys(port), [])
        self.q.set_custom_string(port, "Connector", "USB ü")
        self.q.set_custom_number(port, "Retries", 16)
        blob = bytes(range(256)) * 3
        self.q.set_custom_binary(port, "Blob", blob)
        self.assertEqual(self.q.custom_keys(port), ["Connector", "Retries", "Blob"])
        self.assertEqual(self.q.get_custom_string(port, "Connector"), "USB ü")
        self.assertEqual(self.q.get_custom_number(port, "Retries"), 16)
        self.assertEqual(self.q.get_custom_binary(port, "Blob"), blob)
        # A value is found only as the type it was stored with.
        self.assertFails("QLX_ERR_CUSTOM_VALUE_NOT_FOUND", self.q.get_custom_number, port, "Connector")
        self.assertFails("QLX_ERR_INVALID_ARGUMENT", self.q.set_custom_binary, port, "Empty", b"")
        self.q.del_custom(port, "Retries")
        self.q.del_custom(port, "Retries")
        self.assertEqual(self.q.custom_keys(port), ["Connector", "Blob"])


if __name__ == "__main__":
    unittest.main()
