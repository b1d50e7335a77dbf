"""The cloud's side of the gateway's SIG mesh network, for the calling gateway:

- "kora.device.sig.mesh.create" 1.0 (no body): {"netKey", "appKey": 32 upper-case hex digits,
  "nodeId": the gateway's own address as 4 lower-case hex digits}, made once and kept in the
  gateway's "mesh"."net" (the state's "mesh"."net" replaces it, for instance by a member left out).
- "kora.device.sig.mesh.node.alloc.batch" 1.0 {"num": 1 to 32}: that many new node addresses,
  numbers, 0x0008 and up in steps of 8 (the elements of a node fit between them), never handed out
  twice ("NODE_ADDRESS_EXHAUSTED" past 0x7FF8).
- "kora.device.sig.mesh.source.id.alloc" 1.0 (no body): the gateway's own address, a number (the
  network is made when it is not yet).
- "kora.device.ble.mesh.join" 2.0 {"nodeId", "productKey", "uuid", "ver", "mac": texts, "type":
  "sig" or "beacon", "isOnline": boolean, ["options": a JSON text]}: bound like
  "kora.device.sub.bind" (schema, virtual id) with "ability" 0x8000 for "sig" (a mesh node, its
  node id 4 lower-case hex digits), 0x200000 for "beacon" (a kit device's "ble" is blejoin.py's);
  the node is kept in the gateway's "mesh"."nodes" (node id -> {"type", "mac", "uuid",
  "productKey"}).
- "vesta.device.pair.key.batch.get" 1.0 {"number": 0 or 1, "data": a JSON text of a list of
  {"mac": 12, "deviceRandom": 8, "encryptValue": 8 lower-case hex digits}}: {"pairKeyBatchVOList":
  [{"mac", "success": true, "pairKey": 32 hex digits, one per MAC, kept}]} and, for "number" 1,
  "nodeIds": one new node address per entry.
- "kora.device.sub.recover.report" 1.0 {"nodeId": 4 lower-case hex digits}: true; kept in the
  gateway's "mesh"."recovered".

The IV index and the categories are meshsync.py's; the local ids, groups and fittings btgw.py's.
A body that is not a JSON object, or members of the wrong type, answer "PARAM_ILLEGAL".
"""

import json
import re
import secrets

from answers import bad as _bad, ok as _ok, refused

API_CREATE = "kora.device.sig.mesh.create"
API_NODES = "kora.device.sig.mesh.node.alloc.batch"
API_SOURCE = "kora.device.sig.mesh.source.id.alloc"
API_JOIN = "kora.device.ble.mesh.join"
API_PAIR_KEYS = "vesta.device.pair.key.batch.get"
API_RECOVER = "kora.device.sub.recover.report"
APIS = {API_CREATE: "1.0", API_NODES: "1.0", API_SOURCE: "1.0", API_JOIN: "2.0", API_PAIR_KEYS: "1.0",
        API_RECOVER: "1.0"}

ABILITY = {"sig": 0x8000, "beacon": 0x200000}
GW_NODE = 0x0001
FIRST_NODE, NODE_STEP, LAST_NODE = 0x0008, 8, 0x7FF8
BATCH_MAX = 32
_HEX4 = re.compile(r"[0-9a-f]{4}")
_MAC = re.compile(r"[0-9a-f]{12}")
_HEX8 = re.compile(r"[0-9a-f]{8}")


def _mesh(dev):
    return dict(dev.get("mesh") or {})


def _net(cloud, dev, mesh):
    """The gateway's network record, made (and kept) when it has none."""
    if "net" not in mesh:
        mesh["net"] = {"netKey": secrets.token_hex(16).upper(), "appKey": secrets.token_hex(16).upper(),
                       "nodeId": "%04x" % GW_NODE}
        cloud.store.set_device(dev["uuid"], mesh=mesh)
    return mesh["net"]


def _alloc(cloud, dev, mesh, n):
    """n new node addresses, or None when the range is used up."""
    nxt = mesh.get("next_node", FIRST_NODE)
    if nxt + (n - 1) * NODE_STEP > LAST_NODE:
        return None
    out = [nxt + i * NODE_STEP for i in range(n)]
    mesh["next_node"] = nxt + n * NODE_STEP
    cloud.store.set_device(dev["uuid"], mesh=mesh)
    return out


def _whole(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _join(cloud, dev, body):
    texts = ("nodeId", "productKey", "uuid", "ver", "mac")
    if not all(isinstance(body.get(k), str) for k in texts) or not body["nodeId"] or not body["productKey"]:
        return _bad("nodeId, productKey, uuid, ver and mac are texts")
    kind = body.get("type")
    if kind not in ABILITY or not isinstance(body.get("isOnline"), bool):
        return _bad('type "sig" or "beacon" and isOnline')
    if kind == "sig" and not _HEX4.fullmatch(body["nodeId"]):
        return _bad("a mesh node's id is its address, 4 lower-case hex digits")
    opts = body.get("options")
    if opts is not None:
        try:
            if not isinstance(opts, str) or not isinstance(json.loads(opts), dict):
                raise ValueError
        except ValueError:
            return _bad("options is the text of a JSON object")
    ans = cloud.sub_device_answer("kora.device.sub.bind", "4.6", dev, {
        "nodeId": body["nodeId"], "productKey": body["productKey"], "type": 1, "softVer": body["ver"]})
    if not ans.get("success"):
        return ans
    ans["result"]["ability"] = ABILITY[kind]
    dev = cloud.store.device_by_id(dev["devId"])
    mesh = _mesh(dev)
    nodes = dict(mesh.get("nodes") or {})
    nodes[body["nodeId"]] = {"type": kind, "mac": body["mac"], "uuid": body["uuid"], "productKey": body["productKey"]}
    mesh["nodes"] = nodes
    cloud.store.set_device(dev["uuid"], mesh=mesh)
    return ans


def _pair_keys(cloud, dev, mesh, body):
    number, data = body.get("number"), body.get("data")
    if number not in (0, 1) or isinstance(number, bool) or not isinstance(data, str):
        return _bad('"number" 0 or 1 and "data" a JSON text')
    try:
        items = json.loads(data)
    except ValueError:
        items = None
    if not isinstance(items, list) or not items or not all(
            isinstance(i, dict) and isinstance(i.get("mac"), str) and _MAC.fullmatch(i["mac"]) and
            isinstance(i.get("deviceRandom"), str) and _HEX8.fullmatch(i["deviceRandom"]) and
            isinstance(i.get("encryptValue"), str) and _HEX8.fullmatch(i["encryptValue"]) for i in items):
        return _bad("data lists {mac, deviceRandom, encryptValue}")
    keys = dict(mesh.get("pair_keys") or {})
    out = []
    for i in items:
        keys.setdefault(i["mac"], secrets.token_hex(16))
        out.append({"mac": i["mac"], "success": True, "pairKey": keys[i["mac"]]})
    mesh["pair_keys"] = keys
    cloud.store.set_device(dev["uuid"], mesh=mesh)
    result = {"pairKeyBatchVOList": out}
    if number == 1:
        nodes = _alloc(cloud, dev, mesh, len(items))
        if nodes is None:
            return _bad("no node address left", "NODE_ADDRESS_EXHAUSTED")
        result["nodeIds"] = nodes
    return _ok(result)


def state_view(dev):
    """The gateway's mesh as `cloud state` shows it: no network or pair key."""
    m = dev.get("mesh") or {}
    out = {k: m[k] for k in ("nodes", "next_node", "recovered") if k in m}
    if isinstance(m.get("net"), dict) and "nodeId" in m["net"]:
        out["net"] = {"nodeId": m["net"]["nodeId"]}
    return out


def answer(cloud, name, version, dev, body):
    no = refused(name, version, dev, APIS)
    if no:
        return no
    cfg = cloud.store.snapshot().get("mesh") or {}
    mesh = _mesh(dev)
    if name == API_CREATE:
        if "net" in cfg:
            return _ok(cfg["net"])
        return _ok(_net(cloud, dev, mesh))
    if name == API_SOURCE:
        return _ok(int(_net(cloud, dev, mesh)["nodeId"], 16))
    if not isinstance(body, dict):
        return _bad("the body must be a JSON object")
    if name == API_NODES:
        n = body.get("num")
        if not _whole(n) or not 1 <= n <= BATCH_MAX:
            return _bad("num is a whole number from 1 to %d" % BATCH_MAX)
        nodes = _alloc(cloud, dev, mesh, n)
        return _ok(nodes) if nodes is not None else _bad("no node address left", "NODE_ADDRESS_EXHAUSTED")
    if name == API_JOIN:
        return _join(cloud, dev, body)
    if name == API_PAIR_KEYS:
        return _pair_keys(cloud, dev, mesh, body)
    if name == API_RECOVER:
        node = body.get("nodeId")
        if not isinstance(node, str) or not _HEX4.fullmatch(node):
            return _bad("nodeId is 4 lower-case hex digits")
        rec = list(mesh.get("recovered") or [])
        rec.append(node)
        mesh["recovered"] = rec
        cloud.store.set_device(dev["uuid"], mesh=mesh)
        return _ok(True)
    return _bad("no such API here", "API_OR_API_VERSION_WRONG")
