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
  - C(changed) is exactly what qlx reports. In check mode nothing is changed (C(qlx apply --dry-run)).
    In diff mode the difference is returned one line a change.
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
    description: Store values that the capability file does not allow.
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
  returned: always
  type: list
qlx_status:
  description: The exit status of qlx (0 nothing to change, 8 changed; see qlx(1) for the others).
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

# qlx's exit statuses (see qlx(1)).
EXIT_OK = 0
EXIT_CHANGED = 8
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
    executable = params["qlx"]
    if os.sep not in executable:
        found = module.get_bin_path(executable)
        if found is None:
            module.fail_json(msg="the qlx command was not found on the host (install qlx or set the qlx option)")
        executable = found

    handle, path = tempfile.mkstemp(prefix="qlx-config-", suffix=".json")
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as document:
            json.dump(params["config"], document, ensure_ascii=False)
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
    # Not "rc": Ansible takes a non-zero rc for a failure, and 8 means that something changed.
    result = dict(
        changed=changed,
        changes=report.get("changes", []),
        difference=report.get("difference", ""),
        qlx_status=rc,
    )
    if module._diff:
        result["diff"] = dict(prepared=report.get("difference", ""))
    if rc not in (EXIT_OK, EXIT_CHANGED):
        words = err.strip() or EXIT_NAMES.get(rc, "qlx failed")
        result["stderr"] = err
        if "problems" in report:
            result["problems"] = report["problems"]
        if "failed" in report:
            result["failed_step"] = report["failed"]
            result["not_done"] = report.get("not_done", [])
        module.fail_json(msg="qlx apply failed (exit status %d: %s): %s" % (rc, EXIT_NAMES.get(rc, "failure"), words),
                         **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
