#!/usr/bin/env python3
"""The Grafana dashboard examples/monitoring/vlmide-dashboard.json, as far as it is checked without Grafana: it is
JSON, every panel's query passes promtool as the expression of a recording rule, and it names only metrics that
vlmide-dump writes (for the example machine's steps and a failed read). Every series it selects is limited to the
hosts of its instance variable; every code it shows reads as the word vlmide-dump gives that code in the example's
data sets, with thresholds that colour the bad codes; it shows the textfile's and the publication's age and the
logical drives with their members."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import monitoring_steps  # noqa: E402
from tool_run import Results  # noqa: E402

# The metrics of codes and the decoded fields they come from.
CODE_FIELDS = {
    "vlmide_overall_condition": ("MibStats", "overallCondition"),
    "vlmide_controller_condition": ("Controller", "condition"),
    "vlmide_controller_status": ("Controller", "controllerStatus"),
    "vlmide_disk_condition": ("AtaDisk", "condition"),
    "vlmide_disk_status": ("AtaDisk", "status"),
    "vlmide_disk_wear_status": ("AtaDisk", "wearStatus"),
    "vlmide_logical_drive_condition": ("LogicalDrive", "condition"),
    "vlmide_logical_drive_status": ("LogicalDrive", "status"),
}
# Metrics the dashboard shows that a vlmide-dump of this tree may not write yet; once it writes one of them it must
# write them all.
# Written only where the worker keeps a status record (docs/tools.md); a data set of an older sub-service has none.
JUDGED_ONLY = {"vlmide_publication_stale"}
SELECTOR = re.compile(r"\b((?:vlmide|windows_textfile|node_textfile)_[a-z_]+)\b(\{[^}]*\})?")
METRIC = re.compile(r"\bvlmide_[a-z_]+\b")


def field_mappings(config):
    """{column name, or None for the panel itself: {code: word}} of a panel's value mappings."""
    def words(mappings):
        return {int(code): o["text"] for m in mappings if m.get("type") == "value"
                for code, o in m["options"].items()}

    out = {None: words(config.get("defaults", {}).get("mappings", []))}
    for override in config.get("overrides", []):
        for prop in override["properties"]:
            if prop["id"] == "mappings":
                out[override["matcher"]["options"]] = words(prop["value"])
    return out


def has_thresholds(config):
    steps = list(config.get("defaults", {}).get("thresholds", {}).get("steps", []))
    steps += [s for o in config.get("overrides", []) for p in o["properties"] if p["id"] == "thresholds"
              for s in p["value"]["steps"]]
    return len(steps) >= 2


def code_problems(dashboard, tool_words):
    """Each code metric shown, read through its panel's (or its table column's) mappings, against the words."""
    problems, covered = [], set()
    for p in dashboard["panels"]:
        mappings = field_mappings(p.get("fieldConfig", {}))
        rename = next((t["options"]["renameByName"] for t in p.get("transformations", []) if t["id"] == "organize"),
                      {})
        shows_codes = False
        for target in p.get("targets", []):
            # A table's query is its column, named by the transformation; the first metric of it is what it shows.
            # A graph shows every metric of its queries through the panel's own mappings.
            metrics = METRIC.findall(target["expr"])
            shown = metrics[:1] if p["type"] == "table" else metrics
            for metric in set(shown) & set(CODE_FIELDS):
                shows_codes = True
                column = rename.get(f"Value #{target['refId']}") if p["type"] == "table" else None
                if column not in mappings:
                    problems.append(f"{p['title']}: {metric} has no mappings")
                    continue
                covered.add(metric)
                for code, word in tool_words.get(metric, {}).items():
                    if mappings[column].get(code) != word:
                        problems.append(f"{p['title']}: {metric} {code} reads {mappings[column].get(code)!r}, "
                                        f"vlmide-dump says {word!r}")
        if shows_codes and not has_thresholds(p.get("fieldConfig", {})):
            problems.append(f"{p['title']}: codes without thresholds")
    problems += [f"{m} is shown nowhere in words" for m in sorted(set(CODE_FIELDS) - covered)]
    return problems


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
            for name in set(METRIC.findall(expr)) - written - JUDGED_ONLY:
                problems.append(f"{title}: {name} is not a metric vlmide-dump writes")
        results.check("the queries name only metrics that vlmide-dump writes", problems)

        # The words vlmide-dump gives each code in the example's data sets.
        tool_words = {}
        for _, published, _, _ in monitoring_steps.example_steps(sim, dump, work):
            for metric, (record, field) in CODE_FIELDS.items():
                for fields in monitoring_steps.records(published, record):
                    tool_words.setdefault(metric, {})[fields[field]["value"]] = fields[field]["word"]
        results.check("every code shown reads as vlmide-dump's word for it, with thresholds",
                      code_problems(dashboard, tool_words))

    variables = {v["name"]: v for v in dashboard.get("templating", {}).get("list", [])}
    instance = variables.get("instance", {})
    results.check("an instance variable over the hosts that send vlmide metrics, several at once",
                  [] if instance.get("type") == "query" and "vlmide_" in json.dumps(instance.get("query"))
                  and instance.get("multi") and instance.get("includeAll") else [f"{instance}"])
    unfiltered = [f"{title}: {m.group(0)}" for title, expr in queries for m in SELECTOR.finditer(expr)
                  if 'instance=~"$instance"' not in (m.group(2) or "")]
    results.check("every series selected is limited to the chosen hosts", unfiltered)
    ages = [expr for _, expr in queries if "time() -" in expr]
    results.check("a panel shows the textfile's and the publication's age",
                  [] if any("textfile_mtime_seconds" in e for e in ages) and
                  any("vlmide_publication_timestamp_seconds" in e for e in ages) else [f"{ages}"])
    # The age panel selects the textfile as the alert rule does.
    with open(os.path.join(args.source, "examples", "monitoring", "vlmide-alerts.yml")) as f:
        rules = {r["alert"]: r for g in yaml.safe_load(f)["groups"] for r in g["rules"] if "alert" in r}
    rule_files = set(re.findall(r'file=~"[^"]*"', rules["VlmideTextfileStale"]["expr"]))
    panel_files = {f for e in ages for f in re.findall(r'file=~"[^"]*"', e)}
    results.check("the age panel selects the textfile as the alert does",
                  [] if panel_files and panel_files == rule_files else [f"{panel_files} against {rule_files}"])
    drives = [p for p in dashboard["panels"] if any("vlmide_logical_drive_members" in t["expr"] for t in p["targets"])]
    results.check("logical drives are shown with their members and spares",
                  [] if drives and any("vlmide_logical_drive_spares" in t["expr"] for t in drives[0]["targets"])
                  else ["no panel"])
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
