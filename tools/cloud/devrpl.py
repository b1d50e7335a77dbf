"""The cloud's side of sub-device replacement: the step reports of a move's job, the upload path
that an information file is put to, its registration under a device id, and the path a gateway
pulls a device's (or a gateway's) information from.

Written from the protocol as documented:
- "kora.device.oss.upload.filepath.get" (2.0) {devId, fileName, contentType, storageType} answers
  {"headers": {...}, "url", "allocateId", "localKey"}: the URL is a pre-signed PUT on the object
  store ("/rpl/<allocateId>/<fileName>?X-Rpl-Signature=..."), the headers must come with it, and
  localKey is the 16-character AES-128 key the file is encrypted with (CBC, PKCS#7).
- "kora.device.transfer.sub.dev.oss.filepath.save" (1.0) {devId, allocateId, fileName, ...}
  registers the uploaded object for devId.
- "kora.device.transfer.sub.dev.filepath.get" (1.0) {devId} answers {"url", "encryption": {"key"}}
  for the object registered last for devId, or for a gateway id the gateway's last configuration
  backup (state "fr_backups": gateway id -> {"path", "dl_token", "key"} in the bucket "gwbackup",
  written by the gateway backup's side).
- The save also takes an upload path that the gateway backup's side handed out ("fr_allocs"), so
  either side may answer "kora.device.oss.upload.filepath.get".
- "kora.device.transfer.sub.device.report" (1.0) {jobId, event, eventResult}: recorded.

State: "rpl_uploads" (allocateId -> {"devId", "object", "key", "sig"}), "rpl_files" (devId ->
{"object", "key"}), "rpl_reports" (list of report bodies).
"""

import hashlib
import hmac
import urllib.parse

API_UPLOAD_PATH = "kora.device.oss.upload.filepath.get"
API_PATH_SAVE = "kora.device.transfer.sub.dev.oss.filepath.save"
API_PATH_GET = "kora.device.transfer.sub.dev.filepath.get"
API_REPORT = "kora.device.transfer.sub.device.report"
APIS = {API_UPLOAD_PATH: "2.0", API_PATH_SAVE: "1.0", API_PATH_GET: "1.0", API_REPORT: "1.0"}
PREFIX = "/rpl/"
SIG_PARAM = "X-Rpl-Signature"
ALLOC_HEADER = "x-rpl-allocate-id"
FR_BUCKET = "gwbackup"  # the gateway backups' bucket


def _bad(why, code="PARAM_ILLEGAL"):
    return {"success": False, "errorCode": code, "errorMsg": why}


def _rand(n):
    import os
    return os.urandom(n).hex()[:n]


def _object_url(cloud, key, query=""):
    bucket = cloud.storage_config()["bucket"]
    url = "https://%s.%s:%d%s" % (bucket, cloud.hosts["store"], cloud.ports["https"], key)
    return url + ("?" + query if query else "")


def _sign(secret, key):
    return hmac.new(secret.encode(), key.encode(), hashlib.sha256).hexdigest()


def answer(cloud, name, ver, dev, body):
    """The answer of one of APIS for the calling gateway dev."""
    if not dev:
        return _bad("no such gateway", "GATEWAY_NOT_EXISTS")
    if ver != APIS[name]:
        return _bad("%s takes version %s" % (name, APIS[name]), "API_OR_API_VERSION_WRONG")
    if not isinstance(body, dict):
        return _bad("body is not an object")
    snap = cloud.store.snapshot()
    if name == API_REPORT:
        for k in ("jobId", "event", "eventResult"):
            if not isinstance(body.get(k), str):
                return _bad("%s missing" % k)
        reports = list(snap.get("rpl_reports") or [])
        reports.append({"gwId": dev.get("devId"), "jobId": body["jobId"], "event": body["event"],
                        "eventResult": body["eventResult"]})
        cloud.store.update({"rpl_reports": reports})
        return {"success": True, "result": True}
    dev_id = body.get("devId")
    if not isinstance(dev_id, str) or not dev_id:
        return _bad("devId missing")
    if name == API_UPLOAD_PATH:
        fname = body.get("fileName")
        if not isinstance(fname, str) or not fname or "/" in fname:
            return _bad("fileName missing")
        if not isinstance(body.get("contentType"), str) or not isinstance(body.get("storageType"), int):
            return _bad("contentType or storageType missing")
        alloc = _rand(24)
        key = PREFIX + alloc + "/" + fname
        secret = _rand(32)
        local_key = _rand(16)
        cloud.store.update({"rpl_uploads": {alloc: {"devId": dev_id, "object": key, "key": local_key,
                                                    "sig": _sign(secret, key)}}})
        return {"success": True, "result": {
            "url": _object_url(cloud, key, "%s=%s" % (SIG_PARAM, _sign(secret, key))),
            "headers": {ALLOC_HEADER: alloc},
            "allocateId": alloc, "localKey": local_key}}
    if name == API_PATH_SAVE:
        alloc_id = body.get("allocateId") or ""
        up = (snap.get("rpl_uploads") or {}).get(alloc_id)
        if up and up["devId"] == dev_id and up.get("put"):
            obj = up["object"]
            key = up["key"]
        else:
            # An upload path handed out by the gateway backup's side ("fr_allocs", bucket
            # "gwbackup"): the object is copied to this module's place, whose GET takes no token.
            fa = (snap.get("fr_allocs") or {}).get(alloc_id)
            data = cloud.object_read(FR_BUCKET, fa["path"]) if fa and fa.get("devId") == dev.get("devId") else None
            if data is None:
                return _bad("no upload of that allocateId for this device")
            obj = PREFIX + alloc_id + "/" + fa["fileName"]
            key = fa["key"]
            cloud.object_write(cloud.storage_config()["bucket"], obj, data)
        if obj.rsplit("/", 1)[-1] != body.get("fileName"):
            return _bad("fileName differs from the upload's")
        cloud.store.update({"rpl_files": {dev_id: {"object": obj, "key": key}}})
        return {"success": True, "result": True}
    if name == API_PATH_GET:
        f = (snap.get("rpl_files") or {}).get(dev_id)
        if f:
            return {"success": True, "result": {"url": _object_url(cloud, f["object"]),
                                                "encryption": {"key": f["key"]}}}
        # A gateway's last configuration backup, as the gateway backup's side keeps it.
        bk = (snap.get("fr_backups") or {}).get(dev_id)
        if bk and bk.get("path") and bk.get("dl_token"):
            url = "https://%s.%s:%d%s?token=%s" % (FR_BUCKET, cloud.hosts["store"], cloud.ports["https"],
                                                 urllib.parse.quote(bk["path"]), bk["dl_token"])
            return {"success": True, "result": {"url": url, "encryption": {"key": bk["key"]}}}
        return _bad("nothing stored for this device", "FILE_NOT_EXISTS")
    return _bad("no such API here", "API_OR_API_VERSION_WRONG")


def presigned_put(cloud, path, query, headers):
    """True for a PUT on an upload path this module handed out, with its signature and headers;
    the upload is then marked done."""
    if not path.startswith(PREFIX):
        return False
    alloc = path[len(PREFIX):].split("/", 1)[0]
    up = (cloud.store.snapshot().get("rpl_uploads") or {}).get(alloc)
    if not up or up["object"] != path:
        return False
    want = "%s=%s" % (SIG_PARAM, up["sig"])
    if not hmac.compare_digest(query, want) or headers.get(ALLOC_HEADER) != alloc:
        return False
    cloud.store.update({"rpl_uploads": {alloc: {"put": True}}})
    return True

