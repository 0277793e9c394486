#!/usr/bin/env python3
"""Runs a command under strace and fails when it, or any process it starts, names a file path
outside the places a test may use.

    check_paths.py --source DIR --build DIR -- COMMAND [ARGUMENTS...]

A test may use the source tree, the build tree, the system's programs, libraries and settings
(/usr, /lib*, /bin, /sbin, /etc, /proc, /sys, /dev, /run), and a temporary folder made for this
run (TMPDIR and HOME point into it while the command runs). Anything else is refused, whether
the call succeeded or not: the machine's data folder (/var/lib/zorvel), /tmp, a folder beside
the checkout. A path beside the source tree, under its parent folder, is refused
even when it would otherwise pass. Looking for a program along PATH and not finding it there is
no use of a place, and neither is looking at the folders that lead to an allowed place (mkdir -p
meeting /work on the way to /work/tree); opening one of them, to list it, is.

Exit status: 0 when no path was refused, 1 when one was, 2 when the trace itself could not be
made. The command's own exit status is printed, not judged: the command's untraced run in the
suites judges it, while here it runs many times slower and may miss a time limit of its own.
"""
import argparse
import codecs
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The system's programs, libraries, settings and run-time state; /selinux is where the SELinux
# library of system programs looks for its file system.
SYSTEM = ("/usr", "/lib", "/lib32", "/lib64", "/libx32", "/bin", "/sbin", "/etc", "/proc", "/sys", "/dev", "/run",
          "/selinux")

# Where the paths are among a call's arguments: (index of the folder descriptor or None, index
# of the path). Any other call takes its first quoted argument as a path.
AT = {"openat", "openat2", "newfstatat", "fstatat64", "faccessat", "faccessat2", "mkdirat", "unlinkat",
      "readlinkat", "fchmodat", "fchownat", "utimensat", "futimesat", "statx", "mknodat", "execveat",
      "name_to_handle_at"}
PLACES = {"rename": [(None, 0), (None, 1)], "link": [(None, 0), (None, 1)],
          "renameat": [(0, 1), (2, 3)], "renameat2": [(0, 1), (2, 3)], "linkat": [(0, 1), (2, 3)],
          "symlink": [(None, 1)], "symlinkat": [(1, 2)], "inotify_add_watch": [(None, 1)]}
OPENS = {"open", "openat", "openat2", "creat"}
# How a program is looked up along PATH: a search that may pass folders outside, finding nothing
# there.
LOOKUPS = {"execve", "stat", "newfstatat", "statx", "access", "faccessat", "faccessat2"}
LINE = re.compile(r"^(?P<pid>\d+)\s+(?:<\.\.\. (?P<resumed>\w+) resumed>|(?P<call>\w+)\()(?P<rest>.*)$")
RETURN_PID = re.compile(r"\)\s*=\s*(\d+)\s*$")


def unescape(text):
    return codecs.escape_decode(text.encode("latin-1", "backslashreplace"))[0].decode("utf-8", "surrogateescape")


def inside(path, root):
    return path == root or path.startswith(root.rstrip("/") + "/")


def ancestor(path, root):
    return inside(root, path)


class Checker:
    def __init__(self, source, build, work, search_path):
        self.roots = sorted({os.path.normpath(p) for p in (source, build, os.path.realpath(source),
                                                            os.path.realpath(build))})
        self.parents = {os.path.dirname(r) for r in (os.path.normpath(source), os.path.realpath(source))}
        self.work = work
        self.search_path = {os.path.normpath(p) for p in search_path.split(":") if p.startswith("/")}
        self.refused = {}

    def allowed(self, call, path):
        if inside(path, self.work):
            return True
        for parent in self.parents:
            if inside(path, parent) and not any(inside(path, r) for r in self.roots):
                return call not in OPENS and any(ancestor(path, r) for r in self.roots + [self.work])
        if any(inside(path, r) for r in self.roots):
            return True
        if any(inside(path, s) for s in SYSTEM):
            return True
        # The folders on the way to an allowed place (mkdir -p meets them too), not opened to be read.
        return call not in OPENS and any(ancestor(path, r) for r in self.roots + [self.work])

    def see(self, call, path, line):
        if call in LOOKUPS and os.path.dirname(path) in self.search_path and "= -1 ENOENT" in line:
            return
        if not self.allowed(call, path):
            self.refused.setdefault(path, line.strip())


def arguments(text):
    """The top-level arguments of a call as strace prints them (the text after the opening
    parenthesis), up to its closing one."""
    out, depth, current, i = [], 0, [], 0
    while i < len(text):
        c = text[i]
        if c == '"':
            j = i + 1
            while j < len(text) and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            current.append(text[i:j + 1])
            i = j + 1
            continue
        if c == "<" and current and re.fullmatch(r"\s*(?:-?\d+|AT_FDCWD)", "".join(current)):
            j = i + 1
            while j < len(text) and text[j] != ">":
                j += 2 if text[j] == "\\" else 1
            current.append(text[i:j + 1])
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                out.append("".join(current).strip())
                return out
            depth -= 1
        elif c == "," and depth == 0:
            out.append("".join(current).strip())
            current = []
            i += 1
            continue
        current.append(c)
        i += 1
    if current:
        out.append("".join(current).strip())
    return out


def quoted(argument):
    m = re.fullmatch(r'"((?:[^"\\]|\\.)*)"(\.\.\.)?', argument)
    return unescape(m.group(1)) if m else None


def folder_of(argument):
    m = re.fullmatch(r"(?:-?\d+|AT_FDCWD)<((?:[^>\\]|\\.)*)>", argument)
    return unescape(m.group(1)) if m else None


def paths_of(call, args):
    """The path arguments of one call, each with the folder a relative one is taken from (None:
    the process's working folder)."""
    items = arguments(args)
    if call in PLACES:
        places = PLACES[call]
    elif call in AT:
        places = [(0, 1)]
    else:
        first = next((i for i, a in enumerate(items) if quoted(a) is not None), None)
        places = [] if first is None else [(None, first)]
    found = []
    for fd, index in places:
        if index >= len(items):
            continue
        path = quoted(items[index])
        if path is None:
            continue
        base = folder_of(items[fd]) if fd is not None and fd < len(items) else None
        found.append((path, base))
    return found


def whole_calls(log):
    """The trace's lines with every call that another process interrupted joined again: its
    arguments from the "<unfinished ...>" line, its result from the "resumed" one."""
    pending, out = {}, []
    for line in log.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        pid = m.group("pid")
        if m.group("call") and line.endswith("<unfinished ...>"):
            pending[pid] = line[: -len("<unfinished ...>")]
        elif m.group("resumed") and pid in pending:
            out.append(pending.pop(pid) + m.group("rest"))
        elif m.group("call"):
            out.append(line)
    out.extend(pending.values())  # calls that never returned (a process killed in them)
    return out


def check_log(log, checker, start_cwd):
    parents = {}
    lines = whole_calls(log)
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        call = m.group("call") or m.group("resumed")
        if call in ("clone", "clone3", "fork", "vfork"):
            r = RETURN_PID.search(line)
            if r:
                parents[r.group(1)] = m.group("pid")
    cwd = {}

    def cwd_of(pid):
        seen = set()
        while pid not in cwd and pid in parents and pid not in seen:
            seen.add(pid)
            pid = parents[pid]
        return cwd.get(pid, start_cwd)

    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        pid = m.group("pid")
        call, rest = m.group("call"), m.group("rest")
        if call in ("clone", "clone3", "fork", "vfork", "exit", "exit_group", "wait4", "waitid", "kill",
                    "tgkill", "tkill", "rt_sigaction", "rt_sigprocmask"):
            continue
        for path, base in paths_of(call, rest):
            if not path:
                continue
            full = os.path.normpath(os.path.join(base if base else cwd_of(pid), path))
            checker.see(call, full, line)
            if call == "chdir" and re.search(r"\)\s*=\s*0\s*$", rest):
                cwd[pid] = full
        if call == "fchdir":
            d = re.match(r"\s*\d+<(?P<dir>(?:[^>\\]|\\.)*)>", rest)
            if d and re.search(r"\)\s*=\s*0\s*$", rest):
                cwd[pid] = unescape(d.group("dir"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    strace = shutil.which("strace")
    if strace is None:
        print("check_paths: strace is not installed (scripts/setup installs it)", file=sys.stderr)
        return 2

    # Short, for the local sockets that the suites make under it.
    work = os.path.realpath(tempfile.mkdtemp(prefix="qlx-paths-"))
    try:
        os.makedirs(os.path.join(work, "tmp"))
        os.makedirs(os.path.join(work, "home"))
        log_path = os.path.join(work, "trace.log")
        env = dict(os.environ)
        env.update(TMPDIR=os.path.join(work, "tmp"), HOME=os.path.join(work, "home"), PWD=os.getcwd())
        # OLDPWD: a shell looks at the folder it names.
        for name in ("OLDPWD", "QLX_COMMON_APPDATA", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"):
            env.pop(name, None)
        start_cwd = os.getcwd()
        # --seccomp-bpf: only the traced calls stop the program (a kernel filter lets the others
        # through), which makes the trace a good deal cheaper; every process is followed (-f), so
        # none runs with the filter untraced.
        rc = subprocess.call([strace, "-f", "--seccomp-bpf", "-qq", "-y", "-s", "4096", "-o", log_path,
                              "-e", "trace=file,fchdir,clone,clone3,fork,vfork", "-e", "signal=none"] + command,
                             env=env)
        try:
            with open(log_path, encoding="latin-1") as f:
                log = f.read()
        except OSError as e:
            print("check_paths: no trace: %s" % e, file=sys.stderr)
            return 2
        if not re.search(r"^\d+\s+(?:execve\(.*|<\.\.\. execve resumed>.*)\)\s*=\s*0\s*$", log, re.M):
            print("check_paths: the command did not start under the trace (is ptrace allowed here?)", file=sys.stderr)
            return 2
        checker = Checker(args.source, args.build, work, env.get("PATH", ""))
        check_log(log, checker, start_cwd)
        if checker.refused:
            print("check_paths: %s named %d path(s) outside the source tree, the build tree and its own "
                  "temporary folder:" % (" ".join(command[:1]), len(checker.refused)))
            for path in sorted(checker.refused):
                print("  %s\n      %s" % (path, checker.refused[path][:300]))
            return 1
        print("check_paths: %s used only the source tree, the build tree, its own temporary folder and the "
              "system's files (its exit status under the trace: %d)" % (" ".join(command[:1]), rc))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
