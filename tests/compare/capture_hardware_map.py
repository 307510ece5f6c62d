#!/usr/bin/env python3
"""vlmide-capture.exe --machine under Wine leaves the machine's own hardware map alone: the simulated machine's
map is served to the DLL through the capture's seam, so HKLM\\HARDWARE\\DEVICEMAP\\Scsi reads byte for byte the
same before and after, and none of the simulated ports (one carries a driver name no other test writes) is ever
left in it. The capture still records the simulated map as the DLL read it, and publishes from it.

Other tests of the same Wine prefix write the hardware map while they run (vlmide-sim.exe installs its machine's
map); a before-and-after difference is therefore tried again, and only one seen every time counts.

  capture_hardware_map.py --capture vlmide-capture.exe --wine wine64 --source SOURCE_DIR"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

MAP = "HKLM\\HARDWARE\\DEVICEMAP\\Scsi"
PROBE = "vlmide-capture-map-probe"
PROBE_PORT = 213
TRIES = 4


def execute(command, expect=(0,)):
    result = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
    if result.returncode not in expect:
        raise RuntimeError(f"{' '.join(command)} exited {result.returncode}: "
                           f"{result.stderr.decode(errors='replace').strip()[-1500:]}")
    return result


def hardware_map(wine):
    """The map as reg prints it, every key and value with its data: what a byte that changed changes."""
    result = execute([wine, "reg", "query", MAP, "/s"], expect=(0, 1))
    return result.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--capture", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    problems = []
    with open(os.path.join(args.source, "examples", "example-machine.json")) as f:
        machine = json.load(f)
    machine.pop("script", None)
    machine["scsiPorts"].append({"port": PROBE_PORT, "driver": PROBE})
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "probe-machine.json")
        with open(path, "w") as f:
            json.dump(machine, f)
        capture = os.path.join(work, "capture.json")
        changed_every_time = True
        for _ in range(TRIES):
            before = hardware_map(args.wine)
            execute([args.wine, args.capture, "--quiet", "--machine", path, "-o", capture])
            after = hardware_map(args.wine)
            if PROBE.encode() in after or f"Scsi Port {PROBE_PORT}".encode() in after:
                problems.append(f"the simulated machine's ports were left in {MAP}")
                break
            if before == after:
                changed_every_time = False
                break
        if changed_every_time and not problems:
            problems.append(f"{MAP} differed after each of {TRIES} captures")
        with open(capture) as f:
            doc = json.load(f)
        ports = {p["port"] for p in doc["scsiPorts"]}
        if PROBE_PORT not in ports or not {p["port"] for p in machine["scsiPorts"]} <= ports:
            problems.append(f"the capture did not record the simulated map it served: ports {sorted(ports)}")
        if doc["recorded"]["refused"]:
            problems.append(f"the capture refused requests: {doc['recorded']['refused']}")
        disks = [k for k in doc["captured"]["afterRefresh"] if k["key"].endswith("\\AtaDisk")]
        if not disks or not disks[0]["values"]:
            problems.append("the capture published no disk from the served map")
    for p in problems:
        print("FAIL " + p)
    print(f"capture-hardware-map: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
