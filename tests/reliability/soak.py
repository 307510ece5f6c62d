#!/usr/bin/env python3
"""The soak: a generated script of polls and collects on the example machine with hot-plug churn (a CSMI disk
pulled and plugged back), a CSMI request failing and recovering, a RAID member failing and recovering, a SMART
verdict turning bad and good again, and the data-set mutex held from outside, ending with the machine as it
began. vlmide-sim --stats runs it and shows the counts after every step: live heap blocks, the machine's open
device handles and kernel handles must be the same at the end as after the first refresh. The time per poll,
first tenth against last tenth, is printed, not judged.

    soak.py --sim build/native/tools/vlmide-sim/vlmide-sim --source . --polls 200      (CI's short form)
    soak.py --sim build/native/tools/vlmide-sim/vlmide-sim --source . --polls 10000    (the long form)
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

# One round; every change is undone within it, so that each round ends with the machine as it began. A CSMI disk
# is pulled and plugged back before the second check (it keeps its record), then pulled for two polls (missed,
# then removed: its record and handle go) and plugged again (built anew with a new disk index).
ROUND = [
    {"step": "holdMutex", "ms": 20},
    "pollNow",
    {"step": "wait", "ms": 30},
    "pollNow",
    {"step": "collect"},
    {"step": "change", "change": "csmiPull", "port": 5, "phy": 2},
    "pollNow",
    {"step": "change", "change": "csmiPlug", "port": 5, "phy": 2, "disk": "raidPhy2"},
    "pollNow",
    {"step": "change", "change": "csmiPull", "port": 5, "phy": 2},
    "pollNow",
    "pollNow",
    {"step": "change", "change": "csmiPlug", "port": 5, "phy": 2, "disk": "raidPhy2"},
    "pollNow",
    {"step": "change", "change": "csmiFailure", "port": 5, "request": 3, "windowsError": 31},
    "pollNow",
    {"step": "change", "change": "csmiFailure", "port": 5, "request": 3, "clear": True},
    "pollNow",
    {"step": "change", "change": "csmiRaidDrive", "port": 5, "set": 0, "serialNumber": "9QM1EFGH",
     "status": "failed"},
    "pollNow",
    {"step": "change", "change": "csmiRaidDrive", "port": 5, "set": 0, "serialNumber": "9QM1EFGH", "status": "ok"},
    "pollNow",
    {"step": "change", "change": "smartVerdict", "disk": "adapterDisk", "verdict": "failing"},
    "pollNow",
    {"step": "change", "change": "smartVerdict", "disk": "adapterDisk", "verdict": "good"},
    "pollNow",   # the round's end: the counts must be those after the first refresh
]
POLLS_PER_ROUND = sum(1 for s in ROUND if s in ("pollNow", {"step": "collect"}))

STEP = re.compile(r"^\[(\d+)\] (\S+)")
COUNTS = re.compile(r"^    counts: (?:(\d+) heap blocks, )?(\d+) device handles, (\d+) kernel handles; (\d+) ms$")


def script(polls):
    rounds = max(1, -(-polls // POLLS_PER_ROUND))
    steps = ["start", "startPolling"]
    for _ in range(rounds):
        steps.extend(ROUND)
    # The last holder lets go, then one more poll: the machine is as it began and nothing is held.
    steps.extend([{"step": "wait", "ms": 100}, "pollNow", "stopPolling", "stop"])
    return steps, rounds * POLLS_PER_ROUND


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--polls", type=int, default=200)
    args = parser.parse_args()
    steps, polls = script(args.polls)
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "soak.json")
        with open(path, "w") as f:
            json.dump(steps, f)
        run = subprocess.Popen([args.sim, os.path.join(args.source, "examples", "example-machine.json"),
                                "--timeout", "3600000", "--stats", "--script", path],
                               stdout=subprocess.PIPE, text=True)
        # Read as the tool writes: the tool shows each step as it finishes.
        counts = []
        name = None
        for line in run.stdout:
            m = STEP.match(line)
            if m:
                name = m.group(2)
                continue
            m = COUNTS.match(line.rstrip("\n"))
            if m:
                heap = None if m.group(1) is None else int(m.group(1))
                counts.append((name, (heap, int(m.group(2)), int(m.group(3))), int(m.group(4))))
        status = run.wait()
    problems = []
    if status != 0:
        problems.append(f"vlmide-sim exited {status}")
    if len(counts) != len(steps):
        problems.append(f"{len(counts)} steps showed counts, the script has {len(steps)}")
    if not problems:
        first = counts[1][1]   # after startPolling: the first refresh on the worker
        last = counts[-3][1]   # after the final poll, before polling stops
        if first != last:
            problems.append(f"after the first refresh {first}, at the end {last} (heap blocks, device handles, "
                            f"kernel handles)")
        # Flat across rounds: every round ends with the counts of the first refresh, so a leak of one round (a
        # removed disk's handle, a record) shows at once and not only as growth at the end.
        rounds = (len(steps) - 2 - 4) // len(ROUND)
        ends = [counts[2 + (r + 1) * len(ROUND) - 1][1] for r in range(rounds)]
        for r, end in enumerate(ends):
            if end != first:
                problems.append(f"round {r + 1} ends with {end}, the first refresh left {first} (heap blocks, "
                                f"device handles, kernel handles)")
                break
        print(f"soak: {rounds} rounds, each pulling a CSMI disk until it is removed and plugging it back; counts "
              f"at each round's end: " + ", ".join(sorted({f'{e[0]} heap blocks, {e[1]} device handles, '
                                                            f'{e[2]} kernel handles' for e in ends})))
        times = [ms for step, _, ms in counts if step in ("pollNow", "collect")]
        tenth = max(1, len(times) // 10)
        early = sum(times[:tenth]) / tenth
        late = sum(times[-tenth:]) / tenth
        ratio = late / early if early else float("nan")
        print(f"soak: {polls} polls and collects in {len(steps)} steps; counts after the first refresh and at the "
              f"end: {first[0]} heap blocks, {first[1]} device handles, {first[2]} kernel handles")
        print(f"soak: time per poll, first tenth {early:.2f} ms, last tenth {late:.2f} ms, ratio {ratio:.2f}")
    for p in problems:
        print("soak: FAIL " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
