#!/usr/bin/env python3
"""The capture's command lines as an operator and an engineer meet them: vlmide-capture -o writes a new file and
follows no link planted at the name; --check-capture puts its verdict and differences on standard output and the
replay only with --verbose, names each differing field with both values as the dump shows them, says why a
capture holds no device, and counts in words that agree with their numbers. docs/capture.md gives the allow list
exactly as vlmide-capture --allow-list prints it from its one table.

  capture_cli.py --capture vlmide-capture --sim vlmide-sim --source SOURCE_DIR"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

PLURAL_SLIPS = re.compile(r"(?<![0-9])1 (requests|values|times|devices|differences|distinct answers|paths|fields)\b")


def run(command, expect=(0,)):
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if result.returncode not in expect:
        raise RuntimeError(f"{' '.join(command)} exited {result.returncode}: {result.stderr.strip()[-1500:]}")
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--capture", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    machine = os.path.join(args.source, "examples", "example-machine.json")
    problems = []
    printed = run([args.capture, "--allow-list"]).stdout
    with open(os.path.join(args.source, "docs", "capture.md"), encoding="utf-8") as f:
        page = f.read()
    begin, end = "<!-- allow list: vlmide-capture --allow-list -->\n", "<!-- end of the allow list -->"
    if begin not in page or end not in page:
        problems.append("docs/capture.md has no allow list between its markers")
    elif page[page.index(begin) + len(begin):page.index(end)] != printed:
        problems.append("docs/capture.md's allow list is not what vlmide-capture --allow-list prints: "
                        "paste its output between the markers")
    if "\n| `IOCTL_" not in printed:
        problems.append("--allow-list printed no request")
    with tempfile.TemporaryDirectory() as work:
        # A link planted where the capture goes: its target stays as it was, the capture is a file of its own.
        victim = os.path.join(work, "victim.txt")
        with open(victim, "w") as f:
            f.write("not to be overwritten\n")
        capture = os.path.join(work, "capture.json")
        os.symlink(victim, capture)
        made = run([args.capture, "--machine", machine, "-o", capture])
        with open(victim) as f:
            if f.read() != "not to be overwritten\n":
                problems.append("-o followed the link planted at its name and overwrote the link's target")
        if os.path.islink(capture) or not os.path.isfile(capture):
            problems.append("-o left the planted link in place of the capture")
        leftovers = [n for n in os.listdir(work) if n.endswith(".tmp")]
        if leftovers:
            problems.append(f"-o left temporary files: {leftovers}")
        for slip in PLURAL_SLIPS.findall(made.stderr):
            problems.append(f"vlmide-capture says \"1 {slip}\"")
        with open(capture) as f:
            doc = json.load(f)

        # The verdict alone without --verbose; the replay too with it.
        agreed = run([args.sim, "--check-capture", capture])
        lines = agreed.stdout.strip().splitlines()
        if lines != ["check-capture: the replay published what the capture holds"]:
            problems.append(f"--check-capture printed other than its verdict: {agreed.stdout[:300]!r}")
        verbose = run([args.sim, "--check-capture", "--verbose", capture])
        if "Published data set" not in verbose.stdout or not verbose.stdout.rstrip().endswith(
                "the replay published what the capture holds"):
            problems.append("--check-capture --verbose does not show the replay and then the verdict")

        # One field changed in the capture's data set: named, with both values decoded.
        tampered = json.loads(json.dumps(doc))
        disk = next(v for k in tampered["captured"]["afterRefresh"] if k["key"].endswith("\\AtaDisk")
                    for v in k["values"] if v["name"] == "AtaDisk000")
        data = bytearray.fromhex(disk["hex"])
        at = data.find(b"N80BR8EC")
        if at < 0:
            problems.append("the example's first disk does not publish its serial N80BR8EC")
        else:
            data[at:at + 8] = b"N80BR8ED"
            disk["hex"] = data.hex()
            path = os.path.join(work, "tampered.json")
            with open(path, "w") as f:
                json.dump(tampered, f)
            differs = run([args.sim, "--check-capture", path], expect=(1,))
            wanted = ("check-capture: after the first refresh: SYSTEM\\VelmarStorage\\Ide\\AtaDisk: "
                      "AtaDisk000.serialNumber: the replay N80BR8EC, the capture N80BR8ED")
            if wanted not in differs.stdout.splitlines():
                problems.append(f"the difference is not named with both values: {differs.stdout[:500]!r}")
            if "check-capture: 1 difference: " not in differs.stdout:
                problems.append(f"the count of differences is not said in words: {differs.stdout[-300:]!r}")

        # A capture in which no device answered says why.
        empty = os.path.join(work, "empty.json")
        nothing = run([args.capture, "-o", empty])
        if "no device answered" not in nothing.stderr:
            problems.append(f"a capture of no machine does not say why it holds no device: {nothing.stderr!r}")
        said = run([args.sim, "--check-capture", empty], expect=(0, 1))
        if "the capture holds no device" not in said.stdout:
            problems.append(f"--check-capture of a capture without devices does not say why: {said.stdout!r}")
        for slip in PLURAL_SLIPS.findall(said.stdout + nothing.stderr):
            problems.append(f"\"1 {slip}\"")
    for p in problems:
        print("FAIL " + p)
    print(f"capture-cli: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
