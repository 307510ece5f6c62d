#!/usr/bin/env python3
"""Counts the wineserver requests of one steady refresh in a WINEDEBUG=+server trace of
`vlmide_wine_bench.exe --count-requests` (bench_cases.h: benchCountRequests): every request of every thread
between the marks, and the registry requests among them, against the registry requests of the same refresh's
required calls made bare. Writes one JSON line per machine."""
import json
import re
import sys

REQUEST = re.compile(r"^([0-9a-f]{4}): (\w+)\( (.*)\)$")
REGISTRY = {"open_key", "create_key", "set_key_value", "get_key_value", "enum_key", "enum_key_value", "delete_key",
            "delete_key_value", "flush_key", "query_key"}
MARK = re.compile(r'name=L"vlmide-request-count-([a-z-]+)"')
WHAT = {"disks": "a steady refresh of 255 disks (code 5 while polling)",
        "csmi": "a steady refresh of a CSMI controller of 32 phys, every change count moved"}


def main():
    trace, out = sys.argv[1], sys.argv[2]
    counting = None
    counts = {}
    with open(trace, errors="replace") as f:
        for line in f:
            m = REQUEST.match(line.rstrip("\n"))
            if not m:
                continue
            mark = MARK.search(m.group(3)) if m.group(2) == "open_key" else None
            if mark:
                name = mark.group(1)
                if name.startswith("bare-begin-") or name.startswith("begin-"):
                    counting = name.replace("begin-", "")
                    counts[counting] = [0, 0]
                else:
                    counting = None
                continue
            if counting is not None:
                counts[counting][0] += 1
                if m.group(2) in REGISTRY:
                    counts[counting][1] += 1
    with open(out, "w") as f:
        for key, what in WHAT.items():
            if key in counts and "bare-" + key in counts:
                f.write(json.dumps({"what": what, "requests": counts[key][0], "registry": counts[key][1],
                                    "required": counts["bare-" + key][1],
                                    "bareRequests": counts["bare-" + key][0]}) + "\n")


if __name__ == "__main__":
    main()
