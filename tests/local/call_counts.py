#!/usr/bin/env python3
"""The system calls of each local export, counted, and held against the counts this tree expects.

  call_counts.py linux PROBE CAPABILITY [--print]
  call_counts.py wine TEMPLATE RUNNER... -- PROBE CAPABILITY [--print]

PROBE is qlx_call_probe (tests/local/call_probe.cpp), which makes every export twice in a row and
marks each call of the second round. On Linux it runs under strace with a data folder of its own
($QLX_COMMON_APPDATA), and every system call between two marks counts, except those of the memory
allocator (brk, mmap, munmap, mremap, mprotect, madvise), which follow the sizes of the data rather
than the steps of the call; the forms of open and stat count as openat and newfstatat. Under Wine it runs in a prefix of its own (tests/support/
wine-own-prefix.sh with TEMPLATE and the build's RUNNER), whose server traces every request, and
the requests of the probe's thread between two marks count: each is a round trip to the server,
which is what a kernel object operation costs under Wine (and a system call on Windows).

Without --print the counts must equal EXPECTED below: a call that gains (or loses) a system call
fails until its row is changed with it. With --print the table of counts is printed, beside the
counts of the tree before the calls were cut (BEFORE), and nothing is compared.
"""
import collections
import os
import re
import subprocess
import sys
import tempfile

MEMORY = {"brk", "mmap", "munmap", "mremap", "mprotect", "madvise"}
# The C library names one operation differently from one version to the next: counted by the
# operation (open, stat), not by the name it goes by.
SAME = {"open": "openat", "stat": "newfstatat", "lstat": "newfstatat", "fstat": "newfstatat",
        "fstatat64": "newfstatat", "statx": "newfstatat"}

# What every call does, named by the step it belongs to (docs/ARCHITECTURE.md has the table):
# Linux, per system call.
LOCK = {"openat": 1, "newfstatat": 1, "flock": 2, "close": 1}  # lock file: open, check, lock, unlock, close
PROBE = {"openat": 1}  # recovery: the temporary file's open fails (its folder is not looked at)
READ = {"openat": 1, "newfstatat": 1, "read": 1, "close": 1}  # the file's read
SAVE = {
    # the save's existence check of the file; the owner and rights of the file and of the new
    # temporary file; both looked at again by the replacement, which needs them plain files
    "newfstatat": 5,
    "openat": 2,  # the temporary file, the folder to flush
    "fchmod": 1,
    "write": 1,
    "fsync": 2,  # the temporary file, the folder
    "close": 2,
    "rename": 1,
}


def steps(*parts):
    total = collections.Counter()
    for part in parts:
        total.update(part)
    return dict(total)


READ_CALL = steps(LOCK, PROBE, READ)
TWO_FILES = steps(LOCK, PROBE, READ, LOCK, PROBE, READ)
CHANGE = steps(LOCK, PROBE, READ, SAVE)

# Wine, per server request.
WLOCK = {"create_event": 1, "event_op": 1, "close_handle": 1}  # made held; signalled and closed
WREAD = {"create_file": 1, "get_handle_fd": 1, "close_handle": 1}
# The temporary file written and flushed, then ReplaceFileW (which opens both files, renames the
# replaced one aside, the replacement in, and closes them).
WSAVE = {"create_file": 6, "get_handle_fd": 3, "close_handle": 6, "set_fd_name_info": 2}
WREAD_CALL = steps(WLOCK, WREAD)
WTWO_FILES = steps(WLOCK, WREAD, WLOCK, WREAD)
WCHANGE = steps(WLOCK, WREAD, WSAVE)

CALLS = [
    ("EnumPortName", "read"),
    ("GetPortConfigNumber", "read"),
    ("GetPortConfigNumber (default)", "two"),
    ("GetPortConfigString", "read"),
    ("SetPortConfigNumber", "change"),
    ("SetPortConfigString", "change"),
    ("DelPortConfig", "change"),
    ("EnumPortCapabilityValue", "read"),
    ("GetPortCapabilityRange", "read"),
    ("GetPortCapabilityDefault", "read"),
    ("GetPortCapabilityValue", "read"),
    ("SetCustomValueNumber", "change"),
    ("SetCustomValueString", "change"),
    ("SetCustomValueBinary", "change"),
    ("EnumCustomValue", "read"),
    ("GetCustomValueNumber", "read"),
    ("GetCustomValueString", "read"),
    ("GetCustomValueBinary", "read"),
    ("DelCustomValue", "change"),
    ("AddPort", "change"),
    ("DelPort", "change"),
]
KINDS = {
    "linux": {"read": READ_CALL, "two": TWO_FILES, "change": CHANGE},
    "wine": {"read": WREAD_CALL, "two": WTWO_FILES, "change": WCHANGE},
}
EXPECTED = {system: {name: KINDS[system][kind] for name, kind in CALLS} for system in KINDS}

# The totals of the tree before the cut (same probe, same files), for the printed table.
BEFORE = {
    "linux": {"read": 18, "two": 36, "change": 33},
    "wine": {"read": 29, "two": 58, "change": 46},
}


def run_linux(probe, capability, trace):
    env = dict(os.environ)
    with tempfile.TemporaryDirectory(prefix="qlx-counts-") as root:
        env["QLX_COMMON_APPDATA"] = root
        proc = subprocess.run(["strace", "-s", "200", "-o", trace, probe, capability], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        sys.exit("call_counts: the probe failed: " + proc.stderr)
    marks = re.compile(r'^write\(-1, "qlx-probe ([^"]*)"')
    call = re.compile(r"^([a-z_0-9]+)\(")
    counts = {}
    current = None
    with open(trace, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            mark = marks.match(line)
            if mark:
                current = mark.group(1)
                if current != "end":
                    counts[current] = collections.Counter()
                continue
            found = call.match(line)
            if current and current != "end" and found and found.group(1) not in MEMORY:
                counts[current][SAME.get(found.group(1), found.group(1))] += 1
    return counts


def run_wine(runner, probe, capability, trace):
    env = dict(os.environ, QLX_WINESERVER_TRACE=trace)
    proc = subprocess.run(runner + ["--", probe, capability], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        sys.exit("call_counts: the probe failed: " + proc.stderr)
    marks = re.compile(r'^([0-9a-f]+): open_event\(.*name=L"qlx-probe ([^"]*)"')
    request = re.compile(r"^([0-9a-f]+): ([a-z_0-9]+)\(")
    counts = {}
    current = None
    thread = None
    with open(trace, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            mark = marks.match(line)
            if mark:
                thread, current = mark.group(1), mark.group(2)
                if current != "end":
                    counts[current] = collections.Counter()
                continue
            found = request.match(line)
            # A reply line repeats the request's name: "name() = status { ... }".
            if current and current != "end" and found and found.group(1) == thread and ") = " not in line:
                counts[current][found.group(2)] += 1
    return counts


def text(counter):
    return ", ".join("%s %d" % item for item in sorted(counter.items())) or "none"


def main(argv):
    printing = "--print" in argv
    argv = [a for a in argv if a != "--print"]
    if len(argv) < 3 or argv[0] not in KINDS:
        sys.exit(__doc__)
    system = argv[0]
    with tempfile.TemporaryDirectory(prefix="qlx-trace-") as folder:
        trace = os.path.join(folder, "trace")
        if system == "linux":
            counts = run_linux(argv[1], argv[2], trace)
        else:
            split = argv.index("--")
            runner = ["bash", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                                           "wine-own-prefix.sh")] + argv[1:split]
            counts = run_wine(runner, argv[split + 1], argv[split + 2], trace)
    missing = [name for name, _ in CALLS if name not in counts]
    if missing:
        sys.exit("call_counts: no count for " + ", ".join(missing))
    unit = "system calls" if system == "linux" else "requests to the Wine server"
    if printing:
        print("%s per local export (%s; before the cut -> now)" % (unit, "Linux" if system == "linux" else
                                                                 "Windows build under Wine"))
        for name, kind in CALLS:
            now = counts[name]
            print("  %-30s %3d -> %3d  %s" % (name, BEFORE[system][kind], sum(now.values()), text(now)))
        return 0
    failed = 0
    for name, _ in CALLS:
        want = collections.Counter(EXPECTED[system][name])
        got = counts[name]
        if got != want:
            failed += 1
            print("%s: %d %s, expected %d\n  counted:  %s\n  expected: %s" %
                  (name, sum(got.values()), unit, sum(want.values()), text(got), text(want)))
    if failed:
        print("%d of %d calls changed their %s: if that is meant, change their rows in %s" %
              (failed, len(CALLS), unit, os.path.basename(__file__)))
        return 1
    print("every call made the %s expected" % unit)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
