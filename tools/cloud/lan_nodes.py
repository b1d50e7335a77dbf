"""The cloud's side of the LAN gateway cluster: which gateways a master hears belong to its home.

Homes are set with `cloud home H ID...` (the state's "homes": {home: [device ids]}); a gateway is in
the home that lists its devId.

- "kora.device.lan.node.report" 1.0 {"devIds": [...]}: "success" the ids of the caller's home,
  "fail" the others, "keyMap" {id: localKey} of the successful ones.
- "kora.device.lan.node.sync" 2.0 {"devIds": [...]}: "success" and "fail" the same way, "nodes" one
  {"devId", "cadVersion", "localKey", "pv"} per successful id.

A caller in no home gets every id under "fail". The state's "api" overrides and faults apply before
this module is asked, as for every call.
"""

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
    else:
        result["nodes"] = [{"devId": i, "cadVersion": d.get("cadVersion", "1.0.5"), "localKey": d["localKey"],
                            "pv": d.get("pv", "2.3")} for i in success for d in [store.device_by_id(i)]]
    return {"success": True, "result": result}
