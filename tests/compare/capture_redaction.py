#!/usr/bin/env python3
"""Redaction with identifiers planted in every place a machine keeps one: two machines of examples/ are given a
disk whose IDENTIFY data holds a world wide name, SAS addresses on the CSMI phys and RAID drives, an ATAPI drive
whose inquiry data carries a serial in its vendor-specific bytes, and physical memory that holds an SMBIOS-like
serial and UUID outside every option ROM window. Each is captured plain (where every planted identifier must be
found, or the check would prove nothing) and with --redact, where none may be left, as characters or as bytes in
either order; recorded.redacted must name each kind it removed, and vlmide-sim --check-capture must find that the
redacted capture replays to the data set it holds.

  capture_redaction.py --capture vlmide-capture --sim vlmide-sim --source SOURCE_DIR"""
import argparse
import copy
import json
import os
import subprocess
import sys
import tempfile

WWN = bytes.fromhex("5000cca21bad5eed")
SAS_PHY = "5000C5ABCDEF0042"
SAS_DRIVE = "5000C5ABCDEF0077"
INQUIRY_SERIAL = b"ATAPISN-PLANT-0042"
SMBIOS = b"SMBIOS SERIAL CZJ2PLANT9 UUID 4c4c4544-0042-3510-8052-b4c04f4b4e31"
SMBIOS_ADDRESS = 0xD9000
ROM_MOVED_TO = 0xE0000


def run(command, expect=(0,)):
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if result.returncode not in expect:
        raise RuntimeError(f"{' '.join(command)} exited {result.returncode}: {result.stderr.strip()[-1500:]}")
    return result


def identify_reply(capture, path):
    """The IDENTIFY data the capture holds for a device path, from its SMART request."""
    for device in capture["recorded"]["devices"]:
        if device["path"].upper() == path.upper():
            for request in device["requests"]:
                if request["name"] == "SMART_RCV_DRIVE_DATA":
                    return bytearray.fromhex(request["reply"])[16:528]
    raise RuntimeError(f"no IDENTIFY data for {path}")


def with_wwn(identify):
    data = bytearray(identify)
    data[216:224] = WWN
    data[510] = 0xA5
    data[511] = (-sum(data[:511])) & 0xFF
    return data.hex()


def planted_machines(source, work, capture_exe):
    with open(os.path.join(source, "examples", "example-machine.json")) as f:
        example = json.load(f)
    plain = os.path.join(work, "example.capture.json")
    run([capture_exe, "-q", "--machine", os.path.join(source, "examples", "example-machine.json"), "-o", plain])
    with open(plain) as f:
        identify = identify_reply(json.load(f), "\\\\.\\PhysicalDrive0")
    a = copy.deepcopy(example)
    a.pop("script", None)
    a["ataDisks"]["primaryMaster"] = {"identifyHex": with_wwn(identify)}
    controller = a["csmiControllers"][0]
    controller["phys"][0]["sasAddress"] = SAS_PHY
    for drive in controller["raid"]["sets"][0]["drives"]:
        drive["sasAddress"] = SAS_DRIVE
    standard = bytearray(36)
    standard[0] = 5
    standard[1] = 0x80
    standard[8:16] = b"VELMAR  "
    standard[16:32] = b"DVD-ROM 16X     "
    standard[32:36] = b"1.04"
    dvd = a["scsiAdapters"][1]["inquiry"]["buses"][0][1]
    a["scsiAdapters"][1]["inquiry"]["buses"][0][1] = {
        "target": dvd["target"], "claimed": True, "hex": (standard + b"\0" * 4 + INQUIRY_SERIAL).hex()}

    with open(os.path.join(source, "examples", "ide-raid-machine.json")) as f:
        b = json.load(f)
    b.pop("script", None)
    for window in b["physicalMemory"]:
        if window.get("rom", {}).get("signature") != "VGA BIOS":
            window["address"] = ROM_MOVED_TO
    b["physicalMemory"].append({"address": SMBIOS_ADDRESS, "hex": SMBIOS.hex()})
    machines = {}
    for name, doc in (("planted-example", a), ("planted-ide-raid", b)):
        path = os.path.join(work, name + ".json")
        with open(path, "w") as f:
            json.dump(doc, f, indent=1)
        machines[name] = path
    return machines


PLANTED = {
    "planted-example": [
        ("world wide names", "the WWN in IDENTIFY words 108 to 111", [WWN]),
        ("SAS addresses", "a phy's SAS address", [bytes.fromhex(SAS_PHY)]),
        ("SAS addresses", "a RAID drive's SAS address", [bytes.fromhex(SAS_DRIVE)]),
        ("inquiry data", "a serial in the inquiry data's vendor-specific bytes", [INQUIRY_SERIAL]),
        ("serial numbers", "a disk's serial", [b"N80BR8EC"]),
    ],
    "planted-ide-raid": [
        ("physical memory", "an SMBIOS serial and UUID outside the option ROMs",
         [b"CZJ2PLANT9", b"4c4c4544-0042"]),
    ],
}


def holds(text, needle):
    """Whether the capture's text holds the bytes: as characters, as hex, reversed, or pairwise swapped."""
    swapped = bytearray(needle + (b"\0" if len(needle) % 2 else b""))
    swapped[0::2], swapped[1::2] = swapped[1::2], swapped[0::2]
    forms = {needle.hex(), needle[::-1].hex(), bytes(swapped).hex()}
    try:
        forms.add(needle.decode())
    except UnicodeDecodeError:
        pass
    return any(form.lower() in text.lower() for form in forms if len(form) >= 8)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--capture", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    problems = []
    with tempfile.TemporaryDirectory() as work:
        machines = planted_machines(args.source, work, args.capture)
        for name, machine in machines.items():
            texts = {}
            for redact in (False, True):
                out = os.path.join(work, name + (".redacted" if redact else "") + ".capture.json")
                run([args.capture, "-q", "--machine", machine, "-o", out] + (["--redact"] if redact else []))
                with open(out) as f:
                    texts[redact] = f.read()
                check = run([args.sim, "--check-capture", out], expect=(0, 1))
                if check.returncode != 0:
                    problems.append(f"{name}{' redacted' if redact else ''}: --check-capture differs: "
                                    f"{check.stdout.strip()[-800:]}")
            said = json.loads(texts[True])["recorded"].get("redacted") or {}
            kinds = {k["kind"]: k["count"] for k in said.get("kinds", [])}
            for kind, what, needles in PLANTED[name]:
                for needle in needles:
                    if not holds(texts[False], needle):
                        problems.append(f"{name}: {what} was not planted: the plain capture does not hold it")
                    if holds(texts[True], needle):
                        problems.append(f"{name}: {what} is still in the redacted capture")
                if not kinds.get(kind):
                    problems.append(f"{name}: recorded.redacted does not name {kind} ({said.get('kinds')})")
            print(f"{name}: redacted {', '.join(f'{k} {v}' for k, v in kinds.items())}")
    for p in problems:
        print("FAIL " + p)
    print(f"capture-redaction: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
