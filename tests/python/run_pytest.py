#!/usr/bin/env python3
"""Runs pytest and leaves its results where scripts/summarize.py counts them.

    run_pytest.py REPORT [pytest arguments...]

pytest writes its JUnit report with the totals on the inner <testsuite>; the summary reads them
from the root, as GoogleTest writes them, so they are copied up. Exits with pytest's status.
"""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET


def main():
    report, arguments = sys.argv[1], sys.argv[2:]
    raw = report + ".pytest"
    if os.path.exists(raw):
        os.remove(raw)
    status = subprocess.call([sys.executable, "-m", "pytest", "--junitxml=" + raw] + arguments)
    if not os.path.exists(raw):
        return status or 1
    tree = ET.parse(raw)
    root = tree.getroot()
    totals = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
    for suite in root.iter("testsuite"):
        for key in totals:
            totals[key] += int(suite.get(key, 0))
    for key, value in totals.items():
        root.set(key, str(value))
    tree.write(report, encoding="utf-8", xml_declaration=True)
    os.remove(raw)
    return status


if __name__ == "__main__":
    sys.exit(main())
