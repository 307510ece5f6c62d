"""The example machine's script as metrics: each step's data set (carried forward where a step changed nothing),
written to a file and turned into metrics by vlmide-dump --input ... --prometheus, as the textfile task would."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from tool_run import Tool  # noqa: E402

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_metrics(text):
    """{(name, ((label, value), ...)): value} of the exposition text."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        labels = tuple(LABEL.findall(m.group(2) or ""))
        samples[(m.group(1), labels)] = m.group(3)
    return samples


def example_steps(sim, dump, work):
    """[(step, published, step file, metrics text)] for every step of the built-in example's script."""
    document = json.loads(sim.run(["--json"]).stdout)
    published = None
    steps = []
    for i, step in enumerate(document["steps"]):
        published = step["published"] or published
        path = os.path.join(work, f"step{i:02d}.json")
        with open(path, "w") as f:
            json.dump(dict(step, published=published), f)
        text = dump.run(["--input", path, "--prometheus"]).stdout.decode()
        steps.append((step, published, path, text))
    return steps


def records(published, record):
    return [v["fields"] for k in published["keys"] for v in k["values"] if v["record"] == record and v["fields"]]


def tools(args):
    return Tool(args.sim), Tool(args.dump)
