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

The rules follow the devices: with the sub-devices, OLD's linkage rules (every linkage type) move
to NEW, and every rule of OLD, NEW and the gateways of NEW's home that names OLD as the gateway of
a condition or an action ("parentDevId", or "entityId" / "nodeId" naming the gateway itself)
names NEW instead, with a new "gmtModified". A gateway takes only a rule whose gateways it knows
(it drops one that names a gateway outside its cluster), so the change notices wait
("fr_rule_moves": NEW -> what changed) for the node reports: a home's master whose report admits
every gateway the changed LAN rules name (NEW among them, or NEW itself reporting) is told once to
fetch the home's LAN rules (noticeType 6; a report that made it the new master sends that notice
anyway), and the first report that admits NEW (or is NEW's) sends each other holder of a changed
rule of type 1 its change notice (noticeType 2). NEW itself lists its rules when it starts.
"""

import json
import threading
import time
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


GATEWAY_KEYS = ("parentDevId", "entityId", "nodeId")  # members that may name a rule's gateway


def _renamed(value, old, new):
    """value with every GATEWAY_KEYS member that names old naming new; and whether any did."""
    if isinstance(value, list):
        pairs = [_renamed(v, old, new) for v in value]
        return [v for v, _ in pairs], any(c for _, c in pairs)
    if isinstance(value, dict):
        out, changed = {}, False
        for k, v in value.items():
            if k in GATEWAY_KEYS and v == old:
                out[k], changed = new, True
            else:
                out[k], c = _renamed(v, old, new)
                changed = changed or c
        return out, changed
    return value, False


def _gateways_named(rule):
    """The "parentDevId" values of a rule's conditions, status conditions and actions."""
    out = set()
    for key in ("conditions", "statusConditions", "actions"):
        for item in rule.get(key) or []:
            if isinstance(item, dict) and isinstance(item.get("parentDevId"), str) and item["parentDevId"]:
                out.add(item["parentDevId"])
    return out


def move_rules(cloud, old_id, new_id):
    """OLD's rules to NEW and every rule of the gateways concerned rewritten from OLD to NEW (see
    the module's text); the changed rules, [holder, linkage type, ruleId], are returned and their
    notices kept in "fr_rule_moves"."""
    snap = cloud.store.snapshot()
    homes = snap.get("homes") or {}
    home = next((h for h, ids in homes.items() if isinstance(ids, list) and new_id in ids), None)
    members = set(homes.get(home) or []) if home is not None else set()
    old, new = cloud.store.device_by_id(old_id), cloud.store.device_by_id(new_id)
    if not old or not new:
        return []
    stamp = int(time.time() * 1000)
    changed, named = [], {new_id}

    def rewrite(holder, rules_by_type, moving=False):
        # The rules of holder (linkage type -> ruleId -> rule) with OLD renamed; a rule renamed or
        # moving to NEW is changed.
        out = {}
        for ltype, rules in (rules_by_type or {}).items():
            kept = {}
            for rid, rule in (rules or {}).items():
                rule, renamed = _renamed(rule, old_id, new_id)
                if renamed or moving:
                    rule = dict(rule, gmtModified=max(stamp, int(rule.get("gmtModified") or 0) + 1))
                    changed.append([new_id if moving else holder, int(ltype), rid])
                    if str(ltype) == "2":
                        named.update(_gateways_named(rule))
                kept[rid] = rule
            out[ltype] = kept
        return out

    moved = rewrite(old_id, old.get("linkage_rules"), moving=True)
    merged = rewrite(new_id, new.get("linkage_rules"))
    for ltype, rules in moved.items():
        merged[ltype] = dict(rules, **merged.get(ltype, {}))  # NEW's own first on a shared id
    cloud.store.set_device(new["uuid"], linkage_rules=merged)
    cloud.store.set_device(old["uuid"], linkage_rules={})
    for d in (snap.get("devices") or {}).values():
        if d.get("devId") in members and d.get("devId") not in (old_id, new_id) and d.get("linkage_rules"):
            dev = cloud.store.device_by_id(d["devId"])
            cloud.store.set_device(dev["uuid"], linkage_rules=rewrite(d["devId"], dev.get("linkage_rules")))
    lan = any(t == 2 for _, t, _ in changed)
    local = [c for c in changed if c[1] != 2 and c[0] != new_id]
    if lan or local:
        # "names": the gateways the changed LAN rules name; "told": the masters told to fetch them.
        entry = {"lan": lan, "names": sorted(named) if lan else [], "told": [], "local": local}
        cloud.store.update({"fr_rule_moves": {new_id: None}})
        cloud.store.update({"fr_rule_moves": {new_id: entry}})
    return changed


def node_report_notices(cloud, reporter_id, admitted, took_over):
    """After a node report of reporter_id that admitted the ids in admitted (the cloud's answer):
    the change notices due for the rules rewritten for a replacement (see the module's text)."""
    pending = cloud.store.snapshot().get("fr_rule_moves") or {}
    sent = []
    for new_id, e in pending.items():
        if new_id not in admitted and new_id != reporter_id:
            continue
        e = dict(e)
        if e.get("lan") and reporter_id not in e["told"] and set(e["names"]) - {reporter_id} <= set(admitted):
            if not took_over:
                data = json.dumps({"noticeType": 6, "linkageType": 2}, separators=(",", ":"))
                sent.append(cloud.agent.send(reporter_id, 49, data))
            e["told"] = e["told"] + [reporter_id]
        if e.get("local"):
            for holder, ltype, rid in e["local"]:
                data = json.dumps({"noticeType": 2, "linkageType": ltype, "ruleId": rid}, separators=(",", ":"))
                sent.append(cloud.agent.send(holder, 49, data))
            e["local"] = []
        if e != pending[new_id]:
            cloud.store.update({"fr_rule_moves": {new_id: None}})
            cloud.store.update({"fr_rule_moves": {new_id: e}})
    return sent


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
            move_rules(cloud, tr["old"], dev["devId"])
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
