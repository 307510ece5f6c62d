#!/usr/bin/env python3
"""Writes the performance report from one run of the benchmarks of both builds (scripts/bench.sh runs them).

Every figure is the median of paired ratios, subject over a baseline measured in the same step, with their range
and the number of steps; or a count of instructions. The handshake budget table is worked out from the overheads
measured here and the requests a refresh and a reconciliation send.
"""
import argparse
import json
import math
import os
import platform
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_instructions  # noqa: E402

HANDSHAKE_MS = 5000
MUTEX_WAIT_MS = 1000
MOST_DRIVES = 255
CSMI_PHYS = 32
PUBLISHED_VALUES = 192  # the publication case: 64 controllers and 128 disks
# Requests one poll sends: a hard disk its SMART status; an SSD also its log directory and, at worst on every poll
# (poll intervals of 1800 s and more, or 0), its wear page.
HDD_REQUESTS = 1
SSD_REQUESTS = 3


def read_lines(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip().startswith("{")]


def csmi_timeout_seconds():
    """The time-out every CSMI request carries in its header, as the source gives it."""
    text = (HERE.parent / "src" / "platform" / "csmi_layout.h").read_text()
    m = re.search(r"kCsmiTimeoutSeconds\s*=\s*(\d+)", text)
    return int(m.group(1)) if m else None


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


def verdict(row, short):
    goal = row.get("goalRatio", 0)
    if not goal:
        return "reported"
    if short:
        return "not timed"
    return "met" if row["ratio"] <= goal else "missed"


def us(ns):
    return f"{ns / 1000:.1f} µs" if ns < 1e7 else f"{ns / 1e6:.1f} ms"


def find(rows, start, placement=None):
    for row in rows:
        if row["name"].startswith(start) and (placement is None or row.get("placement") == placement):
            return row
    return None


def overhead_model(rows):
    """Per-refresh work beyond the time the requests really slept, as a + b * disks (ns): the worst of the rows
    given. The slept time, not the nominal latency: what the machine sleeps past its deadlines is the machine's,
    and a device answers within its latency."""
    by_disks = {}
    for row in rows:
        if not row["name"].startswith("refresh of ") or not row.get("machineRatio"):
            continue
        disks = int(row["name"].split()[2])
        slept = row["subjectNs"] / row["machineRatio"]
        by_disks.setdefault(disks, []).append(max(0.0, row["subjectNs"] - slept))
    if len(by_disks) < 2:
        return None
    small, large = min(by_disks), max(by_disks)
    low, high = max(by_disks[small]), max(by_disks[large])
    per_disk = max(0.0, (high - low) / (large - small))
    fixed = max(0.0, low - per_disk * small)
    return fixed, per_disk


def reconciliation_model(rows):
    """What a wake's reconciliation costs beyond the bare handshake of code 5 (ns of the product's own work, the
    worst of the rows given), and the requests a plugged device sends in its wake beyond the phy information."""
    plain = moved = plugged = 0.0
    plug_requests = 0
    for placement in sorted({r.get("placement") for r in rows}):
        bare = find(rows, "handshake, code 5 while idle / ", placement)
        csmi = find(rows, "handshake, code 5 while idle, a CSMI controller of 32 phys / ", placement)
        mov = find(rows, "handshake, code 5 while idle, a CSMI controller of 32 phys, a change count moved", placement)
        plug = find(rows, "handshake, code 5 while idle, a CSMI controller of 32 phys, a device plugged", placement)
        if not (bare and csmi):
            continue
        plain = max(plain, csmi["subjectNs"] - bare["subjectNs"])
        if mov:
            moved = max(moved, mov["subjectNs"] - csmi["subjectNs"])
        if plug:
            plugged = max(plugged, plug["subjectNs"] - csmi["subjectNs"])
            plug_requests = max(plug_requests, int(plug.get("facts", {}).get("csmiRequestsOfTheWake", 1)) - 1)
    return max(0.0, plain), max(0.0, moved), max(0.0, plugged), plug_requests


def largest(fits):
    best = 0
    for n in range(1, MOST_DRIVES + 1):
        if fits(n):
            best = n
    return best


def budget_rows(fixed_ns, per_disk_ns, reconciliation):
    plain_ns, _, plugged_ns, plug_requests = reconciliation
    csmi_cases = [("none", 0, 0), (f"1 controller, {CSMI_PHYS} phys, none plugged", 1, 0),
                  (f"1 controller, {CSMI_PHYS} phys, {CSMI_PHYS} plugged in one wake", 1, CSMI_PHYS)]
    rows = []
    for request_ms in (1, 10, 50):
        for reader in (False, True):
            for label, controllers, plugged in csmi_cases:
                budget = HANDSHAKE_MS - (MUTEX_WAIT_MS if reader else 0)
                # Reconciliation: one phy information request per controller, and each plugged device's requests.
                wake = (controllers * (request_ms + plain_ns / 1e6)
                        + plugged * (plug_requests * request_ms + plugged_ns / 1e6))

                def cost(requests, disks):
                    return wake + requests * request_ms + (fixed_ns + per_disk_ns * disks) / 1e6

                hdd = largest(lambda n: cost(n * HDD_REQUESTS, n) <= budget)
                ssd = largest(lambda n: cost(n * SSD_REQUESTS, n) <= budget)
                full = "does not fit"
                if cost(MOST_DRIVES * HDD_REQUESTS, MOST_DRIVES) <= budget:
                    spare = budget - cost(MOST_DRIVES * HDD_REQUESTS, MOST_DRIVES)
                    full = str(min(MOST_DRIVES, int(math.floor(spare / ((SSD_REQUESTS - HDD_REQUESTS) * request_ms)))))
                rows.append((request_ms, reader, budget, label, hdd or "none", ssd or "none", full))
    return rows


def placement_notes(rows):
    """What sharing one core with wineserver does, from the Wine rows of both placements."""
    notes = []
    one = {r["name"]: r for r in rows if r.get("placement") == "one core"}
    free = {r["name"]: r for r in rows if r.get("placement") == "unpinned"}
    pub = next((n for n in one if n.startswith("publication")), None)
    if pub and pub in free:
        notes.append(f"A bare registry write (the publication's baseline over its {PUBLISHED_VALUES} values) costs "
                     f"{one[pub]['baselineNs'] / PUBLISHED_VALUES / 1000:.1f} µs with wineserver on the program's "
                     f"core and {free[pub]['baselineNs'] / PUBLISHED_VALUES / 1000:.1f} µs unpinned.")
    hand = next((n for n in one if n.startswith("handshake, code 5 while idle / ")), None)
    if hand and hand in free:
        notes.append(f"The bare hand-over between two threads takes {us(one[hand]['baselineNs'])} on one core and "
                     f"{us(free[hand]['baselineNs'])} unpinned.")
    if pub and pub in free and hand and hand in free:
        faster = "one core" if one[pub]["baselineNs"] < free[pub]["baselineNs"] else "unpinned"
        notes.append(f"In this run a round trip to wineserver was cheaper {'on one core' if faster == 'one core' else 'unpinned'}"
                     f" ({one[pub]['baselineNs'] / free[pub]['baselineNs']:.2f} times the unpinned cost on one core).")
    for name in one:
        if name.startswith("refresh of 255 disks, no SSD") and name in free:
            notes.append(f"A refresh of 255 hard disks is {one[name]['ratio']:.3f} times the time its requests slept "
                         f"and its registry calls made bare on one core, {free[name]['ratio']:.3f} unpinned.")
    return notes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--results", required=True, type=Path)
    parser.add_argument("--output", required=True, type=Path)
    parser.add_argument("--short", action="store_true")
    args = parser.parse_args()

    builds = {"native": read_lines(args.results / "native.jsonl"),
              "windows (W)": read_lines(args.results / "windows.jsonl")}
    shapes = [(8, 0), (8, 1)] if args.short else [(128, 0), (128, 1), (128, 2), (255, 0), (255, 1)]
    counts = [bench_instructions.measure(args.build, d, s) for d, s in shapes]
    timeout_s = csmi_timeout_seconds()

    out = ["# Performance", "",
           "Written by `bash scripts/bench.sh` from one run of the benchmarks on both builds"
           + (" (short form: a few steps each, not a measurement)" if args.short else "") + ".", "",
           f"Machine: {machine_text()}.", "",
           "## How the figures are taken", "",
           "Each case alternates one step of its subject with one of its baseline, in the same loop, the order",
           "switching every step. A figure is the median of the steps' own ratios (subject over baseline), given",
           "with the least and the greatest of them and the number of steps: a step another process of the shared",
           "machine preempted moves one ratio, not the figure. Natively the cases run under Google Benchmark",
           "(`build/bench/bench/vlmide_bench`, the `bench` preset); under Wine the windows program",
           "`vlmide_wine_bench.exe` loads the shipped `vlmide.dll` through the test host and times with its own",
           "loop, twice: with wineserver and the program on one core (`taskset`), and unpinned.", "",
           "Each baseline is the least the subject could cost, and each figure has a goal:", "",
           "- a handshake: a bare hand-over between two threads (signal, wake, read a word, signal back), and for a",
           "  wake that reconciles a CSMI controller the device requests it has to send, made bare on a handle of",
           "  the bench's own through the same support library: the phy information; with a moved change count the",
           "  moved phy's IDENTIFY; with a plugged device its handle's open and its IDENTIFY. Goal: at most 1.2;",
           "- a refresh: the time its requests really slept (the simulated devices' answers, measured in the same",
           "  step) plus the registry calls a steady refresh has to make, made bare in the same step: the data-set",
           "  mutex taken and given back, HKLM\\SYSTEM opened, each of the five record keys opened, every value it",
           "  holds written again and the key closed, HKLM\\SYSTEM closed; nothing the product does not do (the",
           "  header is written only when the data set changed). Goal: at most 1.015 natively and under Wine on one",
           "  core, at most 1.05 unpinned; the same calls counted (below) must be exactly those;",
           "- publication: bare `RegSetValueExA` of the same values into keys held open. Goal: at most 1.1;",
           "- the option ROM scan: its reads, each of the 96 windows zero-filled and read whole through",
           "  `ReadPhysMem`, which any scan makes. Goal: at most 3, on the widest and the 16-wide path;",
           "- start-up: CPU time of the host's thread against the CPU time of the same reads and of the simulated",
           "  devices answering start-up's opens and requests. Goal: at most 3.", "",
           "## Ratios", "",
           "| figure | build | placement | ratio | range | steps | subject, median | baseline, median | over slept alone "
           "| goal | |",
           "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | --- | --- |"]
    for build, rows in builds.items():
        for row in rows:
            if row["name"].startswith("registry calls of a refresh"):
                continue  # counts, in their own section
            slept = f"{row['machineRatio']:.3f}" if "machineRatio" in row else ""
            out.append(f"| {row['name']} | {build} | {row.get('placement', '')} | {row['ratio']:.3f} | "
                       f"{row['ratioMin']:.3f} to {row['ratioMax']:.3f} | {row['steps']} | {us(row['subjectNs'])} | "
                       f"{us(row['baselineNs'])} | {slept} | {row['goal']} | {verdict(row, args.short)} |")

    registry_counts = [r for r in builds["native"] if r["name"].startswith("registry calls of a refresh")]
    if registry_counts:
        out += ["", "## Registry calls of a refresh", "",
                "Natively the Win32 layer counts every registry call (a close is none): a steady refresh against the",
                "calls it has to make (the refresh cases' bare calls), as a figure of its own whose goal is exactly 1.",
                ""]
        for r in registry_counts:
            writes = int(r.get("facts", {}).get("requiredValueWrites", 0))
            out.append(f"- {r['name'].split(' / ')[0]}: {r['subjectNs']:.0f} calls, {r['baselineNs']:.0f} required "
                       f"({writes} value writes, HKLM\\SYSTEM and the five record keys opened, the status record written); "
                       f"{verdict(r, False)}.")
        refresh = [r for r in builds["native"] if r["name"].startswith("refresh of") and "registryCalls" in r.get("facts", {})]
        for r in refresh:
            f = r["facts"]
            out.append(f"- {r['name'].split(' (')[0]}: {f['registryCalls']:.0f} calls, {f['requiredRegistryCalls']:.0f} "
                       "required.")
    wine_counts = read_lines(args.results / "wine_requests.jsonl")
    if wine_counts:
        out += ["", "Under Wine every registry call and wait is a request to wineserver; `WINEDEBUG=+server` lists",
                "them. The requests of one code 5 around a steady refresh, counted from that trace:", ""]
        for r in wine_counts:
            exact = "exactly those" if r["registry"] == r["required"] else "more than those: missed"
            out.append(f"- {r['what']}: {r['requests']} wineserver requests, of which {r['registry']} registry "
                       f"requests against the {r['required']} the refresh's required calls make bare ({exact}); the "
                       f"bare calls make {r['bareRequests']} requests in all (their keys' closes and the mutex), "
                       "the rest of the refresh's are the handshake's.")
    out += ["", "## What the placement does under Wine", "",
            "Every registry call and every wait on a mutex or event is a round trip to wineserver. When wineserver",
            "and the program share a core, a round trip is a switch between two threads of that core; unpinned,",
            "the scheduler may put wineserver on another core, which has to be woken for every request (an idle",
            "core wakes slowly), or on the program's own when the machine is busy. So the same code can be faster",
            "on a busy machine than on an idle one, and a Wine figure says little without its placement.", ""]
    notes = placement_notes(builds["windows (W)"])
    out += [f"- {note}" for note in notes] or ["- (no Wine figures in this run)"]
    out += ["", "## Where a refresh's time goes", ""]
    for build, rows in builds.items():
        for placement in sorted({r.get("placement") for r in rows}):
            refresh = find(rows, "refresh of 128 disks, no SSD", placement)
            publication = find(rows, "publication", placement)
            if refresh and publication:
                over = refresh["subjectNs"] - refresh["baselineNs"]
                where = build if build == placement else f"{build}, {placement}"
                beyond = f"{over / 1000:.0f} µs" if over > 0 else "nothing measurable"
                out.append(f"- {where}: a refresh of 128 hard disks spends {beyond} beyond the time its requests "
                           "slept and its registry calls made bare (the medians' difference); publishing the same "
                           f"{PUBLISHED_VALUES} values takes {publication['subjectNs'] / 1000:.0f} µs, "
                           f"{publication['ratio']:.2f} times the bare writes.")
    out += ["", "Every value is written again on every refresh, one registry call each, and the baseline makes",
            "those calls too: what is left is the product's own handling of the requests and of the values.", ""]

    native = builds["native"]
    scans = [r for r in native if r["name"].startswith("option ROM scan, ") and "/ its reads" in r["name"]]
    every = next((r for r in native if r["name"].startswith("option ROM scan, ") and "trying every start" in r["name"]), None)
    out += ["## Option ROM scan", "",
            "Every one of the 96 windows an option ROM with the header and the signature and a length past the",
            "window, the rest a fill built against the search. The search (`findAfter`) tries 32 starts at once (16",
            "without AVX2), passing on to a whole comparison only the starts whose bytes at four positions of the",
            "marker match (the first and last byte and two chosen so that two passing starts lie as far apart as",
            "possible: 11 bytes for the 22-byte marker, 25 for the 74-byte one), letters in either case, any other",
            "byte only itself. Once the whole comparisons have cost twice the starts passed and a little more, it",
            "goes on with Knuth-Morris-Pratt, which reads each byte a bounded number of times: no window costs more",
            "than a few passes over it. The windows overlap (each begins 2 KiB after the one before and reads 64 KiB)",
            "and the ROM area is read-only memory, so the scan does not search again a start an earlier window",
            "refused; it gives what searching every window whole gives (a test compares the two on random ROM areas,",
            "and a test and the option ROM fuzzer compare the search with trying every start on these fills).", "",
            "The fills: half the starts candidates of a filter of first and last bytes (the first byte, then NUL,",
            "each n-1 times: a filter that folds case by setting bit 5 takes NUL for the blank the marker ends",
            "with), for the 22-byte and the 74-byte marker; the marker ending in NUL over and over; the marker",
            "without its last byte over and over with the marker at the very last start of the last window (the",
            "scan reads all 96 windows and finds it); and the search's own worst, the densest starts that pass its",
            "filter with the longest whole comparisons after them. It is the worst because a start costs more than",
            "the filter's pass only by passing, two passing starts lie at least the filter's period apart, and a",
            "comparison costs at most the marker's length; so no fill makes more comparisons, or longer ones, than",
            "passing starts every period each compared as far as the period lets the fill agree with the marker;",
            "and no fill of these markers turns the search linear (that would take comparisons of more than twice",
            "the period at every period, which neither marker allows: neither repeats a part of itself at that",
            "distance). One start at a time (the linear search alone, what a processor without vectors runs) is",
            "reported beside them.", "",
            "| fill | starts at once | ratio | range | scan | its reads | goal | |",
            "| --- | ---: | ---: | ---: | ---: | ---: | --- | --- |"]
    for r in scans:
        head = r["name"].split(" / ")[0][len("option ROM scan, "):]
        fill, _, width = head.rpartition(", ")
        out.append(f"| {fill} | {width.split()[0]} | {r['ratio']:.2f} | {r['ratioMin']:.2f} to {r['ratioMax']:.2f} | "
                   f"{us(r['subjectNs'])} | {us(r['baselineNs'])} | {r['goal']} | {verdict(r, args.short)} |")
    if every:
        out += ["", f"The same reads searched by trying every start take {us(every['baselineNs'])} on the search's own "
                f"worst fill: the scan is {every['ratio']:.3f} of that."]
    plants = read_lines(args.results / "plants.jsonl")
    out += ["", "## What each figure catches", "",
            "`bash scripts/bench.sh --plant` (and every full run) builds scratch copies of the tree under",
            "`build/plant/`, each with one fault planted (`scripts/bench_plants.py` names the text it replaces), runs",
            "the figures that should catch it on each natively (and the registry variants' also under Wine, on one",
            "core), and gives them here beside the same figures of the tree as it is. A count goes past its goal at",
            "the first call too many; a time by what the planted fault costs against the rest of its step.", "",
            "| planted | figure | build | as it is | planted | goal | |",
            "| --- | --- | --- | ---: | ---: | --- | --- |"]
    every_build = [b for rows in builds.values() for b in rows]
    for r in plants:
        base = next((b for b in every_build if b["name"] == r["name"] and b.get("placement") == r.get("placement")),
                    None)
        past = "past its goal" if r.get("goalRatio") and r["ratio"] > r["goalRatio"] else "within its goal"
        where = "native" if r.get("placement") == "native" else f"windows (W), {r.get('placement')}"
        out.append(f"| {r['variant']} | {r['name']} | {where} | {base['ratio']:.3f} | {r['ratio']:.3f} | {r['goal']} | "
                   f"{past} |" if base else
                   f"| {r['variant']} | {r['name']} | {where} | | {r['ratio']:.3f} | {r['goal']} | {past} |")
    if not plants:
        out.append("| (no planted variants in this run) | | | | | | |")
    else:
        out.append("")
        for variant in dict.fromkeys(r["variant"] for r in plants):
            caught = sorted({r["name"].split(" / ")[0] + (" (native)" if r.get("placement") == "native" else
                                                          f" (windows, {r.get('placement')})")
                             for r in plants if r["variant"] == variant and r.get("goalRatio")
                             and r["ratio"] > r["goalRatio"]})
            out.append(f"- {variant}: caught by " + ("; ".join(caught) if caught else "no figure in this run") + ".")
        out += ["", "The refreshes' times do not catch the registry variants: a registry call is a fraction of a",
                "microsecond natively and some 10 µs under Wine, against a millisecond per request the refresh waits",
                "for, so one more call per refresh, or per value, stays inside their goal; the counts, exact, do."]
    start = find(native, "start-up of the largest machine")
    out += ["", "## Start-up of the largest machine", "",
            "64 ports and drives 0 to 254: 62 standard channels of four disks (drives 0 to 247), a CSMI controller",
            "with 32 phys of a disk each on port 62 (three RAID sets, mirrors of two disks; its volumes drives 248",
            "to 250), and an XIDE controller with four members in two mirrors on port 63 (its logical drives 251 to",
            "254), whose option ROM lies in the last of the 96 places the scan reads. Code 1 (discovery, the first",
            "refresh and publication, the worker's launch) in CPU time of the host's thread."]
    if start:
        facts = start.get("facts", {})
        out.append(f"It takes {us(start['subjectNs'])}, {start['ratio']:.2f} times what it has to spend "
                   f"({us(start['baselineNs'])}: the reads {us(facts.get('readsCpuNs', 0))}, the devices' answers "
                   f"{us(facts.get('devicesCpuNs', 0))}); goal: at most 3 times, {verdict(start, args.short)}.")

    out += ["", "## Instructions per polled disk per refresh", "",
            "valgrind's callgrind on the native release build (`refresh_instructions`), zero-latency devices, inside",
            "`refresh()` only, steady state (the difference of two runs with different numbers of refreshes, so the",
            "start-up refresh is left out). The simulated machine's share is what its device calls cost; the rest is",
            "the product with the Win32 layer that stands in for Windows (registry, heap). Instructions count a",
            "`rep` string operation once, whatever its length, so they are a count of work, not of time.", "",
            "| disks | of which SSDs | total | simulated machine | product |",
            "| ---: | ---: | ---: | ---: | ---: |"]
    for c in counts:
        ssds = c["disks"] // c["ssdEvery"] if c["ssdEvery"] else 0
        out.append(f"| {c['disks']} | {ssds} | {c['total']} | {c['machine']} | {c['product']} |")

    every_row = [r for rows in builds.values() for r in rows]
    model = None
    for build, rows in builds.items():
        for placement in sorted({r.get("placement") for r in rows}):
            m = overhead_model([r for r in rows if r.get("placement") == placement])
            if m and (model is None or m[0] + m[1] * MOST_DRIVES > model[0] + model[1] * MOST_DRIVES):
                model = m
    reconciliation = reconciliation_model(builds["native"])
    for rows in builds.values():
        for placement in sorted({r.get("placement") for r in rows}):
            m = reconciliation_model([r for r in rows if r.get("placement") == placement])
            reconciliation = tuple(max(a, b) for a, b in zip(reconciliation, m))
    plain_ns, moved_ns, plugged_ns, plug_requests = reconciliation
    out += ["", "## Handshake budget", "",
            f"Everything between a command's wake and its acknowledgement has to fit the host's {HANDSHAKE_MS} ms.",
            "Every wake first reconciles CSMI hot-plug: one phy information request per CSMI controller; for each",
            "attached phy whose change count moved since the last check, one IDENTIFY DEVICE over STP (to tell a",
            "swapped disk from the same one re-seated); and for each device plugged or swapped in since the last",
            "wake, its open and the IDENTIFY that builds its record. A change count moves with each pull, plug or",
            "link event, so a wake pays one IDENTIFY per phy that changed, not per disk; the first wake after",
            "start-up pays one per disk whose phy count was not 0 at discovery. With a request latency L a wake's",
            "extra cost is about (moved phys x L) + (new disks x 2L): at 10 ms and 32 phys moved at once, 0.32 s.",
            "A command "
            f"that refreshes (code 2, or 5 while polling) then waits for the data-set mutex, up to {MUTEX_WAIT_MS} ms",
            "when a reader holds it, and sends the refresh's requests one after another: "
            f"{HDD_REQUESTS} per hard disk (SMART status) and, at worst, {SSD_REQUESTS} per SSD (also the log",
            "directory and the wear page). Every request is taken to wait the table's latency."]
    if model:
        fixed, per_disk = model
        out += [f"Measured above, the worst build and placement: a refresh's own work {fixed / 1e6:.2f} ms plus "
                f"{per_disk / 1e3:.1f} µs per disk beyond the time its requests slept (its registry round trips "
                f"included); a reconciliation of {CSMI_PHYS} phys {plain_ns / 1e3:.0f} µs beyond the bare handshake, "
                f"a moved change count {moved_ns / 1e3:.0f} µs more, and a plugged device {plugged_ns / 1e3:.0f} µs "
                f"more and {plug_requests} requests beyond the phy information.", "",
                "| per request | reader holds the mutex | budget | CSMI (controllers, phys, devices plugged in one "
                "wake) | largest machine of hard disks | largest machine of SSDs | SSDs a 255-disk machine may have |",
                "| ---: | --- | ---: | --- | ---: | ---: | ---: |"]
        for request_ms, reader, budget, label, hdd, ssd, full in budget_rows(fixed, per_disk, reconciliation):
            out.append(f"| {request_ms} ms | {'yes' if reader else 'no'} | {budget} ms | {label} | {hdd} | {ssd} | "
                       f"{full} |")
    out += ["", "A phy whose device never answers its IDENTIFY (a failed request, an IDENTIFY the device aborts or "
            "that transfers nothing; not a hang) keeps its moved change "
            "count unstored, so every wake asks it again: one IDENTIFY per wake, L plus what the failure itself "
            "takes; measured on the native build with the simulator's zero latency, 20,000 polls of a CSMI machine "
            "with such a phy took 6.5 µs a wake more than without it (1.545 s against 1.415 s, the medians of four "
            "runs each)."]
    if timeout_s:
        out += ["", f"A new device whose identification hangs costs what its request waits: every CSMI request "
                f"carries a time-out of {timeout_s} s, {timeout_s * 1000 // HANDSHAKE_MS} times the {HANDSHAKE_MS} ms "
                "the host waits. One such device in a wake makes the command outlast the handshake whatever else "
                "the machine holds: the host reports 0x84350E0F and receives 258 (measured below, \"A hung device\")."]
    out += ["", "`vlmide-sim` warns once, before it runs anything, when a machine file's request delays keep a",
            "refresh waiting so long that a command that refreshes would outlast the handshake, with or without",
            "a reader holding the mutex; it names the request that waits longest, and says when that request",
            "alone holds the wake.", ""]
    hung = read_lines(args.results / "hung.jsonl")
    out += ["## A hung device", "",
            "A request that hangs waits its time-out before the driver gives up: every CSMI request carries 60 s",
            "in its header, an ATA pass-through 10 s of its own; neither is changed by the sub-service. Measured",
            "natively (`vlmide_bench --hung`), the host sending its next command as soon as the last returned:", ""]
    for h in hung:
        cmds = h.get("commands", [])
        if not cmds:
            out.append(f"- {h['path']}: {h.get('error', 'not measured')}.")
            continue
        late = [c for c in cmds if c["result"] == 258]
        answered = next((c for c in cmds if c["result"] != 258), None)
        longest = max(c["ms"] for c in late) if late else 0
        text = (f"- {h['path']}, the request waiting {h['requestMs'] / 1000:.0f} s: {len(late)} commands in a row "
                f"returned 258, each after {min(c['ms'] for c in late):.0f} to {longest:.0f} ms")
        if "recoveredAtMs" in h:
            text += (f"; the device answered within its latency again from {h['recoveredAtMs'] / 1000:.1f} s on")
        if answered:
            text += (f"; the next was answered ({answered['result']}) {answered['atMs'] / 1000:.1f} s after the first "
                     "was sent.")
        else:
            text += "; none was answered in the run."
        out.append(text)
    out += ["",
            "What the host sees: each command it sends while the request waits returns 258 after its 5000 ms, with",
            "0x84350E0F reported for it, and withdraws the command as it gives up. The worker reads only the latest",
            "hand-over: once the request is answered it acknowledges the wake it was in (no host waits for that any",
            "more, and a late acknowledgement is never taken for a later command's), then runs the one command",
            "still pending, so the commands given up on in between are never run. A hand-over given up on before",
            "the worker read it holds command 0, which the worker takes for none (not for an unknown command,",
            "0x84350E10). A plugged device's IDENTIFY is sent once, so the wake after it is answered as usual; a request every refresh sends (SMART status, an",
            "SSD's log directory and wear page) is met again by every command that refreshes until the device",
            "answers again. `vlmide-sim` names such a request in its warning.", ""]
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text("\n".join(out))
    print(f"bench_report: wrote {args.output}")


if __name__ == "__main__":
    main()
