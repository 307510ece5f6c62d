#!/usr/bin/env python3
"""Writes the performance report from one run of the benchmarks of both builds (scripts/bench.sh runs them).

Every figure is a ratio to a baseline measured in the same run, or a count of instructions; the handshake budget
table is worked out from the overheads measured here and the requests a refresh sends.
"""
import argparse
import json
import math
import os
import platform
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_instructions  # noqa: E402

HANDSHAKE_MS = 5000
MUTEX_WAIT_MS = 1000
MOST_DRIVES = 255
# Requests one poll sends: a hard disk its SMART status; an SSD also its log directory and, at worst on every poll
# (poll intervals of 1800 s and more, or 0), its wear page.
HDD_REQUESTS = 1
SSD_REQUESTS = 3

# Instructions per polled disk per refresh before the value names were kept: today's tree with the publication
# writers of commit 4b3facb, counted the same way (total, simulated machine).
BEFORE = {(128, 0): (4852, 1806), (128, 1): (14570, 7425), (128, 2): (9434, 4628), (255, 0): (4613, 1848),
          (255, 1): (14663, 7582)}


def read_lines(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip().startswith("{")]


def machine_text():
    cpu = "unknown processor"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        wine = subprocess.run(["/usr/lib/wine/wine64", "--version"], capture_output=True, text=True).stdout.strip()
    except OSError:
        wine = "wine not found"
    load = os.getloadavg()[0]
    return (f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}, {wine}; load average {load:.1f} at the "
            "time of the report (the machine is shared, so the figures are ratios of measurements taken side by "
            "side, never absolute times)")


def verdict(row):
    goal = row.get("goalRatio", 0)
    if not goal:
        return "reported"
    return "met" if row["ratio"] <= goal else "missed"


def overhead_model(rows):
    """Per-refresh overhead over the summed device latency as a + b * disks (ns), the worst of the rows given."""
    by_disks = {}
    for row in rows:
        if not row["name"].startswith("refresh of "):
            continue
        disks = int(row["name"].split()[2])
        by_disks.setdefault(disks, []).append(max(0.0, row["subjectNs"] - row["baselineNs"]))
    if len(by_disks) < 2:
        return None
    small, large = min(by_disks), max(by_disks)
    low, high = max(by_disks[small]), max(by_disks[large])
    per_disk = max(0.0, (high - low) / (large - small))
    fixed = max(0.0, low - per_disk * small)
    return fixed, per_disk


def largest(fits):
    best = 0
    for n in range(1, MOST_DRIVES + 1):
        if fits(n):
            best = n
    return best


def budget_rows(fixed_ns, per_disk_ns):
    rows = []
    for request_ms in (1, 10, 50):
        for reader in (False, True):
            budget = HANDSHAKE_MS - (MUTEX_WAIT_MS if reader else 0)
            cost = lambda requests, disks: requests * request_ms + (fixed_ns + per_disk_ns * disks) / 1e6  # noqa
            hdd = largest(lambda n: cost(n * HDD_REQUESTS, n) <= budget)
            ssd = largest(lambda n: cost(n * SSD_REQUESTS, n) <= budget)
            full = "does not fit"
            if cost(MOST_DRIVES * HDD_REQUESTS, MOST_DRIVES) <= budget:
                spare = budget - cost(MOST_DRIVES * HDD_REQUESTS, MOST_DRIVES)
                full = str(min(MOST_DRIVES, int(math.floor(spare / ((SSD_REQUESTS - HDD_REQUESTS) * request_ms)))))
            rows.append((request_ms, reader, budget, hdd, ssd, full))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--results", required=True, type=Path)
    parser.add_argument("--output", required=True, type=Path)
    parser.add_argument("--short", action="store_true")
    args = parser.parse_args()

    builds = {"native": read_lines(args.results / "native.jsonl"),
              "windows (W)": read_lines(args.results / "windows.jsonl")}
    extra = read_lines(args.results / "extra.jsonl")
    notes = []
    shapes = [(8, 0), (8, 1)] if args.short else [(128, 0), (128, 1), (128, 2), (255, 0), (255, 1)]
    counts = [bench_instructions.measure(args.build, d, s) for d, s in shapes]
    start = bench_instructions.startup(args.build)

    out = ["# Performance", "",
           "Written by `bash scripts/bench.sh` from one run of the benchmarks on both builds"
           + (" (short form: a few steps each, not a measurement)" if args.short else "") + ".", "",
           f"Machine: {machine_text()}.", "",
           "## Ratios", "",
           "Each subject is paired with its baseline step by step in the same run; the ratio is that of their median",
           "steps, so that a step another process of the shared machine preempted counts no more than any other.",
           "Natively the cases run under",
           "Google Benchmark (`build/bench/bench/vlmide_bench`, the `bench` preset); under Wine the windows program",
           "`vlmide_wine_bench.exe` loads the shipped `vlmide.dll` through the test host and times with its own loop.",
           "Refreshes run on simulated machines whose every poll request waits 1 ms; the summed latency is what the",
           "requests really slept. Publication runs the linked code on a data set built in memory.", "",
           "| figure | build | ratio | subject, median step | baseline, median step | steps | goal | |",
           "| --- | --- | ---: | ---: | ---: | ---: | --- | --- |"]
    for build, rows in builds.items():
        for row in rows:
            out.append(f"| {row['name']} | {build} | {row['ratio']:.3f} | {row['subjectNs'] / 1000:.1f} µs | "
                       f"{row['baselineNs'] / 1000:.1f} µs | {row['steps']} | {row['goal']} | {verdict(row)} |")
    for build, rows in builds.items():
        named = {row["name"]: row for row in rows}
        publication = next((r for n, r in named.items() if n.startswith("publication")), None)
        refresh = next((r for n, r in named.items() if n.startswith("refresh of 128 disks, no SSD")), None)
        if publication and refresh:
            overhead = refresh["subjectNs"] - refresh["baselineNs"]
            share = publication["subjectNs"] / overhead if overhead > 0 else 0
            notes.append(f"{build}: a refresh of 128 hard disks spends {overhead / 1000:.0f} µs beyond its devices' "
                         f"latency; publishing the same 192 values takes {publication['subjectNs'] / 1000:.0f} µs "
                         f"({100 * share:.0f} % of it), {publication['ratio']:.2f} times the bare writes.")
    for row in extra:
        out.append(f"| {row['name']} | {row.get('build', 'native')} | {row['ratio']:.3f} | {row.get('subject', '')} | "
                   f"{row.get('baseline', '')} | | {row['goal']} | {verdict(row)} |")
    out += ["", "Where a refresh's time goes beyond its devices' latency: every value is written again on every refresh,",
            "one registry call each. Under Wine each is a round trip to wineserver, so there the overhead is",
            "publication, and the refresh's ratio follows how busy wineserver and the machine are during the run;",
            "natively the registry is cheap and the rest is the requests' own handling.", ""]
    out += [f"- {note}" for note in notes]
    out += ["", "## Instructions per polled disk per refresh", "",
            "valgrind's callgrind on the native release build (`refresh_instructions`), zero-latency devices, inside",
            "`refresh()` only, steady state (the difference of two runs with different numbers of refreshes, so the",
            "start-up refresh is left out). The simulated machine's share is what its device calls cost; the rest is",
            "the product with the Win32 layer that stands in for Windows (registry, heap).", "",
            "| disks | of which SSDs | total | simulated machine | product | product before |",
            "| ---: | ---: | ---: | ---: | ---: | ---: |"]
    for c in counts:
        before = BEFORE.get((c["disks"], c["ssdEvery"]))
        ssds = c["disks"] // c["ssdEvery"] if c["ssdEvery"] else 0
        out.append(f"| {c['disks']} | {ssds} | {c['total']} | {c['machine']} | {c['product']} | "
                   + (f"{before[0] - before[1]}" if before else "") + " |")
    out += ["", "\"Product before\" is the same count with the publication writers of commit 4b3facb, which formatted",
            "every value name on every refresh; now each name is formatted once per position and kept. Every",
            "allocation a poll makes is still made.", "",
            "## Start-up of the largest machine", "",
            "64 ports and drives 0 to 254 (`startup_instructions`): 62 standard channels of four disks (drives 0 to",
            "247), a CSMI controller with 32 phys of a disk each on port 62 (three RAID sets, mirrors of two disks;",
            "its volumes drives 248 to 250), and an",
            "XIDE controller with four members in two mirrors on port 63 (its logical drives 251 to 254), whose",
            "option ROM lies in the last of the 96 places the scan reads. Counted by callgrind on the host's thread:",
            "`startSubService` (code 1: discovery, the first refresh and publication, the worker's launch) against",
            "the machine's own loading from its file text (`simLoadMachineText`).", "",
            "| start-up | machine's loading | ratio | of it: option ROM scan | of it: first refresh | goal |",
            "| ---: | ---: | ---: | ---: | ---: | --- |",
            f"| {start['startSubService']:,} instructions | {start['simLoadMachineText']:,} instructions | "
            f"{start['ratio']:.2f} | {start['scanOptionRom']:,} | {start['refresh']:,} | a few milliseconds: "
            "reported |", "",
            "The scan's share is its 96 windows of 64 KiB, each zero-filled and then read whole through the support",
            "library (here the simulated machine's copy); only a window that starts with a ROM header and the",
            "signature is searched. Its worst case, every window such a ROM without the marker, is the last row of",
            "the native ratios.", ""]

    model = None
    for rows in builds.values():
        m = overhead_model(rows)
        if m and (model is None or m[0] + m[1] * MOST_DRIVES > model[0] + model[1] * MOST_DRIVES):
            model = m
    out += ["## Handshake budget", "",
            f"Everything between a command's wake and its acknowledgement has to fit the host's {HANDSHAKE_MS} ms;",
            "a command that refreshes (code 2, or 5 while polling) waits for the data-set mutex, up to "
            f"{MUTEX_WAIT_MS} ms when a reader holds it, and then sends the refresh's requests one after another:",
            f"{HDD_REQUESTS} per hard disk (SMART status) and, at worst, {SSD_REQUESTS} per SSD (also the log "
            "directory and the wear page). Machines of standard channels without CSMI controllers."]
    if model:
        fixed, per_disk = model
        out += [f"The overhead over the requests' latency measured above, the worse build: {fixed / 1e6:.2f} ms per "
                f"refresh and {per_disk / 1e3:.1f} µs per disk.", "",
                "| per request | reader holds the mutex | budget | largest machine of hard disks | largest machine "
                "of SSDs | SSDs a 255-disk machine may have |",
                "| ---: | --- | ---: | ---: | ---: | ---: |"]
        for request_ms, reader, budget, hdd, ssd, full in budget_rows(fixed, per_disk):
            out.append(f"| {request_ms} ms | {'yes' if reader else 'no'} | {budget} ms | {hdd} | {ssd} | {full} |")
        out += ["", "`vlmide-sim` warns once, before it runs anything, when a machine file's request delays keep a",
                "refresh waiting so long that a command that refreshes would outlast the handshake, with or without",
                "a reader holding the mutex."]
    out.append("")
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text("\n".join(out))
    print(f"bench_report: wrote {args.output}")


if __name__ == "__main__":
    main()
