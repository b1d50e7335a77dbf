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
the members the cloud admitted). In each home the gateway that reported last is its master (with
no member: alone), the gateways its report admitted are its members. The home's master is handed
the LAN rules (linkageType 2) of every gateway of the home; a gateway that becomes its home's
master while the home has LAN rules is told to fetch them (a change notice, noticeType 6).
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
        store.set_device(dev["uuid"], lan_report={"t": time.time(), "members": success})
    else:
        result["nodes"] = [{"devId": i, "cadVersion": d.get("cadVersion", "1.0.5"), "localKey": d["localKey"],
                            "pv": d.get("pv", "2.3")} for i in success for d in [store.device_by_id(i)]]
    return {"success": True, "result": result}


def _reports(snap):
    """{devId: (home or None, its last node report)} of every gateway that reported."""
    homes = snap.get("homes") or {}
    return {d["devId"]: (home_of(homes, d["devId"]), d["lan_report"]) for d in (snap.get("devices") or {}).values()
            if d.get("devId") and isinstance(d.get("lan_report"), dict)}


def home_master(snap, dev_id):
    """The master of dev_id's home: the gateway of the home that reported last (None before any
    report, and for a gateway in no home the gateway itself once it reported)."""
    reps = _reports(snap)
    home = home_of(snap.get("homes") or {}, dev_id)
    mine = [(r.get("t", 0), i) for i, (h, r) in reps.items() if (h == home if home is not None else i == dev_id)]
    return max(mine)[1] if mine else None


def roles(snap):
    """{devId: {"role": "master" | "member" | "alone", "master": devId or None}} as the last node
    report of each home gives it; a gateway the cloud has no word of is left out."""
    out = {}
    for i, (home, rep) in _reports(snap).items():
        if home_master(snap, i) != i:
            continue
        members = [m for m in rep.get("members") or [] if m != i]
        out[i] = {"role": "master" if members else "alone", "master": i if members else None}
        for m in members:
            out.setdefault(m, {"role": "member", "master": i})
    return out


def lan_rules(snap, dev):
    """The LAN rules (ruleId -> rule) handed to gateway dev: to its home's master every gateway of
    the home's (its own first on a shared id), to any other gateway its own."""
    own = dict((dev.get("linkage_rules") or {}).get("2") or {})
    home = home_of(snap.get("homes") or {}, dev.get("devId"))
    if home is None or home_master(snap, dev.get("devId")) != dev.get("devId"):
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
