#!/usr/bin/env python3
"""Runs vlmide-sim natively and the shipped DLL under Wine on the same cases and requires the same results,
events and published bytes, step by step.

Two kinds of case: the start-up failure cases on the empty machine (each with its expected result and events,
and every published key volatile), and every machine file under tests/ and examples/ whose script both builds
can run untimed: no waits, no mutex held from outside, every collect waiting for the refresh it caused; the
"Timeout" is an hour, so no time-out wake falls inside a run and every poll is driven by codes 2 and 5."""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile

# (name, options, expected start result, expected start events as (code, text, number))
CASES = [
    ("default", [], 0, []),
    ("no VLMIDE subkey", ["--no-vlmide"], 2, [("0x84350E03", "VLMIDE", 2)]),
    ("no Timeout value", ["--no-timeout"], 2, [("0x84350E04", "Timeout", 2)]),
    ("Timeout as 4-byte REG_BINARY", ["--timeout-type", "binary"], 0x84350E05, [("0x84350E05", "Timeout", 3)]),
    ("Timeout as 8-byte REG_QWORD", ["--timeout-type", "qword"], 234, [("0x84350E04", "Timeout", 234)]),
    ("Timeout as 8-byte REG_BINARY", ["--timeout-type", "binary", "--timeout-size", "8"], 234,
     [("0x84350E04", "Timeout", 234)]),
    ("Timeout 500", ["--timeout", "500"], 0, []),
    ("Timeout 1000", ["--timeout", "1000"], 0, []),
]

UNTIMED_TIMEOUT_MS = "3600000"


# What Wine's loader prints when the wineserver it connected to ends under it (a server started on demand ends
# with its last process): the program never ran, and wine64 exits 1 (docs/test-host.md).
WINE_SERVER_LOST = "wine client error:"


def run(command, env=None, attempts=2):
    # Through files, not pipes: a wineserver started by this wine64 keeps its standard handles open.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env,
                              timeout=300).returncode
        out.seek(0)
        err.seek(0)
        if code != 0:
            message = err.read().decode(errors='replace').strip()
            if code == 1 and message.startswith(WINE_SERVER_LOST) and attempts > 1:
                print(f"note {os.path.basename(command[1])}: {message}; the program never started, run again")
                return run(command, env, attempts - 1)
            raise RuntimeError(f"{' '.join(command)} exited {code}: {message}")
        return json.loads(out.read())


TIME_MEMBERS = ["readTime", "readTimeSeconds", "publicationTime", "publicationTimeSeconds"]


def key_moves(doc):
    """Times differ between two runs; what must agree is which keys' last write time moved from one published
    data set to the next (a key written with new bytes, a subkey made or deleted) and which stood still (nothing
    written, or values rewritten with the bytes they held)."""
    moves = []
    last = {}
    for place, published in [(f"steps[{i}]", s["published"]) for i, s in enumerate(doc["steps"])] + \
            [("published", doc["published"])]:
        if not published:
            continue
        now = {k["key"]: k["lastWriteSeconds"] for k in published["keys"]}
        moved = sorted(k for k in now if k in last and now[k] != last[k])
        stood = sorted(k for k in now if k in last and now[k] == last[k])
        moves.append({"at": place, "moved": moved, "stood": stood})
        last = now
    return moves


# The worker's status record carries the run's own times in its last 24 bytes (lastRefreshTime, stateSince,
# writtenAt) and in its decoded fields; its state, interval, refresh count and last result are the machine's.
STATUS_TIME_FIELDS = ("lastRefreshTime", "stateSince", "writtenAt")


def status_without_times(status):
    if not status:
        return status
    out = {k: v for k, v in status.items() if k not in TIME_MEMBERS}
    if out.get("hex"):
        out["hex"] = out["hex"][:32]
    if out.get("fields"):
        out["fields"] = {k: v for k, v in out["fields"].items()
                         if not any(k in (t, t + "Seconds") for t in STATUS_TIME_FIELDS)}
    return out


def without_times(published):
    if not published:
        return published
    out = {k: v for k, v in published.items() if k not in TIME_MEMBERS}
    out["keys"] = [{k: v for k, v in key.items() if k not in ("lastWrite", "lastWriteSeconds")}
                   for key in published["keys"]]
    return out


def comparable(doc):
    steps = [dict(s, published=without_times(s["published"]), workerStatus=status_without_times(s.get("workerStatus")))
             for s in doc["steps"]]
    return {"steps": steps, "published": without_times(doc["published"]), "keyMoves": key_moves(doc),
            "workerStatus": status_without_times(doc.get("workerStatus"))}


def first_difference(a, b, place="$"):
    if type(a) is not type(b):
        return f"{place}: {json.dumps(a)[:200]} against {json.dumps(b)[:200]}"
    if isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                return f"{place}.{k}: only on one side"
            d = first_difference(a[k], b[k], f"{place}.{k}")
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{place}: {len(a)} items against {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, f"{place}[{i}]")
            if d:
                return d
        return None
    return None if a == b else f"{place}: {json.dumps(a)[:200]} against {json.dumps(b)[:200]}"


def step_kind(step):
    return step if isinstance(step, str) else step.get("step")


def timed_reason(document):
    """Why a machine file's script cannot be compared, or None."""
    for i, step in enumerate(document.get("script", [])):
        kind = step_kind(step)
        if kind in ("wait", "holdMutex"):
            return f"script[{i}] is a {kind} step"
        if kind == "collect" and isinstance(step, dict) and step.get("waitForRefresh") is False:
            return f"script[{i}] signals without waiting for its refresh"
        if kind == "change" and isinstance(step, dict) and step.get("change") == "layerFault":
            return f"script[{i}] arms a fault of the native Win32 layer (the history checker's own step)"
    return None


def machine_files(source):
    found = set()
    for pattern in ("tests/**/machines/*.json", "tests/machines/*.json", "tests/machines/histories/*.json",
                    "examples/*.json"):
        found.update(glob.glob(os.path.join(source, pattern), recursive=True))
    return sorted(found)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", required=True, help="native vlmide-sim")
    parser.add_argument("--windows", required=True, help="vlmide-sim.exe of the windows build")
    parser.add_argument("--wine", default="/usr/lib/wine/wine64")
    parser.add_argument("--source", help="the source tree, for its machine files; none: start-up cases only")
    args = parser.parse_args()
    if not os.path.exists(args.native):
        print(f"FAIL the native vlmide-sim is not built: {args.native}")
        print("native-vs-wine: 0 passed, 1 failed")
        return 1

    env = dict(os.environ)
    env.setdefault("WINEPREFIX", os.path.join(os.path.dirname(os.path.abspath(args.windows)), "..", "wineprefix"))
    env["WINEDEBUG"] = "-all"
    passed = failed = 0

    def report(name, problems):
        nonlocal passed, failed
        if problems:
            failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print("  " + p)
        else:
            passed += 1
            print(f"ok   {name}")

    for name, options, result, events in CASES:
        problems = []
        options = ["--empty"] + options
        native = run([args.native, "--json"] + options)
        windows = run([args.wine, args.windows, "--json"] + options, env)
        difference = first_difference(comparable(native), comparable(windows))
        if difference:
            problems.append("native and Wine differ at " + difference)
        start = native["steps"][0]
        if start["result"] != result:
            problems.append(f"start result {start['result']:#x}, expected {result:#x}")
        got = [(e["code"], e["text"], e["number"]) for e in start["events"]]
        if got != events:
            problems.append(f"events {got}, expected {events}")
        keys = native["published"]["keys"]
        if result == 0:
            if not keys or not all(k["volatile"] for k in keys):
                problems.append(f"published keys not all volatile: {[(k['key'], k['volatile']) for k in keys]}")
            timeout = 60000
            if "--timeout" in options:
                timeout = int(options[options.index("--timeout") + 1])
            mib = next((v["hex"] for v in keys[0]["values"] if v["name"] == "MibStats"), None)
            expected = bytes([14, 1]) + (timeout // 1000).to_bytes(4, "little")
            if mib != expected.hex():
                problems.append(f"MibStats {mib}, expected {expected.hex()}")
        elif keys:
            problems.append("a failed start published something")
        report(name, problems)

    if args.source:
        files = machine_files(args.source)
        if not files:
            report("machine files found under tests/ and examples/", ["none found"])
        for path in files:
            name = os.path.relpath(path, args.source)
            with open(path) as f:
                document = json.load(f)
            reason = timed_reason(document)
            if reason:
                print(f"--   {name}: left out, timed ({reason})")
                continue
            options = ["--json", "--timeout", UNTIMED_TIMEOUT_MS, path]
            native = run([args.native] + options)
            windows = run([args.wine, args.windows] + options, env)
            problems = []
            difference = first_difference(comparable(native), comparable(windows))
            if difference:
                problems.append("native and Wine differ at " + difference)
            if not all(k["volatile"] for k in native["published"]["keys"]):
                problems.append("a published key is not volatile")
            steps = ", ".join(f"{s['step']}={s['result']:#x}" for s in native["steps"])
            report(f"{name} ({steps})", problems)
    print(f"native-vs-wine: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
