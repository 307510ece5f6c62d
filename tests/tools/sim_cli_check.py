#!/usr/bin/env python3
"""vlmide-sim and vlmide-dump as a person runs them: the built-in example is the file under examples/, every
document they print matches docs/vlmide-tools.schema.json (and a document that does not is caught), a mistake in
a machine file, a script or a change is refused with its place before anything runs and leaves the registry as
it was, and a script that leaves the sub-service running is stopped by the tool."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import published_fixture  # noqa: E402
import schema_check  # noqa: E402
from tool_run import Results, Tool, WineServerKept  # noqa: E402

REFUSALS = [
    # (what, machine file text or None, extra arguments, start of the message after "vlmide-sim: ")
    ("a field of a wrong type", '{"scsiPorts": [{"port": "two"}]}', [], "{file}: scsiPorts[0].port"),
    ("an unknown section", '{"frob": 1}', [], "{file}: frob"),
    ("not JSON", '{"scsiPorts": [', [], "{file}: not JSON: line 1, column 16: "),
    ("not JSON on a later line", '{\n  "scsiPorts": [\n    {"port": 0,}\n  ]\n}', [],
     "{file}: not JSON: line 3, column 16: "),
    ("a command-line script that is not JSON", "{}", ["--script", '["start", stop]'],
     "--script: not JSON: line 1, column 11: "),
    ("an unknown step", '{"script": ["start", "poll"]}', [], '{file}: script[1].step: "poll" is not a step'),
    ("a wait without ms", '{"script": ["start", {"step": "wait"}]}', [], "{file}: script[1].ms"),
    ("a change nobody makes", '{"script": [{"step": "change", "change": "meltDown"}]}', [],
     '{file}: script[0].change: no device model makes the change "meltDown"'),
    ("a change to a controller the machine lacks",
     '{"script": ["start", {"step": "change", "change": "csmiStatus", "port": 9, "status": "failed"}]}', [],
     "{file}: script[1].port: the machine has no CSMI controller on port 9"),
    ("a bad step given on the command line", "{}", ["--script", '["start", {"step": "holdMutex", "ms": "long"}]'],
     "--script[1].ms"),
    ("a command-line script that is no array", "{}", ["--script", '{"steps": []}'],
     "--script: expected an array of steps"),
    ("a machine file that is not there", None, ["/no/such/machine.json"], "/no/such/machine.json: cannot read"),
    # A directory is said to be one, not taken for text that is not JSON; a key given twice is refused, not lost.
    ("a machine file that is a directory", None, ["{dir}"], "{dir}: a directory, not a file"),
    ("a script file that is a directory", "{}", ["--script", "{dir}"], '--script: "{dir}": a directory, not a file'),
    ("a key given twice in a machine file", '{"scsiPorts": [{"port": 0, "driver": "atapi"}], "scsiPorts": []}', [],
     "{file}: duplicate key at scsiPorts"),
    ("a key given twice in a script step", "{}", ["--script", '["start", {"step": "wait", "ms": 1, "ms": 2}]'],
     "--script: duplicate key at [1].ms"),
    ("a file field naming a directory", '{"ataDisks": {"a": {"identifyFile": "{dir}"}}}', [],
     '{file}: ataDisks.a.identifyFile: "{dir}" is a directory, not a file'),
    # Nesting is bounded while parsing, before any tree is built that a deep copy or walk could overflow on.
    ("a script step nested 100,000 deep", '{"script": ["start", ' + "[" * 100000 + "]" * 100000 + "]}", [],
     "{file}: nesting deeper than 64 levels at script[1]" + "[0]" * 62),
    ("a command-line script step nested 10,000 deep", "{}", ["--script", '["start", ' + "[" * 10000 + "]" * 10000 + "]"],
     "--script: nesting deeper than 64 levels at [1]" + "[0]" * 62),
    ("a machine section nested 66 deep", '{"scsiPorts": [' + '{"a": ' * 64 + "1" + "}" * 64 + "]}", [],
     "{file}: nesting deeper than 64 levels at scsiPorts[0]" + ".a" * 62),
]

OPTION_REFUSALS = [
    # (tool, arguments, start of the message after the tool's name and ": ")
    ("sim", ["--timeout", "-5"], "--timeout"),
    ("sim", ["--timeout=-5"], "--timeout"),
    ("sim", ["--timeout", "5000000000"], "--timeout"),
    ("sim", ["--timeout", "ten"], '--timeout: "ten" is not a number'),
    ("sim", ["--timeout", "5s"], '--timeout: "5s" is not a number'),
    ("sim", ["--timeout-size", "x"], '--timeout-size: "x" is not a number'),
    ("sim", ["--script", ""], "--script: empty: give a JSON array of steps or a file holding one"),
    ("dump", ["--mutex-wait", "soon"], '--mutex-wait: "soon" is not a number'),
    ("dump", ["--disk", "1"], '--disk: "1" is not CONTROLLER:INDEX'),
    ("dump", ["--disk", "0:1", "--drive", "0:0"], "--disk excludes --drive"),
    ("dump", ["--disk", "0:1", "--json"], "--json excludes --disk"),
    ("sim", ["--timeout-size", "33"], "--timeout-size"),
    ("sim", ["--timeout-type", "word"], "--timeout-type"),
    ("sim", ["--frobnicate"], "The following argument was not expected: --frobnicate"),
    ("sim", ["--empty", "machine.json"], ""),
    ("dump", ["--mutex-wait", "600001"], "--mutex-wait"),
    ("dump", ["--mutex-wait", "-1"], "--mutex-wait"),
    ("dump", ["--json", "--prometheus"], "--json excludes --prometheus"),
    ("dump", ["--input"], "--input"),
]


def published_version(document):
    for key in document["published"]["keys"]:
        for value in key["values"]:
            if value["record"] == "SoftwareRevisions" and value["fields"]:
                f = value["fields"]
                return f"{f['major']['value']}.{f['minor']['value']}.{f['release']['value']}"
    return None


def check_default_and_full_text(results, sim, example):
    """The default run shows the data set whole after start-up and at the end and, between, each change as
    words; --full shows it whole after every change; tables stay within 120 columns either way."""
    default = sim.run([]).stdout.decode()
    full = sim.run(["--full"]).stdout.decode()
    problems = []
    if default.count("Published data set: HKLM") != 2 or "At the end:" not in default.splitlines():
        problems.append(f"the whole data set {default.count('Published data set: HKLM')} times by default")
    changes = [line.strip() for line in default.splitlines() if line.startswith("    changed ")]
    if not any(re.match(r"changed AtaDisk00\w\.wearStatus: 4 95% or more used -> 5 98% or more used$", c)
               for c in changes):
        problems.append(f"no wear status change among {changes[:12]}")
    if "    changed " in full or full.count("Published data set: HKLM") <= 2:
        problems.append("--full shows changes, or the whole data set no more often than the default")
    for name, text in (("default", default), ("--full", full)):
        # Tables, step heads, comments and changes alike.
        wide = [line for line in text.splitlines() if len(line) > 120]
        if wide:
            problems.append(f"{name}: {len(wide)} lines over 120 columns, such as {wide[0][:140]!r}")
    results.check("default text: the data set at start-up and the end, changes as words between; --full; "
                  "120 columns", problems)


def check_examples_width(results, sim, source):
    """Every example machine (default text and --full) and every example script, on the first example machine it
    runs on, prints no line wider than docs/tools.md's 120 columns, and echoes its change steps in words, not as
    JSON."""
    examples = os.path.join(source, "examples")
    machines = sorted(os.path.join(examples, n) for n in os.listdir(examples) if n.endswith(".json"))
    scripts = sorted(os.path.join(examples, "scripts", n) for n in os.listdir(os.path.join(examples, "scripts"))
                     if n.endswith(".json"))
    runs = [(os.path.basename(m) + extra, [m] + ([extra] if extra else [])) for m in machines for extra in ("", "--full")]
    problems = []
    for script in scripts:
        for machine in [None] + machines:
            arguments = ["--script", script] + ([machine] if machine else [])
            if sim.run(arguments, check=False).returncode == 0:
                runs.append((os.path.basename(script) + " on " + (os.path.basename(machine) if machine else
                                                                   "the built-in example"), arguments))
                break
        else:
            problems.append(f"{os.path.basename(script)} runs on no example machine")
    for name, arguments in runs:
        out = sim.run(arguments, check=False)
        lines = out.stdout.decode(errors="replace").splitlines()
        if out.returncode != 0 or not lines:
            problems.append(f"{name}: exit {out.returncode}")
        problems += [f"{name}: {len(line)} columns: {line[:130]}" for line in lines if len(line) > 120]
        problems += [f"{name}: a change step echoed as JSON: {line[:130]}" for line in lines
                     if "; change " in line and ("{" in line or '":' in line)]
    results.check(f"every example machine and script ({len(runs)} runs) within 120 columns, change steps in words",
                  problems)


def check_words_pointer(results, sim, dump, source, work):
    """The text views name the glossary on their second line, and docs/tools.md has it, with each of its words."""
    pointer = "  words: docs/tools.md, Words of the output"
    problems = []
    default = sim.run([]).stdout.decode(errors="replace").splitlines()
    titles = [i for i, line in enumerate(default) if line.startswith("Published data set: HKLM")]
    if not titles or any(i + 1 >= len(default) or default[i + 1] != pointer for i in titles):
        problems.append(f"vlmide-sim's data set titles at {titles} are not followed by {pointer!r}")
    saved = os.path.join(work, "words.json")
    with open(saved, "wb") as f:
        f.write(sim.run(["--json"]).stdout)
    one = dump.run(["--input", saved, "--disk", "0:0"], check=False).stdout.decode(errors="replace").splitlines()
    at = [i for i, line in enumerate(one) if line.startswith("AtaDisk000: controller 0")]
    if not at or at[0] + 1 >= len(one) or one[at[0] + 1] != pointer:
        problems.append(f"vlmide-dump --disk does not name the glossary under its title: {one[:8]}")
    with open(os.path.join(source, "docs", "tools.md"), encoding="utf-8") as f:
        page = f.read()
    section = page.split("\n## Words of the output\n", 1)
    if len(section) != 2:
        problems.append("docs/tools.md has no section \"Words of the output\"")
    else:
        body = section[1].split("\n## ", 1)[0]
        problems += [f"the glossary lacks {w}" for w in ("**condition** and **status.**", "**rollup.**", "**phy.**",
                                                         "**CSMI.**", "**XIDE.**") if w not in body]
    results.check("the text views name the glossary of docs/tools.md, which explains condition and status, rollup, "
                  "phy, CSMI and XIDE", problems)


def disk_wear(published):
    return max([v["fields"]["wearUsed"]["value"] for k in published["keys"] for v in k["values"]
                if v["record"] == "AtaDisk" and v["fields"] and v["fields"]["wearUsed"]["value"] != 0xFFFFFFFF]
               or [0])


def check_health_over_steps(results, dump, schema, document, work):
    """vlmide-dump -H on the data set after each step of the example: the wear bit from the step whose SSD
    crossed 95 %, the stale bit once the sub-service stopped; the other views' exit status stays 0."""
    published = None
    problems = []
    for i, step in enumerate(document["steps"]):
        published = step["published"] or published
        path = os.path.join(work, f"step{i}.json")
        with open(path, "w") as f:
            json.dump(dict(step, published=published), f)
        out = dump.run(["-H", "--input", path], check=False)
        # Stale when no worker runs, and when the one that runs is not polling (its status record says so).
        polling = (step["workerStatus"]["fields"] or {}).get("workerStateName") == "polling"
        wanted = (32 if disk_wear(published) >= 9500 else 0) | (0 if step["subService"]["running"] and polling else 4)
        if out.returncode & (32 | 4) != wanted:
            problems.append(f"step {i} {step['step']}: exit {out.returncode}, wear and stale bits {wanted} wanted: "
                            + out.stdout.decode(errors="replace"))
        if not out.stdout.decode().rstrip("\n").split("\n")[-1].startswith("verdict: "):
            problems.append(f"step {i}: no verdict line")
        if dump.run(["--input", path], check=False).returncode != 0:
            problems.append(f"step {i}: the table view exited non-zero")
    last = document["steps"][-1]
    if last["subService"]["running"] or not any(s["subService"]["running"] for s in document["steps"]):
        problems.append(f"sub-service running after each step: {[s['subService'] for s in document['steps']]}")
    saved = json.loads(dump.run(["--json", "--input", os.path.join(work, f"step{len(document['steps']) - 1}.json")])
                       .stdout)
    if saved["subService"]["running"] is not False:
        problems.append(f"the saved step's subService came back as {saved['subService']}")
    problems += schema_errors(schema, saved)
    results.check("vlmide-dump -H over the example's steps: the wear bit from 95 %, the stale bit after stop",
                  problems)


def check_health_judgements(results, dump, schema, document, work):
    """-H on what a reader meets: a whole vlmide-sim document (its last step's sub-service), a data set that is
    not whole, a publication that stopped moving; --json -H under the schema; one device with --disk and --drive;
    -q; standard input."""
    whole = os.path.join(work, "whole.json")
    with open(whole, "w") as f:
        json.dump(document, f)
    out = dump.run(["-H", "--input", whole], check=False)
    wanted = 4 | 8 | 16 | 32
    results.check("-H of a whole vlmide-sim document whose last step stopped the sub-service: 60",
                  [] if out.returncode == wanted else [f"exit {out.returncode}: {out.stdout.decode()}"])

    def saved(name, **kw):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            json.dump(published_fixture.document(**kw), f)
        return path

    root = "HKLM\\SYSTEM\\VelmarStorage\\Ide"
    cases = [
        ("a 1-byte disk value", saved("cut.json", extra_values=[("AtaDisk002", bytes(1))]),
         "not whole: AtaDisk002: 1 bytes, where AtaDisk values have 121"),
        ("the AtaDisk key missing", saved("nodisks.json", drop_keys=(root + "\\AtaDisk",)),
         "not whole: the key " + root + "\\AtaDisk is missing"),
    ]
    for what, path, line in cases:
        out = dump.run(["-H", "--input", path], check=False)
        text = out.stdout.decode(errors="replace")
        problems = [] if out.returncode & 64 else [f"exit {out.returncode}, no bit 64"]
        if line not in text:
            problems.append(f"no line {line!r} in {text}")
        if "verdict: PASSED" in text:
            problems.append("PASSED")
        results.check(f"-H of a data set with {what}: bit 64 with its line, never PASSED", problems)
    # Alone, the missing key is the only problem: UNKNOWN, 64.
    alone = saved("alone.json", drop_keys=(root + "\\AtaDisk", root + "\\LogicalDrive", root + "\\Controller"))
    with open(alone) as f:
        doc = json.load(f)
    doc["published"]["keys"][0]["values"][0]["hex"] = published_fixture.header(2, 60).hex()
    with open(alone, "w") as f:
        json.dump(doc, f)
    out = dump.run(["-H", "--input", alone], check=False)
    results.check("-H with disks that cannot be seen and nothing else wrong: UNKNOWN, exit 64",
                  [] if out.returncode == 64 and "verdict: UNKNOWN, exit status 64" in out.stdout.decode()
                  else [f"exit {out.returncode}: {out.stdout.decode()}"])

    polling = published_fixture.worker_status(2, 60000, 1798200000.0)
    stale = saved("stale.json", published_at=1798200000.0, read_at=1798200181.0, running=True, status=polling)
    fresh = saved("fresh.json", published_at=1798200000.0, read_at=1798200180.0, running=True, status=polling)
    # Today's data set of a CSMI-only machine: keys a month old, the worker polling every hour, refreshed 2 h ago.
    hourly = published_fixture.worker_status(2, 3600000, 1798200000.0)
    steady = saved("steady.json", published_at=1798200000.0 - 30 * 86400, read_at=1798207200.0, running=True,
                   status=hourly)
    hung = saved("hung.json", published_at=1798200000.0 - 30 * 86400, read_at=1798207261.0, running=True,
                 status=hourly)
    idle = saved("idle.json", published_at=1798200000.0, read_at=1798300000.0, running=True,
                 status=published_fixture.worker_status(1, 3600000, 1798200000.0, since=1798200030.0))
    older = saved("older.json", published_at=1798200000.0 - 30 * 86400, read_at=1798300000.0, running=True)
    problems = []
    for path, bit in [(stale, 4), (fresh, 0), (steady, 0), (hung, 4), (idle, 4), (older, 0)]:
        out = dump.run(["-H", "--input", path], check=False)
        if out.returncode & 4 != bit:
            problems.append(f"{os.path.basename(path)}: exit {out.returncode}: {out.stdout.decode()}")
        if "no disk is published" in out.stdout.decode():
            problems.append(f"{os.path.basename(path)}: says no disk is published")
    expect = [(stale, "stale: the last refresh ended 181 s before the read, more than two poll intervals and 60 s "
                      "(180 s), while the worker is polling every 1 min"),
              (stale, "sub-service: running, polling every 1 min"),
              (stale, "publication: 2026-12-25T12:00:00.000Z, read 181 s later"),
              (hung, "more than two poll intervals and 60 s (7260 s), while the worker is polling every 1 h"),
              (idle, "sub-service: running, not polling since 2026-12-25T12:00:30.000Z"),
              (idle, "stale: the worker runs but is not polling, since 2026-12-25T12:00:30.000Z (99970 s before "
                     "the read)"),
              (older, "not judged: no worker status record is published")]
    for path, line in expect:
        text = dump.run(["-H", "--input", path], check=False).stdout.decode()
        # A line whole where it is one ("sub-service: ..."), a part of one otherwise.
        whole = line.startswith("sub-service: ")
        if (line not in text.splitlines()) if whole else (line not in text):
            problems.append(f"{os.path.basename(path)}: no {line!r} in: {text}")
    results.check("-H judges the worker by its status record: a refresh 181 s old at 1 min stale (4), 180 s not; "
                  "hourly 7261 s stale, 7200 s not, however old the keys; not polling stale with its time; no "
                  "record not judged", problems)

    out = dump.run(["--json", "-H", "--input", stale], check=False)
    problems = [f"exit {out.returncode}"] if out.returncode != 4 | 8 | 16 | 32 else []
    j = json.loads(out.stdout)
    problems += schema_errors(schema, j)
    health = j.get("health", {})
    if health.get("verdict") != "FAILED" or health.get("status") != out.returncode:
        problems.append(f"health {health.get('verdict')} {health.get('status')}")
    places = {(p["tag"], p["value"]) for p in health.get("problems", [])}
    for wanted in [("stale", None), ("failed", "AtaDisk000"), ("wear", "AtaDisk000"), ("degraded", "LogicalDrive000")]:
        if wanted not in places:
            problems.append(f"no problem {wanted} in {sorted(places, key=str)}")
    if j.get("publication", {}).get("staleness") != "stale" or j["publication"].get("refreshAgeSeconds") != 181 \
            or j["publication"].get("worker") != "running, polling every 1 min":
        problems.append(f"publication {j.get('publication')}")
    results.check("--json -H: a health member with the verdict and each problem's place, under the schema",
                  problems)
    bad = json.loads(out.stdout)
    bad["health"]["problems"][0]["bit"] = 3
    results.check("the schema check catches a health problem with no bit of its own",
                  [] if schema_errors(schema, bad) else ["accepted bit 3"])

    cut = os.path.join(work, "cut.json")
    out = dump.run(["--disk", "0:1", "--input", cut], check=False)
    text = out.stdout.decode()
    # Another disk's value cut short, or worn out, is no problem of this one.
    problems = [] if out.returncode == 0 else [f"exit {out.returncode}"]
    for wanted in ["AtaDisk001: controller 0, disk 1", "  model ", "VELMAR HDD 500", "  capacityMB ",
                   "476940 MiB", "  sataSpeed ", "2 1.5 Gb/s", "verdict: PASSED"]:
        if wanted not in text:
            problems.append(f"no {wanted!r} in {text}")
    if "AtaDisk000" in text or "AtaDisk002" in text:
        problems.append("another disk's problem: " + text)
    out = dump.run(["--disk", "0:0", "-q", "--input", fresh], check=False)
    quiet = out.stdout.decode()
    if out.returncode != 8 | 16 | 32 or "failed: AtaDisk000" not in quiet or "verdict" in quiet or \
            "source:" in quiet:
        problems.append(f"--disk 0:0 -q: exit {out.returncode}: {quiet}")
    out = dump.run(["--drive", "0:0", "--input", fresh], check=False)
    if out.returncode != 8 or "LogicalDrive000: controller 0, logical drive 0" not in out.stdout.decode() or \
            "AtaDisk001" not in out.stdout.decode():
        problems.append(f"--drive 0:0: exit {out.returncode}: {out.stdout.decode()}")
    nodisks = os.path.join(work, "nodisks.json")
    out = dump.run(["--disk", "0:1", "--input", nodisks], check=False)
    if out.returncode & 64 == 0 or "not whole: the key" not in out.stdout.decode():
        problems.append(f"--disk with the AtaDisk key missing: exit {out.returncode}: {out.stdout.decode()}")
    for arguments, said in [(["--disk", "0:9"], "no AtaDisk value of controller 0 has diskIndex 9"),
                            (["--disk", "zero"], "is not CONTROLLER:INDEX"),
                            (["--drive", "0:300"], "is not CONTROLLER:INDEX")]:
        out = dump.run(arguments + ["--input", fresh], check=False)
        if out.returncode != 2 or said not in out.stderr.decode():
            problems.append(f"{arguments}: exit {out.returncode}, said {out.stderr.decode()!r}")
    results.check("--disk and --drive: one device's record as words and its own health; -q the problems alone",
                  problems)

    problems = []
    out = dump.run(["-q", "--input", fresh], check=False)
    lines = out.stdout.decode().rstrip("\n").split("\n")
    if out.returncode != 8 | 16 | 32 or not all(line.split(":")[0] in ("failed", "degraded", "wear") for line in lines):
        problems.append(f"-q: exit {out.returncode}: {out.stdout.decode()}")
    # Through files, not pipes, as tool_run explains for Wine.
    with open(fresh, "rb") as f, tempfile.TemporaryFile() as printed:
        code = subprocess.run(dump.command(["-H", "--input", "-"]), stdin=f, stdout=printed,
                              stderr=subprocess.DEVNULL, timeout=120).returncode
        printed.seek(0)
        text = printed.read()
    if code != 8 | 16 | 32 or b"source: standard input" not in text:
        problems.append(f"--input -: exit {code}: {text[:300]!r}")
    out = dump.run(["--input", work], check=False)
    if out.returncode != 2 or "a directory, not a file" not in out.stderr.decode():
        problems.append(f"--input DIRECTORY: exit {out.returncode}, said {out.stderr.decode()!r}")
    out = dump.run(["--input", os.path.join(work, "absent.json")], check=False)
    if out.returncode != 2 or "cannot read (no such file)" not in out.stderr.decode():
        problems.append(f"--input of no file: said {out.stderr.decode()!r}")
    results.check("-q alone prints the problems; --input - reads standard input; a file that cannot be read says why",
                  problems)


def comparable(dump_json):
    """A vlmide-dump document without what changes from one read to the next: when it was read, and so the age."""
    doc = json.loads(dump_json)
    doc.pop("publication", None)
    doc["published"].pop("readTime", None)
    doc["published"].pop("readTimeSeconds", None)
    doc["workerStatus"].pop("readTime", None)
    doc["workerStatus"].pop("readTimeSeconds", None)
    return doc


def schema_errors(schema, document):
    # The document's own alternative first, for messages that name the place; then the schema as a whole.
    which = {"vlmide-sim": "simDocument", "vlmide-dump": "dumpDocument"}.get(document.get("format"))
    found = schema_check.errors({"$ref": "#/$defs/" + which}, document, schema) if which else []
    return found or schema_check.errors(schema, document)


def registry_has(wine, key):
    return Tool("reg", wine).run(["query", key], timeout=60, check=False).returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--wine")
    args = parser.parse_args()
    sim = Tool(args.sim, args.wine)
    dump = Tool(args.dump, args.wine)
    results = Results("sim-cli")
    # The published keys are volatile: Wine keeps them only while its server runs, and the checks read them from
    # programs that start after the publishing one has ended.
    with WineServerKept(args.wine):
        return check(args, sim, dump, results)


def check(args, sim, dump, results):
    # Other tests of the same Wine prefix may have made the agent's key; vlmide-sim removes it only when it made it.
    agent_key = "HKLM\\SOFTWARE\\VelmarStorage"
    agent_key_before = bool(args.wine) and registry_has(args.wine, agent_key)

    def left_behind():
        if registry_has(args.wine, agent_key + "\\vlmide-sim"):
            return [agent_key + "\\vlmide-sim was left behind"]
        if not agent_key_before and registry_has(args.wine, agent_key):
            return [agent_key + " was left behind"]
        return []

    with open(os.path.join(args.source, "docs", "vlmide-tools.schema.json")) as f:
        schema = json.load(f)
    schema_check.check_schema(schema)

    with open(os.path.join(args.source, "examples", "example-machine.json"), "rb") as f:
        example = f.read()
    shipped = sim.run(["--print-example"]).stdout
    results.check("the built-in example is examples/example-machine.json",
                  [] if shipped == example else ["--print-example differs from the file"])

    document = json.loads(sim.run(["--json"]).stdout)
    problems = schema_errors(schema, document)
    script = [s if isinstance(s, str) else s["step"] for s in json.loads(example).get("script", ["start", "stop"])]
    if [s["step"] for s in document["steps"]][:len(script)] != script:
        problems.append(f"steps {[s['step'] for s in document['steps']]}, the example's script is {script}")
    if not document["builtInExample"]:
        problems.append("builtInExample is false")
    results.check("the built-in example runs its script and its document matches the schema", problems)

    with tempfile.TemporaryDirectory() as work:
        check_health_over_steps(results, dump, schema, document, work)
        check_health_judgements(results, dump, schema, document, work)

    # The example's RAID 1 set through the pull and the plug: each poll after the pull shows the set as the
    # controller reports it and the disks that hot-plug left published.
    polls = [s for s in document["steps"] if s["step"] == "pollNow"][-4:]
    seen = []
    for s in polls:
        drive = (s["logicalDrives"] or [{}])[0]
        seen.append((drive.get("status"), [m["serialNumber"] for m in drive.get("members", [])],
                     (drive.get("rebuildingDisk") or {}).get("serialNumber")))
    expected = [("degraded", ["9QM1ABCD", "9QM1EFGH"], None), ("degraded", ["9QM1ABCD"], None),
                ("rebuilding", ["9QM1ABCD", "9QM1EFGH"], "9QM1EFGH"), ("ok", ["9QM1ABCD", "9QM1EFGH"], None)]
    problems = [] if seen == expected else [f"saw {seen}"]
    if not problems:
        pulled, plugged = (polls[i]["logicalDrives"][0]["members"][1]["diskIndex"] for i in (0, 2))
        if plugged == pulled:
            problems.append(f"the disk plugged back kept disk index {pulled}")
    results.check("the example's RAID 1 set: degraded at the first miss, its disk removed at the second, "
                  "rebuilding onto the disk plugged back (a new disk index), ok again", problems)

    raid_path = os.path.join(args.source, "examples", "ide-raid-machine.json")
    raid = json.loads(sim.run(["--json", raid_path]).stdout)
    problems = schema_errors(schema, raid)
    values = {v["name"]: v["fields"] for k in raid["published"]["keys"] for v in k["values"]}
    ctl = values.get("Controller001") or {}
    if ctl.get("firmwareVersion", {}).get("value") != "G119" or ctl.get("pciSlot", {}).get("value") != 3:
        problems.append(f"Controller001 {ctl}")
    # Each pollNow after a change republishes the mirror and the rolled-up conditions.
    expected = [("degraded", None, 3), ("rebuilding", "AtaDisk002", 3), ("ok", None, 2)]
    seen = []
    for step in raid["steps"]:
        if step["step"] != "pollNow" or not step["logicalDrives"]:
            continue
        mirror = step["logicalDrives"][0]
        header = {v["name"]: v["fields"] for k in step["published"]["keys"] for v in k["values"]}["MibStats"]
        rebuilding = mirror["rebuildingDisk"]["value"] if mirror["rebuildingDisk"] else None
        seen.append((mirror["status"], rebuilding, header["overallCondition"]["value"]))
        if [m["value"] for m in mirror["members"]] != ["AtaDisk001", "AtaDisk002"] or \
                [m["value"] for m in mirror["spares"]] != ["AtaDisk003"]:
            problems.append(f"mirror members {mirror['members']}, spares {mirror['spares']}")
    if seen != expected:
        problems.append(f"the mirror went {seen}, expected {expected}")
    if [d["value"] for d in raid["logicalDrives"]] != ["LogicalDrive000", "LogicalDrive001"]:
        problems.append(f"logical drives at the end {raid['logicalDrives']}")
    results.check("the IDE RAID example degrades, rebuilds and restores its mirror, with its disks resolved", problems)

    drives = json.loads(sim.run(["--json", raid_path, "--script",
                                 os.path.join(args.source, "examples", "scripts", "ide-raid-drives.json")]).stdout)
    problems = schema_errors(schema, drives)
    polls = [[(d["logicalDriveIndex"], d["osDiskName"]) for d in s["logicalDrives"]]
             for s in drives["steps"] if s["step"] == "pollNow"]
    if polls != [[(0, "Disk 1")], [(0, "Disk 1"), (2, "Disk 3")], [], [(0, "Disk 1"), (2, "Disk 3")]]:
        problems.append(f"logical drives by poll {polls}")
    if any(s["result"] != 0 for s in drives["steps"]):
        problems.append("a step failed: " + str([(s["step"], s["result"]) for s in drives["steps"]]))
    results.check("the IDE RAID drive script deletes, creates and loses logical drives", problems)

    broken = json.loads(json.dumps(document))
    broken["steps"][0]["events"].append({"code": "84350E03", "text": None, "number": 2, "meaning": None})
    broken["published"]["keys"][0]["values"][0]["hex"] = "0E1"
    found = schema_errors(schema, broken)
    results.check("the schema check catches a malformed event code and odd hex",
                  [] if len(found) >= 2 else [f"only {found} found"])

    tools = {"sim": (sim, "vlmide-sim"), "dump": (dump, "vlmide-dump")}
    for which, arguments, message in OPTION_REFUSALS:
        tool, name = tools[which]
        out = tool.run(arguments, check=False)
        stderr = out.stderr.decode(errors="replace").strip()
        problems = [] if out.returncode == 2 else [f"exit {out.returncode}, expected 2"]
        if not stderr.startswith(f"{name}: {message}"):
            problems.append(f"said {stderr!r}, expected it to begin {name + ': ' + message!r}")
        if out.stdout:
            problems.append("printed " + out.stdout.decode(errors="replace")[:200])
        results.check(f"{name} {' '.join(arguments)} is refused with status 2 and the tool's name", problems)

    widest = json.loads(sim.run(["--empty", "--json", "--timeout", "4294967295"]).stdout)
    results.check("--timeout takes 4294967295 whole",
                  [] if widest["host"]["timeoutMs"] == 4294967295 else [f"host {widest['host']}"])

    version = published_version(document)
    for tool, name in tools.values():
        problems = []
        out = tool.run(["--version"])
        if out.stdout.decode().strip() != f"{name} {version}":
            problems.append(f"--version said {out.stdout!r}; the published SoftwareRevisions are {version}")
        help_text = tool.run(["--help"]).stdout.decode()
        for wanted in ["Exit status:", "--version"] + ([str(json.loads(example)["hostTimeoutMs"])]
                                                      if name == "vlmide-sim" else ["5000", "  1  "]):
            if wanted not in help_text:
                problems.append(f"--help lacks {wanted!r}")
        wide = [line for line in help_text.splitlines() if len(line) > 100]
        if wide:
            problems.append(f"--help: {len(wide)} lines over 100 columns, such as {wide[0]!r}")
        # A wrap that leaves a lone dash (an option's "-") at a line's end reads as a broken word.
        problems += [f"--help: a line ends in a lone dash: {line!r}" for line in help_text.splitlines()
                     if line.rstrip().endswith(" -")]
        results.check(f"{name} --version gives the published version, --help the defaults and exit statuses, "
                      "within 100 columns", problems)
    changes = sim.run(["--list-changes"]).stdout.decode().splitlines()
    results.check("--list-changes within 120 columns",
                  [f"{len(line)}: {line}" for line in changes if len(line) > 120] +
                  ([] if len(changes) > 5 else [f"only {changes}"]))

    check_default_and_full_text(results, sim, json.loads(example))
    check_examples_width(results, sim, args.source)
    with tempfile.TemporaryDirectory() as work:
        check_words_pointer(results, sim, dump, args.source, work)

    text = sim.run(["--empty"]).stdout.decode()
    problems = [f"missing {w!r}" for w in ["[1] start (code 1): result 0", "overall condition 1 other",
                                            "poll interval 60 s", "SoftwareRevisions: 1.11.0",
                                            "[2] stop (code 4): result 0", "published data set unchanged"]
                if w not in text]
    results.check("the text output shows the steps and the header with its words", problems)

    failed = json.loads(sim.run(["--empty", "--json", "--no-vlmide"]).stdout)
    start = failed["steps"][0]
    problems = schema_errors(schema, failed)
    if (start["result"], [(e["code"], e["text"], e["number"]) for e in start["events"]]) != \
            (2, [("0x84350E03", "VLMIDE", 2)]):
        problems.append(f"start gave {start['result']} with {start['events']}")
    if start["events"] and start["events"][0]["meaning"] != "a key could not be opened":
        problems.append(f"meaning {start['events'][0]['meaning']!r}")
    if start["resultName"] != "ERROR_FILE_NOT_FOUND" or \
            [e["numberName"] for e in start["events"]] != ["ERROR_FILE_NOT_FOUND"]:
        problems.append(f"names {start['resultName']!r}, {[e['numberName'] for e in start['events']]}")
    if failed["published"]["resultName"] != "ERROR_FILE_NOT_FOUND":
        problems.append(f"published resultName {failed['published']['resultName']!r}")
    failed_text = sim.run(["--empty", "--no-vlmide"]).stdout.decode()
    for wanted in ["result 2 ERROR_FILE_NOT_FOUND (0x00000002)",
                   'event 0x84350E03 "VLMIDE" 2 ERROR_FILE_NOT_FOUND: a key could not be opened',
                   "not present (2 ERROR_FILE_NOT_FOUND)"]:
        if wanted not in failed_text:
            problems.append(f"the text lacks {wanted!r}")
    results.check("a failed start shows its result and its event with the event's meaning and the error's name",
                  problems)

    wrong_type = json.loads(sim.run(["--empty", "--json", "--timeout-type", "binary"]).stdout)["steps"][0]
    names = [(e["code"], e["number"], e["numberName"]) for e in wrong_type["events"]]
    results.check("an event's number is named as that event means it: a registry type",
                  [] if names == [("0x84350E05", 3, "REG_BINARY")] else [f"events {names}"])

    running = json.loads(sim.run(["--empty", "--json", "--script", '["start", {"step": "collect"}]']).stdout)
    steps = running["steps"]
    problems = []
    if [s["step"] for s in steps] != ["start", "collect", "stop"] or steps[-1]["place"] != "end of script":
        problems.append(f"steps {[(s['step'], s['place']) for s in steps]}")
    elif steps[1]["result"] != 2 or "no worker is running" not in (steps[1]["detail"] or ""):
        problems.append(f"collect without a worker gave {steps[1]['result']}: {steps[1]['detail']}")
    results.check("a collect without a worker answers 2, and a script left running is stopped", problems)

    # A poll that built a new disk sends more requests than a refresh: the collect after it still knows when its
    # own refresh has published, without waiting out its 5 s.
    started = time.monotonic()
    plugged = json.loads(sim.run(["--json", "--script", json.dumps([
        "start", "startPolling",
        {"step": "change", "change": "csmiPlug", "port": 5, "phy": 3,
         "disk": {"model": "ST3500320NS", "serial": "9QM1NEW0", "firmware": "SN06", "sectors28": 268435455,
                  "sectors48": 976773168, "transport": "serial", "sataSpeeds": ["1.5"], "rotationRate": 7200}},
        "pollNow", {"step": "collect"}, "stop"])]).stdout)
    seconds = time.monotonic() - started
    collect = [s for s in plugged["steps"] if s["step"] == "collect"]
    problems = []
    if len(collect) != 1 or collect[0]["result"] != 0 or seconds >= 4:
        problems.append(f"collect gave {[(s['result'], s['detail']) for s in collect]} in a run of {seconds:.1f} s")
    results.check("a collect after a poll that plugged a disk waits for its own refresh only", problems)

    # A disk plugged right before the collect is built in the collect's own wake, whose reconciliation sends more
    # requests than a phy information request (its IDENTIFY slowed here): the collect waits for a request only
    # the refresh sends, so what it shows is what that refresh published, the new disk included.
    plugged = json.loads(sim.run(["--json", "--script", json.dumps([
        "start", "startPolling",
        {"step": "change", "change": "fault", "name": "slow identify", "device": "\\\\.\\Scsi5:", "function": 25,
         "phy": 3, "command": "IDENTIFY", "delayMs": 300},
        {"step": "change", "change": "csmiPlug", "port": 5, "phy": 3,
         "disk": {"model": "ST3500320NS", "serial": "9QM1NEW1", "firmware": "SN06", "sectors28": 268435455,
                  "sectors48": 976773168, "transport": "serial", "sataSpeeds": ["1.5"], "rotationRate": 7200}},
        {"step": "collect"}, {"step": "change", "change": "fault", "fired": "slow identify"}, "stop"])]).stdout)
    collect = [s for s in plugged["steps"] if s["step"] == "collect"]
    problems = [f"{s['place']}: {s['detail']}" for s in plugged["steps"] if s["result"] != 0]
    if len(collect) != 1 or collect[0]["result"] != 0 or "9QM1NEW1" not in json.dumps(collect[0].get("published")):
        problems.append(f"collect gave {[(s['result'], s['detail']) for s in collect]}, the plugged disk "
                        f"{'published' if collect and '9QM1NEW1' in json.dumps(collect[0].get('published')) else 'not shown'}")
    results.check("a collect right after a plug shows what its own refresh published", problems)

    # The handshake budget: warned once, before anything runs, from the delays of the requests a refresh sends
    # (an SSD's SMART status, log directory and wear page: 1000 + 2 x pass-through ms).
    with tempfile.TemporaryDirectory() as work:
        # 10000 ms: one request alone outlasts the handshake, and the warning names it.
        for passThroughMs, expected in [(1400, None), (1600, "4200 ms"), (2600, "6200 ms"),
                                        (10000, "held by IOCTL_ATA_PASS_THROUGH (READ LOG EXT, log directory) to")]:
            path = os.path.join(work, "slow.json")
            with open(path, "w") as f:
                json.dump({"scsiPorts": [{"port": 0, "driver": "atapi", "ioAddress": 496}],
                           "scsiAdapters": [{"port": 0, "busType": "atapi"}],
                           "ataDisks": {"ssd": {"model": "S", "serial": "1", "firmware": "1", "transport": "serial",
                                                "rotationRate": "ssd"}},
                           "physicalDrives": [{"number": 0, "port": 0, "target": 0, "disk": "ssd", "faults": [
                               {"request": "SMART_SEND_DRIVE_COMMAND", "delayMs": 1000},
                               {"request": "IOCTL_ATA_PASS_THROUGH", "delayMs": passThroughMs}]}]}, f)
            out = sim.run([path, "--script", '["stop", "stop"]'])
            warnings = [line for line in out.stderr.decode(errors="replace").splitlines() if "warning:" in line]
            problems = []
            if expected is None and warnings:
                problems.append(f"warned {warnings}")
            if expected is not None:
                if len(warnings) != 1 or expected not in warnings[0]:
                    problems.append(f"warned {warnings}, expected one warning of {expected}")
                elif ("reader holding" in warnings[0]) != (expected == "4200 ms"):
                    problems.append(f"the reader's 1000 ms taken wrongly: {warnings[0]}")
            results.check(f"a refresh that waits {1000 + 2 * passThroughMs} ms on its devices: "
                          + ("no warning" if expected is None else "one warning"), problems)
        # An XIDE controller: logical drives 0 to 7 are asked one by one on every refresh, each through the
        # controller's first drive.
        path = os.path.join(work, "slow-xide.json")
        with open(path, "w") as f:
            json.dump({"scsiPorts": [{"port": 1, "driver": "MegaIDE"}],
                       "physicalDrives": [{"number": 0, "port": 1, "faults": [
                           {"request": "IOCTL_SCSI_PASS_THROUGH_DIRECT", "delayMs": 20}]}],
                       "xideControllers": [{"port": 1, "members": [
                           {"device": 0, "disk": {"model": "M", "serial": "1", "firmware": "1"}}],
                           "faults": [{"function": 1, "delayMs": 500}]}]}, f)
        out = sim.run([path, "--script", '["stop"]'])
        warnings = [line for line in out.stderr.decode(errors="replace").splitlines() if "warning:" in line]
        # 8 x (500 + 20) for the logical drives, 20 for the spare list, 20 for the member's verdict.
        results.check("an XIDE controller whose logical drives answer slowly: one warning of 4200 ms, the longest "
                      "request named",
                      [] if len(warnings) == 1 and "4200 ms" in warnings[0]
                      and "the longest, the XIDE controller's logical drive 0, on port 1, waits 520 ms" in warnings[0]
                      else [f"warned {warnings}"])

    with tempfile.TemporaryDirectory() as work:
        saved = os.path.join(work, "saved.json")
        with open(saved, "w") as f:
            json.dump(published_fixture.document([("AtaDisk002", bytes(7))]), f)
        decoded = json.loads(dump.run(["--json", "--input", saved]).stdout)
        problems = schema_errors(schema, decoded)
        values = {v["name"]: v for k in decoded["published"]["keys"] for v in k["values"]}
        disk = values["AtaDisk000"]["fields"]
        if disk["sataSpeed"]["word"] != "3.0 Gb/s" or disk["status"]["word"] != "worn out":
            problems.append(f"sataSpeed {disk['sataSpeed']}, status {disk['status']}")
        if values["AtaDisk002"]["fields"] is not None or "7 bytes" not in values["AtaDisk002"]["problem"]:
            problems.append(f"AtaDisk002: {values['AtaDisk002']}")
        results.check("vlmide-dump --json decodes a saved data set under the schema", problems)

        deep = os.path.join(work, "deep.json")
        with open(deep, "w") as f:
            f.write('{"published": {"keys": [' + "[" * 100000 + "]" * 100000 + "]}}")
        out = dump.run(["--input", deep], check=False)
        said = out.stderr.decode(errors="replace").strip()
        expected = f"vlmide-dump: {deep}: input: nesting deeper than 64 levels at published.keys[0]"
        results.check("vlmide-dump --input refuses a document nested 100,000 deep with its place",
                      [] if out.returncode == 2 and said.startswith(expected) else
                      [f"exit {out.returncode}, said {said[:200]!r}"])
        out = dump.run(["--input", work], check=False)
        said = out.stderr.decode(errors="replace").strip()
        results.check("vlmide-dump --input refuses a directory as one",
                      [] if out.returncode == 2 and said == f"vlmide-dump: --input {work}: a directory, not a file"
                      else [f"exit {out.returncode}, said {said[:200]!r}"])

        if args.wine:
            # Under Wine the registry outlives the process: a refused run must leave it exactly as it was.
            sim.run(["--empty"])
            before = comparable(dump.run(["--json", "--no-mutex"]).stdout)
        for what, machine, extra, message in REFUSALS:
            path = os.path.join(work, "machine.json")
            folder = os.path.join(work, "a-folder")
            os.makedirs(folder, exist_ok=True)
            arguments = [a.replace("{dir}", folder) for a in extra]
            if machine is not None:
                with open(path, "w") as f:
                    f.write(machine.replace("{dir}", folder))
                arguments = [path] + arguments
            out = sim.run(arguments, check=False)
            problems = []
            expected = "vlmide-sim: " + message.replace("{file}", path).replace("{dir}", folder)
            stderr = out.stderr.decode(errors="replace").strip()
            if out.returncode != 2:
                problems.append(f"exit {out.returncode}, expected 2")
            if not stderr.startswith(expected):
                problems.append(f"said {stderr!r}, expected it to begin {expected!r}")
            if out.stdout:
                problems.append("printed a run: " + out.stdout.decode(errors="replace")[:200])
            if args.wine:
                if comparable(dump.run(["--json", "--no-mutex"]).stdout) != before:
                    problems.append("the published data set changed")
                problems += left_behind()
            results.check("refused before anything runs: " + what, problems)
        # What the example left published: under Wine the registry the DLL wrote, natively the tool's own empty one.
        sim.run([])
        out = dump.run(["--health"], check=False)
        prom = dump.run(["--prometheus"], check=False).stdout.decode()
        wanted = (4 | 32) if args.wine else (1 | 4)
        problems = [] if out.returncode & wanted == wanted else [f"exit {out.returncode}: {out.stdout.decode()}"]
        if "\nvlmide_sub_service_running 0\n" not in prom:
            problems.append("no vlmide_sub_service_running 0 in " + prom[:300])
        results.check("vlmide-dump --health after the example has stopped: no sub-service" +
                      (" and the worn SSD" if args.wine else ", nothing published"), problems)
        if args.wine:
            results.check("a run that completes removes its host key", left_behind())
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
