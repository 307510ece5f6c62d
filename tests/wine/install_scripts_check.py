#!/usr/bin/env python3
"""examples/windows/install.cmd and uninstall.cmd under Wine's cmd, reg and schtasks, into a folder of the test
prefix: install copies the shipped files and registers the Event Log source (checked through reg query), again
over itself as an upgrade; uninstall removes all of it, and a second run finds nothing to do. The scheduled task
is checked when Wine's schtasks can create one from a command line; when it cannot, the test says so and expects
exactly that step to be reported (exit status 4), and checks the rest. The scripts have CRLF line endings."""
import argparse
import filecmp
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from tool_run import Results, Tool, WineServerKept  # noqa: E402

FILES = ["vlmide.dll", "vlstrutl.dll", "VLMMDISK.dll", "vlmide-dump.exe", "vlmide-capture.exe", "vlmide-textfile.cmd"]
EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\vlmide"
TASK = "vlmide textfile"
TASK_NOT_CREATED = 4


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
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
