#!/usr/bin/env python3
"""Adds up the results of the test runs: GoogleTest reports where a suite wrote one, the ctest
result of every other test. Prints "N passed, N failed"."""
import os
import sys
import xml.etree.ElementTree as ET

passed = failed = skipped = 0
for folder in sys.argv[1:]:
    junit = os.path.join(folder, "ctest-junit.xml")
    if not os.path.exists(junit):
        failed += 1
        continue
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        ctest_failed = case.find("failure") is not None or case.get("status") == "fail"
        ctest_skipped = case.find("skipped") is not None and not ctest_failed
        report = os.path.join(folder, name + ".xml")
        if os.path.exists(report):
            try:
                root = ET.parse(report).getroot()
                total = int(root.get("tests", 0))
                fails = int(root.get("failures", 0)) + int(root.get("errors", 0))
                skips = int(root.get("disabled", 0)) + int(root.get("skipped", 0))
                if ctest_failed and fails == 0:
                    fails = 1  # the process failed after its report was written (leak, crash)
                passed += max(total - fails - skips, 0)
                failed += fails
                skipped += skips
                continue
            except (ET.ParseError, ValueError):
                pass
        if ctest_skipped:
            skipped += 1
        elif ctest_failed:
            failed += 1
        else:
            passed += 1
line = f"{passed} passed, {failed} failed"
if skipped:
    line += f", {skipped} skipped"
print(line)
