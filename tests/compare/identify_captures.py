#!/usr/bin/env python3
"""The saved IDENTIFY replies of real drives as captures: each becomes a one-disk machine (the reply behind
\\\\.\\PhysicalDrive0 on an ATA channel), is captured with vlmide-capture, and the capture is replayed with
vlmide-sim. The replay must publish what the machine itself publishes, --check-capture must agree, the disk
must read as an independent decoder (hdparm) reads the reply, and the redacted capture must publish a
placeholder in place of the serial number and nothing else different in the disk's record.

The replies live beside the repository (../shared/fixtures/identify); without them the check is skipped, and
says so."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from capture_round_trip import comparable  # noqa: E402

LIFE = '["start", "startPolling", "stop"]'
SKIP = 77  # ctest's SKIP_RETURN_CODE


def run(command, expect=(0,)):
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if result.returncode not in expect:
        raise RuntimeError(f"{' '.join(command)} exited {result.returncode}: {result.stderr.strip()[-1500:]}")
    return result


def one_disk_machine(reply):
    return {
        "hostTimeoutMs": 3600000,
        "scsiPorts": [{"port": 0, "driver": "atapi", "ioAddress": 496}],
        "scsiAdapters": [{"port": 0, "busType": "atapi"}],
        "ataDisks": {"real": {"identifyFile": reply}},
        "physicalDrives": [{"number": 0, "port": 0, "target": 0, "disk": "real"}],
    }


def disk_fields(doc):
    for key in doc["published"]["keys"]:
        if key["key"].endswith("\\AtaDisk"):
            for value in key["values"]:
                if value["name"] == "AtaDisk000":
                    return {k: v.get("value") for k, v in value["fields"].items()}
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--capture", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--fixtures", required=True, help="the directory of the saved IDENTIFY replies")
    args = parser.parse_args()
    decoded_path = os.path.join(args.fixtures, "decoded-by-hdparm.json")
    if not os.path.exists(decoded_path):
        print(f"SKIP no saved IDENTIFY replies at {args.fixtures}; the real replies are not replayed")
        return SKIP
    with open(decoded_path) as f:
        decoded = json.load(f)
    work = tempfile.mkdtemp(prefix="vlmide-identify-")
    passed = failed = 0
    for name, drive in sorted(decoded.items()):
        problems = []
        machine = os.path.join(work, name + ".machine.json")
        with open(machine, "w") as f:
            json.dump(one_disk_machine(os.path.join(os.path.abspath(args.fixtures), drive["file"])), f)
        try:
            original = json.loads(run([args.sim, "--json", "--script", LIFE, machine]).stdout)
            disk = disk_fields(original)
            if disk is None:
                raise RuntimeError("the one-disk machine published no AtaDisk000")
            for field, expected in (("model", drive["model"]), ("serialNumber", drive["serial"]),
                                    ("firmwareRevision", drive["firmware"])):
                if disk.get(field) != expected:
                    problems.append(f"{field} {disk.get(field)!r}, hdparm reads {expected!r}")
            for redact in (False, True):
                capture = os.path.join(work, name + (".redacted" if redact else "") + ".capture.json")
                run([args.capture, "--quiet", "--machine", machine, "-o", capture] + (["--redact"] if redact else []))
                with open(capture) as f:
                    document = json.load(f)
                if document["recorded"]["refused"]:
                    problems.append(f"refused: {document['recorded']['refused']}")
                replay_run = run([args.sim, "--json", "--script", LIFE, capture])
                replay = json.loads(replay_run.stdout)
                if "holds no answer" in replay_run.stderr:
                    problems.append(replay_run.stderr.strip())
                checked = run([args.sim, "--check-capture", capture], expect=(0, 1))
                if checked.returncode != 0:
                    problems.append(f"--check-capture: {checked.stdout.strip()[-800:]}")
                replayed = disk_fields(replay)
                if not redact:
                    if comparable(replay) != comparable(original):
                        problems.append("the replay published other bytes than the machine")
                else:
                    serial = replayed.get("serialNumber")
                    if serial == drive["serial"] or len(serial or "") != len(drive["serial"]):
                        problems.append(f"redacted serial {serial!r} for {drive['serial']!r}")
                    if drive["serial"] in open(capture).read():
                        problems.append("the redacted capture still holds the serial")
                    others = {k: v for k, v in replayed.items() if k != "serialNumber"}
                    if others != {k: v for k, v in disk.items() if k != "serialNumber"}:
                        problems.append("the redacted replay differs beyond the serial number")
        except (RuntimeError, json.JSONDecodeError, KeyError, TypeError) as e:
            problems.append(str(e))
        if problems:
            failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print("  " + p)
        else:
            passed += 1
            print(f"ok   {name}")
    print(f"identify-captures: {passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
