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
                 "VlmideControllerLostDisk", "VlmideSubServiceNotRunning", "VlmideReadFailing"]


def rules_path(source):
    return os.path.abspath(os.path.join(source, "examples", "monitoring", "vlmide-alerts.yml"))


def load_rules(source):
    """{alert name: rule} of the shipped file."""
    with open(rules_path(source)) as f:
        document = yaml.safe_load(f)
    return {r["alert"]: r for g in document["groups"] for r in g["rules"] if "alert" in r}


def for_seconds(rule):
    text = str(rule.get("for", "0s"))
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

    if not step["subService"]["running"]:
        add("VlmideSubServiceNotRunning", "critical", {},
            f"No IDE sub-service is running on {instance}; the published values are stale.")
    controllers = {str(_f(c, "controllerIndex")): c for c in records(published, "Controller")}
    for ctl, c in controllers.items():
        who = {"controller": ctl, "model": c["model"]["value"], "serial": c["serialNumber"]["value"]}
        named = f"IDE/SATA controller {ctl} ({described(who)}) on {instance}"
        status = _w(c, "controllerStatus")
        if _f(c, "condition") == 4 or _f(c, "controllerStatus") == 3:
            add("VlmideControllerFailed", "critical", who, f"{named} has failed; its status is {status}.")
        if _f(c, "condition") == 3:
            add("VlmideControllerDegraded", "warning", who,
                f"{named} is degraded (a disk or logical drive behind it is not ok); its status is {status}.")
    def controller_model(ctl):
        return controllers[ctl]["model"]["value"] if ctl in controllers else ""

    counts = {}
    for d in records(published, "AtaDisk"):
        ctl, disk = str(_f(d, "controllerIndex")), str(_f(d, "diskIndex"))
        who = {"controller": ctl, "disk": disk, "model": d["model"]["value"], "serial": d["serialNumber"]["value"],
               "controller_model": controller_model(ctl)}
        counts[ctl] = counts.get(ctl, 0) + 1
        named = f"Disk {disk} of controller {ctl} ({described(who)}) on {instance}"
        status = _w(d, "status")
        if _f(d, "condition") == 4 or _f(d, "status") in (4, 5):
            add("VlmideDiskFailed", "critical", who, f"{named} has failed; its status is {status}.")
        if _f(d, "condition") == 3 or _f(d, "status") == 3:
            add("VlmideDiskDegraded", "warning", who, f"{named} is degraded; its status is {status}.")
        used = _f(d, "wearUsed")
        if used != UNKNOWN and used >= 9500:
            add("VlmideSsdWear95", "warning", who,
                f"{named} has used {humanize_percentage(used / 10000)} of its rated wear (95 % or more); plan its "
                "replacement.")
        if used != UNKNOWN and used >= 9800:
            add("VlmideSsdWear98", "critical", who,
                f"{named} has used {humanize_percentage(used / 10000)} of its rated wear (98 % or more); replace it.")
    for l in records(published, "LogicalDrive"):
        ctl, drive = str(_f(l, "controllerIndex")), str(_f(l, "logicalDriveIndex"))
        who = {"controller": ctl, "drive": drive, "raid_level": _w(l, "raidLevel"),
               "controller_model": controller_model(ctl)}
        named = f"Logical drive {drive} ({who['raid_level']}) of controller {ctl} on {instance}"
        status = _w(l, "status")
        if _f(l, "condition") == 4 or _f(l, "status") == 5:
            add("VlmideLogicalDriveFailed", "critical", who, f"{named} has failed; its status is {status}.")
        if _f(l, "condition") == 3 or _f(l, "status") in (3, 4):
            add("VlmideLogicalDriveDegraded", "warning", who,
                f"{named} is degraded or rebuilding; its status is {status}.")
    for ctl, c in controllers.items():
        most_disks[ctl] = max(most_disks.get(ctl, 0), counts.get(ctl, 0))
        if counts.get(ctl, 0) < most_disks[ctl]:
            who = {"controller": ctl, "model": c["model"]["value"], "serial": c["serialNumber"]["value"]}
            add("VlmideControllerLostDisk", "warning", who,
                f"Controller {ctl} ({described(who)}) on {instance} publishes "
                f"{counts.get(ctl, 0)} disks, fewer than it did within the last day.")
    return alerts


def key(labels):
    return tuple(sorted(labels.items()))


def held(timeline, rules, seconds_per_step):
    """For every step, {alert name: [(labels, summary)]} that fire, given the conditions of each step (the output
    of device_alerts per step, one step every seconds_per_step) and each rule's for: (an alert fires once its
    condition has held for that long, as Prometheus evaluates it at each step)."""
    since = {}
    out = []
    for index, conditions in enumerate(timeline):
        firing = {}
        now = {}
        for name, alerts in conditions.items():
            firing[name] = []
            for labels, summary in alerts:
                k = (name, key(labels))
                start = since.get(k, index)
                now[k] = start
                if (index - start) * seconds_per_step >= for_seconds(rules[name]):
                    firing[name].append((labels, summary))
        since = now
        out.append(firing)
    return out
