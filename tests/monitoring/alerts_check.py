#!/usr/bin/env python3
"""The alert rules of examples/monitoring/vlmide-alerts.yml: promtool check rules, then promtool test rules on the
series vlmide-dump writes for each step of the example machine's script (one step a minute). The alerts expected
at each step come from the step's decoded data set, not from the metrics, so a rule that reads a code wrongly,
or a metric written wrongly, fails."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import monitoring_steps  # noqa: E402
from tool_run import Results  # noqa: E402

UNKNOWN = 0xFFFFFFFF
SUMMARIES = {
    "VlmideSubServiceNotRunning": "No IDE sub-service is running; the published values are stale.",
    "VlmideControllerFailed": "IDE/SATA controller {controller} has failed.",
    "VlmideControllerDegraded": "IDE/SATA controller {controller} is degraded.",
    "VlmideDiskFailed": "Disk {disk} of controller {controller} has failed.",
    "VlmideDiskDegraded": "Disk {disk} of controller {controller} is degraded.",
    "VlmideLogicalDriveFailed": "Logical drive {drive} of controller {controller} has failed.",
    "VlmideLogicalDriveDegraded": "Logical drive {drive} of controller {controller} is degraded or rebuilding.",
    "VlmideSsdWear95": "Disk {disk} of controller {controller} has used 95 % of its rated wear.",
    "VlmideSsdWear98": "Disk {disk} of controller {controller} has used 98 % of its rated wear.",
    "VlmideControllerLostDisk": "Controller {controller} publishes fewer disks than it did within the last day.",
    "VlmideReadFailing": "The IDE data set could not be read whole under its mutex.",
}
CRITICAL = {"VlmideSubServiceNotRunning", "VlmideControllerFailed", "VlmideDiskFailed", "VlmideLogicalDriveFailed",
            "VlmideSsdWear98"}


def value(fields, name):
    return fields[name]["value"]


def expected_alerts(step, published, most_disks):
    """{alert name: [labels]} that should fire after the step."""
    alerts = {name: [] for name in SUMMARIES}
    if not step["subService"]["running"]:
        alerts["VlmideSubServiceNotRunning"].append({})
    for c in monitoring_steps.records(published, "Controller"):
        who = {"controller": str(value(c, "controllerIndex"))}
        if value(c, "condition") == 4 or value(c, "controllerStatus") == 3:
            alerts["VlmideControllerFailed"].append(who)
        if value(c, "condition") == 3:
            alerts["VlmideControllerDegraded"].append(who)
    counts = {}
    for d in monitoring_steps.records(published, "AtaDisk"):
        who = {"controller": str(value(d, "controllerIndex")), "disk": str(value(d, "diskIndex"))}
        counts[who["controller"]] = counts.get(who["controller"], 0) + 1
        if value(d, "condition") == 4 or value(d, "status") in (4, 5):
            alerts["VlmideDiskFailed"].append(who)
        if value(d, "condition") == 3 or value(d, "status") == 3:
            alerts["VlmideDiskDegraded"].append(who)
        used = value(d, "wearUsed")
        if used != UNKNOWN and used >= 9500:
            alerts["VlmideSsdWear95"].append(who)
        if used != UNKNOWN and used >= 9800:
            alerts["VlmideSsdWear98"].append(who)
    for l in monitoring_steps.records(published, "LogicalDrive"):
        who = {"controller": str(value(l, "controllerIndex")), "drive": str(value(l, "logicalDriveIndex"))}
        if value(l, "condition") == 4 or value(l, "status") == 5:
            alerts["VlmideLogicalDriveFailed"].append(who)
        if value(l, "condition") == 3 or value(l, "status") in (3, 4):
            alerts["VlmideLogicalDriveDegraded"].append(who)
    for c in monitoring_steps.records(published, "Controller"):
        ctl = str(value(c, "controllerIndex"))
        most_disks[ctl] = max(most_disks.get(ctl, 0), counts.get(ctl, 0))
        if counts.get(ctl, 0) < most_disks[ctl]:
            alerts["VlmideControllerLostDisk"].append({"controller": ctl})
    return alerts


def series_lines(steps):
    """promtool input series: each series' value at each step, "stale" once it is gone, "_" before it exists."""
    all_samples = [monitoring_steps.parse_metrics(text) for _, _, _, text in steps]
    keys = sorted({k for s in all_samples for k in s})
    series = []
    for name, labels in keys:
        values, seen = [], False
        for samples in all_samples:
            if (name, labels) in samples:
                values.append(samples[(name, labels)])
                seen = True
            else:
                values.append("stale" if seen else "_")
        text = name + "{" + ",".join(f'{k}="{v}"' for k, v in labels) + "}"
        series.append({"series": text, "values": " ".join(values)})
    return series


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    rules = os.path.abspath(os.path.join(args.source, "examples", "monitoring", "vlmide-alerts.yml"))
    results = Results("alerts")
    out = subprocess.run(["promtool", "check", "rules", rules], capture_output=True, text=True)
    results.check("promtool check rules", [] if out.returncode == 0 else [out.stdout + out.stderr])

    sim, dump = monitoring_steps.tools(args)
    with tempfile.TemporaryDirectory() as work:
        steps = monitoring_steps.example_steps(sim, dump, work)
        tests, fired, most_disks = [], set(), {}
        for minute, (step, published, _, _) in enumerate(steps):
            for name, whos in expected_alerts(step, published, most_disks).items():
                alerts = []
                for who in whos:
                    labels = dict(who, severity="critical" if name in CRITICAL else "warning")
                    alerts.append({"exp_labels": labels, "exp_annotations": {"summary": SUMMARIES[name].format(**who)}})
                    fired.add(name)
                tests.append({"eval_time": f"{minute}m", "alertname": name, "exp_alerts": alerts})
        # The example must reach the alerts this test is about, or it holds nothing.
        missing = {"VlmideSsdWear95", "VlmideSsdWear98", "VlmideSubServiceNotRunning", "VlmideDiskDegraded",
                   "VlmideDiskFailed", "VlmideLogicalDriveDegraded", "VlmideControllerLostDisk"} - fired
        results.check("the example's steps reach wear, staleness, degraded and failed disks",
                      [f"never expected: {sorted(missing)}"] if missing else [])
        test_file = os.path.join(work, "vlmide-alerts-test.yml")
        # JSON is YAML: promtool reads the test file as it is written here.
        with open(test_file, "w") as f:
            json.dump({"rule_files": [rules], "evaluation_interval": "1m",
                       "tests": [{"interval": "1m", "input_series": series_lines(steps),
                                  "alert_rule_test": tests}]}, f, indent=1)
        out = subprocess.run(["promtool", "test", "rules", test_file], capture_output=True, text=True)
        results.check(f"promtool test rules: every alert at each of the {len(steps)} steps",
                      [] if out.returncode == 0 else ["\n".join(l for l in (out.stdout + out.stderr).splitlines() if l.strip())[:3000]])
    print("alerts expected at some step: " + ", ".join(sorted(fired)))
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
