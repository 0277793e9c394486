#!/usr/bin/python
# -*- coding: utf-8 -*-
# Makes the port configuration of a host match a document, through `qlx apply --json`.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: port_config
short_description: Make the ports of the device-communication service match a configuration document
description:
  - Runs C(qlx apply --json) on the managed host with the document given in I(config), which has the
    layout that C(qlx export) prints.
  - Ports that the document names are created under their names, settings and custom values are
    stored, and a setting or custom value given as null is removed. With I(prune), ports, settings and
    custom values that the document does not name are removed as well.
  - The change is one transaction on the host (or one request to its service): when any part of it
    fails, the host is left as it was. Against a service that knows only the twenty commands of the
    protocol, qlx goes call by call, and a failed step leaves the steps before it made.
  - C(changed) is exactly what qlx reports. In check mode nothing is changed (C(qlx apply --dry-run)).
    In diff mode the difference is returned one line a change.
  - Every string of I(config), member names included, must be whole text: one that holds a NUL character
    (which the property files cannot keep) or a lone surrogate (no character at all, as JSON's C(\ud800)
    gives) fails the task with the member's place in the document, before qlx is run.
options:
  config:
    description:
      - The configuration document, for example C({{ lookup('file', 'fleet.json') | from_json }}).
        It holds C(ports), a mapping from port name to C(settings) and C(custom).
    type: dict
    required: true
  target:
    description:
      - C(HOST:PORT) of the service to configure, or C(:) for the service on the host through its local
        pipe. Left out, qlx works on the host's own property files (or on C(QLX_TARGET) when that is set
        in the module's environment).
    type: str
  prune:
    description: Also remove the ports, settings and custom values that the document does not name.
    type: bool
    default: false
  force:
    description:
      - Store values that the capability file does not allow, and values that no capability file can check.
      - A number above 2147483647 is refused even then, since the property file reads it back as 2147483647.
      - Without it, every number is checked against the capability file of the target (its list, else its
        range, and at most 2147483647), enumerated settings take the names of their values (Parity C(none),
        C(odd), C(even); FlowControl and FlowControl.DM C(none), C(xon-xoff), C(rts-cts), C(dtr-dsr);
        KeepaliveEnable and UseGetCount C(off), C(on)), and a target without a capability file is refused
        with a message that names C(qlxd install). A refusal fails the task with qlx's words and changes
        nothing.
    type: bool
    default: false
  qlx:
    description: The qlx executable on the managed host.
    type: str
    default: qlx
author:
  - qlx developers
"""

EXAMPLES = r"""
- name: Ports of every reader
  zorvel.qlx.port_config:
    config: "{{ lookup('file', 'fleet.json') | from_json }}"
    target: "{{ qlx_target | default(omit) }}"
"""

RETURN = r"""
changes:
  description: Each change made (or, in check mode, that would be made), as qlx apply --json reports it.
    After a failure it holds only what was made (nothing, when the apply was one transaction).
  returned: always
  type: list
not_done:
  description: After a failure, each change of the plan that was not made, besides the one that failed
    (C(failed_step)).
  returned: on failure
  type: list
qlx_status:
  description: The exit status of qlx (0 done, whether or not anything changed; in check mode 8 when
    something would change; see qlx(1) for the others).
  returned: always
  type: int
difference:
  description: The changes, one line each ("+ port LMVPRT003", "~ LMVPRT001 BaudRate: 9600 -> 19200").
  returned: always
  type: str
"""

import json
import os
import tempfile

from ansible.module_utils.basic import AnsibleModule

# qlx's exit statuses (see qlx(1)). apply exits 0 when it succeeded; --dry-run exits 8 when it found
# something to change.
EXIT_OK = 0
EXIT_DIFFERENCE = 8
EXIT_NAMES = {
    1: "failure",
    2: "the document or the command line is wrong",
    3: "not found",
    4: "the service could not be reached",
    5: "access denied, read-only file system, or the file is busy",
    6: "a property file is damaged",
    7: "a value is not allowed by the capability file",
    9: "the service did not answer in time",
    10: "the service closed the connection before its reply was whole",
    11: "the peer is not the service",
}


def describe(text):
    """A string as it can be shown in a message: NUL and lone surrogates escaped."""
    return "'%s'" % "".join(
        "\\u%04x" % ord(c) if c == "\0" or 0xD800 <= ord(c) <= 0xDFFF else c for c in text)


def string_problem(text):
    """Why a string cannot be stored whole, or None."""
    if "\0" in text:
        return "holds a NUL character, which the property files cannot keep"
    for c in text:
        if 0xD800 <= ord(c) <= 0xDFFF:
            return "holds a lone surrogate (U+%04X), which is no character and cannot be stored" % ord(c)
    return None


def whole_text_problem(value, place="config"):
    """The first string of the document (value or member name) that is not whole text, as a
    sentence naming its place ("config.ports.LMVPRT001.settings.ModelName"); None when all are."""
    if isinstance(value, str):
        problem = string_problem(value)
        return None if problem is None else "%s: the value %s %s" % (place, describe(value), problem)
    if isinstance(value, dict):
        for key, member in value.items():
            if isinstance(key, str):
                problem = string_problem(key)
                if problem is not None:
                    return "%s: the member name %s %s" % (place, describe(key), problem)
            found = whole_text_problem(member, "%s.%s" % (place, key))
            if found is not None:
                return found
    if isinstance(value, list):
        for index, member in enumerate(value):
            found = whole_text_problem(member, "%s[%d]" % (place, index))
            if found is not None:
                return found
    return None


def main():
    module = AnsibleModule(
        argument_spec=dict(
            config=dict(type="dict", required=True),
            target=dict(type="str"),
            prune=dict(type="bool", default=False),
            force=dict(type="bool", default=False),
            qlx=dict(type="str", default="qlx"),
        ),
        supports_check_mode=True,
    )
    params = module.params
    # A string that is not whole text would be cut (NUL) or could not even be written (a lone
    # surrogate): refuse it here, with its place, rather than fail half-way or with a traceback.
    problem = whole_text_problem(params["config"])
    if problem is not None:
        module.fail_json(msg=problem, changed=False, changes=[], difference="")

    executable = params["qlx"]
    if os.sep not in executable:
        found = module.get_bin_path(executable)
        if found is None:
            module.fail_json(msg="the qlx command was not found on the host (install qlx or set the qlx option)")
        executable = found

    try:
        text = json.dumps(params["config"], ensure_ascii=False).encode("utf-8")
    except UnicodeEncodeError:
        module.fail_json(msg="config holds text that is not valid Unicode (a lone surrogate); nothing was changed")
    except (TypeError, ValueError) as error:
        module.fail_json(msg="config cannot be written as a JSON document: %s; nothing was changed" % error)
    handle, path = tempfile.mkstemp(prefix="qlx-config-", suffix=".json")
    try:
        with os.fdopen(handle, "wb") as document:
            document.write(text)
        command = [executable, "--json", "apply", path]
        if params["target"]:
            command[1:1] = ["--target", params["target"]]
        if params["prune"]:
            command.append("--prune")
        if params["force"]:
            command.append("--force")
        if module.check_mode:
            command.append("--dry-run")
        rc, out, err = module.run_command(command)
    finally:
        os.unlink(path)

    try:
        report = json.loads(out) if out.strip() else {}
    except ValueError:
        report = {}
    changed = bool(report.get("changed", False))
    # Not "rc": Ansible takes a non-zero rc for a failure, and in check mode 8 is a difference.
    result = dict(
        changed=changed,
        changes=report.get("changes", []),
        difference=report.get("difference", ""),
        qlx_status=rc,
    )
    if module._diff:
        result["diff"] = dict(prepared=report.get("difference", ""))
    succeeded = rc == EXIT_OK or (module.check_mode and rc == EXIT_DIFFERENCE)
    if not succeeded:
        words = err.strip() or EXIT_NAMES.get(rc, "qlx failed")
        result["stderr"] = err
        if "problems" in report:
            result["problems"] = report["problems"]
        if "failed" in report:
            # "changes" holds what was made; the rest of the plan stands apart.
            result["failed_step"] = report["failed"]
            result["not_done"] = report.get("not_done", [])
            result["nothing_changed"] = bool(report.get("nothing_changed", False))
        module.fail_json(msg="qlx apply failed (exit status %d: %s): %s" % (rc, EXIT_NAMES.get(rc, "failure"), words),
                         **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
