"""The simulated NCP's mesh stack on a real air: the provisioner, configuration client, generic
client and vendor model commands of the NCP (mesh.py) carried out against SIG mesh nodes
(mesh_net.py) with real PB-ADV provisioning and network PDUs, the nodes' answers turned back into
the NCP's events.

- Nodes (`mesh add NAME [KIND]`) send unprovisioned beacons while the NCP scans (0x15/0x03 events).
- Provisioning (0x15/0x35, 0x15/0x02) of a node's UUID runs PB-ADV with ECDH P-256; the device
  provisioned event (0x15/0x02) follows a run that succeeded, provisioning failed (0x15/0x01, with
  the node's error code) one that did not.
- Configuration client requests (class 0x27) to a node go out under its device key, generic client
  gets and sets (class 0x1E) and vendor model sends (class 0x19) under the application key, as
  network PDUs (segmented when long); the answers come back as the status, composition data,
  subscription list, generic server status and vendor model receive events.
- Every PDU goes into a text2pcap input (link type 251, DIR/mesh_air.txt) as an advertisement:
  PB-ADV (AD 0x29), Mesh Message (0x2A), Mesh Beacon (0x2B: unprovisioned, secure network);
  `mesh frames` makes the pcap.
- The NCP's network (keys, IV index, address, sequence number, replay list, device database) and
  every node's keys, IV index, address, sequence number, replay list, bindings and states are kept in
  the state folder (mesh.json) across restarts of the simulator.

Commands for nodes of the NCP's own fake devices (mesh device, mesh node) keep their made-up
answers (mesh.py).

Control lines (`ble mesh ...`):
  mesh list                 the nodes as JSON
  mesh add NAME [KIND]      a new unprovisioned node (KIND light, switch2 or vendor; default light)
  mesh set NAME DP VALUE    the node reports a data point (0xCE): VALUE true/false (bool), a number
                            (value) or hex:HEX (raw)
  mesh frames [NAME]        the node's access messages as JSON; without NAME the pcap of the air
                            (DIR/mesh.pcap) is written and its path answered
  mesh leave NAME           the node forgets its network (a reset on the device) and beacons anew
"""

import json
import os
import shutil
import struct
import subprocess
import threading
import time
import zlib

import lepcap
import mesh_crypto as mc
import mesh_net as mn

OK = b"\x00\x00"
DB_FULL = 0x0C03
DB_NOT_FOUND = 0x0C02
INVALID_PARAM = 0x0180
BEACON_PERIOD = 2.0          # seconds between a node's unprovisioned beacons while the NCP scans
FRAMES_KEPT = 20000          # advertisements kept in memory without a state folder
CAPTURE_MAX = 8 * 1024 * 1024
GROUP_MIN = 0xC000

# (client model, state length of a set) -> the SIG message family the NCP's generic client speaks
CLIENT = {0x1001: [(1, mn.ONOFF)], 0x1302: [(2, mn.LIGHTNESS)],
          0x1305: [(4, mn.CTL_TEMP), (6, mn.CTL)], 0x1309: [(6, mn.HSL)]}
GET_TYPE = {0x84: mn.CTL}     # Light CTL Get; the other types of 0x1305 read the temperature


def foundation_result(status):
    """A configuration status code as the NCP's result: 0, or the foundation error class 0x0E00."""
    return 0 if status == 0 else 0x0E00 | status


def fcs(data):
    """The 3GPP TS 27.010 frame check sequence of a Generic Provisioning PDU."""
    crc = 0xFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xE0 if crc & 1 else crc >> 1
    return 0xFF - crc


def transition_byte(ms):
    """Milliseconds as the Generic Default Transition Time encoding (steps and resolution)."""
    for res, unit in enumerate((100, 1000, 10000, 600000)):
        if ms // unit <= 0x3E:
            return (res << 6) | (ms // unit)
    return 0xFE


def pb_adv(link, trans, gp):
    """The AD structure of one PB-ADV PDU."""
    body = struct.pack(">IB", link, trans) + gp
    return bytes((len(body) + 1, 0x29)) + body


def pb_segments(pdu):
    """Generic Provisioning transaction start and continuations of one provisioning PDU."""
    first, rest = pdu[:20], pdu[20:]
    conts = [rest[i:i + 23] for i in range(0, len(rest), 23)]
    out = [bytes((len(conts) << 2,)) + struct.pack(">HB", len(pdu), fcs(pdu)) + first]
    out += [bytes(((i + 1) << 2 | 0x02,)) + c for i, c in enumerate(conts)]
    return out


def node_dump(n):
    ep = n.ep
    return {"kind": n.kind, "uuid": n.uuid.hex(), "mac": n.mac.hex(),
            "net_key": n.net_key.hex() if n.net_key else None, "dev_key": n.dev_key.hex() if n.dev_key else None,
            "iv": n.iv, "addr": ep.addr, "seq": ep.seq, "rpl": {str(k): v for k, v in ep.rpl.items()},
            "rpl_iv": {str(k): v for k, v in ep.rpl_iv.items()}, "app_keys": {str(k): v.hex() for k, v in n.app_keys.items()},
            "binds": [[e, m, sorted(v)] for (e, m), v in n.binds.items()],
            "subs": [[e, m, v] for (e, m), v in n.subs.items()],
            "state": [[e, m, v.hex()] for (e, m), v in n.state.items()],
            "nettx": n.nettx, "ttl": n.ttl, "relay": list(n.relay), "beacon": n.beacon,
            "dps": {str(k): [t, v.hex()] for k, (t, v) in n.dps.items()}, "vendor_tid": n.vendor_tid}


def node_load(name, d):
    n = mn.Node(name, d["kind"], bytes.fromhex(d["uuid"]), bytes.fromhex(d["mac"]))
    n.net_key = bytes.fromhex(d["net_key"]) if d["net_key"] else None
    n.dev_key = bytes.fromhex(d["dev_key"]) if d["dev_key"] else None
    n.iv, n.ep.addr, n.ep.seq = d["iv"], d["addr"], d["seq"]
    n.ep.rpl = {int(k): v for k, v in d["rpl"].items()}
    n.ep.rpl_iv = {int(k): v for k, v in d["rpl_iv"].items()}
    n.app_keys = {int(k): bytes.fromhex(v) for k, v in d["app_keys"].items()}
    n.binds = {(e, m): set(v) for e, m, v in d["binds"]}
    n.subs = {(e, m): list(v) for e, m, v in d["subs"]}
    n.state = {(e, m): bytes.fromhex(v) for e, m, v in d["state"]}
    n.nettx, n.ttl, n.relay, n.beacon = d["nettx"], d["ttl"], tuple(d["relay"]), d["beacon"]
    n.dps = {int(k): (t, bytes.fromhex(v)) for k, (t, v) in d["dps"].items()}
    n.vendor_tid = d["vendor_tid"]
    return n


class Air:
    def __init__(self, sim, m, state_dir=None):
        self.sim, self.m = sim, m
        self.nodes = {}                       # name -> mesh_net.Node
        self.stack = mn.Provisioner(net_key=bytes(16))
        self.frames = []                      # text2pcap lines
        self.vendor_parts = b""               # pieces of a vendor send before its final one
        self.left = []                        # nodes reset by the last send, to beacon
        self.beacon_period = BEACON_PERIOD
        self.timer = None
        self.path = os.path.join(state_dir, "mesh.json") if state_dir else None
        self.pcap_path = os.path.join(state_dir, "mesh.pcap") if state_dir else None
        self.capture_path = os.path.join(state_dir, "mesh_air.txt") if state_dir else None
        self.load()

    def log(self, text):
        self.m.log(text)

    # -- the NCP's network as the stack sees it --------------------------------------------------
    def sync_in(self):
        m, st = self.m, self.stack
        st.net_key = m.netkey or bytes(16)
        st.iv = m.iv_index
        st.ep.addr = m.own_addr or 0x0001
        st.ep.seq = m.seq & 0xFFFFFF
        st.app_keys = {0: m.appkey} if m.appkey else {}
        st.dev_keys = {addr: key for key, addr, _ in m.ddb.values()}

    def sync_out(self):
        self.m.seq = self.stack.ep.seq

    # -- state across restarts ---------------------------------------------------------------------
    def save(self):
        if not self.path:
            return
        m = self.m
        out = {"ncp": {"networks": m.networks, "netkey": m.netkey.hex() if m.netkey else None,
                       "appkey": m.appkey.hex() if m.appkey else None, "iv_index": m.iv_index,
                       "iv_state": m.iv_state, "seq": m.seq, "own_addr": m.own_addr, "next_addr": m.next_addr,
                       "ddb": [[u.hex(), k.hex(), a, e] for u, (k, a, e) in m.ddb.items()],
                       "rpl": {str(k): v for k, v in self.stack.ep.rpl.items()},
                       "rpl_iv": {str(k): v for k, v in self.stack.ep.rpl_iv.items()}},
               "nodes": {name: node_dump(n) for name, n in self.nodes.items()}}
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write(json.dumps(out))     # the C encoder: a save follows every command
        os.replace(tmp, self.path)

    def load(self):
        if not self.path or not os.path.exists(self.path):
            return
        with open(self.path) as f:
            data = json.load(f)
        m, n = self.m, data["ncp"]
        m.networks, m.iv_index, m.iv_state, m.seq = n["networks"], n["iv_index"], n["iv_state"], n["seq"]
        m.netkey = bytes.fromhex(n["netkey"]) if n["netkey"] else None
        m.appkey = bytes.fromhex(n["appkey"]) if n["appkey"] else None
        m.own_addr, m.next_addr = n["own_addr"], n["next_addr"]
        m.ddb = {bytes.fromhex(u): [bytes.fromhex(k), a, e] for u, k, a, e in n["ddb"]}
        self.stack.ep.rpl = {int(k): v for k, v in n["rpl"].items()}
        self.stack.ep.rpl_iv = {int(k): v for k, v in n["rpl_iv"].items()}
        for name, d in data["nodes"].items():
            self.nodes[name] = node_load(name, d)
        self.log(f"air loaded {len(self.nodes)} nodes iv {m.iv_index} seq {m.seq}")

    # -- nodes -------------------------------------------------------------------------------------
    def by_uuid(self, uuid):
        for n in self.nodes.values():
            if n.uuid == bytes(uuid):
                return n
        return None

    def by_addr(self, addr):
        for n in self.nodes.values():
            if n.provisioned and n.ep.addr <= addr < n.ep.addr + len(n.elements):
                return n
        return None

    def reaches(self, dst):
        """Whether a message to dst is one for the air's nodes (a node's element, a group, all)."""
        return self.by_addr(dst) is not None or (dst >= GROUP_MIN and any(n.provisioned for n in self.nodes.values()))

    def add(self, name, kind):
        if name in self.nodes:
            raise ValueError(f"node {name} exists")
        if kind not in mn.KINDS:
            raise ValueError(f"unknown kind {kind} (light, switch2, vendor)")
        h = zlib.crc32(name.encode()).to_bytes(4, "big")
        # company 0x07D0, four bytes of the name, the class word, the product id
        uuid = bytes((0xD0, 0x07)) + h + bytes(mn.KINDS[kind]["pid"]) + mn.KINDS[kind]["product"].encode()
        n = mn.Node(name, kind, uuid, bytes((0xDC, 0x23)) + h)
        self.nodes[name] = n
        self.log(f"air add {name} {kind} uuid {n.uuid.hex()}")
        self.beacon(n)
        self.save()
        return n

    # -- beacons -----------------------------------------------------------------------------------
    def beacon(self, n):
        """An unprovisioned node's beacon; the NCP reports it while it scans."""
        if n.provisioned:
            return
        oob = 0
        self.capture(n.mac, bytes((20, 0x2B, 0x00)) + n.uuid + struct.pack(">H", oob))
        if self.m.scanning:
            # OOB information, URI hash, bearer (advertising), address, address type, UUID array
            self.sim.event(0x15, 0x03, struct.pack("<HIB", oob, 0, 0) + bytes(reversed(n.mac)) + b"\x00" +
                           bytes((16,)) + n.uuid)

    def beacons(self):
        for n in list(self.nodes.values()):
            self.beacon(n)

    def scan(self, on):
        if self.timer:
            self.timer.cancel()
            self.timer = None
        if on:
            self.sim.later(self.beacons)
            self.arm()

    def arm(self):
        if not self.beacon_period:
            return

        def tick():
            with self.sim.lock:
                if self.timer is not t or not self.m.scanning or self.sim.stop_flag:
                    return
                self.beacons()
                self.arm()
        t = threading.Timer(self.beacon_period, tick)
        t.daemon = True
        self.timer = t
        t.start()

    # -- the air's capture ------------------------------------------------------------------------
    def capture(self, mac, ad):
        """One advertisement on the air, with its UTC time, as a text2pcap line: in the state folder's
        mesh_air.txt (kept across restarts, the older half moved to mesh_air.txt.1 past
        CAPTURE_MAX), else in memory (the last FRAMES_KEPT)."""
        t = time.time()
        line = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%06d " % (int(t * 1e6) % 1000000) + \
            lepcap.adv_line(mac, ad)
        if not self.capture_path:
            self.frames.append(line)
            del self.frames[:-FRAMES_KEPT]
            return
        with open(self.capture_path, "a") as f:
            f.write(line)
            full = f.tell() > CAPTURE_MAX
        if full:
            os.replace(self.capture_path, self.capture_path + ".1")

    def flush(self, mac):
        """The network PDUs the stack sent and heard since the last flush into the capture: sent ones
        from the NCP's address, heard ones from mac (the node that sent them)."""
        for way, pdu in self.stack.air:
            self.capture(bytes(reversed(self.sim.address)) if way == "tx" else mac, lepcap.mesh_message(pdu))
        self.stack.air = []

    def pcap(self):
        if not self.pcap_path:
            raise ValueError("no state folder")
        if not shutil.which("text2pcap"):
            raise ValueError("text2pcap is not installed")
        txt = self.pcap_path + ".txt"
        with open(txt, "w") as out:
            for part in (self.capture_path + ".1", self.capture_path):
                if os.path.exists(part):
                    with open(part) as f:
                        shutil.copyfileobj(f, out)
        subprocess.run(["text2pcap", "-q", "-l", "251", "-t", "%Y-%m-%dT%H:%M:%S.%f", txt, self.pcap_path],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.unlink(txt)
        return self.pcap_path

    def iv_beacon(self):
        """The NCP's Secure Network beacon after its IV index changed: the nodes follow it."""
        m = self.m
        if not m.netkey:
            return
        beacon = mc.secure_beacon(m.netkey, m.iv_index, 0x02 if m.iv_state else 0x00)
        self.capture(bytes(reversed(self.sim.address)), bytes((len(beacon) + 1, 0x2B)) + beacon)
        for n in self.nodes.values():
            if n.hear_beacon(beacon):
                self.log(f"air {n.name} iv {n.iv}")

    # -- provisioning ----------------------------------------------------------------------------
    def provision(self, s, node, addr):
        """PB-ADV with the node: the device key, or an error code of the device."""
        link = zlib.crc32(node.uuid) & 0xFFFFFFFF
        gw = bytes(reversed(self.sim.address))
        self.capture(gw, pb_adv(link, 0, b"\x03" + node.uuid))          # link open
        self.capture(node.mac, pb_adv(link, 0, b"\x07"))               # link ack
        tn = {"gw": 0, "dev": 0x80}
        failed = []
        orig = node.prov_pdu

        def traced(pdu):
            for seg in pb_segments(pdu):
                self.capture(gw, pb_adv(link, tn["gw"], seg))
            self.capture(node.mac, pb_adv(link, tn["gw"], b"\x01"))
            tn["gw"] += 1
            answers = orig(pdu)
            for a in answers:
                for seg in pb_segments(a):
                    self.capture(node.mac, pb_adv(link, tn["dev"], seg))
                self.capture(gw, pb_adv(link, tn["dev"], b"\x01"))
                tn["dev"] += 1
                if a[0] == 0x09:
                    failed.append(a[1])
            return answers

        node.prov_pdu = traced
        try:
            self.sync_in()
            dev_key = self.stack.provision(node, addr)
        finally:
            del node.prov_pdu
        self.capture(gw, pb_adv(link, 0, b"\x0B" + (b"\x00" if dev_key else b"\x02")))   # link close
        return dev_key if dev_key else (failed[0] if failed else 0x07)

    # -- sending and hearing ------------------------------------------------------------------------
    def send(self, dst, access, app_index=None):
        """One access message from the NCP on the air; the answers the stack heard."""
        self.sync_in()
        if (app_index if app_index is not None else dst) not in \
                (self.stack.app_keys if app_index is not None else self.stack.dev_keys):
            self.log(f"air tx {dst:04X} {access.hex()} dropped: no key")
            return []
        pdus = self.stack.send(dst, access, app_index)
        self.log(f"air tx {dst:04X} {access.hex()}")
        got, left = [], []
        for pdu in pdus:
            for n in list(self.nodes.values()):
                was = n.provisioned
                answers = n.hear_reset_aware(pdu)
                if n.provisioned:      # its acknowledgment, numbered after the answer it made
                    answers += mn.take_acks(n.net_key, n.iv, n.ep, n.ttl)
                elif was:
                    left.append(n)
                for answer in answers:
                    r = self.stack.hear(answer)
                    if r:
                        got.append((n, r))
                for ack in self.stack.acks():
                    n.hear(ack)
                self.flush(n.mac)
        self.sync_out()
        self.flush(bytes(6))
        for n, (src, _, acc, _) in got:
            self.log(f"air rx {src:04X} {acc.hex()}")
        for n in left:
            self.log(f"air {n.name} reset")
        self.left += left
        self.save()
        return [r for _, r in got]

    def beacon_left(self):
        """Nodes the network reset, unprovisioned again, beacon at once (after their last answer)."""
        left, self.left = self.left, []
        for n in left:
            self.beacon(n)

    def node_sends(self, n, pdus):
        """PDUs a node sends of its own: the messages the stack took."""
        self.sync_in()
        got = [r for r in (self.stack.hear(p) for p in pdus) if r]
        for ack in self.stack.acks():
            n.hear(ack)
        self.sync_out()
        self.flush(n.mac)
        for src, _, acc, _ in got:
            self.log(f"air rx {src:04X} {acc.hex()}")
        self.save()
        return got

    # -- events of what the stack heard -------------------------------------------------------------
    def deliver(self, got):
        """Model messages the stack heard that nobody waits for as a status: vendor messages."""
        for src, dst, access, kind in got:
            op, params = mn.split_opcode(access)
            if op > 0xFFFF and (op & 0xFFFF) == 0xD007:
                self.vendor_event(src, dst, op >> 16, params)

    def vendor_event(self, src, dst, op, params):
        n = self.by_addr(src)
        elem = src - n.ep.addr if n else 0
        parts = self.m.pieces(params)
        for i, part in enumerate(parts):
            final = 1 if i == len(parts) - 1 else 0
            # element index, vendor, model, source, destination, virtual index, key index, non-relayed,
            # opcode, final, payload
            self.sim.event(0x19, 0x00, struct.pack("<HHHHHBHBBB", elem, mn.COMPANY, 0x0005, src, dst, 0, 0, 0, op,
                                                   final) + bytes((len(part),)) + part)

    # -- control -----------------------------------------------------------------------------------
    def control(self, w):
        c = w[1]
        if c == "list":
            return json.dumps([{"name": n.name, "kind": n.kind, "uuid": n.uuid.hex(),
                                "addr": "%04x" % n.ep.addr if n.provisioned else None,
                                "bound": sorted("%d/%04x" % k if k[1] <= 0xFFFF else      # vendor: company, model
                                                "%d/%04x%04x" % (k[0], k[1] & 0xFFFF, k[1] >> 16)
                                                for k, v in n.binds.items() if v),
                                "subs": sorted({"%04x" % a for v in n.subs.values() for a in v}),
                                "seq": n.ep.seq, "iv": n.iv} for n in self.nodes.values()])
        if c == "add":
            n = self.add(w[2], w[3] if len(w) > 3 else (w[2] if w[2] in mn.KINDS else "light"))
            return "ok " + n.uuid.hex()
        if c == "frames" and len(w) == 2:
            return "ok " + self.pcap()
        n = self.nodes.get(w[2])  # no NAME: the command's usage
        if n is None:
            raise ValueError(f"no node {w[2]}")
        if c == "frames":
            return json.dumps(n.pdus[-200:])
        if c == "leave":
            n.reset_keys()
            n.state.clear()
            self.log(f"air leave {n.name}")
            self.beacon(n)
            self.save()
            return "ok"
        if c == "set":
            if not n.provisioned:
                raise ValueError(f"node {n.name} is not provisioned")
            dp, val = int(w[3]), w[4]
            if val in ("true", "false"):
                entry = bytes((dp, 1, 1 if val == "true" else 0))
            elif val.startswith("hex:"):
                raw = bytes.fromhex(val[4:])
                entry = bytes((dp, 0, len(raw))) + raw
            else:
                entry = bytes((dp, 2)) + struct.pack(">i", int(val, 0))
            payload = b"\x01" + entry
            n.apply_dps(payload)
            got = self.node_sends(n, n.vendor_report(payload, dst=self.m.own_addr or 0x0001))
            self.deliver(got)
            return "ok"
        return None


def install(sim, m):
    air = Air(sim, m, os.environ.get("BLE_NCP_STATE_DIR"))
    m.air = air
    old = dict(sim.handlers)

    def h(cls, cid, fn):
        """Registers a handler that answers a malformed payload with the invalid parameter result
        (and keeps the NCP running) in place of failing."""
        def guarded(s, p):
            try:
                return fn(s, p)
            except (struct.error, IndexError, ValueError, KeyError) as e:
                m.log(f"command {cls:02X}/{cid:02X} refused: {type(e).__name__} {e}")
                return struct.pack("<H", INVALID_PARAM)
        sim.handle(cls, cid, guarded)

    def ok_handle():
        hd = m.next_handle()
        return hd, OK + struct.pack("<I", hd)

    # -- network and keys: an empty key array lets the NCP make the key -------------------------
    def create_key(cid, field):
        def fn(s, p):
            rsp = old[(0x15, cid)](s, p)
            if not getattr(m, field):
                setattr(m, field, os.urandom(16))
            return rsp
        return fn

    def scan(cid, on):
        def fn(s, p):
            rsp = old[(0x15, cid)](s, p)
            air.scan(on)
            return rsp
        return fn

    # -- provisioning --------------------------------------------------------------------------
    def provision_node(s, node, addr, uuid):
        if node.provisioned:
            s.later(lambda: s.event(0x15, 0x01, struct.pack("<BB", 0, 2) + bytes((16,)) + uuid))
            return OK
        if len(m.ddb) >= m.capacity:
            return struct.pack("<H", DB_FULL)
        result = air.provision(s, node, addr)
        if isinstance(result, int):
            m.log(f"provision {addr:04X} failed {result:02X}")
            s.later(lambda: s.event(0x15, 0x01, struct.pack("<BB", 0, result) + bytes((16,)) + uuid))
            return OK
        m.ddb[uuid] = [result, addr, len(node.elements)]
        air.stack.ep.forget(addr, len(node.elements))     # the addresses' sequence numbers start anew
        m.log(f"provision {addr:04X}")
        air.save()
        s.later(lambda: s.event(0x15, 0x02, struct.pack("<H", addr) + bytes((16,)) + uuid))
        return OK

    def provision(s, p):
        _, addr, elems, _ = struct.unpack("<BHBB", p[:5])
        uuid = bytes(p[6:6 + p[5]])
        node = air.by_uuid(uuid)
        if node is None:
            return old[(0x15, 0x35)](s, p)
        return provision_node(s, node, addr, uuid)

    def provision_any(s, p):
        uuid = bytes(p[2:2 + p[1]])
        node = air.by_uuid(uuid)
        if node is None:
            return old[(0x15, 0x02)](s, p)
        addr = m.next_addr
        m.next_addr += 8
        return provision_node(s, node, addr, uuid)

    def ddb_delete(s, p):
        rsp = old[(0x15, 0x17)](s, p)
        air.save()
        return rsp

    # -- configuration client -------------------------------------------------------------------
    def config(cid, build, answer):
        """A configuration client request: build(p, node address) gives the access message,
        answer(s, handle, server, status access) sends the events of the answer."""
        fake = old.get((0x27, cid))

        def fn(s, p):
            server = struct.unpack("<H", p[2:4])[0]
            known = {a: u for u, (_, a, _) in m.ddb.items()}
            if air.by_addr(server) is None:
                if air.by_uuid(known.get(server, b"")) is None:
                    return fake(s, p)
                # a node of the air that left this address: the request goes out, nobody answers
                hd = m.next_handle()
                m.log(f"config {cid:02X} to {server:04X} handle {hd} unanswered")
                return OK + struct.pack("<I", hd)
            if server not in known:
                return struct.pack("<H", DB_NOT_FOUND)      # no device key for it
            hd = m.next_handle()
            access = build(bytes(p), server)
            m.log(f"config {cid:02X} to {server:04X} handle {hd}")

            def go():
                got = air.send(server, access)
                for src, _, acc, kind in got:
                    if kind == "dev":
                        answer(s, m.status_handle(hd), server, acc)
                air.deliver([g for g in got if g[3] == "app"])
                air.beacon_left()
            s.later(go)
            return OK + struct.pack("<I", hd)
        return fn

    def status_of(evt):
        def answer(s, hd, server, acc):
            op, params = mn.split_opcode(acc)
            st = params[0] if op not in (mn.OP_NETTX_STATUS, mn.OP_RESET_STATUS) and params else 0
            s.event(0x27, evt, struct.pack("<HIH", foundation_result(st), hd, server))
        return answer

    def model_id(p, at):
        vendor, model = struct.unpack("<HH", p[at:at + 4])
        return struct.pack("<H", model) if vendor == 0xFFFF else struct.pack("<HH", vendor, model)

    def key_indexes(net, app):
        return (net | (app << 12)).to_bytes(3, "little")

    def appkey(op):
        def build(p, server):
            app, net = struct.unpack("<HH", p[4:8])
            return mn.opcode_bytes(op) + key_indexes(net, app) + (m.appkey or bytes(16) if op == mn.OP_APPKEY_ADD else b"")
        return build

    def bind(op):
        def build(p, server):
            elem = server + p[4]
            return mn.opcode_bytes(op) + struct.pack("<HH", elem, struct.unpack("<H", p[5:7])[0]) + model_id(p, 7)
        return build

    def sub(op):
        def build(p, server):
            return mn.opcode_bytes(op) + struct.pack("<HH", server + p[4], struct.unpack("<H", p[9:11])[0]) + \
                model_id(p, 5)
        return build

    def pub_set(p, server):
        _, _, elem, vendor, model, addr, key, cred, ttl, period, count, interval = \
            struct.unpack("<HHBHHHHBBIBH", p[:23])
        if period % 600000 == 0 and period:
            per = 0xC0 | min(period // 600000, 63)
        elif period % 10000 == 0 and period:
            per = 0x80 | min(period // 10000, 63)
        elif period % 1000 == 0 and period:
            per = 0x40 | min(period // 1000, 63)
        else:
            per = min(period // 100, 63)
        retrans = (count & 7) | (max(interval // 50 - 1, 0) & 0x1F) << 3
        return mn.opcode_bytes(mn.OP_PUB_SET) + struct.pack("<HHHBBB", server + elem, addr, (key & 0xFFF) | (cred & 1) << 12,
                                                            ttl, per, retrans) + model_id(p, 5)

    def sub_list_get(p, server):
        vendor = struct.unpack("<H", p[5:7])[0]
        op = 0x8029 if vendor == 0xFFFF else 0x802B
        return mn.opcode_bytes(op) + struct.pack("<H", server + p[4]) + model_id(p, 5)

    def sub_list(s, hd, server, acc):
        op, params = mn.split_opcode(acc)
        st = params[0] if params else 1
        body = params[1 + 2 + (2 if op == 0x802A else 4):] if not st else b""
        for part in m.pieces(body):
            s.event(0x27, 0x0C, struct.pack("<I", hd) + bytes((len(part),)) + part)
        s.event(0x27, 0x0D, struct.pack("<HIH", foundation_result(st), hd, server))

    def dcd(s, hd, server, acc):
        _, params = mn.split_opcode(acc)
        page, data = params[0], params[1:]
        for part in m.pieces(data):
            s.event(0x27, 0x19, struct.pack("<IB", hd, page) + bytes((len(part),)) + part)
        s.event(0x27, 0x1A, struct.pack("<HIH", 0, hd, server))

    def nettx_set(p, server):
        count, interval = p[4], struct.unpack("<H", p[5:7])[0]
        return mn.opcode_bytes(mn.OP_NETTX_SET) + bytes(((count & 7) | (max(interval // 10 - 1, 0) & 0x1F) << 3,))

    def nettx_status(s, hd, server, acc):
        v = acc[-1]
        s.event(0x27, 0x14, struct.pack("<HIBH", 0, hd, v & 7, ((v >> 3) + 1) * 10))

    def relay_set(p, server):
        value, count, interval = p[4], p[5], struct.unpack("<H", p[6:8])[0]
        return mn.opcode_bytes(mn.OP_RELAY_SET) + bytes((value, (count & 7) | (max(interval // 10 - 1, 0) & 0x1F) << 3))

    def relay_status(s, hd, server, acc):
        v, r = acc[2], acc[3]
        s.event(0x27, 0x13, struct.pack("<HIBBH", 0, hd, v, r & 7, ((r >> 3) + 1) * 10))

    def value_status(evt):
        def answer(s, hd, server, acc):
            s.event(0x27, evt, struct.pack("<HIB", 0, hd, acc[-1]))
        return answer

    def fixed(op, tail=b""):
        return lambda p, server: mn.opcode_bytes(op) + tail

    def one_byte(op, at=4):
        return lambda p, server: mn.opcode_bytes(op) + p[at:at + 1]

    h(0x15, 0x03, create_key(0x03, "netkey"))
    h(0x15, 0x07, create_key(0x07, "appkey"))
    h(0x15, 0x01, scan(0x01, True))
    h(0x15, 0x3A, scan(0x3A, False))
    h(0x15, 0x35, provision)
    h(0x15, 0x02, provision_any)
    h(0x15, 0x17, ddb_delete)
    h(0x27, 0x05, config(0x05, appkey(mn.OP_APPKEY_ADD), status_of(0x04)))
    h(0x27, 0x06, config(0x06, appkey(0x8000), status_of(0x04)))
    h(0x27, 0x08, config(0x08, bind(mn.OP_BIND), status_of(0x07)))
    h(0x27, 0x09, config(0x09, bind(0x803F), status_of(0x07)))
    h(0x27, 0x0C, config(0x0C, pub_set, status_of(0x0A)))
    h(0x27, 0x0E, config(0x0E, sub(mn.OP_SUB_ADD), status_of(0x0B)))
    h(0x27, 0x10, config(0x10, sub(mn.OP_SUB_DEL), status_of(0x0B)))
    h(0x27, 0x15, config(0x15, sub_list_get, sub_list))
    h(0x27, 0x1C, config(0x1C, one_byte(mn.OP_BEACON_SET), value_status(0x10)))
    h(0x27, 0x1E, config(0x1E, one_byte(mn.OP_TTL_SET), value_status(0x11)))
    h(0x27, 0x21, config(0x21, fixed(mn.OP_RELAY_GET), relay_status))
    h(0x27, 0x22, config(0x22, relay_set, relay_status))
    h(0x27, 0x24, config(0x24, nettx_set, nettx_status))
    h(0x27, 0x27, config(0x27, fixed(mn.OP_FRIEND_GET), value_status(0x16)))
    h(0x27, 0x28, config(0x28, one_byte(mn.OP_FRIEND_SET), value_status(0x16)))
    h(0x27, 0x2C, config(0x2C, lambda p, server: mn.opcode_bytes(mn.OP_COMP_GET) + p[4:5], dcd))
    h(0x27, 0x2D, config(0x2D, fixed(mn.OP_RESET), status_of(0x1B)))

    # -- generic client ----------------------------------------------------------------------------
    def server_status(s, client_model, typ, got):
        for src, _, acc, kind in got:
            op, params = mn.split_opcode(acc)
            # model, element index, client address, server address, remaining, flags, type, parameters
            s.event(0x1E, 0x00, struct.pack("<HHHHIHB", client_model, 0, m.own_addr, src, 0, 0, typ) +
                    bytes((len(params),)) + params)

    def generic_get(s, p):
        model, _, server, key, typ = struct.unpack("<HHHHB", p[:9])
        rsp = old[(0x1E, 0x00)](s, p)
        if not air.reaches(server) or model not in CLIENT:
            return rsp
        family = GET_TYPE.get(typ) if model == 0x1305 else None
        family = family or CLIENT[model][0][1]
        s.later(lambda: server_status(s, model, typ, air.send(server, mn.opcode_bytes(family[0]), key)))
        return rsp

    def generic_set(s, p):
        model, _, server, key, tid, trans, delay, flags, typ = struct.unpack("<HHHHBIHHB", p[:18])
        params = bytes(p[19:19 + p[18]])
        rsp = old[(0x1E, 0x01)](s, p)
        fams = [f for n, f in CLIENT.get(model, []) if n == len(params)]
        if not air.reaches(server) or not fams:
            return rsp
        family = fams[0]
        op = family[1] if flags & 1 else family[2]
        access = mn.opcode_bytes(op) + params + bytes((tid,))
        if trans or delay:
            access += bytes((transition_byte(trans), min(delay // 5, 255)))
        s.later(lambda: server_status(s, model, typ, air.send(server, access, key)))
        return rsp

    def vendor_send(s, p):
        dst, key, op, final, n = struct.unpack("<H", p[6:8])[0], struct.unpack("<H", p[9:11])[0], p[12], p[13], p[14]
        piece = bytes(p[15:15 + n])
        m.log(f"vendor send {dst:04X} op {op:02X} {' '.join('%02X' % b for b in piece)}")
        if not air.reaches(dst):
            return OK
        air.vendor_parts += piece
        if final:
            payload, air.vendor_parts = air.vendor_parts, b""
            access = mn.opcode_bytes(mn.vendor_op(op & 0x3F)) + payload
            s.later(lambda: air.deliver(air.send(dst, access, key)))
        return OK

    h(0x1E, 0x00, generic_get)
    h(0x1E, 0x01, generic_set)
    h(0x19, 0x00, vendor_send)

    def clear_rpl(s, p):
        rsp = old[(0x22, 0x2B)](s, p)
        air.stack.ep.forget(struct.unpack("<H", p[:2])[0])
        return rsp

    h(0x22, 0x2B, clear_rpl)

    # -- the NCP's state is saved after every command that may change it; a new IV index is
    # beaconed to the nodes ---------------------------------------------------------------------
    for key, fn in list(sim.handlers.items()):
        if key[0] in (0x0D, 0x14, 0x15, 0x22):
            def saving(s, p, fn=fn):
                iv = (m.iv_index, m.iv_state)
                rsp = fn(s, p)
                if (m.iv_index, m.iv_state) != iv:
                    air.iv_beacon()
                air.save()
                return rsp
            sim.handlers[key] = saving
    for first in (0xA2, 0xA7):
        ufn = sim.users.get(first)
        if ufn:
            def saving_user(s, data, ufn=ufn):
                out = ufn(s, data)
                air.save()
                return out
            sim.users[first] = saving_user

    # a restarted NCP scans no more until the host asks again
    prev_boot = sim.boot

    def boot():
        m.scanning = False
        air.scan(False)
        prev_boot()
    sim.boot = boot

    prev_control = m.sim.control_mesh

    def control_mesh(w):
        if len(w) > 1 and w[1] in ("list", "add", "set", "frames", "leave"):
            return air.control(w)
        return prev_control(w)

    sim.control_mesh = control_mesh
    return air
