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

A body that is not a JSON object, or members of the wrong type, answer "PARAM_ILLEGAL".
"""

import secrets

API_KEY = "kora.device.beacon.mesh.create"
API_NODE = "kora.device.beacon.mesh.source.id.alloc"
API_LOCAL_ID = "kora.device.ble.mesh.local.id.alloc"
API_GROUPS = "kora.device.sub.local.group.relation.get"
API_IR_SAVE = "kora.device.sig.ir.local.id.relation.save"
API_MASTER = "kora.device.mesh.master.update"
APIS = {API_KEY, API_NODE, API_LOCAL_ID, API_GROUPS, API_IR_SAVE, API_MASTER}


def _bad(why, code="PARAM_ILLEGAL"):
    return {"success": False, "errorCode": code, "errorMsg": why}


def _ok(result):
    return {"success": True, "result": result}


def answer(cloud, name, version, dev, body):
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
