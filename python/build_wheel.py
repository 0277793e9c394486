#!/usr/bin/env python3
"""Builds the wheel of the qlx package with the native library inside.

    build_wheel.py --library FILE --platform TAG --out DIR

The wheel holds the package (src/qlx), the library as qlx/libqlx.so or qlx/qlx.dll (where the
package looks first, see _library.py), and the distribution metadata from pyproject.toml. TAG is
the wheel's platform tag (win_amd64, win32, linux_x86_64, ...); "manylinux" derives it from an ELF
library: manylinux_2_N_ARCH for the newest glibc version the library needs, after checking that
it needs nothing but glibc (a library built with the C++ runtime linked in). Prints the wheel's
path. Needs Python 3.11 (tomllib) and, for "manylinux", readelf.
"""
import argparse
import base64
import hashlib
import os
import re
import subprocess
import sys
import tomllib
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "src", "qlx")

# What a manylinux wheel may need of the system: glibc's own libraries.
GLIBC_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
    "ld-linux-x86-64.so.2", "ld-linux.so.2", "ld-linux-aarch64.so.1",
}
ELF_MACHINES = {3: "i686", 62: "x86_64", 183: "aarch64"}
# A fixed time for every member: the same inputs give the same wheel.
ZIP_TIME = (2020, 1, 1, 0, 0, 0)


class WheelError(Exception):
    pass


def version() -> str:
    with open(os.path.join(PACKAGE, "_generated.py"), encoding="utf-8") as f:
        found = re.search(r"^VERSION = '([0-9.]+)'$", f.read(), re.M)
    if not found:
        raise WheelError("no VERSION in src/qlx/_generated.py (run generate.py)")
    return found.group(1)


def manylinux_tag(library: str) -> str:
    with open(library, "rb") as f:
        header = f.read(20)
    if header[:4] != b"\x7fELF":
        raise WheelError("%s is not an ELF library" % library)
    machine = int.from_bytes(header[18:20], "little" if header[5] == 1 else "big")
    if machine not in ELF_MACHINES:
        raise WheelError("%s is for an unknown machine (%d)" % (library, machine))
    dynamic = subprocess.run(["readelf", "-d", "-W", library], check=True, capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    foreign = sorted(set(needed) - GLIBC_LIBRARIES)
    if foreign:
        raise WheelError("%s needs %s besides glibc: link the C++ runtime in (-static-libstdc++ -static-libgcc)"
                         % (library, ", ".join(foreign)))
    versions = subprocess.run(["readelf", "-V", "-W", library], check=True, capture_output=True, text=True).stdout
    minors = [int(m) for m in re.findall(r"Name: GLIBC_2\.(\d+)", versions)]
    return "manylinux_2_%d_%s" % (max(minors, default=17), ELF_MACHINES[machine])


def metadata() -> str:
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    lines = [
        "Metadata-Version: 2.1",
        "Name: %s" % project["name"],
        "Version: %s" % version(),
        "Summary: %s" % project["description"],
        "License: MIT",
        "Requires-Python: %s" % project["requires-python"],
    ]
    lines += ["Classifier: %s" % c for c in project.get("classifiers", [])]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(HERE, project["readme"]), encoding="utf-8") as f:
        readme = f.read()
    return "\n".join(lines) + "\n\n" + readme


def build(library: str, platform: str, out: str) -> str:
    if platform == "manylinux":
        platform = manylinux_tag(library)
    if not re.fullmatch(r"[a-z0-9_]+", platform):
        raise WheelError("%r is not a platform tag" % platform)
    target = "qlx.dll" if platform.startswith("win") else "libqlx.so"
    name, ver = "qlx", version()
    info = "%s-%s.dist-info" % (name, ver)
    files = []  # (name in the wheel, bytes)
    for entry in sorted(os.listdir(PACKAGE)):
        if entry.endswith(".py") or entry == "py.typed":
            with open(os.path.join(PACKAGE, entry), "rb") as f:
                files.append(("qlx/" + entry, f.read()))
    with open(library, "rb") as f:
        files.append(("qlx/" + target, f.read()))
    with open(os.path.join(HERE, "..", "LICENSE"), "rb") as f:
        files.append((info + "/LICENSE", f.read()))
    files.append((info + "/METADATA", metadata().encode("utf-8")))
    wheel = "Wheel-Version: 1.0\nGenerator: qlx build_wheel.py\nRoot-Is-Purelib: false\nTag: py3-none-%s\n" % platform
    files.append((info + "/WHEEL", wheel.encode("ascii")))
    record = []
    for path, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
        record.append("%s,sha256=%s,%d" % (path, digest, len(data)))
    record.append(info + "/RECORD,,")
    files.append((info + "/RECORD", ("\n".join(record) + "\n").encode("ascii")))

    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, "%s-%s-py3-none-%s.whl" % (name, ver, platform))
    partial = path + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for member, data in files:
            entry = zipfile.ZipInfo(member, ZIP_TIME)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.external_attr = (0o755 if member.endswith((".so", ".dll")) else 0o644) << 16
            archive.writestr(entry, data)
    os.replace(partial, path)
    return path


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True, help="libqlx.so or qlx.dll to put into the wheel")
    parser.add_argument("--platform", required=True, help='the platform tag, or "manylinux" to derive it')
    parser.add_argument("--out", required=True, help="the folder for the wheel")
    args = parser.parse_args()
    try:
        print(build(args.library, args.platform, args.out))
    except (WheelError, OSError, subprocess.CalledProcessError) as error:
        print("build_wheel: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
