"""Gateway fault replacement on the local cloud: backup storage paths and uploads, the transfer of a
faulty gateway's backup to its replacement, the transfer reports, self-recovery and MAC results.

A backup lives in the object store's bucket "gwbackup" under "/<devId>/<allocateId>/<fileName>".
Its upload path answer hands out the URL (with an upload token in its query), the headers the
upload must carry (one of them a second token), an allocation id and a fresh 16-character key
("localKey") that the gateway encrypts with; "kora.device.oss.filepath.save" makes the upload the
gateway's last backup. `cloud replace OLD NEW` names NEW the replacement of OLD and sends it the
"restoreNotify" notice; NEW's "kora.device.transfer.gw.filepath.get" then answers the GET URL of
OLD's last backup and its key, and NEW takes OLD's place in the homes that list it (the LAN
cluster's node report then admits NEW, not OLD). A stage report (transferStatus 3, success) moves OLD's sub-devices
to NEW and answers with the "initNotify" notice; the final report (transferStatus 2) ends the
transfer. Every report is kept in the state's "fr_reports" (device id -> list of bodies).
"""

import json
import threading
import urllib.parse

from store import rand_text

BUCKET = "gwbackup"

APIS = {
    "kora.device.oss.upload.filepath.get", "kora.device.oss.filepath.save",
    "kora.device.transfer.gw.filepath.get", "kora.device.transfer.gw.inited",
    "kora.device.transfer.gw.ncp.mac.get", "kora.device.recover.status.report",
    "kora.device.transfer.replace.mac.result.report",
}

NOTICE_DELAY_S = 0.3  # the gateway reads the answer of its report before the notice comes


def _bad(why):
    return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": why}


def _url(cloud, path, token):
    return "https://%s.%s:%d%s?token=%s" % (BUCKET, cloud.hosts["store"], cloud.ports["https"],
                                           urllib.parse.quote(path), token)


def _report(cloud, dev, body):
    snap = cloud.store.snapshot()
    reps = dict(snap.get("fr_reports") or {})
    reps[dev["devId"]] = list(reps.get(dev["devId"], [])) + [body]
    cloud.store.update({"fr_reports": reps})


def _notice(cloud, dev_id, message):
    data = json.dumps({"reqType": "gwCfgRestore", "message": message}, separators=(",", ":"))
    threading.Timer(NOTICE_DELAY_S, lambda: cloud.agent.send(dev_id, 22, data)).start()


def answer(cloud, name, dev, body):
    if not dev:
        return {"success": False, "errorCode": "GATEWAY_NOT_EXISTS", "errorMsg": "no such gateway"}
    snap = cloud.store.snapshot()
    clean = {k: v for k, v in body.items() if k != "t"}
    if name == "kora.device.oss.upload.filepath.get":
        fname, ctype = body.get("fileName"), body.get("contentType")
        if not isinstance(fname, str) or not fname or "/" in fname or not isinstance(ctype, str) or \
                body.get("storageType") != -1:
            return _bad("fileName, contentType or storageType")
        aid = rand_text(12)
        path = "/%s/%s/%s" % (dev["devId"], aid, fname)
        alloc = {"devId": dev["devId"], "path": path, "fileName": fname, "key": rand_text(16),
                 "token": rand_text(24), "header_token": rand_text(16), "contentType": ctype}
        allocs = dict(snap.get("fr_allocs") or {})
        allocs[aid] = alloc
        cloud.store.update({"fr_allocs": allocs})
        return {"success": True, "result": {
            "url": _url(cloud, path, alloc["token"]), "allocateId": aid, "localKey": alloc["key"],
            "headers": {"Content-Type": ctype, "x-backup-token": alloc["header_token"], "x-ignored": 7}}}
    if name == "kora.device.oss.filepath.save":
        alloc = (snap.get("fr_allocs") or {}).get(body.get("allocateId"))
        if not alloc or alloc["devId"] != dev["devId"] or body.get("fileName") != alloc["fileName"] or \
                body.get("contentType") != alloc["contentType"] or body.get("storageType") != -1:
            return _bad("allocateId, fileName, contentType or storageType")
        if cloud.object_read(BUCKET, alloc["path"]) is None:
            return _bad("nothing uploaded")
        backups = dict(snap.get("fr_backups") or {})
        backups[dev["devId"]] = dict(alloc, allocateId=body["allocateId"], dl_token=rand_text(24))
        cloud.store.update({"fr_backups": backups})
        return {"success": True, "result": True}
    if name == "kora.device.transfer.gw.filepath.get":
        tr = (snap.get("fr_transfers") or {}).get(dev["devId"])
        src = tr.get("old") if tr else dev["devId"]
        bk = (snap.get("fr_backups") or {}).get(src)
        if not bk:
            return {"success": False, "errorCode": "BACKUP_NOT_EXISTS", "errorMsg": "no backup of %s" % src}
        return {"success": True, "result": {"url": _url(cloud, bk["path"], bk["dl_token"]),
                                            "encryption": {"key": bk["key"]}}}
    if name == "kora.device.transfer.gw.inited":
        st, msg = body.get("transferStatus"), body.get("message")
        try:
            inner = json.loads(msg) if isinstance(msg, str) else None
        except ValueError:
            inner = None
        if st not in (2, 3) or not isinstance(inner, dict) or not isinstance(inner.get("success"), bool) or \
                (not inner["success"] and not isinstance(inner.get("errorCode"), int)) or \
                (st == 3 and "ncpMac" in inner):
            return _bad("transferStatus or message")
        _report(cloud, dev, dict(clean, message=inner))
        tr = (snap.get("fr_transfers") or {}).get(dev["devId"])
        if st == 3 and inner["success"] and tr:
            old = cloud.store.device_by_id(tr["old"])
            if old and old.get("sub_bound"):
                moved = dict(dev.get("sub_bound") or {}, **old["sub_bound"])
                cloud.store.set_device(dev["uuid"], sub_bound=moved,
                                       sub_devices=sorted(set(dev.get("sub_devices", [])) | set(moved)))
                cloud.store.set_device(old["uuid"], sub_bound={}, sub_devices=[])
            _notice(cloud, dev["devId"], "initNotify")
        if st == 2 and tr:
            trs = dict(snap.get("fr_transfers") or {})
            trs[dev["devId"]] = dict(tr, done=inner)
            cloud.store.update({"fr_transfers": trs})
        return {"success": True, "result": True}
    if name == "kora.device.transfer.gw.ncp.mac.get":
        return {"success": True, "result": {"mac": (snap.get("fr_ncp_mac") or {}).get(dev["devId"], "")}}
    if name == "kora.device.recover.status.report":
        if not isinstance(body.get("id"), int) or body.get("result") not in (0, 1) or \
                not isinstance(body.get("resultReason"), str):
            return _bad("id, result or resultReason")
    if name == "kora.device.transfer.replace.mac.result.report":
        if not isinstance(body.get("id"), int) or body.get("result") not in (0, 1) or \
                not isinstance(body.get("resultReason"), str) or "beforeReplaceMac" not in body:
            return _bad("id, result, beforeReplaceMac or resultReason")
    _report(cloud, dev, clean)
    return {"success": True, "result": True}


def _token_ok(cloud, path, query, kind):
    tok = urllib.parse.parse_qs(query).get("token", [""])[0]
    snap = cloud.store.snapshot()
    if kind == "put":
        return any(a["path"] == path and a["token"] == tok for a in (snap.get("fr_allocs") or {}).values())
    return any(b["path"] == path and b["dl_token"] == tok for b in (snap.get("fr_backups") or {}).values())


def object_put(handler, path, query, data):
    """An upload of a backup: its token and header token must be those handed out for the path."""
    cloud = handler.cloud
    path = urllib.parse.unquote(path)
    alloc = next((a for a in (cloud.store.snapshot().get("fr_allocs") or {}).values() if a["path"] == path), None)
    ok = _token_ok(cloud, path, query, "put") and alloc and \
        handler.headers.get("x-backup-token") == alloc["header_token"]
    cloud.rec.record({"kind": "object", "method": "PUT", "bucket": BUCKET, "key": path, "len": len(data),
                      "check": "ok" if ok else "bad backup token"})
    if not ok:
        return handler._send(403, b"", "text/plain")
    fault = cloud.store.take_fault("object")
    if fault.get("status"):
        return handler._send(int(fault["status"]), b"", "text/plain")
    cloud.object_write(BUCKET, path, data)
    handler._send(200, b"", "text/plain")


def object_get(handler, path, query):
    cloud = handler.cloud
    path = urllib.parse.unquote(path)
    if not _token_ok(cloud, path, query, "get"):
        return handler._send(403, b"", "text/plain")
    data = cloud.object_read(BUCKET, path)
    if data is None:
        return handler._send(404, b"", "text/plain")
    handler._send(200, data, "application/octet-stream")


def replace(cloud, req):
    """`cloud replace OLD NEW`: NEW takes OLD's place, in OLD's home too; NEW gets the "restoreNotify"
    notice."""
    old, new = req.get("old"), req.get("new")
    if not cloud.store.device_by_id(old or "") or not cloud.store.device_by_id(new or ""):
        raise ValueError("old and new must be registered device ids")
    snap = cloud.store.snapshot()
    if old not in (snap.get("fr_backups") or {}):
        raise ValueError("%s has no backup" % old)
    trs = dict(snap.get("fr_transfers") or {})
    trs[new] = {"old": old}
    # NEW takes OLD's place in its home too: the home's LAN cluster admits NEW, no longer OLD.
    homes = {h: [new if i == old else i for i in ids if i != new] if isinstance(ids, list) and old in ids else ids
             for h, ids in (snap.get("homes") or {}).items()}
    cloud.store.update({"fr_transfers": trs, "homes": homes})
    data = json.dumps({"reqType": "gwCfgRestore", "message": "restoreNotify"}, separators=(",", ":"))
    return {"old": old, "new": new, "notice": cloud.agent.send(new, 22, data)}
