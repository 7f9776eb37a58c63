# -*- coding: utf-8 -*-
# Copyright 2026 The Quorvex upgrade tools developers.

# The module only runs the installed quorvex-upgrade and reports what it
# says: the driver owns every check, step, backup set and rollback. Of its
# output the module reads the exit status, and from "status --json" the
# release and the backup sets' names and states, each looked up
# defensively so that a grown document changes nothing here.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: quorvex_upgrade
short_description: Check, apply or roll back the upgrade of a Quorvex installation to release 3.9
version_added: "3.9.0"
description:
  - Runs the installed C(quorvex-upgrade) on the target over one installation
    and reports its result. The driver does all the work; this module never
    changes a file itself.
  - I(state=checked) runs C(quorvex-upgrade check), which changes nothing.
  - I(state=applied) runs C(quorvex-upgrade apply) unless the installation is
    already at release 3.9, in which case nothing runs and C(changed) is false.
    A failed step makes the driver put every file of its backup set back before
    it ends; the module then fails with the driver's reason and exit status.
  - I(state=rolled_back) runs C(quorvex-upgrade rollback) unless the backup set
    (I(backup_set), else the newest) is already rolled back.
  - In check mode, I(state=applied) runs C(quorvex-upgrade plan) and reports
    C(changed) when there is something to do; with diff mode on, the plan (each
    file's change as C(diff -u) shows it, secrets masked by the driver) is the
    diff. I(state=rolled_back) runs nothing in check mode.
  - The administrator's password reaches the driver only in the environment
    variable C(ZQ_ADMIN_PASSWORD), never on its command line.
author:
  - Quorvex upgrade tools maintainers (@quorvex)
options:
  state:
    description:
      - What the installation should be after the task.
    type: str
    choices: [checked, applied, rolled_back]
    default: checked
  quorvexd_conf:
    description:
      - The installation's C(quorvexd.conf) (C(--quorvexd-conf)).
    type: path
  viduviv_conf:
    description:
      - The 3.7 C(viduviv.conf) (C(--viduviv-conf)).
    type: path
  zq_conf:
    description:
      - The 3.7 C(zq.conf) (C(--zq-conf)).
    type: path
  store:
    description:
      - The policy store (C(--store)); by default where the driver finds it. A
        file, or the C(postgresql://) URI of a store that the fleet shares, in
        which case the driver keeps and puts back this host's own objects only.
      - The driver refuses a URI that carries a password; let the server trust
        the socket's user, or give C(PGPASSFILE) in the play's C(environment).
    type: str
  host:
    description:
      - The proxy's host name, for the policy step (C(--host)).
    type: str
  junctions:
    description:
      - A 3.7 XML backup whose junctions are imported (C(--junctions)).
    type: path
  backup_version:
    description:
      - The release of the junction backup (C(--backup-version)); the driver's
        default is C(HV3.7.1).
    type: str
  server:
    description:
      - The server that receives the junctions (C(--server)); the driver's
        default is C(quorvexd-<host>).
    type: str
  backup_dir:
    description:
      - Where backup sets are kept (C(--backup-dir)); the driver's default is
        C(/var/backups/quorvex-upgrade).
    type: path
  state_dir:
    description:
      - Where the driver keeps its state record (C(--state-dir)), for a driver
        that has one; given to the driver only when set.
    type: path
  programs:
    description:
      - The folder of C(quorvex-upgrade) and the programs it runs
        (C(--programs)). When not given, C(quorvex-upgrade) is looked up on the
        target's C(PATH) and finds the others beside itself.
    type: path
  backup_set:
    description:
      - With I(state=rolled_back), the backup set to put back (a name in the
        backup folder, or a path); the newest set by default.
    type: str
  admin_password:
    description:
      - The password of the policy store's administrator, handed to the driver
        in C(ZQ_ADMIN_PASSWORD) only. Keep it in a vault.
    type: str
attributes:
  check_mode:
    support: full
    description: Runs C(plan) for I(state=applied); runs nothing that changes a file.
  diff_mode:
    support: full
    description: The plan's diff of every file, with the values of secrets masked.
notes:
  - Needs C(quorvex-upgrade) installed on the target (the C(quorvex-upgrade) Debian package).
seealso:
  - name: quorvex-upgrade(1)
    description: The manual page of the driver, for its checks, steps, backup sets and exit statuses.
    link: file:///usr/share/man/man1/quorvex-upgrade.1.gz
"""

EXAMPLES = r"""
- name: Check that the proxy can be upgraded
  quorvex.upgrade.quorvex_upgrade:
    state: checked
    quorvexd_conf: /opt/quorvex/etc/quorvexd.conf

- name: Upgrade a 3.7 installation, importing its junctions
  quorvex.upgrade.quorvex_upgrade:
    state: applied
    quorvexd_conf: /opt/quorvex/etc/quorvexd.conf
    viduviv_conf: /opt/quorvex/etc/viduviv.conf
    zq_conf: /opt/quorvex/etc/zq.conf
    host: web1
    junctions: /var/backups/quorvex-3.7/backup.xml
    admin_password: "{{ vault_quorvex_admin_password }}"

- name: Put the newest backup set back
  quorvex.upgrade.quorvex_upgrade:
    state: rolled_back
    quorvexd_conf: /opt/quorvex/etc/quorvexd.conf
    admin_password: "{{ vault_quorvex_admin_password }}"
"""

RETURN = r"""
rc:
  description: The driver's exit status (0 done or nothing to do; 1 a check failed; 3 a step
    failed and every file was put back; 4 rollback refused; 5 putting files back failed;
    6 rollback refused because a file, or the host's objects in a shared store, changed
    since the apply). Absent when nothing was run.
  returned: when the driver ran
  type: int
  sample: 0
command:
  description: The driver's command line (the password is never on it).
  returned: when the driver ran
  type: list
  elements: str
  sample: ["/usr/bin/quorvex-upgrade", "--quorvexd-conf=/opt/quorvex/etc/quorvexd.conf", "apply"]
stdout:
  description: The driver's standard output (check lines, the plan, progress lines).
  returned: when the driver ran
  type: str
  sample: "[1/1] confcarry38: ...: ok, 0.02 s"
stdout_lines:
  description: I(stdout) cut into lines.
  returned: when the driver ran
  type: list
  elements: str
stderr:
  description: The driver's standard error, with the programs' own output.
  returned: when the driver ran
  type: str
  sample: ""
release:
  description: The installation's release after the task, as C(quorvex-upgrade status) tells it.
  returned: when the driver's status tells it
  type: str
  sample: "3.9"
release_before:
  description: The installation's release before the task.
  returned: when the driver's status tells it
  type: str
  sample: "3.8"
backup_set:
  description: The newest backup set of the installation after the task, and its state.
  returned: when there is one
  type: dict
  contains:
    name:
      description: The set's name in the backup folder.
      type: str
      sample: 20261217T101500Z
    state:
      description: The set's state as the driver records it.
      type: str
      sample: applied
rolled_back:
  description: True when the driver put every file back after a failed step (exit status 3).
  returned: failure of I(state=applied)
  type: bool
  sample: true
"""

import json
import os

from ansible.module_utils.basic import AnsibleModule

# Parameter -> the driver's long option.
DRIVER_OPTIONS = (
    ("quorvexd_conf", "--quorvexd-conf"),
    ("viduviv_conf", "--viduviv-conf"),
    ("zq_conf", "--zq-conf"),
    ("store", "--store"),
    ("host", "--host"),
    ("junctions", "--junctions"),
    ("backup_version", "--backup-version"),
    ("server", "--server"),
    ("backup_dir", "--backup-dir"),
    ("state_dir", "--state-dir"),
    ("programs", "--programs"),
)

EXIT_STEP_FAILED_ROLLED_BACK = 3


def driver_command(module):
    programs = module.params["programs"]
    if programs:
        driver = os.path.join(programs, "quorvex-upgrade")
        if not os.access(driver, os.X_OK):
            module.fail_json(msg="quorvex-upgrade is not in %s" % programs)
    else:
        driver = module.get_bin_path("quorvex-upgrade", required=True)
    command = [driver]
    for name, option in DRIVER_OPTIONS:
        value = module.params[name]
        if value is not None:
            command.append("%s=%s" % (option, value))
    return command


def run_driver(module, verb, *arguments, **kwargs):
    command = driver_command(module) + list(kwargs.get("before", ())) + [verb] + list(arguments)
    environment = {}
    if module.params["admin_password"] is not None:
        environment["ZQ_ADMIN_PASSWORD"] = module.params["admin_password"]
    # A list, not a shell line: nothing is expanded, and the password is not
    # part of it.
    rc, out, err = module.run_command(command, environ_update=environment)
    return {"rc": rc, "command": command, "stdout": out, "stderr": err,
            "stdout_lines": out.splitlines()}


def status_of(module):
    """The release and the backup sets ({"name", "state"}, oldest first)
    from "status --json"; what the document lacks stays None or empty."""
    run = run_driver(module, "status", before=["--json"])
    release, sets = None, []
    if run["rc"] != 0:
        return release, sets
    try:
        document = json.loads(run["stdout"])
    except ValueError:
        return release, sets
    if not isinstance(document, dict):
        return release, sets
    if isinstance(document.get("release"), str):
        release = document["release"]
    listed = document.get("backup_sets", document.get("sets"))
    if isinstance(listed, list):
        sets = sorted(({"name": s["name"], "state": s.get("state")} for s in listed
                       if isinstance(s, dict) and isinstance(s.get("name"), str)),
                      key=lambda s: s["name"])
    return release, sets


def reason_of(run):
    """The driver's own words for a failure: its FAIL lines, else the last
    lines it wrote on standard error."""
    lines = [line for line in run["stdout_lines"] if line.startswith("FAIL")]
    if not lines:
        lines = [line for line in run["stderr"].splitlines() if line.strip()][-3:]
    return "; ".join(line.strip() for line in lines)


def fail(module, verb, run, **extra):
    reason = reason_of(run)
    message = "quorvex-upgrade %s ended with exit status %d" % (verb, run["rc"])
    if reason:
        message += ": " + reason
    result = dict(run)
    result.update(extra)
    module.fail_json(msg=message, **result)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type="str", default="checked", choices=["checked", "applied", "rolled_back"]),
            quorvexd_conf=dict(type="path"),
            viduviv_conf=dict(type="path"),
            zq_conf=dict(type="path"),
            store=dict(type="str"),
            host=dict(type="str"),
            junctions=dict(type="path"),
            backup_version=dict(type="str"),
            server=dict(type="str"),
            backup_dir=dict(type="path"),
            state_dir=dict(type="path"),
            programs=dict(type="path"),
            backup_set=dict(type="str"),
            admin_password=dict(type="str", no_log=True),
        ),
        supports_check_mode=True,
    )
    state = module.params["state"]
    release_before, sets_before = status_of(module)
    result = {"changed": False}
    if release_before is not None:
        result["release_before"] = release_before

    if state == "checked":
        run = run_driver(module, "check")
        if run["rc"] != 0:
            fail(module, "check", run)
        result.update(run)

    elif state == "applied":
        if release_before == "3.9":
            pass  # nothing to do: the driver would say so and change nothing
        elif module.check_mode:
            run = run_driver(module, "plan")
            if run["rc"] != 0:
                fail(module, "plan", run)
            result.update(run)
            result["changed"] = True
            if module._diff:
                result["diff"] = {"prepared": run["stdout"]}
        else:
            if module._diff:
                plan = run_driver(module, "plan")
                if plan["rc"] != 0:
                    fail(module, "plan", plan)
                result["diff"] = {"prepared": plan["stdout"]}
            run = run_driver(module, "apply")
            if run["rc"] != 0:
                fail(module, "apply", run,
                     rolled_back=run["rc"] == EXIT_STEP_FAILED_ROLLED_BACK)
            result.update(run)
            result["changed"] = True

    else:  # rolled_back
        wanted = module.params["backup_set"]
        if not sets_before and wanted is None:
            module.fail_json(msg="no backup set to roll back to", **result)
        name = os.path.basename(wanted.rstrip("/")) if wanted else sets_before[-1]["name"]
        already = any(s["name"] == name and str(s["state"]).endswith("rolled back") for s in sets_before)
        if not already and not module.check_mode:
            run = run_driver(module, "rollback", *([wanted] if wanted else []))
            if run["rc"] != 0:
                fail(module, "rollback", run)
            result.update(run)
        result["changed"] = not already

    if result["changed"] and not module.check_mode:
        release, sets = status_of(module)
    else:
        release, sets = release_before, sets_before
    if release is not None:
        result["release"] = release
    if sets:
        result["backup_set"] = sets[-1]
    module.exit_json(**result)


if __name__ == "__main__":
    main()
