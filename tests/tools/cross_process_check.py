#!/usr/bin/env python3
"""Across Wine processes, on the shipped DLL: vlmide-dump.exe reads whole data sets under the worker's mutex while
vlmide-sim.exe polls; a second process holding the mutex makes the worker's polls report 0x84350E0D with 258 and
publish nothing, until it lets go; a second process signalling the collect event brings a refresh at once; and
readers under the mutex while disks of the CSMI controller are pulled and plugged see whole publications, or the
AtaDisk key that reconciliation empties outside the mutex, never values of two publications; and with no worker, a
collect event that another account made first is reported as possibly taken over, one made without an owner is
said to have none, and both are judged stale."""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_run import Results, Tool, WineServerKept, own_wine_prefix  # noqa: E402

DATA_SET_KEYS = ["", "\\AtaDisk", "\\AtapiDevice", "\\Controller", "\\Device", "\\LogicalDrive"]
ROOT = "HKLM\\SYSTEM\\VelmarStorage\\Ide"


def dump_json(dump, *extra):
    out = dump.run(["--json"] + list(extra), check=False)
    return out.returncode, json.loads(out.stdout)


def values_of(document):
    return {(k["key"], v["name"]): v for k in document["published"]["keys"] for v in k["values"]}


def worker_running(dump):
    """The worker made the mutex: a reader opens it instead of creating it."""
    _, doc = dump_json(dump)
    return "opened" in (doc["mutex"]["how"] or "")


def wait_until(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.2)
    return False


def finish(running, seconds=120):
    out = running.finish(seconds)
    if out.returncode != 0:
        raise RuntimeError(f"vlmide-sim exited {out.returncode}: {out.stderr.decode(errors='replace')}")
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    own_wine_prefix(args.wine)
    # Each case starts its programs after the last one's have ended.
    with WineServerKept(args.wine):
        return check(args)


def check(args):
    sim = Tool(args.sim, args.wine)
    dump = Tool(args.dump, args.wine)
    peer = Tool(os.path.join(os.path.dirname(args.sim), "agent_peer.exe"), args.wine)
    machine = os.path.join(args.source, "examples", "example-machine.json")
    results = Results("cross-process")

    # 1. Readers in another process while the worker polls every 100 ms.
    script = json.dumps(["start", "startPolling", {"step": "wait", "ms": 6000}, "stop"])
    run = sim.start(["--json", "--timeout", "100", "--script", script, machine])
    problems = []
    if not wait_until(lambda: worker_running(dump), 30):
        problems.append("the worker's mutex never appeared")
    reads = []
    while run.poll() is None and len(reads) < 12:
        code, doc = dump_json(dump)
        if not worker_running(dump):
            break
        reads.append((code, doc))
    document = finish(run)
    expected = set(values_of(document["steps"][0]))
    if len(reads) < 3:
        problems.append(f"only {len(reads)} reads while the worker polled")
    for i, (code, doc) in enumerate(reads):
        mutex = doc["mutex"]
        if code != 0 or not mutex["taken"]:
            problems.append(f"read {i}: exit {code}, mutex {mutex['text']}")
        got = values_of(doc)
        if set(got) != expected:
            problems.append(f"read {i}: values {sorted(set(got) ^ expected)} differ from the first publication")
        bad = [n for n, v in got.items() if v["problem"]]
        if bad:
            problems.append(f"read {i}: undecodable {bad}")
        missing = [k for k in doc["published"]["missingKeys"]]
        if missing:
            problems.append(f"read {i}: missing keys {missing}")
    results.check(f"vlmide-dump.exe read {len(reads)} whole data sets under the mutex while vlmide-sim.exe polled",
                  problems)

    # 2. A second process holds the mutex: polls report it and publish nothing; after the release they publish.
    # The peer takes the mutex as soon as the worker has made it, and holds it long enough for the sim's two polls
    # and the snapshots after them (each of which waits 2 s for the mutex), on a loaded machine too.
    holder = peer.start(["hold-mutex", "20000"])
    problems = []
    # Every refresh on this machine steps the disks' wear countdown, so a refresh that publishes changes bytes; the
    # interval is longer than the run, so only codes 2 and 5 wake the worker.
    script = json.dumps(["start", {"step": "wait", "ms": 5000}, "startPolling", "pollNow", {"step": "wait", "ms": 20000},
                         "pollNow", "stop"])
    run = sim.start(["--json", "--timeout", "60000", "--script", script, machine])
    if holder.readline().strip() != b"held":
        problems.append("agent_peer did not take the mutex")
    document = finish(run)
    holder.finish(60)
    steps = {s["index"]: s for s in document["steps"]}
    refused = [("0x84350E0D", "VelmarTelvaneIDEDataSetMutex", 258)]
    for index in (2, 3):
        s = steps[index]
        events = [(e["code"], e["text"], e["number"]) for e in s["events"]]
        if events != refused:
            problems.append(f"{s['step']}: events {events}, expected {refused}")
        if s["dataSetChanged"]:
            problems.append(f"{s['step']}: published while the mutex was held")
    last = steps[5]
    if last["events"] or not last["dataSetChanged"]:
        problems.append(f"the poll after the release: events {last['events']}, changed {last['dataSetChanged']}")
    results.check("polls while another process holds the mutex report 0x84350E0D 258 and publish nothing; "
                  "the poll after it lets go publishes", problems)

    # 3. A second process signals the collect event while the worker polls with a minute's interval.
    script = json.dumps(["start", "startPolling", {"step": "wait", "ms": 8000}, "stop"])
    run = sim.start(["--json", "--timeout", "60000", "--script", script, machine])
    problems = []
    if not wait_until(lambda: worker_running(dump), 30):
        problems.append("the worker's mutex never appeared")
    _, before = dump_json(dump)
    signalled = peer.run(["signal-collect"], check=False).returncode
    if signalled != 0:
        problems.append(f"agent_peer signal-collect exited {signalled}")

    def refreshed():
        _, now = dump_json(dump)
        return values_of(now) != values_of(before) or run.poll() is not None

    if not wait_until(refreshed, 3) or run.poll() is not None:
        problems.append("no refresh was published within 3 s of the signal")
    document = finish(run)
    if not document["steps"][2]["dataSetChanged"]:
        problems.append("the wait in which the signal came shows no publication")
    results.check("a second process's collect signal brings a refresh at once", problems)

    # 4. Disks come and go on the CSMI controller while the worker polls and another process reads.
    hot_plug_reads(sim, dump, machine, results)

    # 5. No worker; another process made the collect event. The data set is what the last run left.
    squatted_event_owner(dump, Tool(os.path.join(os.path.dirname(args.sim), "object_squatter.exe"), args.wine),
                         results)
    # 6. The publication's time from Wine's own key times: it moves with each refresh of a worker polling every
    # second (the disks' wear countdown changes a published byte on every poll), and is judged fresh.
    publication_times(sim, dump, machine, results)
    # 7. The worker's status record, read by another process while it polls, after it stops polling, and after
    # it ended.
    worker_status_record(sim, dump, machine, results)
    # 8. A refresh that hangs on a device request, holding the mutex: the record's last refresh ages past two
    # intervals and 60 s, and -H says stale although the data set cannot be read.
    hung_refresh(sim, dump, os.path.join(args.source, "examples", "ide-raid-machine.json"), results)
    return results.finish()


def hung_refresh(sim, dump, machine, results):
    # Polling every second; then every logical drive request of the IDE RAID controller waits 60 s, so that the
    # next refresh takes minutes.
    script = json.dumps(["start", "startPolling", {"step": "wait", "ms": 3000},
                         {"step": "change", "change": "xideFailure", "port": 1, "function": 1, "delayMs": 60000},
                         {"step": "wait", "ms": 80000}, "stop"])
    run = sim.start(["--json", "--timeout", "1000", "--script", script, machine])
    problems = []

    def last_refresh():
        _, doc = dump_json(dump, "--mutex-wait", "200")
        fields = doc["workerStatus"].get("fields") or {}
        return fields.get("lastRefreshTimeSeconds") if fields.get("workerStateName") == "polling" else None

    if not wait_until(lambda: (last_refresh() or 0) > 0 or run.poll() is not None, 30):
        problems.append("the record never said polling")
    # The refreshes stop moving once the requests hang.
    seen = last_refresh()
    end = time.monotonic() + 30
    while time.monotonic() < end:
        time.sleep(2.5)
        now = last_refresh()
        if now == seen:
            break
        seen = now
    if seen is None:
        problems.append("no last refresh")
    else:
        # Two intervals and 60 s after the last refresh, and a little more.
        time.sleep(max(0.0, seen + 62 + 3 - time.time()))
        health = dump.run(["-H", "--mutex-wait", "1000"], check=False)
        text = health.stdout.decode(errors="replace")
        if not health.returncode & 4 or "more than two poll intervals and 60 s (62 s), while the worker is polling " \
                                        "every 1 s" not in text:
            problems.append(f"-H exit {health.returncode}: {text}")
        prom = dump.run(["--prometheus", "--mutex-wait", "1000"], check=False).stdout.decode()
        if "\nvlmide_publication_stale 1\n" not in prom:
            problems.append("no vlmide_publication_stale 1 in the metrics")
    run.process.kill()
    run.finish(60)
    results.check("a refresh that hangs on a device request at a 1 s interval: 62 s after its last refresh -H sets "
                  "the stale bit, and the metrics say stale, while the mutex is held", problems)


def worker_status_record(sim, dump, machine, results):
    script = json.dumps(["start", "startPolling", {"step": "wait", "ms": 5000}, "stopPolling",
                         {"step": "wait", "ms": 5000}, "stop"])
    run = sim.start(["--json", "--timeout", "500", "--script", script, machine])
    problems = []

    def state():
        # A read while Wine starts or ends the dump may print nothing: asked again, never judged on that.
        for _ in range(5):
            out = dump.run(["--json"], check=False)
            try:
                doc = json.loads(out.stdout)
            except ValueError:
                time.sleep(0.2)
                continue
            return ((doc["workerStatus"].get("fields") or {}).get("workerStateName"), doc)
        raise RuntimeError(f"vlmide-dump --json printed no document five times: {out.stderr!r}")

    if not wait_until(lambda: state()[0] == "polling" or run.poll() is not None, 30):
        problems.append(f"the record never said polling: {state()[1]['workerStatus']}")
    _, first = state()
    time.sleep(1.5)
    name, second = state()
    health = dump.run(["-H"], check=False)
    f1, f2 = first["workerStatus"]["fields"] or {}, second["workerStatus"]["fields"] or {}
    if name != "polling" or f2.get("pollIntervalMs") != 500 or f2.get("lastRefreshResult") != 0:
        problems.append(f"while polling: {second['workerStatus']}")
    if not f2.get("refreshCount", 0) >= f1.get("refreshCount", 0) + 2:
        problems.append(f"refreshes {f1.get('refreshCount')} then {f2.get('refreshCount')} 1.5 s later at 500 ms")
    if abs((f2.get("lastRefreshTimeSeconds") or 0) - time.time()) > 60:
        problems.append(f"last refresh {f2.get('lastRefreshTime')} is not the clock's")
    if second["publication"]["worker"] != "running, polling every 500 ms" or health.returncode & 4:
        problems.append(f"-H exit {health.returncode}, worker {second['publication']['worker']}: "
                        + health.stdout.decode(errors="replace"))
    if not wait_until(lambda: state()[0] == "not polling" or run.poll() is not None, 30):
        problems.append("the record never said not polling")
    name, idle = state()
    health = dump.run(["-H"], check=False)
    text = health.stdout.decode(errors="replace")
    fi = idle["workerStatus"]["fields"] or {}
    if not (health.returncode & 4) or "sub-service: running, not polling since " + str(fi.get("stateSince")) not in text:
        problems.append(f"not polling: -H exit {health.returncode}: {text}")
    prom = dump.run(["--prometheus"], check=False).stdout.decode()
    if '\nvlmide_worker_state{state="not_polling"} 1\n' not in prom:
        problems.append("the metrics do not say not_polling")
    finish(run)
    name, ended = state()
    if name != "stopped" or ended["publication"]["worker"] != "stopped":
        problems.append(f"after the stop: {ended['workerStatus']}, {ended['publication']}")
    results.check("another process reads the worker's status record: polling with its interval and a count that "
                  "grows, then not polling since its time (the stale bit), then stopped", problems)


def squatted_event_owner(dump, squatter, results):
    cases = [
        # kind, who the reader says owns the event, what -H says of it
        ("foreign-owner", "another account", "may have been taken over"),
        ("manual-event", "none reported", "names no owner"),
        # Owned as the worker's is, but its DACL lets everyone in.
        ("open-event", "Administrators", "lets another account in (S-1-1-0): it may have been taken over"),
    ]
    for kind, who, words in cases:
        run = squatter.start([kind, "20000"])
        problems = []

        def owner_known():
            _, doc = dump_json(dump)
            return (doc["subService"].get("owner") or {}).get("who") is not None or run.poll() is not None

        if not wait_until(owner_known, 30) or run.poll() is not None:
            problems.append("the squatter's event never appeared")
        code, doc = dump_json(dump)
        owner = doc["subService"].get("owner") or {}
        if owner.get("who") != who:
            problems.append(f"owner {owner}")
        if doc["mutex"]["how"] != "found no mutex, so no worker is running" or code != 0:
            problems.append(f"exit {code}, mutex {doc['mutex']['text']}")
        health = dump.run(["-H"], check=False)
        text = health.stdout.decode(errors="replace")
        # No mutex, so no worker: stale either way, the event's owner said beside it.
        if health.returncode & 5 != 4:
            problems.append(f"-H exit {health.returncode}: {text}")
        if words not in text:
            problems.append(f"-H does not say \"{words}\": {text}")
        # Ended at once: the name goes with the process, so the next case starts with none.
        run.process.kill()
        run.finish(60)
        results.check(f"a collect event made first by a squatter ({kind}): the reader names its owner as {who} "
                      "and judges the data set stale", problems)


def publication_times(sim, dump, machine, results):
    script = json.dumps(["start", "startPolling", {"step": "wait", "ms": 9000}, "stop"])
    run = sim.start(["--json", "--timeout", "1000", "--script", script, machine])
    problems = []
    if not wait_until(lambda: worker_running(dump), 30):
        problems.append("the worker's mutex never appeared")
    time.sleep(1.5)
    _, first = dump_json(dump)
    time.sleep(2.5)
    _, second = dump_json(dump)
    health = dump.run(["-H"], check=False)
    prom = dump.run(["--prometheus"], check=False).stdout.decode()
    finish(run)
    p1, p2 = first["publication"], second["publication"]
    if p1["timeSeconds"] is None or p2["timeSeconds"] is None:
        problems.append(f"no publication time: {p1}, {p2}")
    else:
        if not p2["timeSeconds"] > p1["timeSeconds"]:
            problems.append(f"the publication time did not move in 2.5 s of polls: {p1['time']}, {p2['time']}")
        if not 0 <= p2["readTimeSeconds"] - p2["timeSeconds"] <= 3:
            problems.append(f"read {p2['readTime']}, published {p2['time']}: more than 3 s apart")
        if abs(p2["readTimeSeconds"] - time.time()) > 120:
            problems.append(f"read time {p2['readTime']} is not the clock's")
    for p in (p1, p2):
        if p["staleness"] != "fresh" or p["limitSeconds"] != 62:
            problems.append(f"judged {p['staleness']} with limit {p['limitSeconds']}: {p['why']}")
    if health.returncode & 4:
        problems.append("-H set the stale bit: " + health.stdout.decode(errors="replace"))
    for line in ["vlmide_publication_stale 0", "vlmide_sub_service_running 1"]:
        if "\n" + line + "\n" not in prom:
            problems.append(f"no {line} in the metrics")
    if "\nvlmide_publication_timestamp_seconds " not in prom or "\nvlmide_read_timestamp_seconds " not in prom:
        problems.append("no publication or read timestamp in the metrics")
    results.check("the publication's time from the keys' last write times moves with each refresh at a 1 s "
                  "interval and is judged fresh; -H sets no stale bit", problems)


def field(value, name):
    return value["fields"][name]["value"]


def check_hot_plug_read(doc):
    """What one read under the mutex may show: every value decodes; the AtaDisk key may be missing or hold fewer
    values than were published (hot-plug reconciliation empties it without the mutex), but the values it holds
    are those of one publication: named from 000 up without a gap, every polled disk at the same wear countdown
    (each refresh steps them all), and the RAID set's members among the published disks when all are there."""
    problems = []
    keys = {k["key"][len(ROOT):]: k for k in doc["published"]["keys"]}
    for k in keys.values():
        for v in k["values"]:
            if v["problem"]:
                problems.append(f"{v['name']}: {v['problem']}")
    missing = [k[len(ROOT):] for k in doc["published"]["missingKeys"]]
    if [k for k in missing if k != "\\AtaDisk"]:
        problems.append(f"missing keys {missing}")
    if problems:
        return problems, 0
    disks = keys["\\AtaDisk"]["values"] if "\\AtaDisk" in keys else []
    positions = sorted(v["position"] for v in disks)
    if positions != list(range(len(disks))):
        problems.append(f"AtaDisk values at {positions}")
    countdowns = {field(v, "wearCountdown") for v in disks if field(v, "wearLogSupported") != 0}
    if len(countdowns) > 1:
        problems.append(f"polled disks at wear countdowns {sorted(countdowns)}: values of two refreshes")
    raid_disks = {field(v, "diskIndex") for v in disks if field(v, "controllerIndex") == 3}
    complete = len(disks) >= 6
    for v in keys["\\LogicalDrive"]["values"]:
        members = set(v["fields"]["memberSet"]["value"])
        if complete and not members <= raid_disks:
            problems.append(f"{v['name']} members {sorted(members)}, published disks {sorted(raid_disks)}")
    return problems, len(disks)


def hot_plug_reads(sim, dump, machine, results):
    steps = ["start", "startPolling"]
    for _ in range(4):
        steps += [{"step": "change", "change": "csmiPull", "port": 5, "phy": 2}, {"step": "wait", "ms": 700},
                  {"step": "change", "change": "csmiPlug", "port": 5, "phy": 2, "disk": "raidPhy2"},
                  {"step": "wait", "ms": 500}]
    steps.append("stop")
    run = sim.start(["--json", "--timeout", "100", "--script", json.dumps(steps), machine])
    problems = []
    if not wait_until(lambda: worker_running(dump), 30):
        problems.append("the worker's mutex never appeared")
    reads, counts = 0, set()
    while run.poll() is None and reads < 40:
        code, doc = dump_json(dump)
        if not worker_running(dump):
            break
        reads += 1
        if code != 0 or not doc["mutex"]["taken"]:
            problems.append(f"read {reads}: exit {code}, mutex {doc['mutex']['text']}")
            continue
        found, count = check_hot_plug_read(doc)
        counts.add(count)
        problems += [f"read {reads}: {p}" for p in found]
    document = finish(run)
    if reads < 5:
        problems.append(f"only {reads} reads while disks came and went")
    if not {6, 7} <= counts:
        problems.append(f"the reads saw {sorted(counts)} disks, never both six and seven")
    if any(s["events"] for s in document["steps"]):
        problems.append("events were reported")
    results.check(f"{reads} reads under the mutex while a CSMI disk was pulled and plugged four times show one "
                  f"publication each (disk counts seen: {sorted(counts)})", problems)


if __name__ == "__main__":
    sys.exit(main())
