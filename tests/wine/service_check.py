#!/usr/bin/env python3
"""vlmide-service under Wine's service manager, from sc create to sc delete, with the tests' build of the service
(vlmide-service-sim.exe: the shipped DLL with the simulated machine behind it, every event also written to a file):
the data set it publishes is byte for byte what the test host (vlmide-sim.exe) publishes on the same machine after
the same codes; vlmide-dump -H reads it from another process; control 128 makes a refresh, pause and continue give
codes 3 and 2, interrogate answers and an unknown control is refused; stop ends the worker; a restart leaves the
data set as one start-up makes it; a reader holding the worker's mutex a moment past a stop does not keep the next
start from running, one holding it longer does; a start while a test host's worker publishes is refused with its event and
leaves that data set alone; a code 2 that answers 258 (a disk that answers after the handshake's 5000 ms) costs that
command, with its warning, and the service runs on; and the service's own failures stop it with their exit codes and events: no
configuration key, a start that fails (its result and the event's meaning), a DLL that does not load.
Wine's sc has no control, pause, continue or interrogate: service_control.exe sends them with ControlService."""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from tool_run import Results, Tool, WineServerKept, own_wine_prefix  # noqa: E402

SERVICE = "vlmide"
PARAMETERS = r"HKLM\SYSTEM\CurrentControlSet\Services\vlmide\Parameters"
TIMEOUT_MS = 600000  # ten minutes: no timed poll falls inside the test, and every refresh steps a wear countdown
# One disk whose SMART RETURN STATUS answers after 6 s: start-up waits for it on the calling thread, and code 2's
# refresh outlasts the handshake's 5000 ms.
STALLED_MACHINE = {
    "scsiPorts": [{"port": 0, "driver": "atapi", "ioAddress": 496}],
    "scsiAdapters": [{"port": 0, "busType": "atapi"}],
    "ataDisks": {"slow": {"model": "ST320410A", "serial": "5FC2F3K7", "firmware": "3.39", "sectors28": 39100223,
                          "transport": "parallel"}},
    "physicalDrives": [{"number": 0, "port": 0, "target": 0, "disk": "slow",
                        "faults": [{"request": "SMART_SEND_DRIVE_COMMAND", "delayMs": 6000}]}],
}

STOPPED, START_PENDING, STOP_PENDING, RUNNING, CONTINUE_PENDING, PAUSE_PENDING, PAUSED = 1, 2, 3, 4, 5, 6, 7
ERROR_SERVICE_SPECIFIC_ERROR = 1066
ERROR_CALL_NOT_IMPLEMENTED = 120
ERROR_MOD_NOT_FOUND = 126

EVENT_DLL_NOT_LOADED = 0xC4350F01
EVENT_CONFIG_NOT_OPENED = 0xC4350F03
EVENT_START_FAILED = 0xC4350F04
EVENT_OTHER_PUBLISHER = 0xC4350F05
EVENT_COMMAND_FAILED = 0x84350F06
EVENT_NO_ACKNOWLEDGE = 0x84350E0F
EVENTLOG_ERROR_TYPE = 1
EVENTLOG_WARNING_TYPE = 2


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def status_of(control):
    """The service's status as service_control.exe prints it: {state, accepted, win32exit, specificexit, ...}."""
    out = control.run(["status", SERVICE], check=False)
    fields = dict(p.split("=", 1) for p in out.stdout.decode(errors="replace").split())
    return {k: int(v, 0) for k, v in fields.items() if k != "call"}


def wait_for_state(control, states, seconds=60):
    end = time.monotonic() + seconds
    status = {}
    while time.monotonic() < end:
        status = status_of(control)
        if status.get("state") in states:
            return status
        time.sleep(0.2)
    return status


def published(doc):
    """{key: {value: (type, hex)}} of a published data set as the tools print it."""
    if not doc:
        return None
    return {k["key"]: {v["name"]: (v["type"], v["hex"]) for v in k["values"]} for k in doc["keys"]}


def differences(what, got, expected):
    if got == expected:
        return []
    if got is None or expected is None:
        return [f"{what}: {'nothing read' if got is None else 'nothing expected'}"]
    problems = []
    for key in sorted(set(got) | set(expected)):
        a, b = got.get(key), expected.get(key)
        if a == b:
            continue
        if a is None or b is None:
            problems.append(f"{what}: key {key} {'missing' if a is None else 'not expected'}")
            continue
        for name in sorted(set(a) | set(b)):
            if a.get(name) != b.get(name):
                problems.append(f"{what}: {key}\\{name}: {a.get(name)} where the test host has {b.get(name)}")
    return problems


def reference(sim, machine, script):
    """The test host's data set after each step of the script, on the same machine and "Timeout"."""
    out = sim.run(["--json", "--timeout", str(TIMEOUT_MS), "--script", json.dumps(script), machine])
    doc = json.loads(out.stdout)
    after, last = [], None
    for step in doc["steps"]:
        if step["published"]:
            last = published(step["published"])
        after.append(last)
    return after


def read_trace(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def read_events(path):
    return [r for r in read_trace(path) if r["kind"] == "event"]


HANDSHAKE_MS = 5000
PENDING = (START_PENDING, STOP_PENDING, PAUSE_PENDING, CONTINUE_PENDING)
# What each call can wait for: codes 2 and 3 one handshake, code 1 at least its handshake (after the inventory),
# code 4 its handshake and then the worker's end.
CALL_WAITS_MS = {1: HANDSHAKE_MS, 2: HANDSHAKE_MS, 3: HANDSHAKE_MS, 4: 2 * HANDSHAKE_MS}


def trace_problems(trace):
    """The service's calls in order, and what its status said around them: every call but code 5 is made while a
    pending state is told whose wait hint covers what the call can wait for, code 5 while running or paused; a
    pending state's checkpoint grows; SERVICE_STOPPED is told only after code 4 returned."""
    calls, problems = [], []
    status, running_code = None, None
    for record in trace:
        if record["kind"] == "status":
            if record["state"] == STOPPED and running_code is not None:
                problems.append(f"SERVICE_STOPPED told while code {running_code} ran")
            if status and record["state"] in PENDING and record["state"] == status["state"] and \
                    record["checkpoint"] <= status["checkpoint"]:
                problems.append(f"checkpoint {record['checkpoint']} after {status['checkpoint']} in state "
                                f"{record['state']}")
            status = record
        elif record["kind"] == "call":
            code = record["code"]
            calls.append(code)
            running_code = code
            if code in CALL_WAITS_MS:
                if not status or status["state"] not in PENDING or status["waitHint"] < CALL_WAITS_MS[code]:
                    problems.append(f"code {code} called while {status} was told, not a pending state with a wait "
                                    f"hint of {CALL_WAITS_MS[code]} ms or more")
            elif not status or status["state"] not in (RUNNING, PAUSED):
                problems.append(f"code {code} called while {status} was told")
        elif record["kind"] == "return":
            running_code = None
    return calls, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    own_wine_prefix(args.wine)
    with WineServerKept(args.wine):
        return check(args)


def check(args):
    results = Results("service")
    wine = args.wine
    cmd = Tool("cmd", wine)
    sc = Tool("sc", wine)
    reg = Tool("reg", wine)
    sim = Tool(os.path.join(args.bin, "vlmide-sim.exe"), wine)
    dump = Tool(os.path.join(args.bin, "vlmide-dump.exe"), wine)
    control = Tool(os.path.join(args.bin, "service_control.exe"), wine)
    machine = os.path.join(args.source, "examples", "example-machine.json")

    # What the test host publishes: after code 1, code 2 (the service's start), code 5, codes 3 and 2.
    ref = reference(sim, machine, ["start", "startPolling", "pollNow", "stopPolling", "startPolling", "stop"])
    ref_started, ref_polled, ref_continued = ref[1], ref[2], ref[4]
    results.check("the test host's refreshes each change the data set (a refresh can be told from none)",
                  [] if ref_started != ref_polled != ref_continued else ["two references are equal"])

    def set_parameters(timeout_type="REG_DWORD", timeout=str(TIMEOUT_MS), vlmide=True):
        reg.run(["delete", PARAMETERS, "/f"], check=False)
        if vlmide:
            reg.run(["add", PARAMETERS + "\\VLMIDE", "/v", "Timeout", "/t", timeout_type, "/d", timeout, "/f"])
        else:
            reg.run(["add", PARAMETERS, "/f"])

    def read_data_set():
        out = dump.run(["--json"], check=False)
        return published(json.loads(out.stdout)["published"])

    def wait_for_data_set(expected, seconds=15):
        end = time.monotonic() + seconds
        got = read_data_set()
        while got != expected and time.monotonic() < end:
            time.sleep(0.2)
            got = read_data_set()
        return got

    def start_and_wait(states=(RUNNING,)):
        out = sc.run(["start", SERVICE], check=False)
        if out.returncode != 0:
            return {"sc start": out.returncode}
        return wait_for_state(control, (STOPPED,) + tuple(states))

    def expect_state(what, status, state, win32exit=0, specificexit=0):
        wanted = {"state": state, "win32exit": win32exit, "specificexit": specificexit}
        got = {k: status.get(k) for k in wanted}
        results.check(what, [] if got == wanted else [f"status {status}, expected {wanted}"])

    with tempfile.TemporaryDirectory(dir=os.path.join(os.environ["WINEPREFIX"], "drive_c")) as work:
        events = os.path.join(work, "events.jsonl")
        binary = wine_path(os.path.join(args.bin, "vlmide-service-sim.exe"))
        binpath = f'{binary} --machine {wine_path(machine)} --events {wine_path(events)}'
        sc.run(["stop", SERVICE], check=False)
        wait_for_state(control, (STOPPED,), 20)
        sc.run(["delete", SERVICE], check=False)
        out = sc.run(["create", SERVICE, "binpath=", binpath, "type=", "own", "start=", "demand"], check=False)
        results.check("sc create registers the tests' build", [] if out.returncode == 0 else
                      [f"exit {out.returncode}: {out.stdout!r}"])
        out = sc.run(["query", SERVICE], check=False)
        text = out.stdout.decode(errors="replace")
        results.check("sc query: an own-process service, stopped",
                      [] if "WIN32_OWN_PROCESS" in text and "STOPPED" in text else [text])
        set_parameters()

        # Start: codes 1 and 2, the data set as the test host has it after them.
        status = start_and_wait()
        expect_state("sc start: the service runs", status, RUNNING)
        results.check("a running service accepts stop, shutdown, pause and continue",
                      [] if status.get("accepted") == 0x7 else [f"{status}"])
        got = read_data_set()
        results.check("the data set after the start is byte for byte the test host's after codes 1 and 2",
                      differences("started", got, ref_started))
        out = dump.run(["-H"], check=False)
        text = out.stdout.decode(errors="replace")
        results.check("vlmide-dump -H in another process reads it: a running sub-service, PASSED",
                      [] if out.returncode == 0 and "sub-service: running" in text and "verdict: PASSED" in text
                      else [f"exit {out.returncode}: {text}"])

        # Control 128: code 5, a refresh at once.
        out = control.run(["control", SERVICE, "128"], check=False)
        results.check("control 128 is taken", [] if out.returncode == 0 else [out.stdout.decode()])
        got = wait_for_data_set(ref_polled)
        results.check("control 128 makes a refresh: the data set is the test host's after code 5",
                      differences("after control 128", got, ref_polled))

        # Interrogate answers with the state; an unknown control is refused.
        out = control.run(["control", SERVICE, "4"], check=False)
        text = out.stdout.decode(errors="replace")
        results.check("interrogate answers: running", [] if out.returncode == 0 and "state=4 " in text else [text])
        out = control.run(["control", SERVICE, "129"], check=False)
        text = out.stdout.decode(errors="replace")
        if out.returncode == 0:
            print("SKIPPED: the refusal of control 129: Wine's ControlService answers success whatever the "
                  "service's handler answered; checked only that the control changes nothing")
        else:
            results.check("an unknown user control (129) is refused with ERROR_CALL_NOT_IMPLEMENTED",
                          [] if f"error={ERROR_CALL_NOT_IMPLEMENTED}" in text else [text])
        time.sleep(1)
        results.check("an unknown user control (129) makes no refresh",
                      differences("after control 129", read_data_set(), ref_polled))

        # Pause (code 3) and continue (code 2: a refresh at once).
        control.run(["control", SERVICE, "2"], check=False)
        expect_state("pause: the service is paused", wait_for_state(control, (PAUSED,), 20), PAUSED)
        control.run(["control", SERVICE, "128"], check=False)
        time.sleep(1)
        results.check("control 128 while paused refreshes nothing (code 5 to an idle worker)",
                      differences("paused", read_data_set(), ref_polled))
        control.run(["control", SERVICE, "3"], check=False)
        expect_state("continue: the service runs again", wait_for_state(control, (RUNNING,), 20), RUNNING)
        results.check("continue gives code 2: the data set is the test host's after codes 3 and 2",
                      differences("continued", wait_for_data_set(ref_continued), ref_continued))

        # Stop: code 4, SERVICE_STOPPED once it returned, and the worker's objects gone with it.
        out = sc.run(["stop", SERVICE], check=False)
        status = wait_for_state(control, (STOPPED,), 30)
        expect_state("sc stop: the service stops with exit code 0", status, STOPPED)
        out = dump.run(["-H"], check=False)
        text = out.stdout.decode(errors="replace")
        results.check("stop ends the worker: vlmide-dump finds no data-set mutex, the data set stays readable",
                      [] if "no VelmarTelvaneIDEDataSetMutex exists" in text
                      and read_data_set() == ref_continued else [text])

        # A restart leaves the data set as one start-up makes it.
        status = start_and_wait()
        expect_state("sc start again: the service runs", status, RUNNING)
        results.check("after a restart the data set is the test host's after codes 1 and 2 again",
                      differences("restarted", read_data_set(), ref_started))
        calls, problems = trace_problems(read_trace(events))
        expected_calls = [1, 2, 5, 3, 5, 2, 4, 1, 2]
        results.check(f"the service's calls: {expected_calls} (start, 128, pause, 128, continue, stop, start; "
                      f"interrogate and 129 call nothing)", [] if calls == expected_calls else [f"{calls}"])
        results.check("each call is told with a pending state whose wait hint covers its waits; SERVICE_STOPPED "
                      "only after code 4 returned", problems)
        sc.run(["stop", SERVICE], check=False)
        expect_state("sc stop again", wait_for_state(control, (STOPPED,), 30), STOPPED)
        results.check("the second stop too", trace_problems(read_trace(events))[1])

        results.check("a service that ran without failures reported no event",
                      [f"{e}" for e in read_events(events)])

        # A reader that holds the worker's mutex open a moment after its worker ended does not count as another
        # publisher; one that holds it longer than the service's 2 s look does. The first holds it for less than
        # the look from the moment it has it, so the look outlasts it however long the stop took.
        peer = Tool(os.path.join(args.bin, "agent_peer.exe"), wine)
        for hold_ms, refused in ((1800, False), (8000, True)):
            expect_state("start for the reader case", start_and_wait(), RUNNING)
            holder = peer.start(["hold-mutex", str(hold_ms)])
            held = holder.readline(60)
            sc.run(["stop", SERVICE], check=False)
            wait_for_state(control, (STOPPED,), 30)
            still_held = holder.poll() is None
            before = len(read_events(events))
            status = start_and_wait()
            holder.finish(60)
            if not refused and not still_held:
                print(f"SKIPPED: the reader released the mutex before the start ({hold_ms} ms were not enough on "
                      f"this machine): the look that waits for it is not exercised")
            elif refused:
                expect_state(f"a reader holding the mutex {hold_ms} ms after the stop: the start is refused", status,
                             STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, EVENT_OTHER_PUBLISHER)
            else:
                expect_state(f"a reader holding the mutex {hold_ms} ms after the stop: the service starts once it "
                             f"let go", status, RUNNING)
            results.check(f"the reader ({hold_ms} ms) held the mutex", [] if held.startswith(b"held") else [f"{held}"])
            if not refused:
                sc.run(["stop", SERVICE], check=False)
                wait_for_state(control, (STOPPED,), 30)
            else:
                results.check("the refused start's event", [] if [e["id"] for e in read_events(events)[before:]] ==
                              [EVENT_OTHER_PUBLISHER] else [f"{read_events(events)[before:]}"])

        # A second publisher: the test host's worker runs, the service does not start and says so.
        host = sim.start(["--json", "--timeout", str(TIMEOUT_MS), "--script",
                          json.dumps(["start", "startPolling", {"step": "wait", "ms": 12000}, "stop"]), machine])
        end = time.monotonic() + 30
        while time.monotonic() < end and "opened" not in (json.loads(
                dump.run(["--json"], check=False).stdout)["mutex"]["how"] or ""):
            time.sleep(0.2)
        before = len(read_events(events))
        status = start_and_wait()
        expect_state("a start while the test host's worker publishes is refused", status, STOPPED,
                     ERROR_SERVICE_SPECIFIC_ERROR, EVENT_OTHER_PUBLISHER)
        found = [e for e in read_events(events)[before:] if e["id"] == EVENT_OTHER_PUBLISHER]
        results.check("the refusal is reported as an error naming the object found",
                      [] if len(found) == 1 and found[0]["type"] == EVENTLOG_ERROR_TYPE and
                      found[0]["strings"][0].endswith("VelmarTelvaneIDEDataSetMutex") else [f"{read_events(events)}"])
        doc = json.loads(host.finish(120).stdout)
        waited = doc["steps"][2]
        results.check("the test host's data set is left alone: its wait step saw nothing change",
                      [] if waited["dataSetChanged"] is False and waited["result"] == 0 else [f"{waited}"])

        # A start polling that outlasts the handshake answers 258: it costs that command, and the service runs on.
        stalled = os.path.join(work, "stalled-poll.json")
        with open(stalled, "w") as f:
            json.dump(STALLED_MACHINE, f)
        sc.run(["delete", SERVICE], check=False)
        sc.run(["create", SERVICE, "binpath=", f"{binary} --machine {wine_path(stalled)} --events {wine_path(events)}",
                "type=", "own", "start=", "demand"], check=False)
        set_parameters()
        before = len(read_trace(events))
        status = start_and_wait()
        expect_state("code 2 answering 258: the service runs on", status, RUNNING)
        trace = read_trace(events)[before:]
        returns = [(r["code"], r["result"]) for r in trace if r["kind"] == "return"]
        mine = [r for r in trace if r["kind"] == "event" and r["id"] == EVENT_COMMAND_FAILED]
        theirs = [r for r in trace if r["kind"] == "event" and r["id"] == EVENT_NO_ACKNOWLEDGE]
        results.check("258 from code 2: the service's warning with the code, the result and its meaning, after the "
                      "sub-service's own 0x84350E0F",
                      [] if returns == [(1, 0), (2, 258)] and len(mine) == 1 and len(theirs) == 1 and
                      mine[0]["type"] == EVENTLOG_WARNING_TYPE and mine[0]["strings"] == [
                          "2 (start polling)", "258", "WAIT_TIMEOUT: the worker did not acknowledge within 5000 ms"]
                      else [f"{trace}"])
        sc.run(["stop", SERVICE], check=False)
        status = wait_for_state(control, (STOPPED,), 30)
        expect_state("the stop after it is answered normally: exit code 0", status, STOPPED)
        results.check("its stop's calls and status reports", trace_problems(read_trace(events)[before:])[1])

        # The service's own failures: each stops it with its exit code and its event.
        failures = [
            ("no Parameters key", lambda: reg.run(["delete", PARAMETERS, "/f"], check=False),
             (2, 0), EVENT_CONFIG_NOT_OPENED, [PARAMETERS, "2", "ERROR_FILE_NOT_FOUND"]),
            ("no VLMIDE subkey", lambda: set_parameters(vlmide=False),
             (ERROR_SERVICE_SPECIFIC_ERROR, 2), EVENT_START_FAILED, ["1 (start)", "2", "ERROR_FILE_NOT_FOUND"]),
            ("Timeout as 4-byte REG_BINARY", lambda: set_parameters("REG_BINARY", "C0270900"),
             (ERROR_SERVICE_SPECIFIC_ERROR, 0x84350E05), EVENT_START_FAILED,
             ["1 (start)", "0x84350E05", "\"Timeout\" is not a REG_DWORD"]),
        ]
        for name, arrange, (win32exit, specific), code, strings in failures:
            arrange()
            before = len(read_events(events))
            status = start_and_wait()
            expect_state(f"{name}: the service stops with its exit code", status, STOPPED, win32exit, specific)
            new = read_events(events)[before:]
            mine = [e for e in new if e["id"] == code]
            results.check(f"{name}: its event {code:#x} with {strings}",
                          [] if len(mine) == 1 and mine[0]["strings"] == strings and
                          mine[0]["type"] == EVENTLOG_ERROR_TYPE else [f"{new}"])
            if specific and specific != 2:
                theirs = [e for e in new if e["id"] == specific]
                results.check(f"{name}: the sub-service's own event {specific:#x} goes through vlstrutl.dll",
                              [] if len(theirs) == 1 and theirs[0]["type"] == EVENTLOG_WARNING_TYPE else [f"{new}"])
        set_parameters()

        # A DLL that does not load: the program alone in a folder.
        lonely = os.path.join(work, "alone")
        os.mkdir(lonely)
        shutil.copy(os.path.join(args.bin, "vlmide-service-sim.exe"), lonely)
        sc.run(["delete", SERVICE], check=False)
        alone = wine_path(os.path.join(lonely, "vlmide-service-sim.exe"))
        sc.run(["create", SERVICE, "binpath=", f"{alone} --machine {wine_path(machine)} --events {wine_path(events)}",
                "type=", "own", "start=", "demand"], check=False)
        before = len(read_events(events))
        status = start_and_wait()
        expect_state("without vlmide.dll beside it the service stops with the loader's error", status, STOPPED,
                     ERROR_MOD_NOT_FOUND)
        mine = [e for e in read_events(events)[before:] if e["id"] == EVENT_DLL_NOT_LOADED]
        expected = [wine_path(os.path.join(lonely, "vlmide.dll")), str(ERROR_MOD_NOT_FOUND), "-"]
        results.check("its event names the DLL's full path and the error",
                      [] if len(mine) == 1 and mine[0]["strings"][:2] == expected[:2] else [f"{mine}"])

        out = sc.run(["delete", SERVICE], check=False)
        results.check("sc delete removes it", [] if out.returncode == 0 else [f"exit {out.returncode}"])
        out = sc.run(["query", SERVICE], check=False)
        results.check("sc query then finds no service", [] if out.returncode != 0 else [out.stdout.decode()])
        reg.run(["delete", PARAMETERS, "/f"], check=False)
        cmd.run(["/c", "exit"], check=False)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
