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
import alert_expectations  # noqa: E402
import monitoring_steps  # noqa: E402
from tool_run import Results  # noqa: E402

HOST = {"instance": "storage-07:9182", "job": "windows"}
# Minutes after the last step, with every series as the last step left it, for the alerts with a for: to fire.
HOLD_MINUTES = 6


def series_lines(steps, hold):
    """promtool input series: each series' value at each step, "stale" once it is gone, "_" before it exists, the
    last step's value hold minutes more; each with the labels the scrape of one host adds."""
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
        values += [values[-1] if values[-1] != "stale" else "_"] * hold
        text = name + "{" + ",".join(f'{k}="{v}"' for k, v in labels + tuple(HOST.items())) + "}"
        series.append({"series": text, "values": " ".join(values)})
    return series


def alert_tests(timeline, rules):
    """promtool's alert_rule_test entries: every alert of every minute of the timeline, firing or not."""
    tests, fired = [], set()
    for minute, firing in enumerate(timeline):
        for name, alerts in firing.items():
            expected = []
            for labels, summary in alerts:
                annotations = {"summary": summary}
                if "description" in rules[name]["annotations"]:
                    annotations["description"] = alert_expectations.render_labels(
                        rules[name]["annotations"]["description"], labels)
                expected.append({"exp_labels": labels, "exp_annotations": annotations})
                fired.add(name)
            tests.append({"eval_time": f"{minute}m", "alertname": name, "exp_alerts": expected})
    return tests, fired


def staleness_test(rules):
    """The data stopping, on one host whose series are made here: the file removed after 30 minutes (its series
    marked stale), a second host's file no longer rewritten after 10 minutes, a third host's worker not
    publishing from minute 5. Each alert fires once its for: has passed, and not before."""
    a = {"instance": "storage-01:9182", "job": "windows"}
    b = {"instance": "storage-02:9100", "job": "node"}
    c = {"instance": "storage-03:9182", "job": "windows"}
    d = {"instance": "storage-04:9182", "job": "windows"}

    def series(name, labels, values):
        return {"series": name + "{" + ",".join(f'{k}="{v}"' for k, v in labels.items()) + "}", "values": values}

    inputs = [
        series("vlmide_read_success", a, "1x30 stale"),
        series("vlmide_read_success", b, "1x60"),
        series("vlmide_read_success", c, "1x60"),
        # Rewritten every minute until minute 10, then left: 600 s old at minute 20, more after.
        series("node_textfile_mtime_seconds", dict(b, file="/var/lib/prometheus/node-exporter/vlmide.prom"),
               "0+60x10 600x50"),
        series("windows_textfile_mtime_seconds", dict(c, file="vlmide.prom"), "0+60x60"),
        series("vlmide_publication_stale", c, "0x5 1x55"),
        # Host d's worker told to stop polling at minute 5 (its record's time), polling before.
        series("vlmide_read_success", d, "1x60"),
        series("windows_textfile_mtime_seconds", dict(d, file="vlmide.prom"), "0+60x60"),
        series('vlmide_worker_state', dict(d, state="not_polling"), "0x4 1x56"),
        series('vlmide_worker_state', dict(d, state="polling"), "1x4 0x56"),
        series("vlmide_worker_state_since_timestamp_seconds", d, "1798200000x4 1798200300x56"),
    ]

    def alert(name, labels, summary):
        annotations = {"summary": summary}
        if "description" in rules[name]["annotations"]:
            annotations["description"] = alert_expectations.render_labels(rules[name]["annotations"]["description"],
                                                                         labels)
        return {"exp_labels": dict(labels, severity=rules[name]["labels"]["severity"]),
                "exp_annotations": annotations}

    gone = alert("VlmideMetricsGone", a, "storage-01:9182 no longer sends vlmide metrics; check vlmide.prom in its "
                                         "textfile folder.")
    tests = [
        # The file of host a is gone at minute 30 (its stale marker there): the alert after its 10 minutes.
        {"eval_time": "39m", "alertname": "VlmideMetricsGone", "exp_alerts": []},
        {"eval_time": "41m", "alertname": "VlmideMetricsGone", "exp_alerts": [gone]},
        # Host b's file 600 s old at minute 20, over it from 21, 5 minutes of for: after that.
        {"eval_time": "25m", "alertname": "VlmideTextfileStale", "exp_alerts": []},
        {"eval_time": "27m", "alertname": "VlmideTextfileStale",
         "exp_alerts": [alert("VlmideTextfileStale", b, "vlmide.prom on storage-02:9100 is 17m 0s old; the "
                                                        "scheduled task does not rewrite it.")]},
        # Host c's worker stale from minute 5.
        {"eval_time": "9m", "alertname": "VlmidePublicationStale", "exp_alerts": []},
        {"eval_time": "11m", "alertname": "VlmidePublicationStale",
         "exp_alerts": [alert("VlmidePublicationStale", c, "The IDE sub-service on storage-03:9182 polls, but its "
                                                           "last refresh is older than two poll intervals and 60 s.")]},
        # Host d not polling from minute 4: the warning after the rule's 30 minutes, not before.
        {"eval_time": "33m", "alertname": "VlmideWorkerNotPolling", "exp_alerts": []},
        {"eval_time": "35m", "alertname": "VlmideWorkerNotPolling",
         "exp_alerts": [alert("VlmideWorkerNotPolling", d, "The IDE sub-service on storage-04:9182 runs, but its "
                                                           "worker has not polled for more than 30 minutes (not "
                                                           "polling since 2026-12-25 12:05:00 +0000 UTC).")]},
        # Some host still sends: nothing is absent.
        {"eval_time": "45m", "alertname": "VlmideMetricsAbsent", "exp_alerts": []},
    ]
    return inputs, tests


def absent_test(rules):
    """No host sends anything after minute 3: absent() fires after its 10 minutes, and not before."""
    inputs = [{"series": 'vlmide_read_success{instance="storage-01:9182",job="windows"}', "values": "1x3 stale"}]
    absent = {"exp_labels": {"severity": "critical"},
              "exp_annotations": {"summary": rules["VlmideMetricsAbsent"]["annotations"]["summary"],
                                  "description": rules["VlmideMetricsAbsent"]["annotations"]["description"]}}
    return inputs, [{"eval_time": "12m", "alertname": "VlmideMetricsAbsent", "exp_alerts": []},
                    {"eval_time": "14m", "alertname": "VlmideMetricsAbsent", "exp_alerts": [absent]}]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    rules_file = alert_expectations.rules_path(args.source)
    results = Results("alerts")
    out = subprocess.run(["promtool", "check", "rules", rules_file], capture_output=True, text=True)
    results.check("promtool check rules", [] if out.returncode == 0 else [out.stdout + out.stderr])
    rules = alert_expectations.load_rules(args.source)
    alertmanager = os.path.join(args.source, "examples", "monitoring", "alertmanager.yml")
    out = subprocess.run(["amtool", "check-config", alertmanager], capture_output=True, text=True)
    results.check("amtool check-config alertmanager.yml", [] if out.returncode == 0 else [out.stdout + out.stderr])
    undescribed = [n for n, r in rules.items() if not r.get("annotations", {}).get("summary")]
    results.check("every alert has a summary", undescribed)

    sim, dump = monitoring_steps.tools(args)
    with tempfile.TemporaryDirectory() as work:
        steps = monitoring_steps.example_steps(sim, dump, work)
        most_disks = {}
        conditions = [alert_expectations.device_alerts(step, published, most_disks, HOST)
                      for step, published, _, _ in steps]
        conditions += [alert_expectations.device_alerts(steps[-1][0], steps[-1][1], most_disks, HOST)
                       for _ in range(HOLD_MINUTES)]
        timeline = alert_expectations.held(conditions, rules, 60)
        tests, fired = alert_tests(timeline, rules)
        # The example must reach the alerts this test is about, or it holds nothing.
        missing = {"VlmideSsdWear95", "VlmideSsdWear98", "VlmideSubServiceNotRunning", "VlmideDiskDegraded",
                   "VlmideDiskFailed", "VlmideLogicalDriveDegraded"} - fired
        results.check("the example's steps reach wear, staleness, degraded and failed disks",
                      [f"never expected: {sorted(missing)}"] if missing else [])
        stale_inputs, stale_tests = staleness_test(rules)
        absent_inputs, absent_tests = absent_test(rules)
        test_file = os.path.join(work, "vlmide-alerts-test.yml")
        # JSON is YAML: promtool reads the test file as it is written here.
        with open(test_file, "w") as f:
            json.dump({"rule_files": [rules_file], "evaluation_interval": "1m",
                       "tests": [{"name": "example steps", "interval": "1m",
                                  "input_series": series_lines(steps, HOLD_MINUTES), "alert_rule_test": tests},
                                 {"name": "data stopping", "interval": "1m", "input_series": stale_inputs,
                                  "alert_rule_test": stale_tests},
                                 {"name": "no host", "interval": "1m", "input_series": absent_inputs,
                                  "alert_rule_test": absent_tests}]}, f, indent=1)
        out = subprocess.run(["promtool", "test", "rules", test_file], capture_output=True, text=True)
        results.check(f"promtool test rules: every alert at each of the {len(timeline)} minutes, and the data "
                      "stopping", [] if out.returncode == 0 else
                      ["\n".join(l for l in (out.stdout + out.stderr).splitlines() if l.strip())[:4000]])
    print("alerts expected at some step: " + ", ".join(sorted(fired)))
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
