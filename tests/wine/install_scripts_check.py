#!/usr/bin/env python3
"""The release archive, and install.cmd and uninstall.cmd from it under Wine's cmd, reg and schtasks.

cpack makes vlmide-VERSION-win64.zip, VERSION being the version resource's of the DLLs in it, holding the
shipped files as built, the scripts, the monitoring examples and the operator's docs. Unpacked into the test
prefix, its install.cmd installs into C:\\Program Files\\Velmar\\Storage Agent (both folders new), again over
itself as an upgrade; the installed textfile task refuses the exporter's missing folder by name and writes the
metrics once the folder is there; uninstall removes the files, both folders and the Event Log source, and leaves
no file of its own in %TEMP%; a second run finds nothing to do. install.cmd run from the source tree, or from a
package that lacks a file, says so in one line and changes nothing. The scheduled task is checked when Wine's
schtasks can create one from a command line; when it cannot, the test says so and expects exactly that step to
be reported (exit status 4), and checks the rest. The scripts have CRLF line endings.
The archive carries vlmide-service.exe, which an install copies without registering a service, and none of the
tests' programs. install.cmd /service registers the Windows service (automatic start as LocalSystem, its
description and failure actions, read back with service_control.exe), writes its "Timeout" once and starts it,
again over itself as an upgrade that stops the running service first and keeps the "Timeout"; uninstall.cmd stops
and deletes it and removes both folders. That install runs from a copy of the unpacked archive whose
vlmide-service.exe is the tests' build, which puts the simulated machine behind the DLL."""
import argparse
import filecmp
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from tool_run import Results, Tool, WineServerKept  # noqa: E402

EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\vlmide"
TASK = "vlmide textfile"
TASK_NOT_CREATED = 4
# What the archive must carry whatever else is added to it.
REQUIRED = ["vlmide.dll", "vlstrutl.dll", "VLMMDISK.dll", "vlmide-dump.exe", "vlmide-capture.exe", "vlmide-sim.exe",
            "vlmide-service.exe", "install.cmd", "uninstall.cmd", "vlmide-textfile.cmd", "vlmide-files.txt",
            "README.md",
            "monitoring/vlmide-alerts.yml", "monitoring/alertmanager.yml", "monitoring/vlmide-dashboard.json",
            "docs/windows.md", "docs/tools.md", "docs/monitoring.md"]
INSTALLED_BY_NAME = ["vlmide.dll", "vlstrutl.dll", "VLMMDISK.dll", "vlmide-dump.exe", "vlmide-capture.exe",
                     "vlmide-service.exe", "vlmide-textfile.cmd"]
# The tests' programs, which the windows build makes beside the shipped ones and which never ship.
TEST_ONLY = ["vlmide-service-sim.exe", "service_control.exe"]
EXPORTER = r"C:\Program Files\windows_exporter\textfile_inputs"
VS_FIXEDFILEINFO_SIGNATURE = b"\xbd\x04\xef\xfe"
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


def unix_path(prefix, path):
    return os.path.join(prefix, "drive_c", *path[3:].split("\\"))


def file_version(data):
    """The file version of a PE file's VS_FIXEDFILEINFO as "major.minor.patch" (the build number left out)."""
    at = data.find(VS_FIXEDFILEINFO_SIGNATURE)
    if at < 0:
        return None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}"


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


def check_service(args, results, cmd, prefix, work, archived, velmar, tasks):
    """install.cmd FOLDER /service and uninstall.cmd with the service, from a copy of the unpacked archive whose
    vlmide-service.exe is the tests' build."""
    control = Tool(os.path.join(args.bin, "service_control.exe"), args.wine)
    dump = Tool(os.path.join(args.bin, "vlmide-dump.exe"), args.wine)
    reg = Tool("reg", args.wine)
    package = os.path.join(work, "service-package")
    shutil.copytree(archived, package)
    shutil.copy(os.path.join(args.bin, "vlmide-service-sim.exe"), os.path.join(package, "vlmide-service.exe"))
    target = os.path.join(velmar, "Storage Agent")
    folder = windows_path(prefix, target)
    install = windows_path(prefix, os.path.join(package, "install.cmd"))
    uninstall = windows_path(prefix, os.path.join(package, "uninstall.cmd"))
    machine = os.path.abspath(os.path.join(args.source, "examples", "example-machine.json"))
    reg.run(["add", PARAMETERS, "/v", "TestMachine", "/t", "REG_SZ", "/d", "Z:" + machine.replace("/", "\\"), "/f"])
    reg.run(["add", PARAMETERS, "/v", "TestEvents", "/t", "REG_SZ", "/d",
             windows_path(prefix, os.path.join(work, "service-events.jsonl")), "/f"])
    expected = 0 if tasks else TASK_NOT_CREATED

    for run in ("install /service", "install /service again (an upgrade)"):
        out = cmd.run(["/c", install, folder, "/service"], check=False)
        results.check(f"{run}: exit status {expected}", [] if out.returncode == expected else
                      [f"exit {out.returncode}: {out.stdout!r} {out.stderr!r}"])
        stopped = b"stopped the service vlmide for the upgrade" in out.stdout
        upgrade = run != "install /service"
        results.check(f"{run}: " + ("the running service stopped before the copies" if upgrade else
                                    "nothing to stop"), [] if stopped == upgrade else [f"{out.stdout!r}"])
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
    results.check("uninstall with the service: exit status 0, the service stopped and deleted",
                  [] if out.returncode == 0 and b"stopped and deleted the service vlmide" in out.stdout else
                  [f"exit {out.returncode}: {out.stdout!r} {out.stderr!r}"])
    results.check("uninstall: the service is gone", [] if control_fields(control, "status") is None else
                  [f"{control_fields(control, 'status')}"])
    results.check("uninstall with the service: the install's folder and the emptied C:\\Program Files\\Velmar are gone",
                  [f"left: {os.listdir(velmar)}"] if os.path.exists(velmar) else [])
    out = dump.run(["-H"], check=False)
    results.check("uninstall: the service's stop ended the worker",
                  [] if b"no VelmarTelvaneIDEDataSetMutex exists" in out.stdout else [out.stdout.decode()])
    out = cmd.run(["/c", uninstall, folder], check=False)
    results.check("uninstall again: no service, exit status 0",
                  [] if out.returncode == 0 and b"no service vlmide" in out.stdout else
                  [f"exit {out.returncode}: {out.stdout!r} {out.stderr!r}"])
    reg.run(["delete", PARAMETERS, "/f"], check=False)


def lines(data):
    return [line for line in data.decode(errors="replace").splitlines() if line.strip()]


def temporary_leftovers(prefix):
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(prefix, "drive_c", "users", "*", "*", "vlmide-*")))


def make_archive(args, work, results):
    """Runs cpack into work; the archive's path, or None."""
    out = subprocess.run([args.cpack, "--config", args.config, "-B", work], capture_output=True, timeout=240)
    name = f"vlmide-{args.version}-win64.zip"
    archive = os.path.join(work, name)
    results.check(f"cpack makes {name}", [] if out.returncode == 0 and os.path.isfile(archive) else
                  [f"exit {out.returncode}: {out.stdout.decode(errors='replace')[-2000:]} "
                   f"{out.stderr.decode(errors='replace')[-2000:]}; made {os.listdir(work)}"])
    return archive if os.path.isfile(archive) else None


def check_archive(args, archive, results):
    """The archive's folder and what it holds; the folder unpacked, or None."""
    top = os.path.basename(archive)[:-len(".zip")]
    with zipfile.ZipFile(archive) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
        outside = [n for n in names if not n.startswith(top + "/")]
        results.check(f"everything in the archive is under {top}/", outside)
        inside = {n[len(top) + 1:] for n in names}
        results.check("the archive holds the DLLs, the tools, the scripts, the file list, the monitoring examples "
                      "and the operator's docs", [n for n in REQUIRED if n not in inside])
        results.check("the archive holds none of the tests' programs",
                      sorted(n for n in inside if os.path.basename(n) in TEST_ONLY))
        unpacked = os.path.dirname(archive)
        z.extractall(unpacked)
    folder = os.path.join(unpacked, top)
    problems = []
    for name in REQUIRED:
        built = os.path.join(args.bin, name)
        if name.endswith((".dll", ".exe")) and not (os.path.isfile(os.path.join(folder, name)) and
                                                    filecmp.cmp(built, os.path.join(folder, name), shallow=False)):
            problems.append(f"{name} differs from the build's")
    results.check("the archive's programs and DLLs are the build's, byte for byte", problems)
    versions = {}
    for name in ("vlmide.dll", "vlstrutl.dll", "VLMMDISK.dll", "vlmide-dump.exe", "vlmide-service.exe"):
        path = os.path.join(folder, name)
        versions[name] = file_version(open(path, "rb").read()) if os.path.isfile(path) else None
    results.check(f"the archive's name carries the version of the files' version resources ({args.version})",
                  [f"{n}: {v}" for n, v in versions.items() if v != args.version])
    listed = lines(open(os.path.join(folder, "vlmide-files.txt"), "rb").read())
    raw = open(os.path.join(folder, "vlmide-files.txt"), "rb").read()
    results.check("vlmide-files.txt names every installed file, each one in the archive, in CRLF lines",
                  [f"not listed: {n}" for n in INSTALLED_BY_NAME if n not in listed] +
                  [f"listed but not in the archive: {n}" for n in listed if not os.path.isfile(os.path.join(folder, n))] +
                  [f"a tests' program is listed: {n}" for n in listed if n in TEST_ONLY] +
                  ([] if raw.count(b"\n") == raw.count(b"\r\n") else ["bare LF line endings"]))
    return folder, listed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True, help="the build's CPackConfig.cmake")
    parser.add_argument("--version", required=True, help="the project's version")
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
    velmar = unix_path(prefix, r"C:\Program Files\Velmar")
    exporter = unix_path(prefix, EXPORTER)
    for stale in (velmar, os.path.dirname(exporter)):
        if os.path.exists(stale):
            print(f"removing {stale}, left by an earlier run")
            shutil.rmtree(stale)
    with WineServerKept(args.wine), tempfile.TemporaryDirectory(dir=os.path.join(prefix, "drive_c")) as work:
        archive = make_archive(args, work, results)
        if archive is None:
            return results.finish()
        package, listed = check_archive(args, archive, results)
        target = os.path.join(velmar, "Storage Agent")
        install = windows_path(prefix, os.path.join(package, "install.cmd"))
        uninstall = windows_path(prefix, os.path.join(package, "uninstall.cmd"))
        folder = windows_path(prefix, target)
        textfile = folder + "\\vlmide-textfile.cmd"
        temporary_before = temporary_leftovers(prefix)

        # Can this Wine create a scheduled task from a command line at all?
        probe = cmd.run(["/c", "schtasks", "/create", "/tn", "vlmide probe", "/sc", "minute", "/mo", "1",
                         "/tr", "cmd /c exit", "/f"], check=False)
        tasks = probe.returncode == 0
        if tasks:
            cmd.run(["/c", "schtasks", "/delete", "/tn", "vlmide probe", "/f"], check=False)
        else:
            print(f"SKIPPED: the scheduled task: Wine's schtasks cannot create a task from a command line "
                  f"(schtasks /create answered {probe.returncode}); install.cmd must report that step alone")

        for what, line in (("without a folder", []), ("with an option other than /service", [folder, "/agent"]),
                           ("with a third argument", [folder, "/service", "more"])):
            out = cmd.run(["/c", install] + line, check=False)
            results.check(f"install.cmd {what} prints its usage and exits 1",
                          [] if out.returncode == 1 and b"usage: install.cmd FOLDER [/service]" in out.stderr
                          else [f"exit {out.returncode}: {out.stderr!r}"])
        control = Tool(os.path.join(args.bin, "service_control.exe"), args.wine)

        # Run where it is not the archive's: from the source tree, and from a package that lacks a file.
        incomplete = os.path.join(work, "incomplete")
        shutil.copytree(package, incomplete)
        os.remove(os.path.join(incomplete, "vlmide-capture.exe"))
        # The source tree lies outside the prefix's drive C: Wine reaches it through Z:.
        source_install = "Z:" + os.path.join(os.path.abspath(scripts), "install.cmd").replace("/", "\\")
        for what, script, expected in (
                ("from the source tree", source_install, "unpacked release archive"),
                ("from a package without vlmide-capture.exe",
                 windows_path(prefix, os.path.join(incomplete, "install.cmd")), "vlmide-capture.exe\" is missing")):
            out = cmd.run(["/c", script, folder], check=False)
            said = lines(out.stderr)
            problems = [] if out.returncode == 2 and len(said) == 1 and expected in said[0] and not lines(out.stdout) \
                else [f"exit {out.returncode}: {out.stdout!r} {out.stderr!r}"]
            if os.path.exists(velmar):
                problems.append(f"{velmar} was made")
            if registry_values(cmd, EVENT_SOURCE) is not None:
                problems.append("the Event Log source was registered")
            results.check(f"install.cmd {what}: one line saying so, exit 2, nothing changed", problems)

        for run in ("install into two new folders", "install again (an upgrade)"):
            out = cmd.run(["/c", install, folder], check=False)
            expected = 0 if tasks else TASK_NOT_CREATED
            problems = [] if out.returncode == expected else [
                f"exit {out.returncode}, expected {expected}: {out.stdout!r} {out.stderr!r}"]
            if not tasks and f'the scheduled task "{TASK}" could not be created'.encode() not in out.stderr:
                problems.append(f"the task's failure is not reported: {out.stderr!r}")
            results.check(f"{run}: exit status {expected}" + ("" if tasks else " (the task step, reported)"),
                          problems)
            results.check(f"{run}: every listed file and the list in the folder, as shipped",
                          [n for n in listed + ["vlmide-files.txt"] if not os.path.isfile(os.path.join(target, n)) or
                           not filecmp.cmp(os.path.join(package, n), os.path.join(target, n), shallow=False)])
            record = os.path.join(target, "vlmide-folders.txt")
            made = lines(open(record, "rb").read()) if os.path.isfile(record) else None
            results.check(f"{run}: vlmide-folders.txt names the two folders it made, the deepest first",
                          [] if made == [folder, windows_path(prefix, velmar)] else [f"{made}"])
            values = registry_values(cmd, EVENT_SOURCE)
            wanted = {"EventMessageFile": ("REG_EXPAND_SZ", folder + "\\vlstrutl.dll"),
                      "TypesSupported": ("REG_DWORD", "0x7")}
            results.check(f"{run}: the Event Log source names the folder's vlstrutl.dll",
                          [f"{values}"] if values is None or any(values.get(k) != v for k, v in wanted.items())
                          else [])
            if tasks:
                results.check(f"{run}: the scheduled task is there", [] if task_listed(cmd) else ["not listed"])
            results.check(f"{run}: without /service no service is registered",
                          [] if control_fields(control, "status") is None else [f"{control_fields(control, 'status')}"])

        # The task's script, once as the scheduler would run it: the exporter's folder missing, then there.
        out = cmd.run(["/c", textfile], check=False)
        said = lines(out.stderr)
        results.check("the textfile task refuses the exporter's missing folder by name, in words, exit 2",
                      [] if out.returncode == 2 and len(said) == 1 and f'"{EXPORTER}" does not exist' in said[0]
                      and "error 3" not in said[0] else [f"exit {out.returncode}: {out.stderr!r}"])
        os.makedirs(exporter)
        try:
            out = cmd.run(["/c", textfile], check=False)
            prom = os.path.join(exporter, "vlmide.prom")
            text = open(prom, encoding="utf-8", errors="replace").read() if os.path.isfile(prom) else ""
            results.check("the textfile task writes vlmide.prom into the exporter's folder once it is there",
                          [] if "vlmide_read_success" in text else [f"exit {out.returncode}: {out.stderr!r}"])
        finally:
            shutil.rmtree(os.path.dirname(exporter))

        # What the task writes there is the install's too.
        with open(os.path.join(target, "vlmide.prom"), "w") as f:
            f.write("vlmide_read_success 1\n")
        out = cmd.run(["/c", uninstall, folder], check=False)
        results.check("uninstall: exit status 0", [] if out.returncode == 0 else
                      [f"exit {out.returncode}: {out.stdout!r} {out.stderr!r}"])
        results.check("uninstall: the install's folder and the emptied C:\\Program Files\\Velmar are gone, "
                      "C:\\Program Files stays",
                      ([f"left: {os.listdir(velmar)}"] if os.path.exists(velmar) else []) +
                      ([] if os.path.isdir(os.path.dirname(velmar)) else ["C:\\Program Files went too"]))
        values = registry_values(cmd, EVENT_SOURCE)
        results.check("uninstall: the Event Log source is gone", [] if values is None else [f"{values}"])
        if tasks:
            results.check("uninstall: the scheduled task is gone", ["still listed"] if task_listed(cmd) else [])
        results.check("install and uninstall leave no file of their own in %TEMP%",
                      [n for n in temporary_leftovers(prefix) if n not in temporary_before])
        out = cmd.run(["/c", uninstall, folder], check=False)
        results.check("uninstall again: nothing to do, exit status 0",
                      [] if out.returncode == 0 and b"no Event Log source vlmide" in out.stdout else
                      [f"exit {out.returncode}: {out.stdout!r} {out.stderr!r}"])

        # A folder that holds other files than the install's is left, with them and the record of the folders;
        # once they are gone a later uninstall removes both folders.
        cmd.run(["/c", install, folder], check=False)
        with open(os.path.join(target, "notes.txt"), "w") as f:
            f.write("kept\n")
        out = cmd.run(["/c", uninstall, folder], check=False)
        left = sorted(os.listdir(target)) if os.path.isdir(target) else None
        results.check("uninstall of a folder with other files: they, the folder and its record stay, the "
                      "install's go", [] if out.returncode == 0 and left == ["notes.txt", "vlmide-folders.txt"]
                      else [f"exit {out.returncode}: {left}"])
        os.remove(os.path.join(target, "notes.txt"))
        out = cmd.run(["/c", uninstall, folder], check=False)
        results.check("uninstall once the other files are gone: both folders go",
                      [] if out.returncode == 0 and not os.path.exists(velmar) else
                      [f"exit {out.returncode}: {os.listdir(velmar) if os.path.exists(velmar) else ''}"])

        check_service(args, results, cmd, prefix, work, package, velmar, tasks)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
