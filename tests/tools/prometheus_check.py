#!/usr/bin/env python3
"""vlmide-dump --prometheus against promtool: a data set of every record type, with label values that need
escaping and readings that are unknown, passes `promtool check metrics`; the series carry what the records hold;
a failed read gives the failure flag alone and a non-zero exit."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import published_fixture  # noqa: E402
from tool_run import Results, Tool  # noqa: E402


def promtool(text):
    out = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True)
    return out.returncode, (out.stdout + out.stderr).decode(errors="replace").strip()


def leftovers(folder, expected):
    """Files in the folder beyond the expected ones (and the saved input): a temporary file left behind."""
    return [f"{name} is left" for name in sorted(set(os.listdir(folder)) - expected - {"data-set.json"})]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dump", required=True)
    parser.add_argument("--wine")
    args = parser.parse_args()
    dump = Tool(args.dump, args.wine)
    results = Results("prometheus")
    if shutil.which("promtool") is None:
        results.check("promtool is installed (Debian package prometheus)", ["promtool not found"])
        return results.finish()

    with tempfile.TemporaryDirectory() as work:
        saved = os.path.join(work, "data-set.json")
        with open(saved, "w") as f:
            json.dump(published_fixture.document([("AtaDisk002", bytes(7))]), f)
        out = dump.run(["--prometheus", "--input", saved])
        text = out.stdout
        code, message = promtool(text)
        results.check("a full data set passes promtool check metrics", [] if code == 0 else [message])
        lines = text.decode().split("\n")
        problems = []
        if b"\r" in text:
            problems.append("lines end in CR LF")
        if not text.endswith(b"\n"):
            problems.append("the last line has no line feed (the textfile collector needs one)")
        disk = 'controller="0",disk="0"'
        for expected in ["vlmide_read_success 1", "vlmide_overall_condition 3",
                         'vlmide_disk_info{controller="0",disk="0",model="VELMAR \\"FAST\\" SSD\\\\240",'
                         'serial="S3R\\n14L",firmware="FW01"} 1',
                         'vlmide_controller_condition{controller="0"} 3',
                         'vlmide_controller_status{controller="0"} 2',
                         "vlmide_disk_status{" + disk + "} 5", "vlmide_disk_condition{" + disk + "} 3",
                         "vlmide_disk_wear_status{" + disk + "} 6",
                         "vlmide_disk_endurance_used_ratio{" + disk + "} 1.0000",
                         "vlmide_disk_power_on_seconds{" + disk + "} 72000000",
                         "vlmide_disk_remaining_life_seconds{" + disk + "} 0",
                         'vlmide_logical_drive_status{controller="0",drive="0"} 3',
                         'vlmide_logical_drive_info{controller="0",drive="0",raid_level="RAID 1"} 1',
                         "vlmide_undecodable_values 1"]:
            if expected not in lines:
                problems.append("missing: " + expected)
        for absent in ['disk="1"} 4294967295']:
            if any(absent in line for line in lines):
                problems.append("an unknown reading written as a number: " + absent)
        results.check("the series carry the records' values with escaped labels", problems)

        target = os.path.join(work, "vlmide.prom")
        dump.run(["--prometheus", "--input", saved, "--output", target])
        with open(target, "rb") as f:
            written = f.read()
        results.check("--output writes the same metrics and leaves no temporary file",
                      ([] if written == text else ["the file differs from standard output"]) +
                      ([] if not os.path.exists(target + ".tmp") else [target + ".tmp is left"]) +
                      leftovers(work, {"vlmide.prom"}))

        # Links planted in the folder, at the temporary name of old and at the target itself: neither is followed,
        # and the target becomes a file of its own.
        victim = os.path.join(work, "victim")
        planted = os.path.join(work, "planted.prom")
        with open(victim, "wb") as f:
            f.write(b"keep me\n")
        os.symlink(victim, planted + ".tmp")
        os.symlink(victim, planted)
        dump.run(["--prometheus", "--input", saved, "--output", planted])
        problems = []
        with open(victim, "rb") as f:
            if f.read() != b"keep me\n":
                problems.append("the linked file was overwritten")
        if os.path.islink(planted):
            problems.append("the target is still the link")
        else:
            with open(planted, "rb") as f:
                if f.read() != text:
                    problems.append("the target does not hold the metrics")
        problems += leftovers(work, {"vlmide.prom", "victim", "planted.prom", "planted.prom.tmp"})
        results.check("--output follows no link planted at the temporary name or the target", problems)

        # A target that cannot be replaced (a folder): refused, and the temporary file is removed.
        folder = os.path.join(work, "folder.prom")
        os.mkdir(folder)
        out = dump.run(["--prometheus", "--input", saved, "--output", folder], check=False)
        problems = [] if out.returncode == 2 else [f"exit {out.returncode}, expected 2"]
        if b"cannot rename" not in out.stderr:
            problems.append("stderr: " + out.stderr.decode(errors="replace"))
        problems += leftovers(work, {"vlmide.prom", "victim", "planted.prom", "planted.prom.tmp", "folder.prom"})
        results.check("an --output that cannot be replaced is refused and leaves no temporary file", problems)

        failed_input = os.path.join(work, "failed.json")
        with open(failed_input, "w") as f:
            json.dump({"published": {"result": 2, "keys": []}}, f)
        out = dump.run(["--prometheus", "--input", failed_input], check=False)
        code, message = promtool(out.stdout)
        problems = [] if code == 0 else [message]
        if out.stdout.decode().split("\n")[2:] != ["vlmide_read_success 0", ""]:
            problems.append("expected the failure flag alone, got: " + out.stdout.decode())
        if out.returncode != 1:
            problems.append(f"exit {out.returncode}, expected 1")
        results.check("a data set that could not be read gives vlmide_read_success 0 alone", problems)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
