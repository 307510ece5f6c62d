#!/usr/bin/env python3
"""End to end with the real parts: vlmide-dump --input STEP.json --prometheus --output writes the example's steps
into a folder; a node exporter's textfile collector (Debian prometheus-node-exporter, which reads the same files
as the Windows exporter's) serves it on a loopback port; a Prometheus server on loopback scrapes it every second
with the alert rules loaded. After the worn SSD's step the wear alerts fire, after the stop the staleness alert,
as Prometheus's own /api/v1/alerts reports them. Both servers are started here, bounded in time, and stopped."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import monitoring_steps  # noqa: E402
from tool_run import Results  # noqa: E402

WAIT_SECONDS = 40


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
        time.sleep(0.5)
    return None


def firing(prometheus):
    alerts = get_json(f"http://127.0.0.1:{prometheus}/api/v1/alerts")["data"]["alerts"]
    return {(a["labels"]["alertname"], a["labels"].get("controller"), a["labels"].get("disk"))
            for a in alerts if a["state"] == "firing"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    results = Results("monitoring-end-to-end")
    exporter_program = shutil.which("prometheus-node-exporter")
    prometheus_program = shutil.which("prometheus")
    if not exporter_program or not prometheus_program:
        results.check("prometheus and prometheus-node-exporter are installed (scripts/setup.sh)",
                      ["missing: " + ", ".join(n for n, p in [("prometheus", prometheus_program),
                                                              ("prometheus-node-exporter", exporter_program)]
                                               if not p)])
        return results.finish()
    rules = os.path.abspath(os.path.join(args.source, "examples", "monitoring", "vlmide-alerts.yml"))
    sim, dump = monitoring_steps.tools(args)
    servers = []
    with tempfile.TemporaryDirectory() as work:
        try:
            steps = monitoring_steps.example_steps(sim, dump, work)
            textfiles = os.path.join(work, "textfile_inputs")
            os.mkdir(textfiles)
            target = os.path.join(textfiles, "vlmide.prom")
            exporter, prometheus = free_port(), free_port()
            log = open(os.path.join(work, "servers.log"), "w")
            servers.append(subprocess.Popen(
                [exporter_program, f"--web.listen-address=127.0.0.1:{exporter}", "--collector.disable-defaults",
                 "--collector.textfile", f"--collector.textfile.directory={textfiles}"],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL))
            config = os.path.join(work, "prometheus.yml")
            with open(config, "w") as f:
                json.dump({"global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
                           "rule_files": [rules],
                           "scrape_configs": [{"job_name": "node",
                                               "static_configs": [{"targets": [f"127.0.0.1:{exporter}"]}]}]}, f)
            servers.append(subprocess.Popen(
                [prometheus_program, f"--config.file={config}", f"--storage.tsdb.path={work}/tsdb",
                 f"--web.listen-address=127.0.0.1:{prometheus}"],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL))

            def publish(index):
                dump.run(["--input", steps[index][2], "--prometheus", "--output", target])

            # The step after which the SSD had used 98 % (the first with both wear alerts), then the stop.
            worn = next(i for i, (_, published, _, _) in enumerate(steps)
                        if any(d["wearUsed"]["value"] != 0xFFFFFFFF and d["wearUsed"]["value"] >= 9800
                               for d in monitoring_steps.records(published, "AtaDisk")))
            stopped = next(i for i, (step, _, _, _) in enumerate(steps) if not step["subService"]["running"])
            ssd = next((str(d["controllerIndex"]["value"]), str(d["diskIndex"]["value"]))
                       for d in monitoring_steps.records(steps[worn][1], "AtaDisk")
                       if d["wearUsed"]["value"] != 0xFFFFFFFF and d["wearUsed"]["value"] >= 9800)

            publish(worn)
            wanted = {("VlmideSsdWear95",) + ssd, ("VlmideSsdWear98",) + ssd}
            seen = wait_for(lambda: firing(prometheus) if wanted <= firing(prometheus) else None)
            results.check(f"after step {worn} the wear alerts fire for controller {ssd[0]} disk {ssd[1]}",
                          [] if seen else [f"firing: {wait_for(lambda: firing(prometheus), 1)}"])
            stale = wait_for(lambda: "VlmideSubServiceNotRunning" not in {a for a, _, _ in firing(prometheus)}, 5)
            results.check("while the sub-service runs, no staleness alert", [] if stale else ["it fired"])

            publish(stopped)
            wanted = {("VlmideSubServiceNotRunning", None, None)}
            seen = wait_for(lambda: wanted <= firing(prometheus))
            results.check(f"after step {stopped} (stop) the staleness alert fires",
                          [] if seen else [f"firing: {wait_for(lambda: firing(prometheus), 1)}"])
        finally:
            for server in servers:
                server.terminate()
            for server in servers:
                try:
                    server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
