"""The cloud's side of a kit BLE device's bind: "kora.device.ble.mesh.join" (2.0) of type "ble".

Written from the protocol as documented:
- The body: {"nodeId": the device's uuid, "productKey": its product id, "uuid", "ver": firmware
  version text, "mac": 12 hex digits, "type": "ble", "isOnline": true, "options": a JSON text,
  "modules": ...}. The device must be one the cloud made at the factory (blucert.py's "kits"), with
  that MAC when one is given (a gateway without the cloud's mesh capability sends it empty); its
  product id is the one it was made with.
- The answer, as a sub-device bind's: {"schemaId", "schema", "schemaVersion", "devId": the device's
  virtual id, the one its pre-bind answer gave (the gateway pairs with it after a restart), "productId", "ability": 0, "localKey": the device's login key
  (its DP advertisements open with it), "resetFactory": false}.
The bound device is kept in the gateway's "sub_bound" (node id -> {"devId", "productKey", "type":
"ble", "softVer", "mac"}), beside the Zigbee devices, so that `cloud devices` lists it.
Other types ("sig", "beacon") are not this module's.
"""

from answers import bad as _bad, ok as _ok, refused

API_JOIN = "kora.device.ble.mesh.join"
APIS = {API_JOIN: "2.0"}


def claims(name, body):
    return name == API_JOIN and isinstance(body, dict) and body.get("type") == "ble"


def answer(cloud, name, ver, dev, body):
    no = refused(name, ver, dev, APIS, body, True)
    if no:
        return no
    node, mac, sw = body.get("nodeId"), body.get("mac"), body.get("ver")
    if not isinstance(node, str) or not node or not isinstance(mac, str) or not isinstance(sw, str):
        return _bad("nodeId, mac and ver are texts")
    snap = cloud.store.snapshot()
    kit = ((snap.get("blu") or {}).get("kits") or {}).get(node)
    if not kit or (mac and kit.get("mac") != mac.lower().replace(":", "")):
        return _bad("no kit device of that uuid and mac", "DEVICE_NOT_EXISTS")
    pk = kit["pid"]
    bound = dict(dev.get("sub_bound") or {})
    vid = kit["devId"]  # the virtual id the pre-bind gave, which the device pairs with
    bound[node] = {"devId": vid, "productKey": pk, "type": "ble", "softVer": sw, "mac": kit["mac"]}
    subs = [n for n in dev.get("sub_devices", []) if n != node] + [node]
    cloud.store.set_device(dev["uuid"], sub_bound=bound, sub_devices=subs)
    sch = cloud.product_schema(cloud.store.snapshot(), pk)
    return _ok({"schemaId": "sch" + pk[:13], "schema": sch["schema"], "schemaVersion": sch["version"], "devId": vid,
                "productId": pk, "ability": 0, "localKey": kit["localKey"], "resetFactory": False})
