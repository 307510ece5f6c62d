#!/usr/bin/env python3
"""The Grafana dashboard examples/monitoring/vlmide-dashboard.json, as far as it is checked without Grafana: it is
JSON, every panel's query passes promtool as the expression of a recording rule, and it names only metrics that
vlmide-dump writes (for the example machine's steps and a failed read)."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import monitoring_steps  # noqa: E402
from tool_run import Results  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    results = Results("dashboard")
    with open(os.path.join(args.source, "examples", "monitoring", "vlmide-dashboard.json")) as f:
        try:
            dashboard = json.load(f)
        except ValueError as e:
            results.check("the dashboard is JSON", [str(e)])
            return results.finish()
    queries = [(p["title"], t["expr"]) for p in dashboard["panels"] for t in p.get("targets", [])]
    results.check("every panel has a query", [p["title"] for p in dashboard["panels"] if not p.get("targets")])

    sim, dump = monitoring_steps.tools(args)
    with tempfile.TemporaryDirectory() as work:
        rules = os.path.join(work, "panels.yml")
        with open(rules, "w") as f:
            json.dump({"groups": [{"name": "dashboard", "rules": [{"record": f"dashboard:panel_{i}", "expr": e}
                                                                   for i, (_, e) in enumerate(queries)]}]}, f)
        out = subprocess.run(["promtool", "check", "rules", rules], capture_output=True, text=True)
        results.check(f"the {len(queries)} panel queries pass promtool as recording rules",
                      [] if out.returncode == 0 else [out.stdout + out.stderr])

        written = set()
        for _, _, _, text in monitoring_steps.example_steps(sim, dump, work):
            written |= {name for name, _ in monitoring_steps.parse_metrics(text)}
        failed = os.path.join(work, "failed.json")
        with open(failed, "w") as f:
            json.dump({"subService": {"running": False}, "published": {"result": 2, "keys": []}}, f)
        written |= {n for n, _ in monitoring_steps.parse_metrics(dump.run(["--input", failed, "--prometheus"],
                                                                          check=False).stdout.decode())}
        problems = []
        for title, expr in queries:
            for name in set(re.findall(r"\bvlmide_[a-z_]+\b", expr)) - written:
                problems.append(f"{title}: {name} is not a metric vlmide-dump writes")
        results.check("the queries name only metrics that vlmide-dump writes", problems)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
