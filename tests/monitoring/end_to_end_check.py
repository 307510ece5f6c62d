#!/usr/bin/env python3
"""End to end with the real parts, all on loopback: the notifications an operator gets, in order, for each problem.

Each scenario is a host of its own: a node exporter (Debian prometheus-node-exporter, whose textfile collector
reads the same files as the Windows exporter's) over a folder that vlmide-dump --input STEP.json --prometheus
--output writes, as the scheduled task would. One Prometheus server scrapes them all every second with the shipped
rules and sends its alerts to an Alertmanager with the shipped configuration, whose receiver is a webhook served
here. The data sets come from vlmide-sim on the example machine, its sub-service left running (--running), with
the poll interval shortened where the scenario needs it.

All scenarios run at once, phase by phase: every host starts healthy, then shows its problem, then (for some) what
follows it; at the end every file is removed. For each host the webhook's notifications, in order (a repeat of
the one before counted once), must be exactly the scenario's: one notification for each problem, a "resolved" for
no device alert before the alert that explains why its series went, and nothing else.

The rules are the shipped ones with every for: and keep_firing_for: of N minutes read as N seconds, so that the
test stays short; the minutes themselves are held by monitoring_alerts. Every server is started here on a free
port, each wait is bounded, and all are stopped at the end."""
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

# Alertmanager sends every group again this often, so that a muted alert would be seen if it were not muted.
REPEAT_SECONDS = 2
# How long each phase lasts: long enough for every for: (in seconds) it waits on and a few repeats after.
PHASES = [("healthy", 6), ("problem", 12), ("after", 36)]
FINAL_SECONDS = 28
# The example machine's devices the scenarios touch.
SSD = {"controller": "0", "disk": "2"}
ADAPTER_DISK = {"controller": "2", "disk": "4"}
RAID_SET = {"controller": "3", "drive": "0"}

WEAR = {95: {"powerOnHours": 9000, "enduranceUsed": 9600}, 98: {"powerOnHours": 9200, "enduranceUsed": 9850},
        100: {"wornOut": True, "powerOnHours": 9300, "enduranceUsed": 10000}}


def wear(percent):
    return [{"step": "change", "change": "wearLog", "disk": "secondarySsd", "page": WEAR[percent]}, "pollNow"]


POLLING = ["start", "startPolling"]
PULLED = [{"step": "change", "change": "csmiPull", "port": 5, "phy": 2},
          {"step": "change", "change": "csmiRaidSetStatus", "port": 5, "set": 0, "status": "degraded"},
          {"step": "change", "change": "csmiRaidDrive", "port": 5, "set": 0, "serialNumber": "9QM1EFGH",
           "status": "failed"}, "pollNow"]
FAILING = [{"step": "change", "change": "smartVerdict", "disk": "adapterDisk", "verdict": "failing"}, "pollNow"]

# name: (data sets by phase, notifications expected in order). A data set is a script for vlmide-sim (run with
# --running unless it stops), "aged" (the last file three hours old), "stale" (the last data set read 70 s after
# its last refresh at a 2 s interval: a refresh that hangs) or "removed". A notification is (status, alert name,
# device labels).
SCENARIOS = {
    "healthy": ([POLLING], []),
    "wear95": ([POLLING, POLLING + wear(95)], [("firing", "VlmideSsdWear95", SSD)]),
    "wear98": ([POLLING, POLLING + wear(98)], [("firing", "VlmideSsdWear98", SSD)]),
    "worn": ([POLLING, POLLING + wear(100)], [("firing", "VlmideDiskFailed", SSD)]),
    "failing": ([POLLING, POLLING + FAILING], [("firing", "VlmideDiskFailed", ADAPTER_DISK)]),
    "degraded": ([POLLING, POLLING + PULLED], [("firing", "VlmideLogicalDriveDegraded", RAID_SET)]),
    "pulled": ([POLLING, POLLING + PULLED, POLLING + PULLED + ["pollNow"]],
               [("firing", "VlmideLogicalDriveDegraded", RAID_SET)]),
    "removed": ([POLLING, POLLING + wear(100), "removed"],
                [("firing", "VlmideDiskFailed", SSD), ("firing", "VlmideMetricsGone", {})]),
    "aged": ([POLLING, "aged"], [("firing", "VlmideTextfileStale", {})]),
    "not-polling": ([POLLING, POLLING + ["stopPolling"]], [("firing", "VlmideWorkerNotPolling", {})]),
    "stale": ([POLLING, "stale"], [("firing", "VlmidePublicationStale", {})]),
    "stopped": ([POLLING, POLLING + wear(100), POLLING + wear(100) + ["stop"]],
                [("firing", "VlmideDiskFailed", SSD), ("firing", "VlmideSubServiceNotRunning", {})]),
    "stopped-at-first": ([POLLING + wear(100) + ["stop"]], [("firing", "VlmideSubServiceNotRunning", {})]),
}
# The labels that tell one device's notification from another's.
DEVICE_LABELS = ("controller", "disk", "drive")
DEVICE_ALERTS = {"VlmideControllerFailed", "VlmideControllerDegraded", "VlmideDiskFailed", "VlmideDiskDegraded",
                 "VlmideLogicalDriveFailed", "VlmideLogicalDriveDegraded", "VlmideSsdWear95", "VlmideSsdWear98",
                 "VlmideControllerLostDisk"}


def free_ports(count):
    """count distinct free ports: each held until all are chosen, so that none is handed out twice."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.load(r)


def wait_for(predicate, seconds):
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
                        owner.received.append((time.monotonic(), a["status"], a["labels"], a["annotations"]))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def all(self):
        with self.lock:
            return list(self.received)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def seconds_rules(source, work):
    """The shipped rules with each for: and keep_firing_for: of N minutes as N seconds."""
    with open(alert_expectations.rules_path(source)) as f:
        document = yaml.safe_load(f)
    for group in document["groups"]:
        for rule in group["rules"]:
            for key in ("for", "keep_firing_for"):
                if key in rule:
                    rule[key] = re.sub(r"^(\d+)m$", r"\1s", str(rule[key]))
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


def notification(status, labels):
    return (status, labels.get("alertname"), {k: labels[k] for k in DEVICE_LABELS if k in labels})


def sequence(received, instance, until=None):
    """The host's notifications in order, a repeat of the one before counted once."""
    out = []
    for t, status, labels, _ in received:
        if labels.get("instance") != instance or (until is not None and t >= until):
            continue
        n = notification(status, labels)
        if not out or out[-1] != n:
            out.append(n)
    return out


def make_data_sets(sim, dump, work):
    """{script as JSON: step file}: each distinct script of the scenarios run once."""
    files = {}
    for name, (phases, _) in SCENARIOS.items():
        for phase in phases:
            if not isinstance(phase, list):
                continue
            key = json.dumps(phase)
            if key in files:
                continue
            path = os.path.join(work, f"data-{len(files):02d}.json")
            stops = "stop" in phase
            # The interval shortened where the worker stops polling: what fires is the threshold, not the interval.
            timeout = ["--timeout", "2000"] if name == "not-polling" else []
            out = sim.run(["--json", "--script", key] + ([] if stops else ["--running"]) + timeout)
            with open(path, "wb") as f:
                f.write(out.stdout)
            files[key] = path
    # A refresh that hangs: the polling worker's data set at a 2 s interval, read 70 s after its last refresh
    # (more than two intervals and 60 s).
    out = sim.run(["--json", "--script", json.dumps(POLLING), "--running", "--timeout", "2000"])
    document = json.loads(out.stdout)
    later = document["workerStatus"]["fields"]["lastRefreshTimeSeconds"] + 70
    document["workerStatus"]["readTimeSeconds"] = later
    document["published"]["readTimeSeconds"] = later
    files["stale"] = os.path.join(work, "data-stale.json")
    with open(files["stale"], "w") as f:
        json.dump(document, f)
    return files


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
    sim, dump = monitoring_steps.tools(args)
    servers = []
    webhook = Webhook()
    with tempfile.TemporaryDirectory() as work:
        try:
            started = time.monotonic()
            files = make_data_sets(sim, dump, work)
            log = open(os.path.join(work, "servers.log"), "w")

            def start(command):
                servers.append(subprocess.Popen(command, stdout=log, stderr=log, stdin=subprocess.DEVNULL))

            hosts = {}
            ports = free_ports(len(SCENARIOS) + 2)
            prometheus, alertmanager = ports[-2:]
            for name, port in zip(SCENARIOS, ports):
                folder = os.path.join(work, "textfile-" + name)
                os.mkdir(folder)
                hosts[name] = {"folder": folder, "target": os.path.join(folder, "vlmide.prom"),
                               "instance": f"127.0.0.1:{port}"}
                start([programs["prometheus-node-exporter"], f"--web.listen-address=127.0.0.1:{port}",
                       "--collector.disable-defaults", "--collector.textfile",
                       f"--collector.textfile.directory={folder}"])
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
                           "scrape_configs": [{"job_name": "node", "static_configs": [
                               {"targets": [h["instance"] for h in hosts.values()]}]}]}, f)
            start([programs["prometheus"], f"--config.file={config}", f"--storage.tsdb.path={work}/tsdb",
                   f"--web.listen-address=127.0.0.1:{prometheus}"])

            def publish(host, data):
                target = host["target"]
                if data == "removed":
                    if os.path.exists(target):
                        os.remove(target)
                elif data == "aged":
                    old = time.time() - 3 * 3600
                    os.utime(target, (old, old))
                else:
                    path = files[data if data == "stale" else json.dumps(data)]
                    dump.run(["--input", path, "--prometheus", "--output", target])

            for name, host in hosts.items():
                publish(host, SCENARIOS[name][0][0])
            # Every target scraped and every rule evaluated once before the clock of the phases starts.
            up = wait_for(lambda: all(r["health"] == "up" for r in get_json(
                f"http://127.0.0.1:{prometheus}/api/v1/targets")["data"]["activeTargets"]) and len(get_json(
                    f"http://127.0.0.1:{prometheus}/api/v1/targets")["data"]["activeTargets"]) == len(hosts), 30)
            results.check(f"Prometheus scrapes the {len(hosts)} hosts", [] if up else ["not all targets up"])
            for index, (phase, seconds) in enumerate(PHASES):
                if index > 0:
                    for name, host in hosts.items():
                        phases = SCENARIOS[name][0]
                        if index < len(phases):
                            publish(host, phases[index])
                time.sleep(seconds)
            final = time.monotonic()
            for host in hosts.values():
                publish(host, "removed")
            absent = wait_for(lambda: any(n[1] == "VlmideMetricsAbsent" and n[0] == "firing" for n in
                                          [notification(s, l) for _, s, l, _ in webhook.all()]), FINAL_SECONDS)
            time.sleep(max(0.0, FINAL_SECONDS - (time.monotonic() - final)))
            received = webhook.all()

            for name, (_, expected) in SCENARIOS.items():
                got = sequence(received, hosts[name]["instance"], until=final)
                results.check(f"{name}: the webhook's notifications in order are {expected or 'none'}",
                              [] if got == expected else [f"got {got}"])
            # Every alert names its device and says its state in words.
            worded = [(l.get("alertname"), a.get("summary", "")) for _, s, l, a in received if s == "firing"]
            results.check("every notified alert has a summary and a description, and none says \"other\"",
                          [f"{n}: {s}" for n, s in worded if not s or re.search(r"\bother\b", s)] +
                          [f"{l.get('alertname')}: no description" for _, s, l, a in received
                           if s == "firing" and not a.get("description")])
            # Every file removed: the fleet's alert, and no device alert resolved before it or after it.
            resolved = [notification(s, l) for t, s, l, _ in received
                        if t >= final and s == "resolved" and l.get("alertname") in DEVICE_ALERTS]
            results.check("every file removed: VlmideMetricsAbsent is notified, and no device alert resolves",
                          ([] if absent else ["VlmideMetricsAbsent was not notified"]) +
                          [f"resolved: {r}" for r in resolved])
            results.check("the whole test took under 3 minutes",
                          [] if time.monotonic() - started < 180 else [f"{time.monotonic() - started:.0f} s"])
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


if __name__ == "__main__":
    sys.exit(main())
