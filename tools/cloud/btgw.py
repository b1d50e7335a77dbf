"""The cloud's side of the Bluetooth gateway's own calls, all version 1.0, for the calling gateway:

- "kora.device.beacon.mesh.create" (no body): {"appKey": 32 hex digits}, the gateway's beacon
  key, made once and kept (the state's "btgw"."app_key" replaces it, for instance by a text of
  another length).
- "kora.device.beacon.mesh.source.id.alloc" (no body): the gateway's beacon node id, a number
  from 0x0100 to 0x7EFF made once and kept ("btgw"."node_id" replaces it; a text there is answered
  as it stands).
- "kora.device.ble.mesh.local.id.alloc" (no body): a new local id as hex text, 0x8000 and up,
  one higher at every call.
- "kora.device.sub.local.group.relation.get" {"nodeId": text}: {"localIds": [hex texts]} from the
  state's "btgw"."groups" (node id -> list), an empty list for other nodes.
- "kora.device.sig.ir.local.id.relation.save" {"nodeId", "localId"} (texts): true; kept in the
  gateway's "ir_relations" (node id -> local id).
- "kora.device.mesh.master.update" {JSON object}: true; kept in the gateway's "mesh_master".
("kora.device.blu.preactive" is the kit devices' call of blucert.py.)

Version 2.0, the fittings (remote controllers) a proxy device serves:
- "kora.device.fittings.active.report" {"nodeId": text, "type": 5 (the remote controllers of a BLE
  proxy or a mesh node) or 4 (a beacon's), "relation": {"mac": 12
  lower-case hex digits, "s1": 4 lower-case hex digits, "group": number}}: true; the relation is
  kept in the gateway's "fittings" (node id -> list of relations).
- "kora.device.fittings.active.check" (same body): true when that relation (node, mac, group) was
  reported, else "FITTING_NOT_ACTIVE".

A body that is not a JSON object, or members of the wrong type, answer "PARAM_ILLEGAL".
"""

import secrets

API_KEY = "kora.device.beacon.mesh.create"
API_NODE = "kora.device.beacon.mesh.source.id.alloc"
API_LOCAL_ID = "kora.device.ble.mesh.local.id.alloc"
API_GROUPS = "kora.device.sub.local.group.relation.get"
API_IR_SAVE = "kora.device.sig.ir.local.id.relation.save"
API_MASTER = "kora.device.mesh.master.update"
API_FIT_REPORT = "kora.device.fittings.active.report"
API_FIT_CHECK = "kora.device.fittings.active.check"
APIS = {API_KEY, API_NODE, API_LOCAL_ID, API_GROUPS, API_IR_SAVE, API_MASTER, API_FIT_REPORT, API_FIT_CHECK}
HEX = set("0123456789abcdef")
FIT_TYPES = (4, 5)  # the fittings of a beacon; of a BLE proxy or a mesh node


def _relation(body):
    """(node, relation) of a fittings body, or None when a member is missing or mistyped."""
    node, rel = body.get("nodeId"), body.get("relation")
    if not isinstance(node, str) or not node or body.get("type") not in FIT_TYPES or not isinstance(rel, dict):
        return None
    mac, s1, group = rel.get("mac"), rel.get("s1"), rel.get("group")
    if not isinstance(mac, str) or len(mac) != 12 or not set(mac) <= HEX:
        return None
    if not isinstance(s1, str) or len(s1) != 4 or not set(s1) <= HEX:
        return None
    if not isinstance(group, int) or isinstance(group, bool) or not 0 <= group <= 255:
        return None
    return node, {"mac": mac, "s1": s1, "group": group}


def _fittings(cloud, name, dev, body):
    if not isinstance(body, dict):
        return _bad("the body must be a JSON object")
    got = _relation(body)
    if got is None:
        return _bad("nodeId, type 4 or 5 and relation {mac, s1, group}")
    node, rel = got
    fits = dict(dev.get("fittings") or {})
    mine = list(fits.get(node, []))
    same = [r for r in mine if r["mac"] == rel["mac"] and r["group"] == rel["group"]]
    if name == API_FIT_CHECK:
        return _ok(True) if same else _bad("fitting not active", "FITTING_NOT_ACTIVE")
    if not same:
        mine.append(rel)
    fits[node] = mine
    cloud.store.set_device(dev["uuid"], fittings=fits)
    return _ok(True)


def _bad(why, code="PARAM_ILLEGAL"):
    return {"success": False, "errorCode": code, "errorMsg": why}


def _ok(result):
    return {"success": True, "result": result}


def answer(cloud, name, version, dev, body):
    if name in (API_FIT_REPORT, API_FIT_CHECK):
        if version != "2.0":
            return _bad("fittings calls are 2.0", "API_OR_API_VERSION_WRONG")
        if not dev:
            return _bad("no such gateway", "GATEWAY_NOT_EXISTS")
        return _fittings(cloud, name, dev, body)
    if version != "1.0":
        return _bad("Bluetooth gateway calls are 1.0", "API_OR_API_VERSION_WRONG")
    if not dev:
        return _bad("no such gateway", "GATEWAY_NOT_EXISTS")
    store = cloud.store
    cfg = store.snapshot().get("btgw") or {}
    mine = dict(dev.get("btgw") or {})
    if name == API_KEY:
        if "app_key" in cfg:
            return _ok(cfg["app_key"])
        if "app_key" not in mine:
            mine["app_key"] = secrets.token_hex(16).upper()
            store.set_device(dev["uuid"], btgw=mine)
        return _ok({"appKey": mine["app_key"]})
    if name == API_NODE:
        if "node_id" in cfg:
            return _ok(cfg["node_id"])
        if "node_id" not in mine:
            mine["node_id"] = 0x0100 + secrets.randbelow(0x7E00)
            store.set_device(dev["uuid"], btgw=mine)
        return _ok(mine["node_id"])
    if name == API_LOCAL_ID:
        nxt = mine.get("next_local_id", 0x8000)
        mine["next_local_id"] = nxt + 1
        store.set_device(dev["uuid"], btgw=mine)
        return _ok("%04x" % nxt)
    if not isinstance(body, dict):
        return _bad("the body must be a JSON object")
    if name == API_GROUPS:
        node = body.get("nodeId")
        if not isinstance(node, str) or not node:
            return _bad("nodeId")
        return _ok({"localIds": list((cfg.get("groups") or {}).get(node, []))})
    if name == API_IR_SAVE:
        node, local = body.get("nodeId"), body.get("localId")
        if not isinstance(node, str) or not isinstance(local, str) or not node or not local:
            return _bad("nodeId and localId are texts")
        rel = dict(dev.get("ir_relations") or {})
        rel[node] = local
        store.set_device(dev["uuid"], ir_relations=rel)
        return _ok(True)
    if name == API_MASTER:
        kept = {k: v for k, v in body.items() if k != "t"}
        store.set_device(dev["uuid"], mesh_master=kept)
        return _ok(True)
    return _bad("no such API here", "API_OR_API_VERSION_WRONG")
