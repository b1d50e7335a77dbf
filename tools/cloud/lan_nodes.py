"""The cloud's side of the LAN gateway cluster: which gateways a master hears belong to its home.

Homes are set with `cloud home H ID...` (the state's "homes": {home: [device ids]}); a gateway is in
the home that lists its devId.

- "kora.device.lan.node.report" 1.0 {"devIds": [...]}: "success" the ids of the caller's home,
  "fail" the others, "keyMap" {id: localKey} of the successful ones.
- "kora.device.lan.node.sync" 2.0 {"devIds": [...]}: "success" and "fail" the same way, "nodes" one
  {"devId", "cadVersion", "localKey", "pv"} per successful id.

A caller in no home gets every id under "fail". The state's "api" overrides and faults apply before
this module is asked, as for every call.

The cluster as the node reports give it: each report is kept at its caller ("lan_report": when,
the members the cloud admitted, the home the caller was in). In each home the gateway that reported
last from within it is its master (with no member: alone), the gateways its report admitted that
are still of the home are its members. A report made in another home (or in none) gives no role in
the caller's home now: a gateway that left its home (replaced by another, `cloud replace`) is no
longer its master, and a spare that took a place there is not its master before it reports from
there. (A report kept before the home was recorded counts for the caller's home now.) The gateways
of a home share its LAN rules: each is handed the LAN rules (linkageType 2) of every gateway of the
home (a member that answered "none" would drop its copy and, made master by a failover, have none
to run); a gateway that becomes its home's master while the home has LAN rules is told to fetch
them (a change notice, noticeType 6).
"""

import time

API_REPORT = "kora.device.lan.node.report"
API_SYNC = "kora.device.lan.node.sync"
APIS = {API_REPORT: "1.0", API_SYNC: "2.0"}


def home_of(homes, dev_id):
    for name, ids in (homes or {}).items():
        if isinstance(ids, list) and dev_id in ids:
            return name
    return None


def answer(store, snap, name, version, dev, body):
    if version != APIS[name]:
        return {"success": False, "errorCode": "API_OR_API_VERSION_WRONG", "errorMsg": "%s is %s" % (name, APIS[name])}
    if not dev:
        return {"success": False, "errorCode": "GATEWAY_NOT_EXISTS", "errorMsg": "no such gateway"}
    ids = body.get("devIds") if isinstance(body, dict) else None
    if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
        return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "devIds"}
    homes = snap.get("homes") or {}
    mine = home_of(homes, dev.get("devId"))
    success, fail = [], []
    for i in ids:
        (success if mine is not None and home_of(homes, i) == mine and store.device_by_id(i) else fail).append(i)
    result = {"success": success, "fail": fail}
    if name == API_REPORT:
        result["keyMap"] = {i: store.device_by_id(i)["localKey"] for i in success}
        store.set_device(dev["uuid"], lan_report={"t": time.time(), "members": success, "home": mine})
    else:
        result["nodes"] = [{"devId": i, "cadVersion": d.get("cadVersion", "1.0.5"), "localKey": d["localKey"],
                            "pv": d.get("pv", "2.3")} for i in success for d in [store.device_by_id(i)]]
    return {"success": True, "result": result}


def _reports(snap):
    """{devId: (home or None, its last node report)} of every gateway whose last report was made in
    the home it is in now."""
    homes = snap.get("homes") or {}
    out = {}
    for d in (snap.get("devices") or {}).values():
        rep, dev_id = d.get("lan_report"), d.get("devId")
        if not dev_id or not isinstance(rep, dict):
            continue
        home = home_of(homes, dev_id)
        if rep.get("home", home) == home:
            out[dev_id] = (home, rep)
    return out


def home_master(snap, dev_id):
    """The master of dev_id's home: the gateway of the home that reported last from within it (None
    before any such report, and for a gateway in no home the gateway itself once it reported)."""
    reps = _reports(snap)
    home = home_of(snap.get("homes") or {}, dev_id)
    mine = [(r.get("t", 0), i) for i, (h, r) in reps.items() if (h == home if home is not None else i == dev_id)]
    return max(mine)[1] if mine else None


def roles(snap):
    """{devId: {"role": "master" | "member" | "alone", "master": devId or None}} as the last node
    report of each home gives it; a gateway the cloud has no word of is left out, and so is one
    whose last report was made in a home it has left."""
    homes = snap.get("homes") or {}
    reps = _reports(snap)
    out = {}
    for i, (home, rep) in reps.items():
        if home_master(snap, i) != i:
            continue
        # Its members: the gateways its report admitted that are still of its home (one home has
        # one master, so none of them is a master).
        members = [m for m in rep.get("members") or [] if m != i and home is not None and home_of(homes, m) == home]
        out[i] = {"role": "master" if members else "alone", "master": i if members else None}
        out.update((m, {"role": "member", "master": i}) for m in members)
    return out


def lan_rules(snap, dev):
    """The LAN rules (ruleId -> rule) handed to gateway dev: the gateways of one home share them, so
    every gateway of a home gets every gateway's of the home (its own first on a shared id): a
    member keeps them for the day it becomes master. A gateway in no home gets its own."""
    own = dict((dev.get("linkage_rules") or {}).get("2") or {})
    home = home_of(snap.get("homes") or {}, dev.get("devId"))
    if home is None:
        return own
    rules = {}
    for d in (snap.get("devices") or {}).values():
        if d.get("devId") != dev.get("devId") and home_of(snap.get("homes") or {}, d.get("devId")) == home:
            rules.update((d.get("linkage_rules") or {}).get("2") or {})
    rules.update(own)
    return rules


def took_over(before, after, dev_id):
    """Whether dev_id's node report made it its home's master, in a home with LAN rules."""
    if home_master(after, dev_id) != dev_id or home_master(before, dev_id) == dev_id:
        return False
    d = next((x for x in (after.get("devices") or {}).values() if x.get("devId") == dev_id), None)
    return bool(d and home_of(after.get("homes") or {}, dev_id) is not None and lan_rules(after, d))
