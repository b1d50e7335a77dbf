"""The local cloud's small state (devices and their keys, API answers, faults, files) kept in
state.json under the state folder, and the record of everything received (record.jsonl)."""

import copy
import json
import os
import secrets
import string
import threading
import time

ALNUM = string.ascii_letters + string.digits


def rand_text(n, alphabet=ALNUM):
    return "".join(secrets.choice(alphabet) for _ in range(n))


DEFAULT_SCHEMA = ('[{"id":1,"type":"obj","mode":"rw","property":{"type":"bool"}},'
                  '{"id":2,"type":"obj","mode":"rw","property":{"type":"value","min":0,"max":100,"step":1,"scale":0}}]')


def deep_merge(dst, src):
    """Merge src into dst; a None value deletes the key."""
    for k, v in src.items():
        if v is None:
            dst.pop(k, None)
        elif isinstance(v, dict) and isinstance(dst.get(k), dict):
            deep_merge(dst[k], v)
        else:
            dst[k] = copy.deepcopy(v)
    return dst


class Store:
    def __init__(self, path):
        self.path = path
        self.lock = threading.RLock()
        if os.path.exists(path):
            with open(path) as f:
                self.data = json.load(f)
        else:
            self.data = {}
        self.data.setdefault("seq", int(time.time()) & 0x7FFFFFFF)
        self._defaults()
        self.save()

    def _defaults(self):
        self.data.setdefault("devices", {})  # uuid -> record
        self.data.setdefault("api", {})      # API name -> answer override
        self.data.setdefault("faults", {})
        self.data.setdefault("files", {})    # download name -> {"path"| "hex"}

    def save(self):
        with self.lock:
            tmp = self.path + ".new"
            with open(tmp, "w") as f:
                json.dump(self.data, f, indent=1, sort_keys=True)
            os.chmod(tmp, 0o600)
            os.replace(tmp, self.path)

    def snapshot(self):
        with self.lock:
            return copy.deepcopy(self.data)

    def update(self, patch):
        with self.lock:
            deep_merge(self.data, patch)
            self._defaults()
            self.save()

    def next_seq(self):
        """Sequence numbers of the cloud's envelopes; they keep rising across restarts."""
        with self.lock:
            self.data["seq"] = (self.data["seq"] + 1) & 0xFFFFFFFF
            self.save()
            return self.data["seq"]

    def device(self, uuid):
        with self.lock:
            d = self.data["devices"].get(uuid)
            return copy.deepcopy(d) if d else None

    def device_by_id(self, dev_id):
        with self.lock:
            for uuid, d in self.data["devices"].items():
                if d.get("devId") == dev_id:
                    r = copy.deepcopy(d)
                    r["uuid"] = uuid
                    return r
        return None

    def register(self, uuid, authkey, psk_key="", dev_id=None, sec_key=None, local_key=None, id_prefix=""):
        """A gateway's factory identity; the ids and keys activation hands out are chosen now, so
        the broker knows the device user before the gateway first connects. id_prefix (hex digits)
        starts a new device id, so a run can order its gateways' ids; a known device keeps its id."""
        if not uuid or not authkey:
            raise ValueError("uuid and authkey are required")
        id_prefix = id_prefix or ""
        if not isinstance(id_prefix, str) or len(id_prefix) > 8 or any(c not in "0123456789abcdef" for c in id_prefix):
            raise ValueError("id prefix: up to 8 lower-case hex digits")
        with self.lock:
            d = self.data["devices"].setdefault(uuid, {})
            d["authkey"] = authkey
            d["psk_key"] = psk_key or d.get("psk_key", "")
            d["devId"] = dev_id or d.get("devId") or "lc" + id_prefix + rand_text(18 - len(id_prefix), "0123456789abcdef")
            d["secKey"] = sec_key or d.get("secKey") or rand_text(16)
            d["localKey"] = local_key or d.get("localKey") or rand_text(16)
            d.setdefault("schemaId", "000001lcschema")
            d.setdefault("schema", DEFAULT_SCHEMA)
            d.setdefault("activated", False)
            d.setdefault("status", "enable")
            self.save()
            return copy.deepcopy(d)

    def set_device(self, uuid, **fields):
        with self.lock:
            self.data["devices"][uuid].update(fields)
            self.save()

    def take_fault(self, api_name):
        """The fault switches that apply to this API call; a fault with "once" is used up."""
        with self.lock:
            f = self.data.get("faults") or {}
            if not f:
                return {}
            if f.get("api") and f["api"] != api_name:
                return {}
            out = copy.deepcopy(f)
            if f.get("once"):
                self.data["faults"] = {}
                self.save()
            return out


class Recorder:
    """JSON lines, one per event, flushed at once so tests can read them while the cloud runs."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.f = open(path, "a")

    def record(self, entry):
        entry = dict(entry)
        entry.setdefault("time", round(time.time(), 3))
        line = json.dumps(entry, separators=(",", ":"), sort_keys=True)
        with self.lock:
            self.f.write(line + "\n")
            self.f.flush()

    def close(self):
        with self.lock:
            self.f.close()


def read_records(path):
    out = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
    return out
