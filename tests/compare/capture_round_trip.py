#!/usr/bin/env python3
"""Captures every untimed machine file under tests/ and examples/ with vlmide-capture (natively, or the Windows
program under Wine through the test host), replays the capture with vlmide-sim natively and under Wine, and
requires the published data set after start-up and after the first refresh to be the original machine's, byte
for byte, --check-capture to agree, and no request to have been refused: every request the sub-service sends on
these machines is in the capture's allow list. With --redact the same, except that the serial numbers differ and
only they, and every logical drive keeps its members."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_vs_wine import (TIME_MEMBERS, first_difference, machine_files, status_without_times,  # noqa: E402
                            timed_reason)

LIFE = '["start", "startPolling", "stop"]'
PUBLISHED = "HKLM\\SYSTEM\\VelmarStorage\\Ide"


def execute(command, env, expect=(0,)):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env,
                              timeout=300).returncode
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read().decode(errors="replace"), err.read().decode(errors="replace")
        if code not in expect:
            raise RuntimeError(f"{' '.join(command)} exited {code}: {stderr.strip()[-2000:]}")
        return code, stdout, stderr


def program(path, wine):
    return [wine, path] if path.lower().endswith(".exe") else [path]


# When the keys were written is the run's own, not the machine's: a replay publishes the same bytes at another time.
def without_times(published):
    if not published:
        return published
    out = {k: v for k, v in published.items() if k not in TIME_MEMBERS}
    out["keys"] = [{k: v for k, v in key.items() if k not in ("lastWrite", "lastWriteSeconds")}
                   for key in published.get("keys", [])]
    return out


def comparable(doc):
    return {"steps": [dict(s, published=without_times(s.get("published")),
                           workerStatus=status_without_times(s.get("workerStatus"))) for s in doc["steps"]],
            "published": without_times(doc["published"]),
            "workerStatus": status_without_times(doc.get("workerStatus"))}


def differences(a, b, place="$", found=None):
    """Every leaf place where a and b differ."""
    found = [] if found is None else found
    if type(a) is not type(b):
        found.append(place)
    elif isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                found.append(f"{place}.{k}")
            else:
                differences(a[k], b[k], f"{place}.{k}", found)
    elif isinstance(a, list):
        if len(a) != len(b):
            found.append(place)
        else:
            for i, (x, y) in enumerate(zip(a, b)):
                differences(x, y, f"{place}[{i}]", found)
    elif a != b:
        found.append(place)
    return found


def field_at(doc, place):
    node = doc
    for part in place.replace("]", "").replace("[", ".").split(".")[1:]:
        node = node[int(part)] if isinstance(node, list) else node[part]
    return node


def serial_only(original, redacted):
    """Problems when the redacted replay differs from the original anywhere but in serial numbers: a decoded field
    named like a serial, its value's raw bytes, and the logical drives' members' serials."""
    problems = []
    for place in differences(comparable(original), comparable(redacted)):
        if "serial" in place.lower():
            continue
        if place.endswith(".hex"):
            # The raw bytes of a value: allowed only when the value's decoded fields differ in serials alone.
            value = place[: -len(".hex")]
            fields_a = field_at(comparable(original), value).get("fields")
            fields_b = field_at(comparable(redacted), value).get("fields")
            inner = differences(fields_a, fields_b)
            if fields_a is not None and all("serial" in p.lower() for p in inner):
                continue
        problems.append(f"the redacted replay differs at {place}")
    return problems


def serials(doc):
    """The serial numbers the data set shows: every decoded field whose name says serial."""
    found = set()

    def walk(node, name=""):
        if isinstance(node, dict):
            if "serial" in name.lower() and isinstance(node.get("value"), str) and node["value"].strip():
                found.add(node["value"].strip())
            for k, v in node.items():
                walk(v, k)
        elif isinstance(node, list):
            for v in node:
                walk(v, name)
        elif "serial" in name.lower() and isinstance(node, str) and node.strip():
            found.add(node.strip())

    walk(comparable(doc))
    return found


def leaked(serial, text):
    """Whether the capture's text still holds the serial, as characters or in IDENTIFY's swapped hex."""
    plain = serial.encode().hex()
    swapped = bytearray(serial.encode())
    for i in range(0, len(swapped) - 1, 2):
        swapped[i], swapped[i + 1] = swapped[i + 1], swapped[i]
    return serial in text or plain in text or (len(serial) % 2 == 0 and swapped.hex() in text)


def members(doc):
    return [[(m.get("diskIndex"), m.get("value"), m.get("model")) for m in d.get("members", [])]
            for d in doc.get("logicalDrives") or []]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--capture", required=True, help="vlmide-capture, native or .exe")
    parser.add_argument("--sim", required=True, help="the native vlmide-sim")
    parser.add_argument("--windows-sim", help="vlmide-sim.exe, to replay under Wine too")
    parser.add_argument("--wine", default="/usr/lib/wine/wine64")
    parser.add_argument("--source", required=True)
    parser.add_argument("--redact", action="store_true", help="also the redacted round trip")
    args = parser.parse_args()
    for tool in (args.capture, args.sim) + ((args.windows_sim,) if args.windows_sim else ()):
        if not os.path.exists(tool):
            print(f"FAIL not built: {tool}")
            return 1
    env = dict(os.environ)
    if args.capture.lower().endswith(".exe") or args.windows_sim:
        exe = args.capture if args.capture.lower().endswith(".exe") else args.windows_sim
        env.setdefault("WINEPREFIX", os.path.join(os.path.dirname(os.path.abspath(exe)), "..", "wineprefix"))
        env["WINEDEBUG"] = "-all"
    replayers = [("native", [args.sim])]
    if args.windows_sim:
        replayers.append(("Wine", [args.wine, args.windows_sim]))

    passed = failed = 0
    work = tempfile.mkdtemp(prefix="vlmide-capture-")
    files = machine_files(args.source)
    if not files:
        print("FAIL no machine files found")
        return 1
    for path in files:
        name = os.path.relpath(path, args.source)
        with open(path) as f:
            reason = timed_reason(json.load(f))
        if reason:
            print(f"--   {name}: left out, timed ({reason})")
            continue
        _, text, _ = execute([args.sim, "--json", "--timeout", "3600000", "--script", LIFE, path], env)
        original = json.loads(text)
        for redact in ([False, True] if args.redact else [False]):
            label = f"{name}{' redacted' if redact else ''}"
            problems = []
            capture = os.path.join(work, name.replace("/", "_") + (".redacted" if redact else "") + ".json")
            try:
                under_wine = args.capture.lower().endswith(".exe")
                if under_wine:
                    # The agent's published data set must stay as it was: the capture publishes elsewhere.
                    execute([args.wine, "reg", "delete", PUBLISHED, "/f"], env, expect=(0, 1))
                execute(program(args.capture, args.wine) + ["--quiet", "--machine", path, "-o", capture]
                        + (["--redact"] if redact else []), env)
                if under_wine:
                    code, out, _ = execute([args.wine, "reg", "query", PUBLISHED], env, expect=(0, 1))
                    if code == 0:
                        problems.append(f"the capture wrote into the agent's data set: {out.strip()[:300]}")
                with open(capture) as f:
                    document = json.load(f)
                refused = document["recorded"]["refused"]
                if refused:
                    problems.append(f"requests outside the allow list: {refused}")
                if redact and not document["recorded"].get("redacted"):
                    problems.append("the capture does not say what it redacted")
                if redact:
                    with open(capture) as f:
                        text = f.read()
                    # Serials of four characters or more: a shorter one matches by chance anywhere.
                    left = [s for s in serials(original) if len(s) >= 4 and leaked(s, text)]
                    if left:
                        problems.append(f"the redacted capture still holds serial numbers: {left}")
                for who, sim in replayers:
                    _, text, stderr = execute(sim + ["--json", "--script", LIFE, capture], env)
                    replay = json.loads(text)
                    if "holds no answer" in stderr:
                        problems.append(f"{who} replay asked what the capture does not hold: {stderr.strip()}")
                    if redact:
                        problems += [f"{who}: {p}" for p in serial_only(original, replay)]
                        kept = serials(original) & serials(replay)
                        if kept:
                            problems.append(f"{who}: serial numbers not redacted: {sorted(kept)}")
                        if members(original) != members(replay):
                            problems.append(f"{who}: the logical drives' members changed: {members(original)} "
                                            f"against {members(replay)}")
                    else:
                        difference = first_difference(comparable(original), comparable(replay))
                        if difference:
                            problems.append(f"{who} replay differs from the machine at {difference}")
                    code, out, stderr = execute(sim + ["--check-capture", capture], env, expect=(0, 1))
                    if code != 0:
                        problems.append(f"{who} --check-capture: {(out + stderr).strip()[-1500:]}")
            except (RuntimeError, json.JSONDecodeError, KeyError) as e:
                problems.append(str(e))
            if problems:
                failed += 1
                print(f"FAIL {label}")
                for p in problems:
                    print("  " + p)
            else:
                passed += 1
                print(f"ok   {label}")
    if args.capture.lower().endswith(".exe"):
        # The path a real server takes: no test host, the DLL's imports going to Wine's own devices and support
        # library through the capture's seam alone. Whatever Wine answers, the capture must replay to it.
        problems = []
        capture = os.path.join(work, "wine-itself.json")
        try:
            execute(program(args.capture, args.wine) + ["--quiet", "-o", capture], env)
            with open(capture) as f:
                document = json.load(f)
            if document["recorded"]["refused"]:
                problems.append(f"requests outside the allow list: {document['recorded']['refused']}")
            for who, sim in replayers:
                code, out, stderr = execute(sim + ["--check-capture", capture], env, expect=(0, 1))
                if code != 0 or "holds no answer" in stderr:
                    problems.append(f"{who} --check-capture: {(out + stderr).strip()[-1500:]}")
        except (RuntimeError, json.JSONDecodeError, KeyError) as e:
            problems.append(str(e))
        if problems:
            failed += 1
            print("FAIL Wine itself, without the test host")
            for p in problems:
                print("  " + p)
        else:
            passed += 1
            print("ok   Wine itself, without the test host")
    print(f"capture-round-trip: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
