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


# The saved inputs the checks write into the folder themselves.
saved_inputs = {"data-set.json"}


def leftovers(folder, expected):
    """Files in the folder beyond the expected ones (and the saved inputs): a temporary file left behind."""
    return [f"{name} is left" for name in sorted(set(os.listdir(folder)) - expected - saved_inputs)]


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
                         "vlmide_undecodable_values 1",
                         'vlmide_build_info{version="1.11.0",tool_version="1.11.0"} 1',
                         'vlmide_atapi_device_info{controller="1",device="0",model="VELMAR DVD-ROM",revision="1.02",'
                         'device_type="CD-ROM",channel="secondary",position="target 0"} 1',
                         'vlmide_identification_info{slot="2",model="VELMAR CD-224E",revision="9.9A",'
                         'device_type="CD-ROM"} 1',
                         'vlmide_logical_drive_capacity_bytes{controller="0",drive="0"} 500107837440',
                         'vlmide_logical_drive_members{controller="0",drive="0"} 2',
                         'vlmide_logical_drive_spares{controller="0",drive="0"} 0',
                         'vlmide_overall_state{state="degraded"} 1', 'vlmide_overall_state{state="ok"} 0',
                         'vlmide_overall_state{state="unknown"} 0',
                         'vlmide_controller_state{controller="0",state="degraded"} 1',
                         'vlmide_controller_status_state{controller="0",state="ok"} 1',
                         'vlmide_disk_state{' + disk + ',state="degraded"} 1',
                         'vlmide_disk_state{' + disk + ',state="ok"} 0',
                         'vlmide_disk_status_state{' + disk + ',state="worn_out"} 1',
                         'vlmide_disk_wear_state{' + disk + ',state="worn_out"} 1',
                         'vlmide_disk_wear_state{controller="0",disk="1",state="no_data"} 1',
                         'vlmide_logical_drive_state{controller="0",drive="0",state="degraded"} 1',
                         'vlmide_logical_drive_status_state{controller="0",drive="0",state="degraded"} 1']:
            if expected not in lines:
                problems.append("missing: " + expected)
        # A document without times or a word on the sub-service gives none of the series that need them.
        for absent in ['disk="1"} 4294967295', "vlmide_publication_timestamp_seconds", "vlmide_read_timestamp",
                       "vlmide_publication_stale", "vlmide_sub_service_running"]:
            if any(absent in line for line in lines):
                problems.append("an unknown reading written as a number: " + absent)
        results.check("the series carry the records' values with escaped labels", problems)

        # Each state set has one series per state, exactly one of them 1.
        states = {}
        for line in lines:
            if line.startswith("vlmide_") and "_state{" in line:
                name, rest = line.split("{", 1)
                labels, value = rest.rsplit("} ", 1)
                identity = name + "{" + ",".join(p for p in labels.split(",") if not p.startswith("state="))
                states.setdefault(identity, []).append(value)
        results.check("every state set has one state 1 and the others 0",
                      ([] if len(states) >= 9 else [f"only {len(states)} state sets"]) +
                      [f"{k}: {v}" for k, v in states.items() if sorted(v) != ["0"] * (len(v) - 1) + ["1"]])

        # Times, as a running worker's saved document gives them: a last refresh 181 s old at a 60 s poll
        # interval is stale, one 180 s old is not, however old the keys (a month: nothing changed); a worker not
        # polling is no stale refresh, and says its state.
        month = 30 * 24 * 3600
        for age, state, stale in [(180, 2, "0"), (181, 2, "1"), (100000, 1, "0")]:
            dated = os.path.join(work, f"dated-{age}.json")
            saved_inputs.add(os.path.basename(dated))
            status = published_fixture.worker_status(state, 60000, 1798200000.25, since=1798100000.25, refreshes=42)
            with open(dated, "w") as f:
                json.dump(published_fixture.document(published_at=1798200000.25 - month,
                                                     read_at=1798200000.25 + age, running=True, status=status), f)
            out = dump.run(["--prometheus", "--input", dated])
            code, message = promtool(out.stdout)
            dated_lines = out.stdout.decode().split("\n")
            words = {1: "not_polling", 2: "polling"}
            wanted = [f"vlmide_publication_timestamp_seconds {1798200000 - month}.250",
                      f"vlmide_read_timestamp_seconds {1798200000 + age}.250", f"vlmide_publication_stale {stale}",
                      "vlmide_sub_service_running 1", "vlmide_worker_last_refresh_timestamp_seconds 1798200000.250",
                      "vlmide_worker_state_since_timestamp_seconds 1798100000.250",
                      "vlmide_worker_refreshes_total 42", "vlmide_worker_poll_interval_seconds 60.000",
                      "vlmide_worker_last_refresh_result 0", "# TYPE vlmide_worker_refreshes_total counter"]
            wanted += [f'vlmide_worker_state{{state="{w}"}} {1 if c == state else 0}'
                       for c, w in [(2, "polling"), (1, "not_polling"), (3, "stopped"), (0, "unknown")]]
            results.check(f"a last refresh {age} s old at a 60 s interval, the worker {words[state]}: stale {stale}, "
                          "its state and counts, and promtool passes it",
                          ([] if code == 0 else [message]) +
                          ["missing: " + w for w in wanted if w not in dated_lines])
        # A saved document of a sub-service that keeps no status record: nothing judged, no worker series.
        out = dump.run(["--prometheus", "--input", saved]).stdout.decode()
        results.check("without a status record: no vlmide_publication_stale and no vlmide_worker_ series",
                      [line for line in out.split("\n") if line.startswith(("vlmide_publication_stale", "vlmide_worker_"))])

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

        # The exporter's folder missing: said in words, with the target's name, not as a bare error number.
        absent = os.path.join(work, "no-such-folder", "vlmide.prom")
        out = dump.run(["--prometheus", "--input", saved, "--output", absent], check=False)
        said = out.stderr.decode(errors="replace")
        results.check("an --output whose folder does not exist is refused by name, in words, exit 2",
                      [] if out.returncode == 2 and "vlmide.prom\": its folder does not exist" in said and
                      "error" not in said else [f"exit {out.returncode}: {said}"])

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
