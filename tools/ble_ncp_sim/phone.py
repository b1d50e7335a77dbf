"""The phone app near the simulated NCP: a central that finds the panel's advertising, connects to
its BLE service, writes sub-packages to the write characteristic 0x2B11 and takes the panel's
notifications of 0x2B10, speaking the service's frames with the keys, envelopes and sub-packages
of tools/ble_phone (written from the protocol's description; nothing shared with the gateway).

What the app knows of the panel it is given once (the cloud tells the real app):
  phone use --uuid U --authkey A [--local-key K]   the panel's uuid, auth key and local key (the
                                                   frames under the login key, modes 4 and 5)
Commands (each answers one JSON line, or "error ..."):
  phone scan                       the panel's advertisement and scan response, decoded
  phone connect | disconnect       open or close the link (the other commands connect when needed)
  phone info                       device information (0x0000): its length, bound flag, proof check
  phone pair [--devid HEX]         pairing (0x0001) with the panel's device id (or the one given)
  phone netcfg [--ssid S] [--pwd P] [--token T] [--region R]   network configuration (0x0021)
  phone dp ID bool|value|string|enum VALUE   a data-point command (0x0002)
  phone unbind                     unbind (0x0005)
  phone replay                     the last frame again, as it was (same sequence number)
  phone frames [CMD]               the frames the panel sent on this link (command in hex)
  phone state                      link, advertising, pairing and the frames received
Log lines: "phone tx CMD mode M sn N len L", "phone rx CMD mode M sn N ack A DATA-HEX" (a frame
that carries network settings is logged by its length only), "phone connected", "phone dropped
by the panel", "phone rx bad ...".
"""

import json
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "ble_phone"))
import ble_frame  # noqa: E402
import ble_keys  # noqa: E402
import ble_mtp  # noqa: E402

CONN = 2                     # the phone's connection handle (kit links take 1)
ADDR = bytes((0x01, 0x00, 0x00, 0x00, 0x00, 0x5A))  # 5a:00:00:00:00:01, least significant first
WRITE_CHAR = 0x0012
NOTIFY_CHAR = 0x0015
SUB_SIZE = 20                # sub-package size of the default ATT MTU
PROTO_VERSION = 3
SERVICE_UUID = 0xA201
COMPANY = 0x07D0
ANSWER_WAIT_S = 5.0
SECRET_CMDS = (0x0021, 0x001C)  # their data holds the network password and the pairing token
TYPES = {"raw": 0, "bool": 1, "value": 2, "string": 3, "enum": 4, "bitmap": 5}


def hexs(b):
    return b.hex() or "-"


def structures(data):
    """The advertising structures as (type, bytes); a truncated one ends the walk."""
    out, i = [], 0
    while i < len(data) and data[i]:
        n = data[i]
        if i + 1 + n > len(data):
            break
        out.append((data[i + 1], data[i + 2:i + 1 + n]))
        i += 1 + n
    return out


def md5cbc_decrypt(material, block):
    import hashlib
    key = hashlib.md5(material).digest()
    return ble_keys.cbc(key, key, block, decrypt=True)


def dev_id_of(uuid):
    return ble_keys.pack_dev_id(uuid) if len(uuid) == 20 else uuid.encode()[:16].ljust(16, b"\0")


class Phone:
    def __init__(self, sim):
        self.sim = sim
        self.ident = {}
        self.adv = {0: b"", 1: b""}
        self.advertising = False
        self.connected = False
        self.dropped = False
        self.sn = 1
        self.seq = 0
        self.srand = bytes(16)
        self.pair_rand = bytes(6)
        self.panel_bound = None  # the bound flag of the panel's last device information
        self.subs = []
        self.frames = []      # (cmd, mode, sn, ack, data) received on this link
        self.last_sent = None
        self._load()

    # -- identity -----------------------------------------------------------------------
    def _path(self):
        d = os.environ.get("BLE_NCP_STATE_DIR")
        return os.path.join(d, "phone.json") if d else None

    def _load(self):
        p = self._path()
        if p and os.path.exists(p):
            with open(p) as f:
                self.ident = json.load(f)

    def _save(self):
        p = self._path()
        if p:
            fd = os.open(p + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                json.dump(self.ident, f)
            os.replace(p + ".new", p)

    def auth(self):
        a = self.ident.get("authkey")
        if not a:
            raise ValueError("the phone does not know the panel: phone use --uuid U --authkey A")
        return a.encode()

    def login_key(self):
        """The first 6 characters of the panel's local key, as the cloud gives it to the app."""
        key = self.ident.get("localkey") or ""
        return key[:6].encode() if len(key) >= 6 else None

    # -- the NCP's side -------------------------------------------------------------------
    def on_set_data(self, p):
        if len(p) >= 3:
            self.adv[p[1] & 1] = bytes(p[3:3 + p[2]])

    def on_notify(self, p):
        if not self.connected or len(p) < 4 or p[0] != CONN:
            return
        sub = bytes(p[4:4 + p[3]])
        try:
            if ble_mtp.read_varint(sub, 0)[0] == 0:
                self.subs = []  # a new message starts
            self.subs.append(sub)
            ver, seq, env = ble_mtp.join(self.subs)
        except (ValueError, IndexError) as e:
            if str(e) != "short":
                self.sim.log(f"phone rx bad sub-package {e}")
                self.subs = []
            return
        self.subs = []
        self._take(env)

    def login_keys(self):
        """The login keys a frame of mode 4 or 5 may be under: the local key's, and while the panel
        last said it was not bound, also the 6 zero bytes of a panel that has no local key yet (its
        activation, which sets the key, may come in between)."""
        keys = [self.login_key()] if self.login_key() else []
        return keys + [bytes(6)] if self.panel_bound is False else keys

    def _take(self, env):
        mode = env[0] if env else None
        keys = self.login_keys() if mode in (4, 5) else [b""]
        if not keys:
            self.sim.log(f"phone rx bad mode {mode}: no local key")
            return
        for key_login in keys:
            try:
                mode, plain, _ = ble_keys.open_env(env, self.auth(), self.srand, self.pair_rand, key_login)
                r = ble_frame.parse_plain(plain)
            except (ValueError, IndexError) as e:
                r = f"envelope {e}"
            if not isinstance(r, str):
                break
        if isinstance(r, str):
            self.sim.log(f"phone rx bad frame {r}")
            return
        sn, ack, cmd, data = r
        self.frames.append((cmd, mode, sn, ack, data))
        self.sim.log(f"phone rx {cmd:04X} mode {mode} sn {sn} ack {ack} {hexs(data)}")

    def on_close(self, p):
        if self.connected and p and p[0] == CONN:
            self.connected = False
            self.dropped = True
            self.sim.log("phone dropped by the panel")

    # -- the phone's side -----------------------------------------------------------------
    def connect(self):
        if self.connected:
            return
        if not self.advertising:
            raise ValueError("the panel does not advertise")
        self.connected, self.dropped = True, False
        self.sn, self.pair_rand, self.subs, self.frames, self.last_sent = 1, bytes(6), [], [], None
        sim = self.sim
        # connection opened (master 0: the panel is the peripheral, on its advertiser set 0); then
        # the PHY, the MTU and the notifications of 0x2B10 switched on
        sim.send_opened(ADDR, 0, CONN, advertiser=0)
        sim.event(0x08, 0x04, struct.pack("<BB", CONN, 1))
        sim.event(0x09, 0x00, struct.pack("<BH", CONN, 23))
        sim.event(0x0A, 0x03, struct.pack("<BHBH", CONN, NOTIFY_CHAR, 1, 1))
        sim.log("phone connected")

    def disconnect(self):
        if self.connected:
            self.connected = False
            self.sim.event(0x08, 0x01, struct.pack("<HB", 0x0213, CONN))  # remote user terminated
            self.sim.log("phone disconnected")

    def write_env(self, env):
        self.seq = (self.seq + 1) & 0x0F
        for s in ble_mtp.split(SUB_SIZE, PROTO_VERSION, self.seq, env):
            # user write request: connection, characteristic, ATT write command, offset, value
            self.sim.event(0x0A, 0x02, struct.pack("<BHBHB", CONN, WRITE_CHAR, 0x52, 0, len(s)) + s)

    def send(self, cmd, data=b"", mode=None):
        self.connect()
        if mode is None:
            mode = 2 if any(self.pair_rand) else 1
        iv = os.urandom(16)
        if mode == 1:
            self.srand = iv  # the panel takes the IV of a mode-1 frame as its srand
        key = ble_keys.mode_key(mode, self.auth(), self.srand, self.pair_rand, self.login_key() or b"")
        env = ble_keys.seal(mode, key, iv, ble_frame.plain_frame(self.sn, 0, cmd, data))
        sent = len(self.frames)
        self.sim.log(f"phone tx {cmd:04X} mode {mode} sn {self.sn} len {len(data)}" +
                     ("" if cmd in SECRET_CMDS else f" {hexs(data)}"))
        self.last_sent = env
        self.sn += 1
        self.write_env(env)
        return sent

    def wait(self, pred, timeout=ANSWER_WAIT_S):
        """Waits with the simulator's lock let go (the panel's notifications need it)."""
        lock = self.sim.lock
        lock.release()
        try:
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                if pred():
                    return True
                time.sleep(0.02)
            return pred()
        finally:
            lock.acquire()

    def answer(self, cmd, since):
        """The panel's first frame of cmd from index since on, or None when none came in time."""
        def found():
            return next((f for f in self.frames[since:] if f[0] == cmd), None)
        self.wait(lambda: found() is not None or not self.connected)
        return found()

    # -- commands -------------------------------------------------------------------------
    def scan(self):
        if not self.advertising:
            return {"advertising": False}
        out = {"advertising": True, "connectable": True}
        pid = b""
        for t, v in structures(self.adv[0]):
            if t == 0x01:
                out["flags"] = v[0]
            elif t in (0x02, 0x03) and len(v) >= 2:
                out["uuid16"] = ["0x%04X" % struct.unpack_from("<H", v, i)[0] for i in range(0, len(v) - 1, 2)]
            elif t == 0x16 and len(v) >= 3:
                out["service_data_uuid"] = "0x%04X" % struct.unpack_from("<H", v)[0]
                out["pid_type"] = v[2]
                pid = v[3:]
        for t, v in structures(self.adv[1]):
            if t == 0x09:
                out["name"] = v.decode(errors="replace")
            elif t == 0xFF and len(v) >= 24:
                out["company"] = "0x%04X" % struct.unpack_from("<H", v)[0]
                flags = v[2]
                out["bound"] = bool(flags & 0x80)
                out["cloud_down"] = bool(flags & 0x01)
                out["keep_adv"] = bool(flags & 0x02)
                out["protocol"] = v[3]
                out["packed_uuid"] = v[4] == 3
                out["capability"] = "0x%04X" % struct.unpack_from(">H", v, 5)[0]
                enc = v[8:24]
                if pid and self.ident.get("uuid"):
                    out["dev_id_ok"] = md5cbc_decrypt(pid, enc) == dev_id_of(self.ident["uuid"])
        if not out.get("bound"):
            out["product_id"] = pid.decode(errors="replace")
        return out

    def info(self):
        since = self.send(0x0000, mode=1)
        a = self.answer(0x0000, since)
        if not a:
            raise ValueError("no device information answer")
        data = a[4]
        out = {"len": len(data), "mode": a[1], "ack": a[3]}
        if len(data) >= 30:
            self.pair_rand = data[6:12]
            out["bound"] = data[5]
            self.panel_bound = bool(data[5])
            out["proof_ok"] = data[14:30] == ble_keys.ecb(self.auth()[:16], self.srand)
            out["capability"] = "0x%04X" % struct.unpack_from(">H", data, 52)[0] if len(data) >= 54 else None
        return out

    def pair(self, devid=None):
        did = bytes.fromhex(devid) if devid else dev_id_of(self.ident.get("uuid", ""))
        since = self.send(0x0001, did)
        a = self.answer(0x0001, since)
        if not a:
            return {"result": None, "connected": self.connected}
        out = {"result": a[4][0] if a[4] else None, "mode": a[1]}
        if out["result"] == 1:
            self.wait(lambda: not self.connected)
        out["connected"] = self.connected
        return out

    def simple(self, cmd, data=b""):
        since = self.send(cmd, data)
        a = self.answer(cmd, since)
        return {"result": a[4][0] if a and a[4] else None, "connected": self.connected}

    def replay(self):
        if self.last_sent is None:
            raise ValueError("nothing sent on this link")
        self.connect()
        since = len(self.frames)
        self.sim.log("phone tx replay")
        self.write_env(self.last_sent)
        self.wait(lambda: not self.connected or len(self.frames) > since, 2.0)
        return {"connected": self.connected, "answered": len(self.frames) > since}

    def frames_of(self, cmd=None):
        return [{"cmd": "0x%04X" % c, "mode": m, "sn": s, "ack": a, "data": hexs(d)}
                for c, m, s, a, d in self.frames if cmd is None or c == cmd]

    def control(self, w):
        args, flags, i = [], {}, 0
        while i < len(w):
            if w[i].startswith("--") and i + 1 < len(w):
                flags[w[i][2:]] = w[i + 1]
                i += 2
            else:
                args.append(w[i])
                i += 1
        c = args[0] if args else "state"
        if c == "use":
            if "uuid" not in flags or "authkey" not in flags:
                raise ValueError("use needs --uuid and --authkey")
            self.ident = {"uuid": flags["uuid"], "authkey": flags["authkey"]}
            if "local-key" in flags:
                self.ident["localkey"] = flags["local-key"]
            self._save()
            return {"uuid": flags["uuid"]}
        if c == "scan":
            return self.scan()
        if c == "connect":
            self.connect()
            return {"connected": True}
        if c == "disconnect":
            self.disconnect()
            return {"connected": False}
        if c == "info":
            return self.info()
        if c == "pair":
            return self.pair(flags.get("devid"))
        if c == "netcfg":
            body = {k: flags[k] for k in ("ssid", "pwd", "token", "region", "env") if k in flags}
            return self.simple(0x0021, json.dumps(body, separators=(",", ":")).encode())
        if c == "dp":
            dpid, tp, val = int(args[1]), TYPES[args[2]], args[3]
            if tp == 1:
                v = bytes((1 if val in ("1", "true") else 0,))
            elif tp in (2, 5):
                v = struct.pack(">i", int(val, 0))
            elif tp == 4:
                v = bytes((int(val),))
            else:
                v = val.encode()
            return self.simple(0x0002, bytes((dpid, tp, len(v))) + v)
        if c == "unbind":
            return self.simple(0x0005)
        if c == "replay":
            return self.replay()
        if c == "frames":
            return {"frames": self.frames_of(int(args[1], 16) if len(args) > 1 else None)}
        if c == "state":
            return {"connected": self.connected, "dropped": self.dropped, "advertising": self.advertising,
                    "paired_rand": any(self.pair_rand), "frames": len(self.frames)}
        raise ValueError("unknown phone command %s" % c)


def install(sim):
    phone = Phone(sim)
    sim.phone = phone
    chain = {k: sim.handlers[k] for k in ((0x03, 0x0C), (0x03, 0x14), (0x03, 0x15), (0x08, 0x04), (0x0A, 0x05))}

    def set_data(s, p):
        phone.on_set_data(p)
        return chain[(0x03, 0x0C)](s, p)

    def adv_start(s, p):
        phone.advertising = True
        return chain[(0x03, 0x14)](s, p)

    def adv_stop(s, p):
        phone.advertising = False
        return chain[(0x03, 0x15)](s, p)

    def close(s, p):
        phone.on_close(p)
        if p and p[0] == CONN:
            # the panel dropped the phone: closed, reason local user terminated
            s.later(lambda: s.event(0x08, 0x01, struct.pack("<HB", 0x0216, CONN)))
            return struct.pack("<H", 0)
        return chain[(0x08, 0x04)](s, p)

    def notify(s, p):
        out = chain[(0x0A, 0x05)](s, p)
        phone.on_notify(p)
        return out

    sim.handle(0x03, 0x0C, set_data)
    sim.handle(0x03, 0x14, adv_start)
    sim.handle(0x03, 0x15, adv_stop)
    sim.handle(0x08, 0x04, close)
    sim.handle(0x0A, 0x05, notify)

    def boot_hook(orig=sim.boot):
        def boot():
            phone.advertising = False
            if phone.connected:
                phone.connected, phone.dropped = False, True
                sim.log("phone dropped: the NCP restarted")
            orig()
        return boot
    sim.boot = boot_hook()

    def control_phone(w):
        return json.dumps(phone.control(w[1:]), separators=(",", ":"))
    sim.control_phone = control_phone
