#!/usr/bin/env python3
"""examples/windows/install.cmd and uninstall.cmd under Wine's cmd, reg and schtasks, into a folder of the test
prefix: install copies the shipped files and registers the Event Log source (checked through reg query), again
over itself as an upgrade; uninstall removes all of it, and a second run finds nothing to do. The scheduled task
is checked when Wine's schtasks can create one from a command line; when it cannot, the test says so and expects
exactly that step to be reported (exit status 4), and checks the rest. The scripts have CRLF line endings.
install.cmd /service registers the Windows service (automatic start as LocalSystem, its description and failure
actions, read back with service_control.exe), writes its "Timeout" once and starts it, again over itself as an
upgrade that stops the running service first and keeps the "Timeout"; uninstall.cmd stops and deletes it. The
package's vlmide-service.exe is the tests' build there, which puts the simulated machine behind the DLL."""
import argparse
import filecmp
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from tool_run import Results, Tool, WineServerKept  # noqa: E402

FILES = ["vlmide.dll", "vlstrutl.dll", "VLMMDISK.dll", "vlmide-dump.exe", "vlmide-textfile.cmd"]
EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\vlmide"
TASK = "vlmide textfile"
TASK_NOT_CREATED = 4
SERVICE = "vlmide"
PARAMETERS = r"HKLM\SYSTEM\CurrentControlSet\Services\vlmide\Parameters"
SERVICE_RUNNING = 4
SERVICE_WIN32_OWN_PROCESS = 16
SERVICE_AUTO_START = 2
SC_ACTION_RESTART = 1


def windows_path(prefix, path):
    """The C: path of a file under the prefix's drive_c."""
    relative = os.path.relpath(path, os.path.join(prefix, "drive_c"))
    return "C:\\" + relative.replace("/", "\\")


def registry_values(cmd, key):
    """{name: (type, data)} of the key's values as reg query lists them, or None when the key is not there."""
    out = cmd.run(["/c", "reg", "query", key], check=False)
    if out.returncode != 0:
        return None
    values = {}
    for line in out.stdout.decode(errors="replace").splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
    return values


def task_listed(cmd):
    """Whether schtasks lists the task (an answer of 0 that lists nothing is no task)."""
    out = cmd.run(["/c", "schtasks", "/query", "/tn", TASK], check=False)
    return out.returncode == 0 and TASK in out.stdout.decode(errors="replace")


def control_fields(control, command):
    """service_control.exe's key=value lines as one dict, or None when the call failed."""
    out = control.run([command, SERVICE], check=False)
    if out.returncode != 0:
        return None
    fields = {}
    for line in out.stdout.decode(errors="replace").splitlines():
        if line.startswith("description="):
            fields["description"] = line.split("=", 1)[1]
            continue
        if " binary=" in line:
            line, fields["binary"] = line.split(" binary=", 1)
        for part in line.split():
            if "=" in part:
                k, v = part.split("=", 1)
                fields[k] = v
    return fields


def wait_running(control, seconds=60):
    end = time.monotonic() + seconds
    fields = None
    while time.monotonic() < end:
        fields = control_fields(control, "status")
        if fields and fields.get("state") in ("1", str(SERVICE_RUNNING)):
            return fields
        time.sleep(0.2)
    return fields


def check_service(args, results, cmd, prefix, work, package, tasks):
    """install.cmd FOLDER /service and uninstall.cmd with the service."""
    control = Tool(os.path.join(args.bin, "service_control.exe"), args.wine)
    dump = Tool(os.path.join(args.bin, "vlmide-dump.exe"), args.wine)
    reg = Tool("reg", args.wine)
    target = os.path.join(work, "Service Agent")
    folder = windows_path(prefix, target)
    install = windows_path(prefix, os.path.join(package, "install.cmd"))
    uninstall = windows_path(prefix, os.path.join(package, "uninstall.cmd"))
    shutil.copy(os.path.join(args.bin, "vlmide-service-sim.exe"), os.path.join(package, "vlmide-service.exe"))
    machine = os.path.abspath(os.path.join(args.source, "examples", "example-machine.json"))
    reg.run(["add", PARAMETERS, "/v", "TestMachine", "/t", "REG_SZ", "/d", "Z:" + machine.replace("/", "\\"), "/f"])
    reg.run(["add", PARAMETERS, "/v", "TestEvents", "/t", "REG_SZ", "/d",
             windows_path(prefix, os.path.join(work, "service-events.jsonl")), "/f"])
    expected = 0 if tasks else TASK_NOT_CREATED

    for run in ("install /service", "install /service again (an upgrade)"):
        out = cmd.run(["/c", install, folder, "/service"], check=False)
        results.check(f"{run}: exit status {expected}", [] if out.returncode == expected else
                      [f"exit {out.returncode}: {out.stdout!r} {out.stderr!r}"])
        results.check(f"{run}: vlmide-service.exe in the folder, as shipped",
                      [] if filecmp.cmp(os.path.join(package, "vlmide-service.exe"),
                                        os.path.join(target, "vlmide-service.exe"), shallow=False) else ["differs"])
        config = control_fields(control, "config") or {}
        problems = []
        wanted = {"type": str(SERVICE_WIN32_OWN_PROCESS), "start": str(SERVICE_AUTO_START), "account": "LocalSystem",
                  "binary": f'"{folder}\\vlmide-service.exe"', "reset": "86400",
                  "actions": f"{SC_ACTION_RESTART}/60000,{SC_ACTION_RESTART}/60000,{SC_ACTION_RESTART}/300000"}
        if config.get("actions") == "unreadable":
            if run == "install /service":
                print(f"SKIPPED: the failure actions: this Wine's service manager does not answer "
                      f"QueryServiceConfig2 for them (error {config.get('error')}); sc failure's exit status is "
                      f"checked by install.cmd")
            del wanted["reset"], wanted["actions"]
        problems += [f"{k}: {config.get(k)!r}, expected {v!r}" for k, v in wanted.items() if config.get(k) != v]
        if "VelmarStorage\\Ide" not in config.get("description", ""):
            problems.append(f"description: {config.get('description')!r}")
        results.check(f"{run}: an own-process service, automatic, as LocalSystem, its description and restarts",
                      problems)
        status = wait_running(control)
        results.check(f"{run}: the service runs", [] if status and status.get("state") == str(SERVICE_RUNNING)
                      else [f"{status}"])
        out = dump.run(["-H"], check=False)
        results.check(f"{run}: vlmide-dump -H finds its worker",
                      [] if b"sub-service: running" in out.stdout else [out.stdout.decode(errors="replace")])
        values = registry_values(cmd, PARAMETERS + "\\VLMIDE")
        timeout = "0xea60" if run == "install /service" else "0x7530"
        results.check(f"{run}: Timeout {int(timeout, 16)} ms" +
                      (" (written once)" if run == "install /service" else " (the operator's, kept)"),
                      [] if values and values.get("Timeout") == ("REG_DWORD", timeout) else [f"{values}"])
        # The operator's own interval, which the upgrade must keep.
        reg.run(["add", PARAMETERS + "\\VLMIDE", "/v", "Timeout", "/t", "REG_DWORD", "/d", "30000", "/f"])

    out = cmd.run(["/c", uninstall, folder], check=False)
    results.check("uninstall with the service: exit status 0", [] if out.returncode == 0 else
                  [f"exit {out.returncode}: {out.stdout!r} {out.stderr!r}"])
    results.check("uninstall: the service is gone", [] if control_fields(control, "status") is None else
                  [f"{control_fields(control, 'status')}"])
    results.check("uninstall: its folder is gone", [f"left: {os.listdir(target)}"] if os.path.exists(target) else [])
    out = dump.run(["-H"], check=False)
    results.check("uninstall: the service's stop ended the worker",
                  [] if b"no VelmarTelvaneIDEDataSetMutex exists" in out.stdout else [out.stdout.decode()])
    out = cmd.run(["/c", uninstall, folder], check=False)
    results.check("uninstall again: no service, exit status 0",
                  [] if out.returncode == 0 and b"no service vlmide" in out.stdout else
                  [f"exit {out.returncode}: {out.stdout!r} {out.stderr!r}"])
    reg.run(["delete", PARAMETERS, "/f"], check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    results = Results("install-scripts")
    scripts = os.path.join(args.source, "examples", "windows")
    shipped = [os.path.join(scripts, "install.cmd"), os.path.join(scripts, "uninstall.cmd"),
               os.path.join(args.source, "examples", "scripts", "vlmide-textfile.cmd")]
    bare = []
    for path in shipped:
        data = open(path, "rb").read()
        if data.count(b"\n") != data.count(b"\r\n") or not data.endswith(b"\r\n"):
            bare.append(os.path.basename(path))
    results.check("the scripts have CRLF line endings throughout", bare)

    prefix = os.environ["WINEPREFIX"]
    cmd = Tool("cmd", args.wine)
    with WineServerKept(args.wine), tempfile.TemporaryDirectory(dir=os.path.join(prefix, "drive_c")) as work:
        package = os.path.join(work, "package")
        os.mkdir(package)
        for name in FILES:
            shutil.copy(os.path.join(args.bin, name), package)
        for path in shipped[:2]:
            shutil.copy(path, package)
        target = os.path.join(work, "Storage Agent")
        install = windows_path(prefix, os.path.join(package, "install.cmd"))
        uninstall = windows_path(prefix, os.path.join(package, "uninstall.cmd"))
        folder = windows_path(prefix, target)

        # Can this Wine create a scheduled task from a command line at all?
        probe = cmd.run(["/c", "schtasks", "/create", "/tn", "vlmide probe", "/sc", "minute", "/mo", "1",
                         "/tr", "cmd /c exit", "/f"], check=False)
        tasks = probe.returncode == 0
        if tasks:
            cmd.run(["/c", "schtasks", "/delete", "/tn", "vlmide probe", "/f"], check=False)
        else:
            print(f"SKIPPED: the scheduled task: Wine's schtasks cannot create a task from a command line "
                  f"(schtasks /create answered {probe.returncode}); install.cmd must report that step alone")

        out = cmd.run(["/c", install], check=False)
        results.check("install.cmd without a folder prints its usage and exits 1",
                      [] if out.returncode == 1 and b"usage: install.cmd FOLDER" in out.stderr
                      else [f"exit {out.returncode}: {out.stderr!r}"])

        for run in ("install", "install again (an upgrade)"):
            out = cmd.run(["/c", install, folder], check=False)
            expected = 0 if tasks else TASK_NOT_CREATED
            problems = [] if out.returncode == expected else [
                f"exit {out.returncode}, expected {expected}: {out.stdout!r} {out.stderr!r}"]
            if not tasks and f'the scheduled task "{TASK}" could not be created'.encode() not in out.stderr:
                problems.append(f"the task's failure is not reported: {out.stderr!r}")
            results.check(f"{run}: exit status {expected}" + ("" if tasks else " (the task step, reported)"),
                          problems)
            results.check(f"{run}: every file in the folder, as shipped",
                          [n for n in FILES if not os.path.isfile(os.path.join(target, n)) or
                           not filecmp.cmp(os.path.join(package, n), os.path.join(target, n), shallow=False)])
            values = registry_values(cmd, EVENT_SOURCE)
            wanted = {"EventMessageFile": ("REG_EXPAND_SZ", folder + "\\vlstrutl.dll"),
                      "TypesSupported": ("REG_DWORD", "0x7")}
            results.check(f"{run}: the Event Log source names the folder's vlstrutl.dll",
                          [f"{values}"] if values is None or any(values.get(k) != v for k, v in wanted.items())
                          else [])
            if tasks:
                results.check(f"{run}: the scheduled task is there", [] if task_listed(cmd) else ["not listed"])

        # What the task writes there is the install's too.
        with open(os.path.join(target, "vlmide.prom"), "w") as f:
            f.write("vlmide_read_success 1\n")
        out = cmd.run(["/c", uninstall, folder], check=False)
        results.check("uninstall: exit status 0", [] if out.returncode == 0 else
                      [f"exit {out.returncode}: {out.stdout!r} {out.stderr!r}"])
        results.check("uninstall: the folder is gone", [f"left: {os.listdir(target)}"] if os.path.exists(target) else [])
        values = registry_values(cmd, EVENT_SOURCE)
        results.check("uninstall: the Event Log source is gone", [] if values is None else [f"{values}"])
        if tasks:
            results.check("uninstall: the scheduled task is gone", ["still listed"] if task_listed(cmd) else [])
        out = cmd.run(["/c", uninstall, folder], check=False)
        results.check("uninstall again: nothing to do, exit status 0",
                      [] if out.returncode == 0 and b"no Event Log source vlmide" in out.stdout else
                      [f"exit {out.returncode}: {out.stdout!r} {out.stderr!r}"])

        # A folder that holds other files than the install's is left, with them.
        cmd.run(["/c", install, folder], check=False)
        with open(os.path.join(target, "notes.txt"), "w") as f:
            f.write("kept\n")
        out = cmd.run(["/c", uninstall, folder], check=False)
        left = sorted(os.listdir(target)) if os.path.isdir(target) else None
        results.check("uninstall of a folder with other files: they and the folder stay, the install's go",
                      [] if out.returncode == 0 and left == ["notes.txt"] else [f"exit {out.returncode}: {left}"])

        check_service(args, results, cmd, prefix, work, package, tasks)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
