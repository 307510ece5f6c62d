"""A published data set written from the record layouts as an agent's reader knows them, independently of the
tools' own tables, as a saved document for vlmide-dump --input."""
import struct


def text(s, width):
    b = s.encode("latin-1")[:width]
    return b + bytes(width - len(b))


def header(overall, seconds):
    return struct.pack("<BBI", 14, overall, seconds)


def controller(index, condition, model, firmware, slot, status, rollup, serial):
    return (struct.pack("<BB", index, condition) + text(model, 81) + text(firmware, 17) +
            struct.pack("<IBB", slot, status, rollup) + text(serial, 81))


def disk(ctl, index, model, firmware, serial, status, condition, smart, capacity, mode, channel, position,
         os_name, interface, speed, media, wear, hours, used, remaining, log_supported):
    b = (struct.pack("<BB", ctl, index) + text(model, 41) + text(firmware, 9) + text(serial, 21) +
         struct.pack("<BBBIBBBBB", status, condition, smart, capacity, mode, channel, position, 3, 3) +
         text(os_name, 12) + struct.pack("<BBBB", interface, speed, media, wear) +
         struct.pack("<IIIBBIBB", hours, used, remaining, log_supported, 0, 7, 0, wear))
    assert len(b) == 121, len(b)
    return b


def logical_drive(ctl, index, level, status, condition, members, model):
    s = bytes([len(members)] + members + [0] * (8 - len(members)))
    b = (struct.pack("<BBBBBBBBII", ctl, index, level, status, condition, 255, 6, 0, 476940, 64) + s + bytes(9) +
         text(model, 81) + text("", 12))
    assert len(b) == 127, len(b)
    return b


def atapi(ctl, index, model, revision):
    b = struct.pack("<BB", ctl, index) + text(model, 41) + text(revision, 5) + bytes(4) + bytes([7, 1, 3, 2])
    assert len(b) == 56
    return b


def identification(slot, model, revision):
    b = (struct.pack("<I", slot) + text(model, 42) + bytes(20) + text(revision, 10) + struct.pack("<I", 1) +
         bytes(32) + struct.pack("<IIIII", 7, 1, 1, 1, 1))
    assert len(b) == 132
    return b


def filetime(seconds):
    return round(seconds * 1000) * 10000 + 116444736000000000


def worker_status(state, interval_ms, last_refresh, since=None, refreshes=5, result=0):
    """The worker's status record (src/dataset/worker_status.h): state 1 not polling, 2 polling, 3 stopped; times
    in seconds since 1970."""
    since = last_refresh if since is None else since
    return struct.pack("<BB2xIIIQQQ", 1, state, interval_ms, refreshes, result, filetime(last_refresh),
                       filetime(since), filetime(last_refresh))


def document(extra_values=(), published_at=None, read_at=None, running=None, drop_keys=(), status=None):
    """published_at: the AtaDisk key's last write time (the others 5 s older); read_at: when it was read
    (seconds since 1970); running: what the document says of the sub-service; status: the worker's status record's
    bytes (worker_status), saved as vlmide-dump saves it."""
    root = "HKLM\\SYSTEM\\VelmarStorage\\Ide"
    model = "QX 6-Port SATA RAID Controller"
    keys = [
        (root, [("MibStats", header(3, 60)), ("SoftwareRevisions", bytes([1, 11, 0]))]),
        (root + "\\AtaDisk", [
            ("AtaDisk000", disk(0, 0, 'VELMAR "FAST" SSD\\240', "FW01", "S3R\n14L", 5, 3, 2, 228936, 1, 4, 21,
                                "", 3, 3, 3, 6, 20000, 10000, 0, 2)),
            ("AtaDisk001", disk(0, 1, "VELMAR HDD 500", "HD02", "H0001", 2, 2, 2, 476940, 1, 4, 22, "",
                                3, 2, 2, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1)),
        ] + list(extra_values)),
        (root + "\\AtapiDevice", [("AtapiDevice0", atapi(1, 0, "VELMAR DVD-ROM", "1.02"))]),
        (root + "\\Controller", [("Controller000", controller(0, 3, model, "5.2.7.1", 6, 2, 2, "QX0042"))]),
        (root + "\\Device", [("Identification0", identification(2, "VELMAR CD-224E", "9.9A"))]),
        (root + "\\LogicalDrive", [("LogicalDrive000", logical_drive(0, 0, 3, 3, 3, [0, 1], model))]),
    ]
    doc = {"published": {"result": 0, "keys": [
        {"key": k, "volatile": True, "values": [{"name": n, "type": "REG_BINARY", "hex": b.hex()} for n, b in v]}
        for k, v in keys if k not in drop_keys]}}
    if published_at is not None:
        for k in doc["published"]["keys"]:
            k["lastWriteSeconds"] = published_at if k["key"].endswith("\\AtaDisk") else published_at - 5
    if read_at is not None:
        doc["published"]["readTimeSeconds"] = read_at
    if running is not None:
        doc["subService"] = {"running": running}
    if status is not None:
        doc["workerStatus"] = {"key": "HKLM\\SYSTEM\\VelmarStorage\\IdeStatus", "value": "WorkerStatus",
                               "result": 0, "present": True, "readTimeSeconds": read_at, "type": "REG_BINARY",
                               "hex": status.hex()}
    return doc
