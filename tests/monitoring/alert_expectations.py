"""The alerts of examples/monitoring/vlmide-alerts.yml that should fire after each step of the example machine's
script, with their labels and summaries, worked out from the step's decoded data set (its codes and the words
vlmide-dump gives them), not from the metrics: a rule that reads a code wrongly, joins the wrong description or
names a status in other words than the tools fails."""
import os
import re

import yaml

UNKNOWN = 0xFFFFFFFF
# The device alerts, whose labels and summaries follow from the data set.
DEVICE_ALERTS = ["VlmideControllerFailed", "VlmideControllerDegraded", "VlmideDiskFailed", "VlmideDiskDegraded",
                 "VlmideLogicalDriveFailed", "VlmideLogicalDriveDegraded", "VlmideSsdWear95", "VlmideSsdWear98",
                 "VlmideControllerLostDisk", "VlmideSubServiceNotRunning", "VlmideReadFailing",
                 "VlmidePublicationStale", "VlmideWorkerNotPolling"]
# A status the summaries give in words; 1 is never said as "other".
DISK_STATUS = {3: "SMART threshold exceeded or degraded member", 4: "SMART command failed or failed member",
               5: "worn out"}
DRIVE_STATUS = {3: "degraded", 4: "rebuilding", 5: "failed"}


def rules_path(source):
    return os.path.abspath(os.path.join(source, "examples", "monitoring", "vlmide-alerts.yml"))


def load_rules(source):
    """{alert name: rule} of the shipped file."""
    with open(rules_path(source)) as f:
        document = yaml.safe_load(f)
    return {r["alert"]: r for g in document["groups"] for r in g["rules"] if "alert" in r}


def for_seconds(rule, key="for"):
    text = str(rule.get(key, "0s"))
    units = {"s": 1, "m": 60, "h": 3600, "d": 86400}
    return int(text[:-1]) * units[text[-1]]


def humanize_percentage(ratio):
    return "%.4g%%" % (ratio * 100)


def render_labels(template, labels):
    """A description's template: only {{ $labels.NAME }} is used in them; a label not there is empty."""
    return re.sub(r"\{\{ \$labels\.([a-z_]+) \}\}", lambda m: labels.get(m.group(1), ""), template)


def _f(fields, name):
    return fields[name]["value"]


def _w(fields, name):
    return fields[name]["word"]


def records(published, record):
    return [v["fields"] for k in published["keys"] for v in k["values"] if v["record"] == record and v["fields"]]


def device_alerts(step, published, most_disks, host):
    """{alert name: [(labels, summary)]} whose condition holds after the step (for: not applied). host holds the
    instance and job labels of every series."""
    alerts = {name: [] for name in DEVICE_ALERTS}
    instance = host.get("instance", "")

    def add(name, severity, labels, summary):
        # An empty label is no label.
        labels = {k: v for k, v in dict(host, severity=severity, **labels).items() if v != ""}
        alerts[name].append((labels, summary))

    def described(who):
        return who["model"] + (f", serial {who['serial']}" if who["serial"] else "")

    running = step["subService"]["running"]
    if not running:
        add("VlmideSubServiceNotRunning", "critical", {},
            f"No IDE sub-service is running on {instance}; the published values are stale.")
    worker = (step.get("workerStatus") or {}).get("fields") or {}
    if running and worker.get("workerStateName") == "not polling":
        add("VlmideWorkerNotPolling", "warning", {}, None)
    # While no sub-service runs, no device alert fires: its values are what it published last.
    if not running:
        return alerts
    controllers = {str(_f(c, "controllerIndex")): c for c in records(published, "Controller")}
    disks = records(published, "AtaDisk")
    drives = records(published, "LogicalDrive")

    def not_ok_drive(l):
        return _f(l, "condition") >= 3 or _f(l, "status") >= 3

    covered = {(str(_f(l, "controllerIndex")), str(m)) for l in drives if not_ok_drive(l)
               for m in l["memberSet"]["value"]}
    troubled = {str(_f(d, "controllerIndex")) for d in disks if _f(d, "condition") >= 3 or _f(d, "status") >= 3}
    troubled |= {str(_f(l, "controllerIndex")) for l in drives if not_ok_drive(l)}
    raid_troubled = {str(_f(l, "controllerIndex")) for l in drives if not_ok_drive(l)}
    for ctl, c in controllers.items():
        who = {"controller": ctl, "model": c["model"]["value"], "serial": c["serialNumber"]["value"]}
        named = f"IDE/SATA controller {ctl} ({described(who)}) on {instance}"
        if _f(c, "controllerStatus") == 3:
            add("VlmideControllerFailed", "critical", who,
                f"{named} has failed; the controller reports its own status as failed.")
        elif _f(c, "condition") == 3 and ctl not in troubled:
            own = "ok" if _f(c, "controllerStatus") == 2 else "not reported by the controller"
            add("VlmideControllerDegraded", "warning", who,
                f"{named} is degraded while none of its disks and logical drives is; its own status is {own}.")
    def controller_model(ctl):
        return controllers[ctl]["model"]["value"] if ctl in controllers else ""

    def worded(table, value, condition):
        if value in table:
            return table[value]
        return ("ok" if value == 2 else "not reported") + f", its condition {condition}"

    counts = {}
    for d in disks:
        ctl, disk = str(_f(d, "controllerIndex")), str(_f(d, "diskIndex"))
        who = {"controller": ctl, "disk": disk, "model": d["model"]["value"], "serial": d["serialNumber"]["value"],
               "controller_model": controller_model(ctl)}
        counts[ctl] = counts.get(ctl, 0) + 1
        named = f"Disk {disk} of controller {ctl} ({described(who)}) on {instance}"
        status = _f(d, "status")
        member = (ctl, disk) in covered
        if not member and (_f(d, "condition") == 4 or status in (4, 5)):
            add("VlmideDiskFailed", "critical", who,
                f"{named} has failed; its status is {worded(DISK_STATUS, status, 'failed')}.")
        if not member and (_f(d, "condition") == 3 or status == 3):
            add("VlmideDiskDegraded", "warning", who,
                f"{named} is degraded; its status is {worded(DISK_STATUS, status, 'degraded')}.")
        used = _f(d, "wearUsed")
        if used != UNKNOWN and used >= 9500:
            add("VlmideSsdWear95", "warning", who,
                f"{named} has used {humanize_percentage(used / 10000)} of its rated wear (95 % or more); plan its "
                "replacement.")
        if used != UNKNOWN and used >= 9800:
            add("VlmideSsdWear98", "critical", who,
                f"{named} has used {humanize_percentage(used / 10000)} of its rated wear (98 % or more); replace it.")
    for l in drives:
        ctl, drive = str(_f(l, "controllerIndex")), str(_f(l, "logicalDriveIndex"))
        who = {"controller": ctl, "drive": drive, "raid_level": _w(l, "raidLevel"),
               "controller_model": controller_model(ctl)}
        named = (f"Logical drive {drive} ({who['raid_level']}) of controller {ctl} ({who['controller_model']}) on "
                 f"{instance}")
        status = _f(l, "status")
        if _f(l, "condition") == 4 or status == 5:
            add("VlmideLogicalDriveFailed", "critical", who,
                f"{named} has failed; its status is {worded(DRIVE_STATUS, status, 'failed')}.")
        if _f(l, "condition") == 3 or status in (3, 4):
            add("VlmideLogicalDriveDegraded", "warning", who,
                f"{named} is degraded or rebuilding; its status is {worded(DRIVE_STATUS, status, 'degraded')}.")
    for ctl, c in controllers.items():
        most_disks[ctl] = max(most_disks.get(ctl, 0), counts.get(ctl, 0))
        if counts.get(ctl, 0) < most_disks[ctl] and ctl not in raid_troubled:
            who = {"controller": ctl, "model": c["model"]["value"], "serial": c["serialNumber"]["value"]}
            add("VlmideControllerLostDisk", "warning", who,
                f"Controller {ctl} ({described(who)}) on {instance} publishes "
                f"{counts.get(ctl, 0)} disks, fewer than it did within the last day; no RAID set reports the "
                "missing one.")
    return alerts


def key(labels):
    return tuple(sorted(labels.items()))


def held(timeline, rules, seconds_per_step):
    """For every step, {alert name: [(labels, summary)]} that fire, given the conditions of each step (the output
    of device_alerts per step, one step every seconds_per_step) and each rule's for: (an alert fires once its
    condition has held for that long, as Prometheus evaluates it at each step) and keep_firing_for: (a firing
    alert whose condition no longer holds keeps firing that long, with the summary it had last)."""
    since = {}
    last = {}  # (name, labels) of a firing alert: (labels, summary, the step its condition last held)
    out = []
    for index, conditions in enumerate(timeline):
        firing = {name: [] for name in conditions}
        now = {}
        for name, alerts in conditions.items():
            for labels, summary in alerts:
                k = (name, key(labels))
                start = since.get(k, index)
                now[k] = start
                if (index - start) * seconds_per_step >= for_seconds(rules[name]):
                    firing[name].append((labels, summary))
                    last[k] = (labels, summary, index)
        for k, (labels, summary, held_at) in list(last.items()):
            name = k[0]
            if k in now and any(key(l) == k[1] for l, _ in firing[name]):
                continue
            # Kept while less than keep_firing_for has passed since the first evaluation that found it gone.
            if held_at < index and \
                    (index - held_at - 1) * seconds_per_step < for_seconds(rules[name], "keep_firing_for"):
                firing.setdefault(name, []).append((labels, summary))
            else:
                del last[k]
        since = now
        out.append(firing)
    return out
