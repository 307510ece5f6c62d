#!/usr/bin/env python3
"""End to end with the real parts, all on loopback: vlmide-dump --input STEP.json --prometheus --output writes each
step of the example's script into a folder; a node exporter's textfile collector (Debian prometheus-node-exporter,
which reads the same files as the Windows exporter's) serves it; a Prometheus server scrapes it every second with
the alert rules and sends its alerts to an Alertmanager with the example's inhibitions, whose receiver is a
webhook served here.

- After every step, the alerts Prometheus reports firing (/api/v1/alerts) are exactly those the step's decoded data
  set calls for, with their labels and summaries.
- Where one alert covers others (the worn SSD failed, the sub-service stopped), Alertmanager reports the covered
  ones suppressed, inhibited by it (/api/v2/alerts), and the webhook receives the covering alert again and again
  but none of the covered ones.
- The file aged three hours, then removed: the textfile alert, then the absent and gone alerts fire.

The rules are the shipped ones with every for: read in seconds instead of minutes, so that the test stays short;
the for: themselves are held by monitoring_alerts. Every server is started here on a free port, each wait is
bounded, and all are stopped at the end."""
import argparse
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import alert_expectations  # noqa: E402
import monitoring_steps  # noqa: E402
from tool_run import Results  # noqa: E402

WAIT_SECONDS = 40
# Alertmanager sends every group again this often, so that a covered alert would be seen if it were not muted.
REPEAT_SECONDS = 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.load(r)


def wait_for(predicate, seconds=WAIT_SECONDS):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            value = predicate()
            if value:
                return value
        except OSError:
            pass
        time.sleep(0.25)
    return None


def without(labels, *names):
    return {k: v for k, v in labels.items() if k not in names}


def firing(prometheus):
    """{(alert name, labels): summary} of the vlmide alerts firing now."""
    alerts = get_json(f"http://127.0.0.1:{prometheus}/api/v1/alerts")["data"]["alerts"]
    return {(a["labels"]["alertname"], alert_expectations.key(without(a["labels"], "alertname"))):
            a["annotations"].get("summary", "") for a in alerts if a["state"] == "firing"}


class Webhook:
    """Alertmanager's receiver: every alert of every notification, with the time it came."""

    def __init__(self):
        self.received = []
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with owner.lock:
                    for a in body.get("alerts", []):
                        owner.received.append((time.monotonic(), a["status"], a["labels"]))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def since(self, moment):
        with self.lock:
            return [(status, labels) for t, status, labels in self.received if t >= moment]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def seconds_rules(source, work):
    """The shipped rules with each for: of N minutes as N seconds."""
    with open(alert_expectations.rules_path(source)) as f:
        document = yaml.safe_load(f)
    for group in document["groups"]:
        for rule in group["rules"]:
            if "for" in rule:
                rule["for"] = re.sub(r"^(\d+)m$", r"\1s", str(rule["for"]))
    path = os.path.join(work, "vlmide-alerts-seconds.yml")
    with open(path, "w") as f:
        yaml.safe_dump(document, f)
    return path


def alertmanager_config(source, work, webhook):
    """The example's configuration, its receiver pointed at the webhook, its waits in seconds."""
    with open(os.path.join(source, "examples", "monitoring", "alertmanager.yml")) as f:
        config = yaml.safe_load(f)
    config["route"].update(group_wait="1s", group_interval="1s", repeat_interval=f"{REPEAT_SECONDS}s")
    for receiver in config["receivers"]:
        for hook in receiver.get("webhook_configs", []):
            hook["url"] = f"http://127.0.0.1:{webhook.port}/vlmide"
    path = os.path.join(work, "alertmanager.yml")
    with open(path, "w") as f:
        yaml.safe_dump(config, f)
    return path


def expected_firing(conditions):
    return {(name, alert_expectations.key(labels)): summary
            for name, alerts in conditions.items() for labels, summary in alerts}


def difference(want, got):
    lines = [f"missing {n} {dict(l)}: {s}" for (n, l), s in want.items() if got.get((n, l)) != s]
    lines += [f"unexpected {n} {dict(l)}: {s}" for (n, l), s in got.items() if (n, l) not in want]
    lines += [f"  firing with summary: {got[k]}" for k in want if k in got and got[k] != want[k]]
    return lines


def alertmanager_state(alertmanager):
    """{(alert name, labels): (state, inhibitedBy)} as Alertmanager holds them now."""
    alerts = get_json(f"http://127.0.0.1:{alertmanager}/api/v2/alerts")
    return {(a["labels"]["alertname"], alert_expectations.key(without(a["labels"], "alertname"))):
            (a["status"]["state"], a["status"]["inhibitedBy"]) for a in alerts}


def check_inhibition(results, title, alertmanager, webhook, source, covered):
    """source: (name, labels) of the covering alert; covered: [(name, labels)] that it must mute."""
    def settled():
        state = alertmanager_state(alertmanager)
        wanted = [(n, alert_expectations.key(l)) for n, l in [source] + covered]
        if any(w not in state for w in wanted):
            return None
        if state[wanted[0]][0] != "active":
            return None
        return state if all(state[w][0] == "suppressed" and state[w][1] for w in wanted[1:]) else None

    state = wait_for(settled)
    seen = (wait_for(lambda: alertmanager_state(alertmanager), 1) or {}) if not state else {}
    results.check(f"{title}: Alertmanager holds {source[0]} active and mutes {len(covered)} alerts",
                  [f"{n} {dict(l)}: {s}" for (n, l), s in seen.items()])
    # A notification already on its way when the inhibition began may still arrive: count from a moment later.
    start = time.monotonic() + 1.5
    time.sleep(1.5 + 3 * REPEAT_SECONDS)

    def matches(labels, name, wanted):
        return labels.get("alertname") == name and all(labels.get(k) == v for k, v in wanted.items())

    sent = [l for status, l in webhook.since(start) if status == "firing"]
    problems = [f"notified though muted: {n} {l}" for n, l in covered if any(matches(s, n, l) for s in sent)]
    if not any(matches(s, source[0], source[1]) for s in sent):
        problems.append(f"{source[0]} was not notified again within {3 * REPEAT_SECONDS} s")
    results.check(f"{title}: the webhook gets {source[0]} again and none of the muted alerts", problems)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    results = Results("monitoring-end-to-end")
    programs = {name: shutil.which(name) for name in
                ("prometheus-node-exporter", "prometheus", "prometheus-alertmanager")}
    if not all(programs.values()):
        results.check("prometheus, prometheus-node-exporter and prometheus-alertmanager are installed "
                      "(scripts/setup.sh)", ["missing: " + ", ".join(n for n, p in programs.items() if not p)])
        return results.finish()
    rules = alert_expectations.load_rules(args.source)
    sim, dump = monitoring_steps.tools(args)
    servers = []
    webhook = Webhook()
    with tempfile.TemporaryDirectory() as work:
        try:
            steps = monitoring_steps.example_steps(sim, dump, work)
            textfiles = os.path.join(work, "textfile_inputs")
            os.mkdir(textfiles)
            target = os.path.join(textfiles, "vlmide.prom")
            exporter, prometheus, alertmanager = free_port(), free_port(), free_port()
            log = open(os.path.join(work, "servers.log"), "w")

            def start(command):
                servers.append(subprocess.Popen(command, stdout=log, stderr=log, stdin=subprocess.DEVNULL))

            start([programs["prometheus-node-exporter"], f"--web.listen-address=127.0.0.1:{exporter}",
                   "--collector.disable-defaults", "--collector.textfile",
                   f"--collector.textfile.directory={textfiles}"])
            start([programs["prometheus-alertmanager"],
                   f"--config.file={alertmanager_config(args.source, work, webhook)}",
                   f"--storage.path={work}/alertmanager", f"--web.listen-address=127.0.0.1:{alertmanager}",
                   # One Alertmanager, no cluster: it listens on nothing else.
                   "--cluster.listen-address="])
            config = os.path.join(work, "prometheus.yml")
            with open(config, "w") as f:
                json.dump({"global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
                           "rule_files": [seconds_rules(args.source, work)],
                           "alerting": {"alertmanagers": [{"static_configs": [
                               {"targets": [f"127.0.0.1:{alertmanager}"]}]}]},
                           "scrape_configs": [{"job_name": "node",
                                               "static_configs": [{"targets": [f"127.0.0.1:{exporter}"]}]}]}, f)
            start([programs["prometheus"], f"--config.file={config}", f"--storage.tsdb.path={work}/tsdb",
                   f"--web.listen-address=127.0.0.1:{prometheus}"])
            host = {"instance": f"127.0.0.1:{exporter}", "job": "node"}

            def publish(index):
                dump.run(["--input", steps[index][2], "--prometheus", "--output", target])

            # Every step of the script, in order, as the scheduled task would have written them.
            most_disks, conditions = {}, []
            failures, worn_checked = [], False
            for index, (step, published, _, _) in enumerate(steps):
                publish(index)
                conditions.append(alert_expectations.device_alerts(step, published, most_disks, host))
                want = expected_firing(conditions[-1])
                if not wait_for(lambda: firing(prometheus) == want):
                    got = wait_for(lambda: firing(prometheus), 1) or {}
                    failures.append(f"after step {index} ({step['step']}):")
                    failures += ["  " + line for line in difference(want, got)]
                disk = worn_disk(conditions[-1])
                if disk and not worn_checked:
                    worn_checked = True
                    check_inhibition(results, f"after step {index} (the SSD worn out)", alertmanager, webhook,
                                     ("VlmideDiskFailed", disk["failed"]), disk["covered"])
            results.check(f"after each of the {len(steps)} steps exactly the expected alerts fire, with their labels "
                          "and summaries", failures)
            results.check("the script wears an SSD out", [] if worn_checked else ["no step with it"])
            fired = {name for c in conditions for name, alerts in c.items() if alerts}
            missing = {"VlmideDiskFailed", "VlmideDiskDegraded", "VlmideSsdWear95", "VlmideSsdWear98",
                       "VlmideLogicalDriveDegraded", "VlmideControllerLostDisk", "VlmideSubServiceNotRunning"} - fired
            results.check("the script reaches the alerts this test is about", [sorted(missing)] if missing else [])

            # The last step stopped the sub-service: it covers every device alert of the host.
            stopped = [(n, l) for n, alerts in conditions[-1].items() for l, _ in alerts
                       if n != "VlmideSubServiceNotRunning"]
            check_inhibition(results, "after the stop", alertmanager, webhook,
                             ("VlmideSubServiceNotRunning", dict(host, severity="critical")), stopped)

            # A healthy file no longer rewritten: three hours old.
            publish(0)
            old = time.time() - 3 * 3600
            os.utime(target, (old, old))
            pattern = re.compile(r"^vlmide\.prom on " + re.escape(host["instance"]) +
                                 r" is 3h 0m \d+s old; the scheduled task does not rewrite it\.$")

            def only_textfile():
                got = firing(prometheus)
                return list(got.items()) if set(n for n, _ in got) == {"VlmideTextfileStale"} else None

            seen = wait_for(only_textfile)
            labels = dict(seen[0][0][1]) if seen else {}
            problems = [] if seen else [f"firing: {wait_for(lambda: firing(prometheus), 1)}"]
            if seen and labels != dict(host, severity="warning"):
                problems.append(f"labels {labels}")
            if seen and not pattern.match(seen[0][1]):
                problems.append(f"summary: {seen[0][1]}")
            results.check("the file three hours old: VlmideTextfileStale fires alone, with its age", problems)

            # The file removed: no vlmide series any more; the alerts of their absence fire, and Alertmanager
            # keeps the one of the whole fleet.
            os.remove(target)
            absent = ("VlmideMetricsAbsent", alert_expectations.key({"severity": "critical"}))
            gone = ("VlmideMetricsGone", alert_expectations.key(dict(host, severity="critical")))
            seen = wait_for(lambda: set(firing(prometheus)) == {absent, gone})
            results.check("the file removed: VlmideMetricsAbsent and VlmideMetricsGone fire, nothing else",
                          [] if seen else [f"firing: {wait_for(lambda: firing(prometheus), 1)}"])
            check_inhibition(results, "the file removed", alertmanager, webhook,
                             ("VlmideMetricsAbsent", {"severity": "critical"}),
                             [("VlmideMetricsGone", dict(host, severity="critical"))])
        finally:
            for server in servers:
                server.terminate()
            for server in servers:
                try:
                    server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()
            webhook.close()
    return results.finish()


def worn_disk(conditions):
    """The disk with a failed, a degraded and both wear alerts at once: {"failed": labels, "covered": [(name,
    labels)]}, or None."""
    def disks(name):
        return {(l["controller"], l["disk"]): l for l, _ in conditions[name]}
    failed = disks("VlmideDiskFailed")
    for k in failed:
        covered = [(n, disks(n)[k]) for n in ("VlmideDiskDegraded", "VlmideSsdWear95", "VlmideSsdWear98")
                   if k in disks(n)]
        if len(covered) == 3:
            return {"failed": failed[k], "covered": covered}
    return None


if __name__ == "__main__":
    sys.exit(main())
