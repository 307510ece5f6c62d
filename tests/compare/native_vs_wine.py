#!/usr/bin/env python3
"""Runs vlmide-sim natively and the shipped DLL under Wine on the same cases and requires the same results,
events and published bytes; checks each case's expected result and that every published key is volatile."""
import argparse
import json
import os
import subprocess
import sys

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


def run(command, env=None):
    out = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} exited {out.returncode}: {out.stderr.strip()}")
    return json.loads(out.stdout)


def comparable(doc):
    return {"steps": doc["steps"], "published": doc["published"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", required=True, help="native vlmide-sim")
    parser.add_argument("--windows", required=True, help="vlmide-sim.exe of the windows build")
    parser.add_argument("--wine", default="/usr/lib/wine/wine64")
    args = parser.parse_args()

    env = dict(os.environ)
    env.setdefault("WINEPREFIX", os.path.join(os.path.dirname(os.path.abspath(args.windows)), "..", "wineprefix"))
    env["WINEDEBUG"] = "-all"
    passed = failed = 0
    for name, options, result, events in CASES:
        problems = []
        native = run([args.native, "--json"] + options)
        windows = run([args.wine, args.windows, "--json"] + options, env)
        if comparable(native) != comparable(windows):
            problems.append("native and Wine differ:\n  native  " + json.dumps(comparable(native)) +
                            "\n  windows " + json.dumps(comparable(windows)))
        start = native["steps"][0]
        if start["result"] != result:
            problems.append(f"start result {start['result']:#x}, expected {result:#x}")
        got = [(e["code"], e["text"], e["number"]) for e in start["events"]]
        if got != events:
            problems.append(f"events {got}, expected {events}")
        keys = native["published"]["keys"]
        if result == 0:
            names = [k["key"] for k in keys]
            if not names or not all(k["volatile"] for k in keys):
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
        if problems:
            failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print("  " + p)
        else:
            passed += 1
            print(f"ok   {name}")
    print(f"native-vs-wine: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
