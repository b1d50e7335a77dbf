#!/usr/bin/python3
"""The local cloud process: broker, agent, HTTPS/HTTP API and a loopback control endpoint for the
`cloud` command line. Run through `tools/cloud/cloud start`; everything lives in the state folder."""

import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import agent as agent_mod  # noqa: E402
import api  # noqa: E402
import beacons  # noqa: E402
import blejoin  # noqa: E402
import blucert  # noqa: E402
import btgw  # noqa: E402
import meshsync  # noqa: E402
import mesh as mesh_mod  # noqa: E402
import broker  # noqa: E402
import codec  # noqa: E402
import devrpl  # noqa: E402
import dp_files  # noqa: E402
import construction  # noqa: E402
import lan_nodes  # noqa: E402
import locks  # noqa: E402
import replace as replace_mod  # noqa: E402
from store import DEFAULT_SCHEMA, Recorder, Store, rand_text  # noqa: E402

# The products of the simulated Zigbee devices (tools/ncp_sim's zoo): product id -> {"name", "schema"}.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "products.json")) as _f:
    PRODUCTS = json.load(_f)
PRODUCT_SCHEMA_VERSION = "1.0"
BROKER_DOWN_MAX_S = 3600  # the longest outage `cloud broker-restart --down` makes
MESH_CAPABILITY = 0x8000
# The "ability" of a Bluetooth-family sub-device in a detail answer, by its kind of bind.
DETAIL_ABILITY = {"sig": 0x8000, "ble": 0x400, "beacon": 0x200000}


def schema_id(pk):
    """The schema id of a product: "sch" and the product id's first 13 characters."""
    return "sch" + pk[:13]


def reset_factory_asked(options):
    """Whether an activation's "options" (the text of a JSON object) says the gateway was reset to
    factory since its last activation ("resetFactory": true)."""
    try:
        opts = json.loads(options) if isinstance(options, str) else options
    except ValueError:
        return False
    return isinstance(opts, dict) and opts.get("resetFactory") is True

DEFAULT_HOSTS = {"mqtt": "mq.local-cloud.test", "api": "api.local-cloud.test", "dns": "dns.local-cloud.test",
                 "store": "store.local-cloud.test"}
BUCKET, ACCOUNT = "lcbucket", "lcacct"
STORAGE_APIS = {"kora.device.storage.config.get", "kora.device.unify.token.get",
                "kora.device.qx.sub.unify.config.get", "kora.device.qx.sub.stor.config.get"}
LOG_STORAGE_KEYS = ("provider", "ak", "sk", "bucket", "endpoint", "token", "region", "pathConfig")
SUB_DEVICE_APIS = ("kora.device.sub.bind", "kora.device.sub.unbind", "kora.device.sub.reset", "kora.device.ble.mesh.join")
DYN_CFG_TYPES = ("timezone", "rateRule", "seniorAbility")
PORT_NAMES = ("mqtts", "mqtt_psk", "mqtt", "https", "https_psk", "http", "control")
FIRE_AND_FORGET = {
    "kora.device.property.save",
    "kora.device.meta.save", "kora.device.dm.wifi.enable",
    "kora.device.common.file.upload.complete", "kora.device.upgrade.status.update",
    "kora.device.log.report", "kora.device.properties.report", "kora.device.meta.sub.save",
    "kora.device.schema.version.update", "kora.device.sub.add.result", "kora.device.upgrade.group.status.update",
    "kora.device.upgrade.group.versions.update", "kora.device.file.upload.confirm",
    "kora.device.file.oprate.remove",
}

# The linkage calls, by the name of their list in a device's "linkage_reports" (the list and
# detail requests are answered from "linkage_rules" and not kept).
LINKAGE_APIS = {
    "kora.device.linkage.rule.list": "list",
    "kora.device.linkage.rule.detail": "detail",
    "kora.device.linkage.rule.takeover.single": "takeover_single",
    "kora.device.linkage.rule.takeover.all": "takeover_all",
    "kora.device.linkage.ability": "ability",
}

_STARTING = re.compile(r"mosquitto version \S+ (?:starting|terminating)")
_CONNECTED = re.compile(r"New client connected from \S+ as (\S+) \(")
_GONE = [re.compile(p) for p in (r"Client (\S+) disconnected", r"Client (\S+) closed its connection",
                                 r"Socket error on client (\S+),", r"Client (\S+) has exceeded timeout",
                                 r"Client (\S+) already connected, closing old connection")]


class Cloud:
    def __init__(self, args):
        self.dir = os.path.abspath(args.state)
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o700)
        self.store = Store(os.path.join(self.dir, "state.json"))
        self.rec = Recorder(os.path.join(self.dir, "record.jsonl"))
        self.hosts = {k: getattr(args, k + "_host") or DEFAULT_HOSTS[k] for k in DEFAULT_HOSTS}
        self.ip = args.ip
        # Alone in a namespace of its own (the LAN harness's hub), the cloud listens on every address
        # there, so that gateways on the hub's bridge reach it; else on loopback only.
        self.listen = "0.0.0.0" if args.listen_all else "127.0.0.1"
        snap = self.store.snapshot()
        tls = snap.get("tls") or {}
        # Provisioning data the gateway needs to reach the PSK listener; made once per state folder.
        tls.setdefault("builtin_psk", rand_text(32))
        tls.setdefault("hint_prefix", rand_text(21))
        tls.setdefault("hint_tail", rand_text(16))
        tls.setdefault("ap_psk", rand_text(6, "0123456789"))
        tls["hint"] = tls["hint_prefix"] + tls["hint_tail"]
        self.store.update({"tls": tls, "agent_password": snap.get("agent_password") or rand_text(24)})
        self.tls = tls
        # A port left to the cloud is a free one, held from now until its listener has it
        # (broker.hold_port); a port given is the caller's.
        self.holders = {n: broker.hold_port(0, self.listen) for n in PORT_NAMES if not getattr(args, "port_" + n)}
        self.ports = {n: getattr(args, "port_" + n) or self.holders[n].getsockname()[1] for n in PORT_NAMES}
        store_names = {"%s.%s" % (BUCKET, self.hosts["store"]), "%s.%s" % (ACCOUNT, self.hosts["store"]),
                       "*." + self.hosts["store"]}
        names = sorted(set(self.hosts.values()) | {"localhost"} | store_names) + list(args.extra_host or [])
        self.pki = broker.make_pki(os.path.join(self.dir, "pki"), names)
        self.ca_pem = open(self.pki["ca"]).read()
        self.stop_event = threading.Event()
        self.broker = None
        self.broker_lock = threading.Lock()  # one broker restart at a time
        self.agent = None
        self.servers = {}

    # ---- life cycle --------------------------------------------------------------------------

    def start(self):
        # The process id first, so that `cloud stop` can end a start that never gets ready.
        self.write_runtime(ready=False)
        self.write_auth()
        mqtt = ("mqtts", "mqtt_psk", "mqtt")
        conf = broker.write_config(self.dir, self.pki, {k: self.ports[k] for k in mqtt}, self.tls, self.listen)
        self.broker = broker.Broker(self.dir, conf, {k: self.ports[k] for k in mqtt},
                                    [self.holders.pop(k) for k in mqtt if k in self.holders], self.listen)
        self.broker.start()
        self.agent = agent_mod.Agent(self.store, self.rec, "127.0.0.1", self.ports["mqtts"], self.pki["ca"],
                                     self.store.snapshot()["agent_password"])
        self.agent.start()
        self.servers["https"] = api.ApiServer((self.listen, self.ports["https"]), self, self.pki)
        self.servers["https_psk"] = api.ApiServer((self.listen, self.ports["https_psk"]), self, psk_ctx=api.psk_server_context(
            self.tls["builtin_psk"], self.tls["builtin_psk"], self.tls["hint"]))
        self.servers["http"] = api.ApiServer((self.listen, self.ports["http"]), self)
        self.servers["control"] = ControlServer((self.listen, self.ports["control"]), self)
        for h in self.holders.values():
            h.close()
        self.holders = {}
        for s in self.servers.values():
            s.serve_in_thread()
        self.write_hosts()
        self.write_runtime(ready=True)

    def host_names(self):
        return sorted(set(self.hosts.values()) | {"%s.%s" % (b, self.hosts["store"])
                                                  for b in (BUCKET, ACCOUNT, replace_mod.BUCKET)})

    def write_hosts(self):
        """A hosts file naming every endpoint, for a test's private /etc/hosts."""
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write("127.0.0.1\tlocalhost\n")
            for h in self.host_names():
                f.write("%s\t%s\n" % (self.ip, h))

    def shutdown(self):
        """Stops whatever start() got to, the broker always: a failure on the way stops nothing
        after it. A server that never served is only closed (its shutdown() would wait for good
        for a serve loop that never ran)."""
        try:
            for s in self.servers.values():
                try:
                    if getattr(s, "serving", False):
                        s.shutdown()
                    s.server_close()
                except Exception as e:  # noqa: BLE001 - the rest must still stop
                    print("local cloud: stopping a server: %s" % e, file=sys.stderr, flush=True)
            if self.agent:
                try:
                    self.agent.stop()
                except Exception as e:  # noqa: BLE001
                    print("local cloud: stopping the agent: %s" % e, file=sys.stderr, flush=True)
        finally:
            for h in self.holders.values():
                h.close()
            self.holders = {}
            if self.broker:
                self.broker.stop()
                self.broker.release()
            self.write_runtime(ready=False)
            self.rec.close()

    def write_auth(self):
        snap = self.store.snapshot()
        broker.write_auth(self.dir, snap["devices"], snap["agent_password"])

    def runtime(self, ready=True):
        return {"pid": os.getpid(), "ready": ready, "state_dir": self.dir, "hosts": self.hosts, "ip": self.ip,
                "listen_all": self.listen != "127.0.0.1",
                "ports": self.ports, "ca": self.pki["ca"], "record": self.rec.path,
                "hosts_file": os.path.join(self.dir, "hosts"),
                "tls": {k: self.tls[k] for k in ("builtin_psk", "hint_prefix", "hint", "ap_psk")},
                "base_url": "https://%s:%d/api" % (self.hosts["api"], self.ports["https"]),
                # Discovery URLs are "https://<host>/v2/url_config": the host text carries the port.
                "discovery_host": "%s:%d" % (self.hosts["dns"], self.ports["https"]),
                "discovery_host_psk": "%s:%d" % (self.hosts["dns"], self.ports["https_psk"])}

    def write_runtime(self, ready):
        path = os.path.join(self.dir, "cloud.json")
        with open(path + ".new", "w") as f:
            json.dump(self.runtime(ready), f, indent=1)
        os.chmod(path + ".new", 0o600)
        os.replace(path + ".new", path)

    # ---- answers -----------------------------------------------------------------------------

    def endpoints_answer(self, keys, dev):
        api_https = "https://%s:%d" % (self.hosts["api"], self.ports["https"])
        api_http = "http://%s:%d" % (self.hosts["api"], self.ports["http"])
        api_psk = "https://%s:%d" % (self.hosts["api"], self.ports["https_psk"])
        mq = self.hosts["mqtt"]
        table = {
            "httpUrl": api_http + "/api", "mqttUrl": mq,
            "httpsPSKUrl": api_psk + "/api", "mqttsPSKUrl": mq,
            "httpsSelfUrl": api_https + "/api", "mqttsSelfUrl": mq,
            "httpsVerifyUrl": api_https + "/api", "mqttsVerifyUrl": mq,
            "aispeech": api_https + "/ai", "ghostUrl": api_https + "/ghost",
        }
        table.update(self.store.snapshot().get("endpoints") or {})
        ans = {k: {"addr": table[k], "ips": [self.ip]} for k in keys if k in table}
        # Each CA as the Base64 text of its DER form (the gateway stores the texts as they come
        # and decodes them as Base64 when it loads its CA list).
        ans["caArr"] = [base64.b64encode(ssl.PEM_cert_to_DER_cert(self.ca_pem)).decode()]
        if dev and dev.get("psk21_key"):
            ans["psk_key"] = dev["psk21_key"]
        return ans

    def storage_config(self):
        """The object-store credentials handed out (made once; "storage" in the state overrides)."""
        snap = self.store.snapshot()
        cfg = snap.get("storage_creds")
        if not cfg:
            cfg = {"ak": "LCAK" + rand_text(16).upper(), "sk": rand_text(40), "token": rand_text(64)}
            self.store.update({"storage_creds": cfg})
        out = {"provider": "s3", "bucket": BUCKET, "region": "lc-region-1",
               "endpoint": "%s:%d" % (self.hosts["store"], self.ports["https"]),
               "expiration": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600)),
               "mode": "1", "videoLongestTime": 300, "msgType": 1, "lifeCycle": 86400,
               "secretKey": cfg["sk"][:16],
               "pathConfig": {"mediaStor": "/media", "log": "/log", "detect": "/detect", "common": "/common",
                              "face": "/face", "unify": "/unify", "preset": "/preset"}}
        out.update(cfg)
        out.update(snap.get("storage") or {})
        if out["provider"] == "azure":
            out["ak"] = (snap.get("storage") or {}).get("ak", ACCOUNT)
            out["endpoint"] = "." + out["endpoint"] if not out["endpoint"].startswith(".") else out["endpoint"]
            if "token" not in (snap.get("storage") or {}):
                out["token"] = "?sv=2020-08-04&ss=b&srt=o&sp=w&sig=" + cfg["token"][:43]
        return out

    def log_storage_config(self, biz="log"):
        """The log-storage credentials: those of the object store with a text "pathConfig"; its
        provider (also "cos") and other values from "log_storage" in the state."""
        out = self.storage_config()
        out["pathConfig"] = "/gwlog" if biz == "log" else "/nilm"
        out.update(self.store.snapshot().get("log_storage") or {})
        return out

    def _object_path(self, bucket, key):
        safe = os.path.normpath("/" + key).lstrip("/")  # no way out of the objects folder
        return os.path.join(self.dir, "objects", os.path.basename(bucket), safe)

    def object_write(self, bucket, key, data, position=None):
        path = self._object_path(bucket, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        mode = "r+b" if position is not None and os.path.exists(path) else "wb"
        with open(path, mode) as f:
            if position is not None:
                f.seek(position)
            f.write(data)
            f.truncate()

    def object_read(self, bucket, key):
        path = self._object_path(bucket, key)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def upgrade_info(self, dev, body, silent):
        """The upgrade on offer for one device: "upgrades" in the state holds them per device id
        (the gateway's own device id, or a sub-device's), each firmware type -> {"file", "version",
        ...}. A request for a sub-device names it in "subId"; without one (absent, null or empty) it
        asks for the gateway's own firmware. The upgrade check names the firmware type ("type");
        the silent check offers the first upgrade held for the device, whatever its type. The
        offer carries the image's size, MD5 and HMAC-SHA256 under the gateway's secret key over the
        upper-case hex text of the image's SHA-256; an empty result when the device has none."""
        snap = self.store.snapshot()
        sub = body.get("subId")
        target = sub if isinstance(sub, str) and sub else dev["devId"]
        held = (snap.get("upgrades") or {}).get(target)
        if not isinstance(held, dict):
            return {}
        ftype = next(iter(held), None) if silent else body.get("type", 0)
        up = held.get(str(ftype)) if ftype is not None else None
        if not isinstance(up, dict) or not up.get("file"):
            return {}
        f = snap["files"].get(up["file"]) or {}
        data = open(f["path"], "rb").read() if "path" in f else bytes.fromhex(f.get("hex", ""))
        out = {"url": "https://%s:%d/files/%s" % (self.hosts["api"], self.ports["https"], up["file"]),
               "size": str(len(data)), "md5": hashlib.md5(data).hexdigest(),
               # HMAC-SHA256 under the secret key over the 64 upper-case hex digits of the image's
               # SHA-256 (not over the image itself).
               "hmac": hmac.new(dev["secKey"].encode(), hashlib.sha256(data).hexdigest().upper().encode(),
                                hashlib.sha256).hexdigest(),
               "version": up.get("version", "1.0.0"), "type": int(ftype)}
        out.update({k: v for k, v in up.items() if k not in ("file",)})
        return out

    def dynamic_config(self, dev, body):
        """The asked parts of the dynamic configuration: "type" is a text holding a JSON array of
        "timezone", "rateRule", "seniorAbility". Each part comes from `state.dynamic_config` (name ->
        object); by default the time zone of the device without summer time and no rate rules; the
        senior abilities only when set."""
        try:
            kinds = json.loads(body.get("type"))
        except (TypeError, ValueError):
            kinds = None
        if not isinstance(kinds, list) or not kinds or not all(k in DYN_CFG_TYPES for k in kinds):
            return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "type"}
        cfg = self.store.snapshot().get("dynamic_config") or {}
        defaults = {"timezone": {"config": {"stdTimeZone": dev.get("stdTimeZone", "+08:00"), "dstIntervals": []},
                                 "validTime": 1800, "ackId": "tz-default"},
                    "rateRule": {"rules": [], "ackId": "rate-default"}}
        out = {}
        for k in kinds:
            part = cfg.get(k, defaults.get(k))
            if part is not None:
                out[k] = part
        return {"success": True, "result": out}

    def activation_result(self, dev):
        # "capability": the gateway's cloud abilities, bit 15 (0x8000) its SIG mesh network; the
        # state's "capability" replaces it.
        cap = self.store.snapshot().get("capability", MESH_CAPABILITY)
        return {"devId": dev["devId"], "secKey": dev["secKey"], "localKey": dev["localKey"],
                "schemaId": dev["schemaId"], "schema": dev["schema"], "stdTimeZone": dev.get("stdTimeZone", "+08:00"),
                "resetFactory": False, "capability": cap}

    def answer_api(self, name, fields, body):
        ans = self._answer_api(name, fields, body)
        self._note_sub_device(name, fields, body, ans)
        return ans

    def _note_sub_device(self, name, fields, body, ans):
        """The gateway's sub-devices as its bind, unbind and reset calls leave them (node ids),
        for the state's table."""
        if name not in SUB_DEVICE_APIS or not isinstance(ans, dict) or not ans.get("success"):
            return
        node = body.get("nodeId") if isinstance(body, dict) else None
        dev = self.store.device_by_id(fields.get("devId") or fields.get("gwId") or "")
        if not isinstance(node, str) or not dev:
            return
        subs = [n for n in dev.get("sub_devices", []) if n != node]
        if name in ("kora.device.sub.bind", "kora.device.ble.mesh.join"):
            subs.append(node)
        self.store.set_device(dev["uuid"], sub_devices=subs)

    def _answer_api(self, name, fields, body):
        snap = self.store.snapshot()
        over = snap["api"].get(name)
        if over is not None:
            if isinstance(over, dict) and "success" in over:
                return dict(over)
            return {"success": True, "result": over}
        uuid = fields.get("uuid", "")
        dev = self.store.device(uuid) if name in api.ACTIVATION_APIS else \
            self.store.device_by_id(fields.get("devId") or fields.get("gwId") or "")
        if name in dp_files.APIS:
            return dp_files.answer(self, name, dev, body)
        if name == "kora.device.active":
            if not dev.get("token") or body.get("token") != dev["token"]:
                return {"success": False, "errorCode": "TOKEN_INVALID", "errorMsg": "no such pairing token"}
            if reset_factory_asked(body.get("options")):
                # A factory reset the gateway made on its own while it could not tell the cloud:
                # the cloud forgets the sub-devices that reset left behind.
                self.forget_sub_devices(uuid)
            self.store.set_device(uuid, activated=True, active_request=body)
            self.agent.clear_pairing(uuid)
            return {"success": True, "result": self.activation_result(dev)}
        if name == "kora.device.active.info.get":
            if not dev.get("activated"):
                return {"success": False, "errorCode": "GATEWAY_NOT_EXISTS", "errorMsg": "not activated"}
            return {"success": True, "result": self.activation_result(dev)}
        if name == "kora.device.uuid.pskkey.get":
            # The gateway's PSK key: the one registered with its identity, else one made now.
            key = dev.get("psk_key") or rand_text(37)
            if not dev.get("psk_key"):
                self.store.set_device(uuid, psk_key=key)
            return {"success": True, "result": {"pskKey": key}}
        if name == "kora.device.dynamic.config.get":
            return self.dynamic_config(dev, body)
        if name == "kora.device.dynamic.config.ack":
            acks = body.get("ackList")
            if not isinstance(acks, list) or not acks or not all(
                    isinstance(a, dict) and a.get("type") in DYN_CFG_TYPES and isinstance(a.get("ackId"), str)
                    for a in acks):
                return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "ackList"}
            self.store.set_device(dev["uuid"], dynamic_acks=dev.get("dynamic_acks", []) + acks)
            return {"success": True, "result": True}
        if name == "kora.device.versions.update":
            # The gateway's own: "versions" is a text holding the JSON array of {"otaChannel",
            # "softVer", ...}; a sub-device's ("subId") carries the array itself.
            sub = body.get("subId")
            vers = body.get("versions")
            if sub is None:
                try:
                    vers = json.loads(vers)
                except (TypeError, ValueError):
                    vers = None
            if not isinstance(vers, list) or not vers or not all(
                    isinstance(v, dict) and isinstance(v.get("otaChannel"), int) and isinstance(v.get("softVer"), str)
                    for v in vers) or (sub is not None and not isinstance(sub, str)):
                return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "versions"}
            if sub is None:
                self.store.set_device(dev["uuid"], versions=vers)
            else:
                self.store.set_device(dev["uuid"], sub_versions=dict(dev.get("sub_versions") or {}, **{sub: vers}))
            return {"success": True, "result": True}
        if name == "velm.online.debug.log":
            # The last reset reason as a decimal text, with its explanation text when there is one.
            reason, exp = body.get("data"), body.get("exp")
            if not isinstance(reason, str) or not re.fullmatch(r"-?[0-9]+", reason) or \
                    (exp is not None and not isinstance(exp, str)):
                return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "data"}
            self.store.set_device(dev["uuid"], reset_log={"data": reason, "exp": exp})
            return {"success": True, "result": True}
        if name == "kora.device.qrcode.info.get":
            # The short URL that a panel would show as a QR code for the phone app to scan.
            return {"success": True, "result": {"shorturl": "https://%s:%d/qr/%s" % (
                self.hosts["api"], self.ports["https"], uuid)}}
        if name == "kora.device.info.sync":
            return {"success": True, "result": {"status": dev.get("status", "enable")}}
        if name == "kora.device.reset":
            if isinstance(body, dict) and body.get("resetFactory") is True:
                self.forget_sub_devices(dev["uuid"])
            self.store.set_device(dev["uuid"], activated=False, token="")
            return {"success": True, "result": True}
        if name == "kora.device.token.create":
            tok = rand_text(8)
            self.store.set_device(dev["uuid"], token=tok)
            return {"success": True, "result": {"token": tok}}
        if name in ("kora.device.timer.count", "kora.device.timer.get"):
            tm = snap.get("timers") or {}
            lst = tm.get("list") or []
            if name.endswith("count"):
                return {"success": True, "result": {"lastFetchTime": int(tm.get("lastFetchTime", 0)), "count": len(lst)}}
            off, lim = int(body.get("offset", 0)), int(body.get("limit", 6))
            return {"success": True, "result": {"timers": lst[off:off + lim]}}
        if name in ("kora.device.upgrade.get", "kora.device.upgrade.silent.get"):
            return {"success": True, "result": self.upgrade_info(dev, body, name.endswith("silent.get"))}
        if name == "kora.device.schema.newest.get":
            # The newest schema of a schema id ("schemas" in the state: id -> {"schema", "version"});
            # the gateway's own by default, at version "1.0".
            # A sub-device's (its node id given) is its product's, at the version its bind answered.
            sid = body.get("schemaId") or dev.get("schemaId")
            sch = (snap.get("schemas") or {}).get(sid)
            bound = (dev.get("sub_bound") or {}).get(body.get("nodeId") or "")
            if sch is None and bound and schema_id(bound.get("productKey", "")) == sid:
                sch = self.product_schema(snap, bound["productKey"])
            if sch is None:
                sch = {"schema": dev.get("schema", "[]"), "version": "1.0"}
            return {"success": True, "result": dict(sch, schemaId=sid)}
        if name == "kora.device.dev.dp.get":
            # The values the cloud keeps ("cloud_dps" in the state: dpid -> value), one text each.
            vals = snap.get("cloud_dps") or {}
            want = body.get("dps")
            ids = [str(i) for i in want] if isinstance(want, list) else list(vals)
            return {"success": True, "result": [json.dumps({i: vals[i]}, separators=(",", ":"))
                                                for i in ids if i in vals]}
        if name == "kora.device.local.group.relation.get":
            # The gateway's local groups as the cloud keeps them ("group_relations" in the state:
            # type attribute text -> {group id text: [device ids]}): Bluetooth groups (8) answer as
            # the result's member "3", Zigbee groups (0) as "2"; a type the state lacks leaves its
            # member out.
            ta = body.get("typeAttribute")
            if ta not in (0, 8) or isinstance(ta, bool):
                return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "typeAttribute"}
            rel = (snap.get("group_relations") or {}).get(str(ta))
            return {"success": True, "result": {} if rel is None else {"3" if ta == 8 else "2": rel}}
        if name == "kora.device.domain.certificate.get":
            # The store's CA as Base64 of its DER form.
            der = ssl.PEM_cert_to_DER_cert(self.ca_pem)
            return {"success": True, "result": base64.b64encode(der).decode()}
        if name == "kora.device.restriction.config.get":
            return {"success": True, "result": {"storage": {"mtu": 1024},
                                                "msg": {"videoDuration": 30, "videoInterval": 60,
                                                        "audioDuration": 30, "audioInterval": 60}}}
        if name == "vesta.device.log.storage.config.get":
            # Version 1.1 names a business type; its objects go under their own path.
            biz = body.get("bizType") if fields.get("v") == "1.1" else "log"
            if biz not in ("log", "nilm"):
                return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "unknown bizType"}
            cfg = self.log_storage_config(biz)
            return {"success": True, "result": {k: cfg[k] for k in LOG_STORAGE_KEYS}}
        if name in STORAGE_APIS:
            cfg = self.storage_config()
            if name == "kora.device.qx.sub.stor.config.get":
                return {"success": True, "result": [cfg]}
            return {"success": True, "result": cfg}
        if name in LINKAGE_APIS:
            return self.linkage_answer(name, dev, body)
        if name == "kora.device.h.s.boot.config.get":
            # Home security's enable-delay table: mode -> {"enable": seconds}, as last saved by the
            # gateway or set in the state ("security_delay").
            table = (dev or {}).get("security_delay")
            if table is None:
                table = snap.get("security_delay") or {}
            return {"success": True, "result": {"delayTimes": table}}
        if name == "kora.device.security.delay.time.save":
            if not dev:
                return {"success": False, "errorCode": "GATEWAY_NOT_EXISTS", "errorMsg": "no such gateway"}
            mode, en, rt = body.get("mode"), body.get("enableDelayTime"), body.get("reportTime")
            if not isinstance(mode, str) or not mode or mode.startswith("0") or \
                    not isinstance(en, int) or not isinstance(rt, int) or body.get("gwId") != dev.get("devId"):
                return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "delay time"}
            table = dict(dev.get("security_delay") or snap.get("security_delay") or {})
            table[mode] = {"enable": en}
            self.store.set_device(dev["uuid"], security_delay=table)
            return {"success": True, "result": True}
        if name in ("kora.device.sub.bind", "kora.device.sub.unbind", "kora.device.sub.list",
                    "kora.device.sub.detail.batch.get", "kora.device.schema.get"):
            return self.sub_device_answer(name, fields.get("v"), dev, body)
        if name in devrpl.APIS:
            return devrpl.answer(self, name, fields.get("v"), dev, body)
        if name in locks.LOCK_APIS:
            if fields.get("v") != "1.0":
                return {"success": False, "errorCode": "API_OR_API_VERSION_WRONG", "errorMsg": "lock calls are 1.0"}
            return locks.answer(self.store, name, dev, body)
        if name == construction.API_UPLOAD:
            return construction.answer(self.store, fields.get("v"), dev, body)
        if name in lan_nodes.APIS:
            out = lan_nodes.answer(self.store, snap, name, fields.get("v"), dev, body)
            took = name == lan_nodes.API_REPORT and dev and \
                lan_nodes.took_over(snap, self.store.snapshot(), dev["devId"])
            if took:
                # The home's new master fetches the home's LAN rules (after it read this answer).
                data = json.dumps({"noticeType": 6, "linkageType": 2}, separators=(",", ":"))
                threading.Timer(0.3, lambda: self.agent.send(dev["devId"], 49, data)).start()
            if name == lan_nodes.API_REPORT and dev and out.get("success"):
                # Rules rewritten for a replacement gateway this report admits: their notices now.
                admitted = out["result"]["success"]
                threading.Timer(0.3, lambda: replace_mod.node_report_notices(self, dev["devId"], admitted,
                                                                             bool(took))).start()
            return out
        if name in replace_mod.APIS:
            return replace_mod.answer(self, name, dev, body)
        if name in beacons.APIS and beacons.claims(name, body):
            return beacons.answer(self, name, fields.get("v"), dev, body)
        if name in blucert.APIS:
            return blucert.answer(self, name, fields.get("v"), dev, body)
        if blejoin.claims(name, body):
            return blejoin.answer(self, name, fields.get("v"), dev, body)
        if name in btgw.APIS:
            return btgw.answer(self, name, fields.get("v"), dev, body)
        if name in meshsync.APIS:
            return meshsync.answer(self, name, fields.get("v"), dev, body)
        if name in mesh_mod.APIS:
            return mesh_mod.answer(self, name, fields.get("v"), dev, body)
        if name in FIRE_AND_FORGET:
            return {"success": True, "result": True}
        return {"success": False, "errorCode": "API_OR_API_VERSION_WRONG", "errorMsg": "no such API here"}

    # ---- sub-devices ---------------------------------------------------------------------------

    def forget_sub_devices(self, uuid):
        """A reset to factory of gateway uuid: none of its sub-devices stays bound at the cloud
        (Zigbee, BLE, beacons, mesh nodes); its mesh network and the addresses it gave out stay."""
        dev = self.store.device(uuid)
        if not dev:
            return
        mesh = dict(dev.get("mesh") or {})
        mesh.pop("nodes", None)
        self.store.set_device(uuid, sub_bound={}, sub_devices=[], mesh=mesh)

    @staticmethod
    def product_schema(snap, pk):
        """{"schema", "version"} of a product: the one published under its schema id in the state's
        "schemas" (schema id -> {"schema", "version"}), else its own at version 1.0: "sub_schemas" of
        the state (product id -> schema text), the zoo's products, the cloud's default schema."""
        pub = (snap.get("schemas") or {}).get(schema_id(pk))
        if isinstance(pub, dict) and isinstance(pub.get("schema"), str):
            return {"schema": pub["schema"], "version": str(pub.get("version", ""))}
        text = (snap.get("sub_schemas") or {}).get(pk)
        if text is None and pk in PRODUCTS:
            text = json.dumps(PRODUCTS[pk]["schema"], separators=(",", ":"))
        return {"schema": text if text is not None else DEFAULT_SCHEMA, "version": PRODUCT_SCHEMA_VERSION}

    def sub_device_answer(self, name, ver, dev, body):
        """Bind, unbind and list of the gateway's sub-devices, kept in "sub_bound" of the device
        (node id -> {"devId", "productKey", "type", "softVer"}). A bind answers the schema of its
        product key and its version ("schemaVersion", see product_schema), so that the gateway's
        schema check finds it up to date, and a virtual device id that stays the node's across binds."""
        if not dev:
            return {"success": False, "errorCode": "GATEWAY_NOT_EXISTS", "errorMsg": "no such gateway"}

        def bad(why):
            return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": why}
        bound = dict(dev.get("sub_bound") or {})
        if name in ("kora.device.sub.detail.batch.get", "kora.device.schema.get"):
            return self.sub_detail_answer(name, ver, dev, bound, body)
        if name == "kora.device.sub.list":
            if ver == "3.0":
                # "mesh": true marks a node under a phone's local mesh, which the gateway then drops:
                # never one of the gateway's own SIG mesh nodes.
                return {"success": True, "result": [{"node": n, "type": b.get("type")} for n, b in bound.items()]}
            if ver == "2.0":
                return {"success": True, "result": {"nodes": list(bound)}}
            return {"success": False, "errorCode": "API_OR_API_VERSION_WRONG", "errorMsg": "sub.list is 2.0 or 3.0"}
        node = body.get("nodeId")
        if not isinstance(node, str) or not node:
            return bad("nodeId")
        if name == "kora.device.sub.unbind":
            if node not in bound:
                return {"success": False, "errorCode": "DEVICE_NOT_EXISTS", "errorMsg": "no such sub-device"}
            del bound[node]
            self.store.set_device(dev["uuid"], sub_bound=bound)
            return {"success": True, "result": True}
        pk, tp, sw = body.get("productKey"), body.get("type"), body.get("softVer")
        if not isinstance(pk, str) or not pk or not isinstance(tp, int) or isinstance(tp, bool) or \
                not isinstance(sw, str):
            return bad("productKey, type or softVer")
        old = bound.get(node) or {}
        vid = old.get("devId") or "vs" + hashlib.sha256((dev["devId"] + node).encode()).hexdigest()[:20]
        bound[node] = {"devId": vid, "productKey": pk, "type": tp, "softVer": sw}
        self.store.set_device(dev["uuid"], sub_bound=bound)
        snap = self.store.snapshot()
        sch = self.product_schema(snap, pk)
        result = {"schemaId": schema_id(pk), "schema": sch["schema"], "schemaVersion": sch["version"], "devId": vid,
                  "productId": pk, "ability": 0, "resetFactory": False, "options": {"kind": 0, "flag": 0, "pv": "2.3"}}
        extra = beacons.bind_extra(snap, node)
        if extra:
            result["options"].update(extra.pop("options"))
            result.update(extra)
        return {"success": True, "result": result}

    def sub_detail_answer(self, name, ver, dev, bound, body):
        """The details of the gateway's bound sub-devices, as a gateway asks for them when it takes
        them over (after a replacement): "kora.device.sub.detail.batch.get" with "nodes", a text
        holding a JSON array of node ids, answers one item per node bound to the caller (others are
        left out); "kora.device.schema.get" answers the schema text of a schema id."""
        def bad(why):
            return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": why}
        if ver != "1.0":
            return {"success": False, "errorCode": "API_OR_API_VERSION_WRONG", "errorMsg": "%s is 1.0" % name}
        snap = self.store.snapshot()
        if name == "kora.device.schema.get":
            sid = body.get("schemaId")
            if not isinstance(sid, str) or not sid:
                return bad("schemaId")
            pub = (snap.get("schemas") or {}).get(sid)
            if isinstance(pub, dict) and isinstance(pub.get("schema"), str):
                return {"success": True, "result": {"schema": pub["schema"]}}
            for pk in [b.get("productKey", "") for b in bound.values()] + list(PRODUCTS):
                if schema_id(pk) == sid:
                    return {"success": True, "result": {"schema": self.product_schema(snap, pk)["schema"]}}
            return {"success": False, "errorCode": "SCHEMA_NOT_EXISTS", "errorMsg": "no such schema"}
        try:
            nodes = json.loads(body.get("nodes")) if isinstance(body.get("nodes"), str) else None
        except ValueError:
            nodes = None
        if not isinstance(nodes, list) or not all(isinstance(n, str) for n in nodes) or \
                not isinstance(body.get("ignoreSchema"), bool):
            return bad("nodes or ignoreSchema")
        out = []
        mesh_nodes = (dev.get("mesh") or {}).get("nodes") or {}
        for n in nodes:
            b = bound.get(n)
            if b:
                out.append(self.sub_detail(snap, n, b, mesh_nodes.get(n)))
        return {"success": True, "result": out}

    @staticmethod
    def sub_detail(snap, node, b, mesh_node):
        """One item of a batch detail answer: the node ("cid", and "nodeId": its id, a mesh
        node's address), its schema id, virtual id and product, and for the Bluetooth family its
        kind ("ability": 0x8000 a mesh node, 0x400 a kit BLE device, 0x200000 a beacon), MAC and
        a beacon's "kind", "flag" and "pv"."""
        pk = b.get("productKey", "")
        item = {"cid": node, "nodeId": node, "schemaId": schema_id(pk), "devId": b.get("devId"), "pid": pk,
                "ability": 0}
        kind = "ble" if b.get("type") == "ble" else (mesh_node or {}).get("type")
        mac = b.get("mac") or (mesh_node or {}).get("mac")
        if kind in DETAIL_ABILITY:
            item["ability"] = DETAIL_ABILITY[kind]
        if kind and mac:
            item["mac"] = mac
        if kind == "beacon":
            rec = (snap.get("beacons") or {}).get(node.lower()) or {}
            item.update({"kind": rec.get("kind", "0"), "flag": rec.get("flag", "0"), "pv": "2.3"})
            extra = beacons.bind_extra(snap, node) or {}
            if extra.get("beaconNodeId"):
                item["beaconNodeId"] = extra["beaconNodeId"]
        return item

    # ---- linkage rules -----------------------------------------------------------------------

    def linkage_answer(self, name, dev, body):
        """The linkage calls: the rule list and details of the caller's rules of a linkage type
        ("linkage_rules" of the device: linkageType -> ruleId -> rule), and the takeover and
        ability reports, every body (without its request time "t") kept in "linkage_reports"."""
        def bad(why):
            return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": why}
        if name == "kora.device.linkage.ability":
            if body.get("gwId") != dev["devId"] or not isinstance(body.get("abilityProperty"), dict):
                return bad("gwId or abilityProperty")
        else:
            if body.get("devId") != dev["devId"]:
                return bad("devId is not the caller's")
            if body.get("linkageType") not in (1, 2) or isinstance(body.get("linkageType"), bool):
                return bad("linkageType")
        rules = (dev.get("linkage_rules") or {}).get(str(body.get("linkageType")), {})
        if body.get("linkageType") == 2:
            rules = lan_nodes.lan_rules(self.store.snapshot(), dev)  # the home's, shared by its gateways
        if name == "kora.device.linkage.rule.list":
            return {"success": True, "result": [{"ruleId": rid, "gmtModified": r.get("gmtModified", 0)}
                                                for rid, r in rules.items()]}
        if name == "kora.device.linkage.rule.detail":
            ids = body.get("ruleIds")
            if not isinstance(ids, list) or not ids or not all(isinstance(i, str) for i in ids):
                return bad("ruleIds")
            return {"success": True, "result": [rules[i] for i in ids if i in rules]}
        if name == "kora.device.linkage.rule.takeover.single":
            res = body.get("result")
            if not isinstance(res, dict) or not isinstance(res.get("ruleId"), str) or \
                    not isinstance(res.get("success"), bool) or not isinstance(res.get("gmtModified"), (int, float)):
                return bad("result")
        if name == "kora.device.linkage.rule.takeover.all":
            lists = [body[k] for k in ("successList", "failList") if k in body]
            if not lists or not all(isinstance(x, list) for x in lists):
                return bad("successList or failList")
        kind = LINKAGE_APIS[name]
        reports = dict(dev.get("linkage_reports") or {})
        reports[kind] = reports.get(kind, []) + [{k: v for k, v in body.items() if k != "t"}]  # without the request time
        self.store.set_device(dev["uuid"], linkage_reports=reports)
        return {"success": True, "result": True}

    def rule_change(self, req):
        """Puts or deletes a rule of a gateway and sends its change notice (protocol 49)."""
        dev_id = req.get("devId") or self._only_device()["devId"]
        dev = self.store.device_by_id(dev_id)
        if not dev:
            raise ValueError("unknown device id %s" % dev_id)
        ltype = int(req.get("linkageType") or 1)
        if ltype not in (1, 2):
            raise ValueError("linkageType is 1 or 2")
        all_rules = dict(dev.get("linkage_rules") or {})
        rules = dict(all_rules.get(str(ltype)) or {})
        op = req.get("op")
        if op == "put":
            rule = req.get("rule")
            if isinstance(rule, str):
                rule = json.loads(rule)
            if not isinstance(rule, dict) or not isinstance(rule.get("id"), str) or not rule["id"]:
                raise ValueError("a rule is an object with a string id")
            old = rules.get(rule["id"], {}).get("gmtModified", 0)
            if not isinstance(rule.get("gmtModified"), int):
                # Milliseconds, always above the stored copy's, so the gateway sees a newer rule.
                rule["gmtModified"] = max(int(time.time() * 1000), old + 1)
            rules[rule["id"]] = rule
            rid, notice = rule["id"], 2
        elif op == "del":
            rid, notice = req.get("ruleId"), 1
            if not isinstance(rid, str) or rid not in rules:
                raise ValueError("no rule %s" % rid)
            del rules[rid]
        else:
            raise ValueError("op is put or del")
        all_rules[str(ltype)] = rules
        self.store.set_device(dev["uuid"], linkage_rules=all_rules)
        if req.get("noticeType") is not None:
            notice = int(req["noticeType"])
        out = {"ruleId": rid, "linkageType": ltype, "rules": len(rules)}
        if not req.get("quiet"):
            data = json.dumps({"noticeType": notice, "linkageType": ltype, "ruleId": rid}, separators=(",", ":"))
            out["notice"] = self.agent.send(dev_id, 49, data)
            master = lan_nodes.home_master(self.store.snapshot(), dev_id) if ltype == 2 else None
            if master and master != dev_id:  # the home's master runs its LAN rules
                out["master_notice"] = self.agent.send(master, 49, data)
        return out

    # ---- control -----------------------------------------------------------------------------

    def online_clients(self):
        """The broker's clients with a session open: none while the broker is down (a broker that
        is stopped, or was killed, logs no end of their sessions)."""
        if not (self.broker and self.broker.running()):
            return []
        state = {}
        try:
            with open(os.path.join(self.dir, "mosquitto.log"), errors="replace") as f:
                for line in f:
                    if _STARTING.search(line):
                        state = {}  # a broker that starts or stops has no sessions
                        continue
                    m = _CONNECTED.search(line)
                    if m:
                        state[m.group(1)] = True
                        continue
                    for g in _GONE:
                        m = g.search(line)
                        if m:
                            state[m.group(1)] = False
                            break
        except OSError:
            pass
        return sorted(c for c, on in state.items() if on)

    def state_view(self):
        snap = self.store.snapshot()
        online = self.online_clients()
        lan_roles = lan_nodes.roles(snap)
        devices = {}
        for uuid, d in snap["devices"].items():
            devices[uuid] = {"devId": d.get("devId"), "activated": d.get("activated", False),
                             "online": d.get("devId") in online,
                             "direct_session": codec.direct_client_id(uuid) in online,
                             "engineering_offline": self.offline_in_engineering_mode(uuid, d, online),
                             "token": d.get("token", ""), "region": d.get("region", ""),
                             # What the gateway reported: versions, acknowledged configuration, reset log.
                             "versions": d.get("versions"), "dynamic_acks": d.get("dynamic_acks", []),
                             "reset_log": d.get("reset_log"), "sub_devices": d.get("sub_devices", []),
                             "sub_bound": d.get("sub_bound", {}),
                             # Linkage rules the cloud holds for the gateway and what it reported on them.
                             "linkage_rules": d.get("linkage_rules", {}),
                             "linkage_reports": d.get("linkage_reports", {}),
                             # The LAN cluster role as the node reports give it (none: no word).
                             "lan_role": lan_roles.get(d.get("devId")),
                             # The installer's configurations uploaded after an engineering period.
                             "construction_configs": d.get("construction_configs", []),
                             # The Bluetooth gateway's identity, relations and mesh master reports.
                             "btgw": {k: v for k, v in (d.get("btgw") or {}).items() if k != "app_key"},
                             "ir_relations": d.get("ir_relations", {}), "mesh_master": d.get("mesh_master"),
                             # The SIG mesh network without its keys: the gateway's address, nodes.
                             "mesh": mesh_mod.state_view(d)}
        return {"runtime": self.runtime(), "devices": devices, "online": online,
                "broker_up": bool(self.broker and self.broker.running()),
                "api_connections": {k: self.servers[k].connections for k in ("https", "https_psk", "http") if k in self.servers},
                "faults": snap.get("faults"), "api": snap.get("api"), "locks": locks.state_view(snap),
                "homes": snap.get("homes") or {},
                # Fault replacement: transfers, reports and the last backup of each gateway (no keys).
                "fr_transfers": snap.get("fr_transfers") or {}, "fr_reports": snap.get("fr_reports") or {},
                "fr_backups": {d: {"path": b["path"], "fileName": b["fileName"]}
                               for d, b in (snap.get("fr_backups") or {}).items()},
                # Rules rewritten for a replacement gateway whose notices wait for node reports.
                "fr_rule_moves": snap.get("fr_rule_moves") or {}}

    def control(self, path, req):
        if path == "/state":
            if req:
                self.store.update(req)
            return self.state_view()
        if path == "/register":
            dev = self.store.register(req.get("uuid"), req.get("authkey"), req.get("psk_key", ""),
                                      req.get("devId"), req.get("secKey"), req.get("localKey"),
                                      req.get("idPrefix", ""))
            self.write_auth()
            self.broker.reload()
            return dict(dev, uuid=req["uuid"])
        if path == "/send":
            dev_id = req.get("devId") or self._only_device()["devId"]
            if req.get("raw") is not None:
                return self.agent.send_raw(dev_id, bytes.fromhex(req["raw"]))
            out = self.agent.send(dev_id, int(req["protocol"]), req.get("data", "{}"), req.get("ackId"), req.get("t"),
                                  req.get("seq"), req.get("src"), req.get("key"), req.get("top"),
                                  wait=float(req.get("wait") or 0))
            if int(req["protocol"]) == 11:
                # The cloud's own reset order: the gateway makes no reset call for it, so the
                # cloud forgets the binding as it sends the order, and for a reset to factory
                # every sub-device of the gateway too.
                dev = self.store.device_by_id(dev_id)
                if dev:
                    try:
                        kind = json.loads(req.get("data") or "{}").get("type")
                    except (ValueError, AttributeError):
                        kind = None
                    if isinstance(kind, str) and kind.lower() == "reset_factory":
                        self.forget_sub_devices(dev["uuid"])
                    self.store.set_device(dev["uuid"], activated=False, token="")
            if int(req["protocol"]) == 8:
                # The cloud's own removal of a sub-device: it unbinds it as it tells the gateway,
                # which makes no unbind call for it.
                dev = self.store.device_by_id(dev_id)
                try:
                    cid = json.loads(req.get("data") or "{}").get("cid")
                except (ValueError, AttributeError):
                    cid = None
                if dev and isinstance(cid, str) and cid in (dev.get("sub_bound") or {}):
                    bound = dict(dev["sub_bound"])
                    del bound[cid]
                    self.store.set_device(dev["uuid"], sub_bound=bound)
            return out
        if path == "/latency":
            dev_id = req.get("devId") or self._only_device()["devId"]
            times = self.agent.latency(dev_id, int(req.get("protocol", 5)), req["data"], req["match"],
                                       int(req.get("count", 1000)), int(req.get("dps", 10)),
                                       float(req.get("timeout", 5)))
            ordered = sorted(times)
            return {"count": len(times), "median_us": ordered[len(ordered) // 2],
                    "p99_us": ordered[min(len(ordered) - 1, (len(ordered) * 99) // 100)], "times_us": times}
        if path == "/rule":
            return self.rule_change(req)
        if path == "/replace":
            return replace_mod.replace(self, req)
        if path == "/blu/kit":
            return blucert.kit(self, req)
        if path == "/beacon":
            return beacons.factory(self.store, req)
        if path == "/token":
            # The text a phone hands over: region (2), token (8), environment.
            uuid = req.get("uuid") or self._waiting_device()
            if not self.store.device(uuid):
                raise ValueError("unknown uuid %s" % uuid)
            token = rand_text(8)
            region = req.get("region") or "AY"
            if len(region) != 2:
                raise ValueError("a region is 2 characters")
            self.store.set_device(uuid, token=token, region=region)
            return {"uuid": uuid, "region": region, "token": token, "text": region + token + "pro"}
        if path == "/pair":
            uuid = req.get("uuid") or self._waiting_device()
            dev = self.store.device(uuid)
            if not dev:
                raise ValueError("unknown uuid %s" % uuid)
            if self.offline_in_engineering_mode(uuid, dev):
                raise ValueError(
                    "the gateway %s (device id %s) is paired; offline in engineering mode: it holds its direct "
                    "session and keeps off MQTT until it starts in normal mode (ten presses of the key), and a "
                    "new pairing would not bring it online: nothing sent" % (uuid, dev.get("devId")))
            token = req.get("token") or rand_text(8)
            region = req.get("region") or "AY"
            self.store.set_device(uuid, token=token, region=region)
            self.agent.pair(uuid, region, token, req.get("env"))
            return {"uuid": uuid, "region": region, "token": token}
        if path == "/broker/restart":
            down = float(req.get("down") or 0)
            if not 0 <= down <= BROKER_DOWN_MAX_S:
                raise ValueError("down is 0 to %d seconds" % BROKER_DOWN_MAX_S)
            with self.broker_lock:
                self.broker.stop(hold=True)
                stopped = time.monotonic()
                if self.stop_event.wait(down):
                    # The cloud ends meanwhile: its broker stays down (its shutdown stops it).
                    raise RuntimeError("the local cloud stopped while its broker was down")
                self.broker.start()
                return {"restarted": True, "down_s": round(time.monotonic() - stopped, 1)}
        if path == "/stop":
            self.stop_event.set()
            return {"stopping": True}
        raise KeyError(path)

    def offline_in_engineering_mode(self, uuid, dev, online=None):
        """A gateway activated here whose direct session is open while its MQTT session is not: a
        paired gateway opens its direct session only in engineering mode, which keeps it off the
        cloud (an unactivated one, or one whose reset the cloud saw, is not activated here)."""
        online = set(self.online_clients()) if online is None else online
        return bool(dev.get("activated")) and codec.direct_client_id(uuid) in online and \
            dev.get("devId") not in online

    def _waiting_device(self):
        """The gateway to pair when none is named: the one whose direct session is open (a
        gateway waiting to be activated), else the only one registered."""
        devs = self.store.snapshot()["devices"]
        online = set(self.online_clients())
        waiting = sorted(u for u in devs if codec.direct_client_id(u) in online)
        if len(waiting) == 1:
            return waiting[0]
        if not waiting and len(devs) == 1:
            return next(iter(devs))
        if waiting:
            raise ValueError("name the gateway with --uuid: %d wait on their direct session (%s)" %
                             (len(waiting), ", ".join(waiting)))
        raise ValueError("no gateway waits on its direct session (%d registered): start it first, "
                         "or name one with --uuid" % len(devs))

    def _only_device(self):
        devs = self.store.snapshot()["devices"]
        if len(devs) != 1:
            raise ValueError("name the device: %d are registered" % len(devs))
        uuid, d = next(iter(devs.items()))
        return dict(d, uuid=uuid)


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _answer(self, code, obj):
        body = json.dumps(obj, separators=(",", ":")).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.do_POST()

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        try:
            req = json.loads(self.rfile.read(n) or b"{}")
            self._answer(200, self.server.cloud.control(self.path, req))
        except KeyError as e:
            self._answer(404, {"error": "unknown request %s" % e})
        except (ValueError, TypeError, RuntimeError) as e:
            self._answer(400, {"error": str(e)})


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True  # binds beside the socket that held its port

    def __init__(self, addr, cloud):
        super().__init__(addr, ControlHandler)
        self.cloud = cloud

    def serve_in_thread(self):
        th = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
        th.start()
        self.serving = True
        return th


def parse_args(argv):
    p = argparse.ArgumentParser(description="local cloud process")
    p.add_argument("--state", required=True, help="state folder")
    p.add_argument("--ip", default="127.0.0.1", help="address the endpoints announce")
    p.add_argument("--listen-all", action="store_true",
                   help="listen on every address (a cloud alone in a network namespace of its own)")
    for k in DEFAULT_HOSTS:
        p.add_argument("--%s-host" % k, dest=k + "_host", help="host name of the %s endpoint" % k)
    p.add_argument("--extra-host", action="append", help="another name for the server certificate")
    for n in PORT_NAMES:
        p.add_argument("--port-" + n.replace("_", "-"), dest="port_" + n, type=int, default=0,
                       help="port of the %s listener (default: a free one)" % n)
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    starting = [True]

    def on_signal(*_):
        cloud.stop_event.set()
        if starting[0]:
            raise SystemExit(1)  # a start cut short stops what it started, in the finally below

    cloud = Cloud(args)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        cloud.start()
        starting[0] = False
        print("local cloud ready: %s" % json.dumps(cloud.runtime()["ports"]), flush=True)
        while not cloud.stop_event.wait(0.5):
            pass
    finally:
        cloud.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
