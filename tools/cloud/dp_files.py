"""Translation files of the data-point engine and the product ids of unknown Zigbee devices.

"kora.device.file.pk.get" answers which translation file a sub-device needs: the state's
"dp_files" maps a node id (or "*" for any) to {"file": download name in "files", "version",
"type", ...}; the answer carries the file's URL under /files/, its size and the HMAC-SHA256
under the gateway's secret key over the 64 upper-case hex digits of the file's SHA-256, and
"needUpgrade" true unless the request names the same version. A node without entry gets
{"file_exists": false}. Members of an entry other than "file", "version" and "drop" replace those
of the answer (a test mistypes one that way); "drop" lists members the answer leaves out.

"kora.device.manufacturer.pid.get" answers the product id of a "<manufacturer>_<model>" key from
the state's "pids" (key -> product id) over the cloud's own PIDS; an unknown key gets an error
answer, so that a device with a catalogue row keeps its own way.

The cloud's own product with a translation file: the simulator's "SimTrans" dimmer ("tr-dimmer")
is `sitrdim1`, whose bind gives the schema id "schsitrdim1". A Zigbee file request (type 3) of a
node bound with that product key and without entry of its own in "dp_files" gets PRODUCT_FILES'
file, served under /files/ like any of "files". With "dp_files_bad_hmac" true in the state every
answer carries an HMAC of other content (the fault of a file that does not match its check).
"""

import hashlib
import hmac
import json

APIS = {"kora.device.file.pk.get", "kora.device.manufacturer.pid.get"}

PIDS = {"SimTrans_tr-dimmer": "sitrdim1"}


def _translation_file():
    """The dimmer's Zigbee translation file: DP 1 (switch) on On/Off, DP 2 (brightness 10-1000) on
    Level Control of endpoint 1, both ways; its ZCL data reads the on/off and level attributes,
    writes the On Level, and configures reports of both."""
    def node(direct, cid, stype, sid, act, mname, mfmt, dpid, dptype, dp_mname, exp=None):
        n = {"Direct": direct,
             "Cluster": {"EPID": 1, "CID": cid, "SType": stype, "SID": sid, "Act": act, "MType": 1, "MName": mname,
                         "MFmt": mfmt},
             "DP": {"DPID": dpid, "DPType": dptype, "MType": 1, "MName": dp_mname}}
        if exp:
            n["Exp"] = exp
        return n
    u8 = json.dumps([{"L": 1, "F": 1, "T": 4}], separators=(",", ":"))
    onoff = {"EType": 1, "Data": json.dumps({"map": [{"dpV": 0, "mtV": 0}, {"dpV": 1, "mtV": 1}]},
                                            separators=(",", ":"))}
    pro = {"EPs": [{"EPID": 1, "GIndx": 0, "DPIDs": [{"ID": 1}, {"ID": 2}]}],
           "RTable": [{"CID": 6, "EPID": 1, "Num": 1, "AIDs": [0]}, {"CID": 8, "EPID": 1, "Num": 2, "AIDs": [0, 16384]}],
           "WTable": [{"CID": 8, "EPID": 1, "AID": 17, "AType": 32, "Val": "FE"}],
           "CTable": [{"EPID": 1, "CID": 6, "AID": 0, "Min": 0, "Max": 600, "Type": 16, "Val": ""},
                      {"EPID": 1, "CID": 8, "AID": 0, "Min": 1, "Max": 300, "Type": 32, "Val": "0A"}]}
    f = {"VID": 4660, "MPID": 3, "KPID": "sitrdim1", "FVer": "1.0", "PS": 1, "EVer": "0.0.12",
         "ClusterDP": [
             # On (1) or Off (0): the command id is the DP's value through the map.
             node(1, 6, 1, 255, 1, 1, "", 1, 0, 1, onoff),
             # Move to Level: the level (function 2: 1000 -> 254), a transition time of 0.
             node(1, 8, 1, 0, 1, 2, json.dumps([{"L": 1, "F": 1, "T": 4}, {"L": 2, "T": 5}], separators=(",", ":")),
                  2, 1, 3),
             node(2, 6, 2, 0, 5, 1, u8, 1, 0, 1),
             # The level attribute back to brightness (function 3: 254 -> 1000).
             node(2, 8, 2, 0, 6, 1, u8, 2, 1, 3),
         ],
         "ProData": json.dumps(pro, separators=(",", ":"))}
    return json.dumps(f, separators=(",", ":")).encode()


# product id -> {"file": download name, "version", "data": bytes}
PRODUCT_FILES = {"sitrdim1": {"file": "sitrdim1_schsitrdim1_1.0.Z", "version": "1.0", "data": _translation_file()}}


def file_bytes(snap, name):
    """The bytes served at /files/NAME: the state's "files" over the product files; None when
    neither has it."""
    f = snap["files"].get(name)
    if not f:
        own = [p["data"] for p in PRODUCT_FILES.values() if p["file"] == name]
        return own[0] if own else None
    if "path" in f:
        with open(f["path"], "rb") as fp:
            return fp.read()
    return bytes.fromhex(f.get("hex", ""))


def file_answer(cloud, dev, body):
    snap = cloud.store.snapshot()
    table = snap.get("dp_files") or {}
    node = body.get("nodeId") if isinstance(body, dict) else None
    if not isinstance(node, str) or not isinstance(body.get("type"), int):
        return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "nodeId or type"}
    opts = body.get("options")
    try:
        if not isinstance(opts, str) or not isinstance(json.loads(opts), dict):
            raise ValueError
    except ValueError:
        return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "options is not a JSON text"}
    entry = table.get(node) or table.get("*")
    if not entry and body["type"] == 3:
        bound = ((dev or {}).get("sub_bound") or {}).get(node) or {}
        entry = PRODUCT_FILES.get(bound.get("productKey"))
    if not entry:
        return {"success": True, "result": {"file_exists": False}}
    name = entry.get("file", "")
    data = file_bytes(snap, name)
    if data is None:
        return {"success": True, "result": {"file_exists": False}}
    version = entry.get("version", "1.0")
    checked = data + b"\n" if snap.get("dp_files_bad_hmac") else data
    digest = hashlib.sha256(checked).hexdigest().upper().encode()
    out = {
        "url": "https://%s:%d/files/%s" % (cloud.hosts["api"], cloud.ports["https"], name),
        "type": body["type"],
        "latestVersion": version,
        "needUpgrade": body.get("version") != version,
        "name": name,
        "hmac": hmac.new(dev["secKey"].encode(), digest, hashlib.sha256).hexdigest(),
        "size": len(data),
        "tlsMode": 4,
    }
    for k, v in entry.items():
        if k not in ("file", "version", "drop", "data"):
            out[k] = v
    for k in entry.get("drop") or []:
        out.pop(k, None)
    return {"success": True, "result": out}


def pid_answer(cloud, body):
    key = body.get("key") if isinstance(body, dict) else None
    if not isinstance(key, str):
        return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "key"}
    pid = dict(PIDS, **(cloud.store.snapshot().get("pids") or {})).get(key)
    if pid is None:
        return {"success": False, "errorCode": "PRODUCT_NOT_EXISTS", "errorMsg": "no product for " + key}
    return {"success": True, "result": {"productId": pid}}


def answer(cloud, name, dev, body):
    if name == "kora.device.file.pk.get":
        return file_answer(cloud, dev, body)
    return pid_answer(cloud, body)
