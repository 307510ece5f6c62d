#!/usr/bin/env python3
"""Records what vlmide-sim prints as JSON for every machine file of the tree (and the example scripts on their
machines), natively and under Wine, so that two builds can be compared byte for byte: a change that should
change no behaviour (a move of files, a rename) must leave every recorded document as it was.

  scripts/published_bytes.py record --native BIN [--windows EXE] --out DIR     (run from the source tree)
  scripts/published_bytes.py compare DIR_BEFORE DIR_AFTER

Machine files are run with the hour-long "Timeout" of the native-against-Wine comparison, from the source tree's
root with relative paths, so that the documents name the same files on every checkout. Each recorded document is
the program's standard output as it was printed. The comparison leaves out the clock times of a run (when the
data set was read, published and its keys last written), which differ from one run to the next whatever the
build, and the worker status record's times; everything else is compared byte for byte."""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile

UNTIMED_TIMEOUT_MS = "3600000"
# Example scripts with the machine they are written for.
SCRIPTED = [
    ("examples/example-machine.json", "examples/scripts/poll-and-fail.json"),
    ("examples/example-machine.json", "examples/scripts/mutex-held.json"),
    ("examples/ide-raid-machine.json", "examples/scripts/ide-raid-drives.json"),
]


def cases():
    found = set()
    for pattern in ("tests/**/machines/*.json", "examples/*.json"):
        found.update(glob.glob(pattern, recursive=True))
    yield "built-in-example", []
    yield "empty", ["--empty"]
    for path in sorted(found):
        yield path.replace("/", "_"), ["--timeout", UNTIMED_TIMEOUT_MS, path]
    for machine, script in SCRIPTED:
        if os.path.exists(machine) and os.path.exists(script):
            name = f"{machine}+{os.path.basename(script)}".replace("/", "_")
            yield name, ["--timeout", UNTIMED_TIMEOUT_MS, machine, "--script", script]


def run(command, env):
    # Through files, not pipes: a wineserver started by wine64 keeps its standard handles open.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env,
                              timeout=300).returncode
        out.seek(0)
        err.seek(0)
        return code, out.read(), err.read()


def record(args):
    env = dict(os.environ)
    env["WINEDEBUG"] = "-all"
    builds = [("native", [os.path.abspath(args.native)])]
    if args.windows:
        builds.append(("wine", [args.wine, os.path.abspath(args.windows)]))
    for build, program in builds:
        os.makedirs(os.path.join(args.out, build), exist_ok=True)
        for name, options in cases():
            code, out, err = run(program + ["--json"] + options, env)
            with open(os.path.join(args.out, build, name + ".json"), "wb") as f:
                f.write(out)
            with open(os.path.join(args.out, build, name + ".exit"), "w") as f:
                f.write(f"{code}\n")
            print(f"{build} {name}: exit {code}, {len(out)} bytes")
    return 0


# The clock times of a run, in every reading of the data set the document holds.
RUN_TIMES = ("readTime", "readTimeSeconds", "publicationTime", "publicationTimeSeconds", "lastWrite",
             "lastWriteSeconds", "lastRefreshTime", "lastRefreshTimeSeconds", "stateSince", "stateSinceSeconds",
             "writtenAt", "writtenAtSeconds")
# The worker's status record (src/dataset/worker_status.h) holds three FILETIMEs from byte 16 on: its hex keeps the
# bytes before them, which say the worker's state, interval, refreshes and last result.
WORKER_STATUS_TIMES_AT = 16


def without_run_times(document):
    if isinstance(document, dict):
        masked = {k: ("(time of the run)" if k in RUN_TIMES else without_run_times(v)) for k, v in document.items()}
        if document.get("value") == "WorkerStatus" and isinstance(document.get("hex"), str):
            masked["hex"] = document["hex"][:2 * WORKER_STATUS_TIMES_AT] + "(times of the run)"
        return masked
    if isinstance(document, list):
        return [without_run_times(v) for v in document]
    return document


def comparable(name, data):
    """A JSON document with its run's clock times masked, as text; anything else as it was recorded."""
    if not name.endswith(".json"):
        return data
    try:
        document = json.loads(data)
    except ValueError:
        return data
    return json.dumps(without_run_times(document), indent=1).encode()


def compare(before, after):
    names = set()
    for top in (before, after):
        for root, _, files in os.walk(top):
            names.update(os.path.relpath(os.path.join(root, f), top) for f in files)
    if not names:
        print("nothing recorded")
        return 1
    differ = 0
    for name in sorted(names):
        a, b = os.path.join(before, name), os.path.join(after, name)
        if not os.path.exists(a) or not os.path.exists(b):
            print(f"DIFFER {name}: recorded on one side only")
            differ += 1
            continue
        with open(a, "rb") as fa, open(b, "rb") as fb:
            left, right = comparable(name, fa.read()), comparable(name, fb.read())
        if left != right:
            at = next((i for i, (x, y) in enumerate(zip(left, right)) if x != y), min(len(left), len(right)))
            print(f"DIFFER {name}: from byte {at}: {left[at:at + 80]!r} against {right[at:at + 80]!r}")
            differ += 1
    print(f"published-bytes: {len(names) - differ} the same, {differ} differ")
    return 1 if differ else 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    rec = sub.add_parser("record")
    rec.add_argument("--native", required=True, help="native vlmide-sim")
    rec.add_argument("--windows", help="vlmide-sim.exe of the windows build (run under Wine)")
    rec.add_argument("--wine", default="/usr/lib/wine/wine64")
    rec.add_argument("--out", required=True)
    cmp = sub.add_parser("compare")
    cmp.add_argument("before")
    cmp.add_argument("after")
    args = parser.parse_args()
    if args.command == "record":
        return record(args)
    return compare(args.before, args.after)


if __name__ == "__main__":
    sys.exit(main())
