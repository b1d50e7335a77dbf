"""The cloud's side of beacon devices: the battery switches and remotes that talk to a gateway only
through advertising. The cloud knows each one from the factory (MAC, local key, product id, uuid)
and checks that a pairing device holds that key.

Written from the protocol as documented (XXTEA over 16-byte blocks with big-endian words):
- "kora.device.bind.authorize.get" (1.0) {"resId": MAC text, "resType": "beacon",
  "options": {"encryptedData": a JSON list of the v1 device's three pairing packets, 58 hex digits
  each}}: each packet is company 0x07D0, frame type 1, the MAC, sn1 (its low byte the packet's
  index) and a block under the device's local key: product id (8 characters), version byte (major
  and minor nibbles), flags; the pairing random (4 bytes); the MAC again. The answer:
  {"productKey", "ver": "X.Y", "uuid", "options": {"srand": 8 upper-case hex digits}}.
- "kora.device.blu.preactive" (1.0) of a v2 device {"mac", "pid", "type": 1, "protocolOpt": a JSON
  text of {"sv", "flag", "srand", "srandEncrypted", "beaconVer": "2"}}: srandEncrypted must be the
  first 4 bytes of the random and the product id under the local key (8 upper-case hex digits). The
  answer: {"localKey", "beaconNodeId": 4 hex digits, the device's node address, given once and kept,
  "uuid"}.
- A bind ("kora.device.sub.bind") of a known beacon adds "localKey", for v2 "beaconNodeId", and
  "options" "kind" and "flag" of its factory record to the answer.

State "beacons": MAC (12 lower-case hex) -> {"gen": "v1"|"v2", "localKey", "pid", "uuid", "kind",
"flag", "nodeId"}; "beacon_next_node": the next node address given (from 0x0010).
"""

import json
import secrets
import struct

from answers import bad as _bad, ok as _ok, refused

API_AUTHORIZE = "kora.device.bind.authorize.get"
API_PREACTIVE = "kora.device.blu.preactive"
APIS = {API_AUTHORIZE: "1.0", API_PREACTIVE: "1.0"}
DELTA = 0x9E3779B9


def btea(data, key, encrypt):
    """XXTEA (the corrected block TEA) over big-endian words."""
    v = list(struct.unpack(">%dI" % (len(data) // 4), data))
    k = struct.unpack(">4I", key)
    n, m = len(v), 0xFFFFFFFF
    rounds = 6 + 52 // n

    def mx(z, y, s, p, e):
        return ((((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((s ^ y) + (k[(p & 3) ^ e] ^ z))) & m
    if encrypt:
        s, z = 0, v[-1]
        for _ in range(rounds):
            s = (s + DELTA) & m
            e = (s >> 2) & 3
            for p in range(n):
                v[p] = (v[p] + mx(z, v[(p + 1) % n], s, p, e)) & m
                z = v[p]
    else:
        s, y = (rounds * DELTA) & m, v[0]
        for _ in range(rounds):
            e = (s >> 2) & 3
            for p in range(n - 1, -1, -1):
                v[p] = (v[p] - mx(v[(p - 1) % n], y, s, p, e)) & m
                y = v[p]
            s = (s - DELTA) & m
    return struct.pack(">%dI" % n, *v)


def claims(name, body):
    """Whether a call of APIS is a beacon's (the kit devices' pre-activation is type 3)."""
    if name == API_PREACTIVE:
        return isinstance(body, dict) and body.get("type") == 1
    return name == API_AUTHORIZE


def factory(store, req):
    """A beacon made at the factory: its record, kept by the cloud, and what the device keeps."""
    gen = req.get("gen") or "v2"
    mac = (req.get("mac") or secrets.token_hex(6)).lower().replace(":", "")
    key = req.get("localKey") or secrets.token_hex(8)
    pid = req.get("pid") or ("bcn1sim1" if gen == "v1" else "bcn2sim1")
    if gen not in ("v1", "v2") or len(mac) != 12 or len(key) != 16 or len(pid) != 8:
        raise ValueError("a beacon needs gen v1 or v2, a 12-digit mac, a 16-character key and an 8-character pid")
    bytes.fromhex(mac)
    rec = {"gen": gen, "localKey": key, "pid": pid, "uuid": req.get("uuid") or "bcn" + mac,
           "kind": req.get("kind") or "0005", "flag": req.get("flag") or "00"}
    store.update({"beacons": {mac: rec}})
    return dict(rec, mac=mac)


def _node_of(store, mac):
    snap = store.snapshot()
    rec = snap["beacons"][mac]
    if not rec.get("nodeId"):
        node = int(snap.get("beacon_next_node") or 0x0010)
        rec = dict(rec, nodeId="%04x" % node)
        store.update({"beacons": {mac: rec}, "beacon_next_node": node + 1})
    return rec["nodeId"]


def bind_extra(snap, node):
    """What a bind answer adds for a known beacon (node is its MAC text)."""
    rec = (snap.get("beacons") or {}).get(node.lower()) if isinstance(node, str) else None
    if not rec:
        return None
    out = {"localKey": rec["localKey"], "options": {"kind": int(rec["kind"], 16), "flag": int(rec["flag"], 16)}}
    if rec["gen"] == "v2" and rec.get("nodeId"):
        out["beaconNodeId"] = rec["nodeId"]
    return out


def answer(cloud, name, ver, dev, body):
    no = refused(name, ver, dev, APIS, body, need_object=True)
    if no:
        return no
    store = cloud.store
    beacons = store.snapshot().get("beacons") or {}
    if name == API_AUTHORIZE:
        mac = body.get("resId")
        opts = body.get("options")
        if body.get("resType") != "beacon" or not isinstance(mac, str) or not isinstance(opts, dict):
            return _bad("resId, resType or options")
        rec = beacons.get(mac.lower())
        if not rec or rec["gen"] != "v1":
            return _bad("no such beacon", "DEVICE_NOT_EXISTS")
        try:
            packets = [bytes.fromhex(p) for p in json.loads(opts.get("encryptedData"))]
        except (TypeError, ValueError):
            return _bad("encryptedData")
        key, want = rec["localKey"].encode(), bytes.fromhex(mac)
        if len(packets) != 3 or any(len(p) != 29 for p in packets):
            return _bad("encryptedData holds three packets of 29 bytes")
        if any(p[:2] != b"\x07\xd0" or p[2] & 0x3F != 1 or p[3:9] != want or p[12] != i
               for i, p in enumerate(packets)):
            return _bad("pairing packets")
        plain = [btea(p[13:29], key, False) for p in packets]
        if plain[2][:6] != want or plain[0][:8].decode(errors="replace") != rec["pid"]:
            return _bad("pairing packets do not open under the device's key", "DEVICE_AUTH_FAILED")
        ver = plain[0][8]
        return _ok({"productKey": rec["pid"], "ver": "%d.%d" % (ver >> 4, ver & 15), "uuid": rec["uuid"],
                    "options": {"srand": plain[1][:4].hex().upper()}})
    # the v2 pre-activation
    mac, pid = body.get("mac"), body.get("pid")
    rec = beacons.get(mac.lower()) if isinstance(mac, str) else None
    if not rec or rec["gen"] != "v2":
        return _bad("no such beacon", "DEVICE_NOT_EXISTS")
    try:
        opt = json.loads(body.get("protocolOpt"))
        srand, enc = bytes.fromhex(opt["srand"]), opt["srandEncrypted"]
    except (TypeError, ValueError, KeyError):
        return _bad("protocolOpt")
    if pid != rec["pid"] or len(srand) != 4 or not isinstance(enc, str):
        return _bad("pid or srand")
    expect = btea(srand + rec["pid"].encode() + bytes(4), rec["localKey"].encode(), True)[:4].hex().upper()
    if enc.upper() != expect:
        return _bad("srandEncrypted", "DEVICE_AUTH_FAILED")
    return _ok({"localKey": rec["localKey"], "beaconNodeId": _node_of(store, mac.lower()), "uuid": rec["uuid"]})
