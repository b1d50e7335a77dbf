"""What the local cloud saw of each gateway, one event a line with its time (`cloud events`): read
from its record (record.jsonl) and from its broker's log (mosquitto.log, where sessions open and
close). Only what reached the cloud counts; the gateway's own log says more.

Each event is {"time", "gateway" (device id, or uuid before the gateway has one), "kind", "text"}.
The kinds:
  waiting           the gateway opened its direct session and waits to be paired
  paired            it activated with the pairing token (or was refused)
  online, offline   its MQTT session opened, closed (and why the broker closed it); a paired
                    gateway's direct session: offline in engineering mode
  restart           it started again (its first report of a start, or its direct session after a
                    reset), with the cause the cloud saw before: its reset order, the gateway's own
                    reset call, a reboot it ordered, a newer schema the gateway fetched (the first
                    one after pairing too), a replacement stage, a firmware upgrade
  reset             the cloud's reset order (protocol 11) or the gateway's own reset call
  joining           joining opened or closed (protocol 200) and the gateway's answer (201)
  joined            a device joined and the gateway asked the cloud about it before binding it: the
                    product of a maker's Zigbee device no table knows, a BLE device's pre-bind keys,
                    a v1 beacon's authorisation, mesh addresses for nodes it provisions (a Zigbee
                    device of the gateway's own tables is first heard of in its bind)
  bound             a sub-device bound (kora.device.sub.bind, kora.device.ble.mesh.join)
  first report      the first values a bound sub-device reported (protocol 4)
  removed           a sub-device unbound or reset by the gateway, or removed by the cloud (8)
  backup            a configuration backup stored in the object store
  replacement       the stages of a replacement (restoreNotify, the backup's download, the
                    reports of transferStatus 3 and 2, initNotify) and self-recovery results
  cluster           a gateway's role in its home's LAN cluster, from the master's node reports:
                    master of the gateways it reports, member of that master, alone, or out of
                    the cluster once the master's report leaves it out
  ota               an upgrade's progress (protocol 16) and status reports
"""

import json
import os
import re
import time

import codec

KINDS = ("waiting", "paired", "online", "offline", "restart", "reset", "joining", "joined", "bound",
         "first report", "removed", "backup", "replacement", "cluster", "ota")

_CONNECTED = re.compile(r"^(\d+): New client connected from \S+ as (\S+) \(")
_GONE = [(re.compile(r"^(\d+): " + p), why) for p, why in (
    (r"Client (\S+) disconnected\.", "it disconnected"),
    (r"Client (\S+) closed its connection", "its connection closed (no MQTT disconnect)"),
    (r"Socket error on client (\S+),", "its connection broke"),
    (r"Client (\S+) has exceeded timeout", "it fell silent (keep-alive time-out)"),
    (r"Client (\S+) already connected, closing old connection", "a new session of it took over"))]
_STARTING = re.compile(r"^(\d+): mosquitto version \S+ (starting|terminating)")

# The report an activated gateway makes once at each start (its first device report, "type" 1): a
# reconnect of its session alone makes none.
START_API = "kora.device.properties.report"
# Calls of a device joining, before its bind, and the member naming it: the product of a maker's
# device, a BLE device's pre-bind keys, a v1 beacon's authorisation, a mesh node's address.
JOIN_APIS = {"kora.device.manufacturer.pid.get": ("key", "its product"),
             "kora.device.blu.preactive": ("mac", "its pre-bind keys"),
             "kora.device.bind.authorize.get": ("resId", "its authorisation"),
             "kora.device.sig.mesh.node.alloc.batch": ("num", "mesh addresses"),
             "kora.device.sig.mesh.node.alloc": ("num", "a mesh address")}
# The statuses an upgrade reports ("upgradeStatus"), as far as the gateway sends them itself.
UPGRADE_STATUS = {2: "its download begins (status 2)", 4: "failed or refused (status 4)"}
BIND_APIS = ("kora.device.sub.bind", "kora.device.ble.mesh.join")
UNBIND_APIS = {"kora.device.sub.unbind": "unbound by the gateway", "kora.device.sub.reset": "reset at the gateway"}


def broker_sessions(path):
    """(time, client id, True for opened / False for closed, why) of the broker's log, in order; a
    broker's stop, or its start after a stop it did not log (it was killed), closes every session
    it had."""
    out, open_ids = [], set()
    try:
        with open(path, errors="replace") as f:
            lines = f.readlines()
    except OSError:
        return out
    for line in lines:
        m = _STARTING.match(line)
        if m:
            why = "the broker stopped" if m.group(2) == "terminating" else "the broker restarted"
            out.extend((float(m.group(1)), c, False, why) for c in sorted(open_ids))
            open_ids.clear()
            continue
        m = _CONNECTED.match(line)
        if m:
            out.append((float(m.group(1)), m.group(2), True, ""))
            open_ids.add(m.group(2))
            continue
        for g, why in _GONE:
            m = g.match(line)
            if m and m.group(2) in open_ids:
                out.append((float(m.group(1)), m.group(2), False, why))
                open_ids.discard(m.group(2))
                break
    return out


def _json(text):
    try:
        return json.loads(text) if isinstance(text, str) else None
    except ValueError:
        return None


def _short(obj, n=120):
    t = obj if isinstance(obj, str) else json.dumps(obj, separators=(",", ":"))
    return t if len(t) <= n else t[:n - 3] + "..."


class Session:
    """Turns the records of one cloud into events, in time order."""

    def __init__(self, state):
        self.uuid_dev = {u: d.get("devId") for u, d in (state.get("devices") or {}).items()}
        self.dev_ids = set(self.uuid_dev.values())
        self.direct = {codec.direct_client_id(u): u for u in self.uuid_dev}
        self.bound = {}        # gateway -> set of node ids bound
        self.reported = set()  # (gateway, node) with a first report seen
        self.roles = {}        # gateway -> its cluster role text
        self.running = set()   # gateways seen started since their pairing
        self.cause = {}        # gateway -> the cause of its next restart, as the cloud saw it
        self.online = {}       # gateway -> session open
        self.joining = {}      # gateway -> (call, device) asked about since joining opened
        self.join_secs = {}    # gateway -> the "time" of the last protocol 200 the cloud sent it
        self.progress = {}     # (gateway, device) -> last upgrade percent
        self.cloud_removed = set()  # (gateway, node) the cloud removed (protocol 8), its unbind to come
        self.activated = set()  # gateways paired and not reset since, as the record tells
        self.out = []

    def add(self, t, gw, kind, text):
        self.out.append({"time": round(float(t or 0), 3), "gateway": gw, "kind": kind, "text": text})

    # ---- the broker's sessions ---------------------------------------------------------------

    def session(self, t, client, opened, why):
        if client in self.direct:
            uuid = self.direct[client]
            gw = self.uuid_dev.get(uuid) or uuid
            if opened and gw in self.activated:
                # A paired gateway opens its direct session only in engineering mode, which keeps
                # it off MQTT until it starts in normal mode.
                self.add(t, gw, "offline", "paired; offline in engineering mode (its direct session is open, its "
                                           "MQTT session stays closed until it starts in normal mode)")
            elif opened:
                if gw in self.running:
                    # Started again, no longer activated (a reset).
                    self.running.discard(gw)
                    self.restart(t, gw, ", not activated")
                self.add(t, gw, "waiting", "waits to be paired on its direct session (`cloud pair`)")
            return
        if client not in self.dev_ids:
            return
        if opened:
            self.online[client] = True
            self.add(t, client, "online", "online: its MQTT session is up")
        elif self.online.get(client):
            self.online[client] = False
            self.add(t, client, "offline", "offline: %s" % why)

    # ---- the record ----------------------------------------------------------------------------

    def record(self, r):
        kind = r.get("kind")
        if kind == "api" and r.get("check") == "ok":
            self.api(r)
        elif kind == "mqtt" and r.get("dir") == "in":
            self.mqtt_in(r)
        elif kind == "mqtt" and r.get("dir") == "out":
            self.mqtt_out(r)

    def api(self, r):
        name, params, t = r.get("api"), r.get("params") or {}, r.get("time")
        gw = params.get("devId") or params.get("gwId") or self.uuid_dev.get(params.get("uuid")) or params.get("uuid")
        ans = r.get("answer") or {}
        ok = bool(ans.get("success"))
        body = _json(r.get("body")) or {}
        res = ans.get("result")
        if name == "kora.device.active":
            self.add(t, gw, "paired", "paired: activated with the pairing token" if ok else
                     "pairing refused: %s" % (ans.get("errorMsg") or ans.get("errorCode")))
            if ok:
                self.cause.pop(gw, None)
                self.running.discard(gw)
                self.activated.add(gw)
        elif name == START_API and body.get("type") == 1:
            if gw in self.running:
                self.restart(t, gw, "")
            self.running.add(gw)
        elif name == "kora.device.reset" and ok:
            self.activated.discard(gw)
            self.add(t, gw, "reset", "reset itself and left the cloud (the key, or the app's unbind)")
            self.cause[gw] = "its own reset"
        elif name == "kora.device.schema.newest.get" and ok and isinstance(res, dict):
            old, new = body.get("version") or "", str(res.get("version") or "")
            if new and old.lower() != new.lower() and len(str(res.get("schema") or "")) > 2:
                what = "the sub-device %s's" % body["nodeId"] if body.get("nodeId") else "its own"
                self.cause[gw] = "loading a newer schema (%s %s %s)" % (what, res.get("schemaId"), new)
        elif name in JOIN_APIS:
            member, what = JOIN_APIS[name]
            key = body.get(member)
            if key is not None and (name, key) not in self.joining.setdefault(gw, set()):
                if "mesh" not in name:  # a mesh node's address is asked for at each provisioning
                    self.joining[gw].add((name, key))
                self.add(t, gw, "joined", "a device joined (%s %s): the gateway asks for %s" % (member, key, what))
        elif name in BIND_APIS:
            node = body.get("nodeId")
            if ok and node:
                self.bound.setdefault(gw, set()).add(node)
                self.reported.discard((gw, node))
                self.cloud_removed.discard((gw, node))
                self.add(t, gw, "bound", "bound %s (product %s%s)" % (
                    node, body.get("productKey"), ", %s" % body["type"] if isinstance(body.get("type"), str) else ""))
            elif node:
                self.add(t, gw, "bound", "bind of %s refused: %s" % (node, ans.get("errorMsg") or ans.get("errorCode")))
        elif name in UNBIND_APIS and (gw, body.get("nodeId")) in self.cloud_removed:
            self.cloud_removed.discard((gw, body.get("nodeId")))  # the gateway carrying out the cloud's removal
        elif name in UNBIND_APIS and ok:
            node = body.get("nodeId")
            self.bound.get(gw, set()).discard(node)
            self.add(t, gw, "removed", "removed %s: %s" % (node, UNBIND_APIS[name]))
        elif name == "kora.device.oss.filepath.save" and ok:
            self.add(t, gw, "backup", "backup stored: %s" % body.get("fileName"))
        elif name == "kora.device.transfer.gw.filepath.get":
            self.add(t, gw, "replacement", "replacement stage 1: downloads the backup it restores" if ok else
                     "replacement: no backup to download (%s)" % (ans.get("errorMsg") or ans.get("errorCode")))
            if ok:
                self.cause[gw] = "replacement stage 1 (the backup restored)"
        elif name == "kora.device.transfer.gw.inited" and ok:
            inner = _json(body.get("message")) or {}
            st = body.get("transferStatus")
            done = "success" if inner.get("success") else "failed, error %s" % inner.get("errorCode")
            if st == 3 and inner.get("success"):
                self.add(t, gw, "replacement", "replacement: backup restored, reported (transferStatus 3, %s); "
                                               "the cloud moves the sub-devices to it" % done)
                self.cause[gw] = "replacement stage 2 (the sub-devices, network and lock keys restored)"
            elif st == 3:
                # A refused or failed restore: the gateway goes on running, without a restart.
                self.add(t, gw, "replacement", "replacement: the restore failed, reported (transferStatus 3, %s); "
                                               "the gateway goes on without a restart" % done)
            else:
                mac = inner.get("ncpMac")
                self.add(t, gw, "replacement", "replacement done: final report (transferStatus %s, %s%s)" % (
                    st, done, ", coordinator MAC %s" % mac if mac else ""))
        elif name in ("kora.device.recover.status.report", "kora.device.transfer.replace.mac.result.report") and ok:
            what = "self recovery" if "recover" in name else "MAC replacement"
            self.add(t, gw, "replacement", "%s %s: %s" % (
                what, "succeeded" if body.get("result") == 1 else "failed", body.get("resultReason")))
        elif name == "kora.device.lan.node.report" and ok and isinstance(res, dict):
            self.cluster(t, gw, [i for i in res.get("success") or [] if isinstance(i, str)])
        elif name == "kora.device.upgrade.status.update":
            sub, st = body.get("subId"), body.get("upgradeStatus")
            self.add(t, gw, "ota", "upgrade of %s (firmware type %s): %s" % (
                "sub-device %s" % sub if sub else "the gateway", body.get("type"),
                UPGRADE_STATUS.get(st, "status %s" % st)))
            if not sub:
                self.cause[gw] = "a firmware upgrade"

    def restart(self, t, gw, how):
        cause = self.cause.pop(gw, None)
        self.add(t, gw, "restart", "restarted%s: %s" % (how, cause or "a cause the cloud did not see (run.sh "
                                                            "names it from the gateway's log)"))

    def cluster(self, t, master, members):
        roles = {master: "master of %s" % ", ".join(members) if members else
                 "alone (the master of a cluster of its own: no other gateway of its home)"}
        roles.update({m: "member of %s" % master for m in members})
        roles.update({g: "out of the cluster of %s (its node report no longer lists it)" % master
                      for g, r in self.roles.items() if r == "member of %s" % master and g not in roles})
        for gw, role in sorted(roles.items(), key=lambda kv: kv[0] != master):
            if self.roles.get(gw) != role:
                self.roles[gw] = role
                self.add(t, gw, "cluster", "cluster role: %s" % role)

    def mqtt_in(self, r):
        gw, t = r.get("devId"), r.get("time")
        j = r.get("json")
        if j is None:
            j = _json(r.get("text"))  # the upgrade progress comes as plain JSON
        if not isinstance(j, dict):
            return
        data = j.get("data") if isinstance(j.get("data"), dict) else {}
        proto = j.get("protocol")
        if proto == 4 and isinstance(data.get("dps"), dict):
            node = data.get("cid")
            if node and node in self.bound.get(gw, set()) and (gw, node) not in self.reported:
                self.reported.add((gw, node))
                self.add(t, gw, "first report", "first report of %s: %s" % (node, _short(data["dps"])))
        elif proto == 201:
            # The answer names no order: it answers the last protocol 200, an opening or a close.
            self.add(t, gw, "joining", "joining refused (errorCode %s: at its most sub-devices)" % data["errorCode"]
                     if "errorCode" in data else "joining closed: the gateway took the close (protocol 201)"
                     if self.join_secs.get(gw) == 0 else "joining open: the gateway took the opening (protocol 201)")
        elif proto == 16:
            dev = data.get("cid") or "the gateway"
            pct = data.get("progress")
            if self.progress.get((gw, dev)) != pct:
                self.progress[(gw, dev)] = pct
                self.add(t, gw, "ota", "upgrade of %s: %s %%" % (dev, pct))

    def mqtt_out(self, r):
        gw, t, proto = r.get("devId") or self.uuid_dev.get(r.get("uuid")), r.get("time"), r.get("protocol")
        j = _json(r.get("body")) or {}
        data = j.get("data") if isinstance(j.get("data"), dict) else {}
        if proto == 200:
            kinds = {0: "every kind of device", 1: "Zigbee", 2: "Bluetooth"}
            secs = data.get("time")
            self.add(t, gw, "joining", "joining closed by the cloud" if secs == 0 else
                     "joining opened by the cloud for %s s (%s)" % (secs, kinds.get(data.get("type"), data.get("type"))))
            self.joining[gw] = set()
            self.join_secs[gw] = secs
        elif proto == 11:
            self.activated.discard(gw)
            self.add(t, gw, "reset", "the cloud ordered a reset (protocol 11 %s)" % _short(data))
            self.cause[gw] = "the reset the cloud ordered"
        elif proto == 8 and data.get("cid"):
            self.bound.get(gw, set()).discard(data["cid"])
            self.cloud_removed.add((gw, data["cid"]))
            self.add(t, gw, "removed", "removed %s by the cloud (protocol 8)" % data["cid"])
        elif proto == 22 and data.get("reqType") == "gwCfgRestore":
            msg = data.get("message")
            self.add(t, gw, "replacement", "replacement: the cloud sends %s%s" % (msg, {
                "restoreNotify": " (it takes the faulty gateway's place: stage 1)",
                "initNotify": " (stage 2: its sub-devices and network)"}.get(msg, "")))
        elif proto == 22 and data.get("reqType") == "dev_reboot":
            self.cause[gw] = "the reboot the cloud ordered"

    def run(self, records, sessions):
        """The events of the records and the broker's sessions (whole seconds, which go first
        within their second), merged in time order."""
        items = [(float(s[0]), 0, s) for s in sessions] + [(float(r.get("time") or 0), 1, r) for r in records]
        items.sort(key=lambda x: (x[0], x[1]))
        for _, src, item in items:
            if src == 0:
                self.session(*item)
            else:
                self.record(item)
        # Within one second the broker's order against the record's is not known: what the cloud
        # did itself (a pairing, a reset order) goes before a session of that gateway opening or
        # closing in the same second, which it leads to.
        out = self.out
        for j, e in enumerate(out):
            if e["kind"] not in ("paired", "reset"):
                continue
            i = next((i for i in range(j) if out[i]["kind"] in ("online", "offline") and
                      out[i]["gateway"] == e["gateway"] and int(out[i]["time"]) == int(e["time"])), j)
            out.insert(i, out.pop(j))
        return out


def collect(state_dir, state, dev=None):
    """Every event of the cloud in state_dir so far (of gateway dev only, when given)."""
    from store import read_records
    evs = Session(state).run(read_records(os.path.join(state_dir, "record.jsonl")),
                             broker_sessions(os.path.join(state_dir, "mosquitto.log")))
    return [e for e in evs if not dev or e["gateway"] == dev]


def line(e):
    return "%s  %-20s  %-12s  %s" % (time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(e["time"])),
                                     e["gateway"] or "", e["kind"], e["text"])


def follow(state_dir, get_state, dev=None, as_json=False, period=1.0):
    """Prints the events so far, then each new one as it comes, until interrupted."""
    shown = 0
    try:
        while True:
            evs = collect(state_dir, get_state(), dev)
            for e in evs[shown:]:
                print(json.dumps(e) if as_json else line(e), flush=True)
            shown = max(shown, len(evs))
            time.sleep(period)
    except KeyboardInterrupt:
        return 0
