#!/usr/bin/env python3
"""Instructions per polled disk per refresh, counted by valgrind's callgrind on the native bench build.

refresh_instructions runs start-up and then a number of refreshes; callgrind counts only inside refresh(). Two
runs with different numbers of refreshes give the steady cost of one refresh as their difference, free of
start-up's own refresh (which formats the value names that later refreshes keep). The simulated machine's share
is what its device calls cost inside the same refreshes.

  bench_instructions.py BUILD_DIR DISKS SSD_EVERY  ->  one JSON line
"""
import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

MACHINE_CALLS = re.compile(r"::Sim(DeviceIoControl|CreateFileA|CloseHandle|NtDeviceIoControlFile|GetVersion)\(")
LINE = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+(.*)$")


def count(program, disks, ssd_every, refreshes):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        "--toggle-collect=refresh(DataSet*, bool)", str(program), str(disks), str(ssd_every),
                        str(refreshes)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(out)], check=True,
                              capture_output=True, text=True).stdout
    total = machine = 0
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        ir = int(m.group(1).replace(",", ""))
        name = m.group(2)
        if "refresh(DataSet*, bool)" in name and total == 0:
            total = ir
        elif MACHINE_CALLS.search(name):
            machine += ir
    return total, machine


def measure(build, disks, ssd_every):
    program = Path(build) / "bench" / "refresh_instructions"
    few, many = 1, 5
    t1, m1 = count(program, disks, ssd_every, few)
    t2, m2 = count(program, disks, ssd_every, many)
    per = (many - few) * disks
    total = (t2 - t1) / per
    machine = (m2 - m1) / per
    return {"disks": disks, "ssdEvery": ssd_every, "total": round(total), "machine": round(machine),
            "product": round(total - machine)}


def main():
    print(json.dumps(measure(Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]))))


if __name__ == "__main__":
    main()
