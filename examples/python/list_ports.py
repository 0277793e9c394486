#!/usr/bin/env python3
"""list_ports: lists the ports with their model name and baud rate, through the qlx package.

    list_ports.py            the property files of this machine
    list_ports.py HOST:PORT  the service at HOST and TCP port PORT (":" for the local service)

Install the package first (pip install qlx-VERSION-...whl, from scripts/package), or run it with PYTHONPATH=python/src; the
library is found as qlx.load_library describes (QLX_LIBRARY names it explicitly).
"""
import sys

import qlx


def setting(client: qlx.Client, port: str, which: qlx.Setting) -> str:
    try:
        return str(client.get(port, which))
    except (qlx.UnknownProperty, qlx.FileNotFound, qlx.ValueUnavailable):
        return "(unset)"  # not stored, and no default to fall back on


def main() -> int:
    client = qlx.Client(sys.argv[1] if len(sys.argv) > 1 else None)
    try:
        for port in client.ports():
            model = setting(client, port, qlx.Setting.ModelName)
            baud = setting(client, port, qlx.Setting.BaudRate)
            print("%s  model %s  baud rate %s" % (port, model, baud))
    except qlx.QlxError as error:
        print("list_ports: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
