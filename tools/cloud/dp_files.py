"""Translation files of the data-point engine and the product ids of unknown Zigbee devices.

"kora.device.file.pk.get" answers which translation file a sub-device needs: the state's
"dp_files" maps a node id (or "*" for any) to {"file": download name in "files", "version",
"type", ...}; the answer carries the file's URL under /files/, its size and the HMAC-SHA256
under the gateway's secret key over the 64 upper-case hex digits of the file's SHA-256, and
"needUpgrade" true unless the request names the same version. A node without entry gets
{"file_exists": false}. Members of an entry other than "file", "version" and "drop" replace those
of the answer (a test mistypes one that way); "drop" lists members the answer leaves out.

"kora.device.manufacturer.pid.get" answers the product id of a "<manufacturer>_<model>" key from
the state's "pids" (key -> product id); an unknown key gets an error answer.
"""

import hashlib
import hmac
import json

APIS = {"kora.device.file.pk.get", "kora.device.manufacturer.pid.get"}


def _file_bytes(snap, name):
    f = snap["files"].get(name)
    if not f:
        return None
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
    if not entry:
        return {"success": True, "result": {"file_exists": False}}
    name = entry.get("file", "")
    data = _file_bytes(snap, name)
    if data is None:
        return {"success": True, "result": {"file_exists": False}}
    version = entry.get("version", "1.0")
    digest = hashlib.sha256(data).hexdigest().upper().encode()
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
        if k not in ("file", "version", "drop"):
            out[k] = v
    for k in entry.get("drop") or []:
        out.pop(k, None)
    return {"success": True, "result": out}


def pid_answer(cloud, body):
    key = body.get("key") if isinstance(body, dict) else None
    if not isinstance(key, str):
        return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "key"}
    pid = (cloud.store.snapshot().get("pids") or {}).get(key)
    if pid is None:
        return {"success": False, "errorCode": "PRODUCT_NOT_EXISTS", "errorMsg": "no product for " + key}
    return {"success": True, "result": {"productId": pid}}


def answer(cloud, name, dev, body):
    if name == "kora.device.file.pk.get":
        return file_answer(cloud, dev, body)
    return pid_answer(cloud, body)
