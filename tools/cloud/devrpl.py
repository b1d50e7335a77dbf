"""The cloud's side of sub-device replacement: the step reports of a move's job, the upload path
that an information file is put to, its registration under a device id, and the path a gateway
pulls a device's (or a gateway's) information from.

Written from the protocol as documented:
- The upload path ("kora.device.oss.upload.filepath.get", 2.0 here) is the one the gateway backup's
  side answers (replace.py, allocations "fr_allocs" in the bucket "gwbackup"): one answer serves
  both kinds of upload.
- "kora.device.transfer.sub.dev.oss.filepath.save" (1.0) {devId, allocateId, fileName, ...}
  registers the uploaded object for devId.
- "kora.device.transfer.sub.dev.filepath.get" (1.0) {devId} answers {"url", "encryption": {"key"}}
  for the object registered last for devId, or for a gateway id the gateway's last configuration
  backup (state "fr_backups": gateway id -> {"path", "dl_token", "key"} in the bucket "gwbackup",
  written by the gateway backup's side).
- "kora.device.transfer.sub.device.report" (1.0) {jobId, event, eventResult}: recorded.

State: "rpl_files" (devId -> {"object", "key"}), "rpl_reports" (list of report bodies).
"""

import urllib.parse

from answers import refused

API_PATH_SAVE = "kora.device.transfer.sub.dev.oss.filepath.save"
API_PATH_GET = "kora.device.transfer.sub.dev.filepath.get"
API_REPORT = "kora.device.transfer.sub.device.report"
APIS = {API_PATH_SAVE: "1.0", API_PATH_GET: "1.0", API_REPORT: "1.0"}
PREFIX = "/rpl/"
FR_BUCKET = "gwbackup"  # the gateway backups' bucket


def _bad(why, code="PARAM_ILLEGAL"):
    return {"success": False, "errorCode": code, "errorMsg": why}


def _object_url(cloud, key, query=""):
    bucket = cloud.storage_config()["bucket"]
    url = "https://%s.%s:%d%s" % (bucket, cloud.hosts["store"], cloud.ports["https"], key)
    return url + ("?" + query if query else "")


def answer(cloud, name, ver, dev, body):
    """The answer of one of APIS for the calling gateway dev."""
    no = refused(name, ver, dev, APIS, body, need_object=True)
    if no:
        return no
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
    if name == API_PATH_SAVE:
        alloc_id = body.get("allocateId") or ""
        # The upload path the gateway backup's side handed out: the object is copied to this
        # module's place, whose GET takes no token.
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
