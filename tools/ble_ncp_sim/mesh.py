"""Mesh node of the simulated Bluetooth NCP: the provisioner's network, device database and
replay-protection list, the gateway's local models, simulated mesh devices that can be invited,
provisioned and configured, and the kit's user message 0xA7.

Written from the mesh command set of the NCP (classes 0x14 node, 0x15 provisioner, 0x19 vendor
model, 0x1E generic client, 0x22 test, 0x27 configuration client) and its events alone.

Control lines (through the simulator's standard input), each answered "ok":
  mesh device UUID MAC      an unprovisioned device (UUID 32 hex digits, MAC aa:bb:...) that
                            provisioning will find
  mesh beacon UUID [BEARER]  the device sends its unprovisioned beacon (bearer 0 advertising,
                            1 GATT; default 0)
  mesh capacity N           device database size (default 64)
  mesh networks N           networks reported at the next provisioner start
  mesh seq N                the sequence number of element 0 (24-bit space)
  mesh rpl refuse N         refuse the next N replay-list adds (status 1)
  mesh rpl short N          take one address less in the next N adds
  mesh noboot on|off        a reset is not followed by a boot event (a hung NCP)
  mesh vendor ADDR OP HEX [ELEM]  a device sends a vendor message (from element index ELEM of
                            the node, default 0)
  mesh node ADDR            a provisioned node at ADDR that answers configuration requests
  mesh dcd HEX              composition data page 0 the nodes answer with
  mesh piece N              subscription lists, composition data and vendor messages go in
                            events of at most N data bytes (0: whole)
  mesh skew N               the next N configuration statuses carry another request's handle
  mesh list|add|set|frames|leave ...  real SIG mesh nodes on the air (mesh_air.py)
Provisioning without an address gives the device the next of 0x0100, 0x0108, ...
The configuration client also answers relay and friend gets and sets of a node in the network,
and generic client and server publishes are logged.
"""

import struct

OK = b"\x00\x00"
DB_NOT_FOUND = 0x0C02
DB_FULL = 0x0C03


def res(code):
    return struct.pack("<H", code)


def hexs(b):
    return " ".join("%02X" % x for x in b)


class Mesh:
    def __init__(self, sim):
        self.sim = sim
        self.networks = 0
        self.netkey = None
        self.appkey = None
        # IV index 0x10 and 0xFFFF00 sequence numbers left, as the core's own answers give them
        self.iv_index = 0x10
        self.iv_state = 0
        self.seq = 0xFF
        self.own_addr = 0
        self.capacity = 64
        self.ddb = {}          # uuid bytes -> [devkey, addr, elements]
        self.rpl = []          # addresses the host asked the NCP to track
        self.rpl_refuse = 0
        self.rpl_short = 0
        self.noboot = False
        self.nettx = None
        self.ttl = None
        self.local_binds = []
        self.local_subs = []
        self.devices = {}      # uuid -> {"mac", "addr", "subs", "state"}
        self.handle = 0x100
        self.scanning = False
        # Composition data page 0 as the nodes answer it (company 0x07D0, product 1, version 2,
        # replay list size 5; "mesh dcd" gives one with elements).
        self.dcd = bytes((0xD0, 0x07, 0x01, 0x00, 0x02, 0x00, 0x05, 0x00))
        self.piece = 0
        self.skew = 0
        self.local_config = {}
        self.local_pubs = []
        self.next_addr = 0x0100  # addresses the NCP chooses when provisioning
        self.local_keys = []     # (type, index, network index) added by a restore

    def pieces(self, data):
        """data cut into the pieces the events carry (at least one, maybe empty)."""
        n = self.piece or max(len(data), 1)
        return [data[i:i + n] for i in range(0, len(data), n)] or [b""]

    def status_handle(self, hd):
        if self.skew:
            self.skew -= 1
            self.log(f"status handle skewed {hd}")
            return hd + 0x1000
        return hd

    def next_handle(self):
        self.handle += 1
        return self.handle

    def log(self, text):
        self.sim.log("mesh " + text)


def install(sim):
    m = Mesh(sim)
    sim.mesh = m
    h = sim.handle
    core_boot = sim.boot

    def boot():
        if m.noboot:
            sim.log("mesh boot withheld")
            return
        core_boot()
    sim.boot = boot

    # -- node (0x14) --------------------------------------------------------------------
    h(0x14, 0x0D, lambda s, p: OK + struct.pack("<IB", m.iv_index, m.iv_state))
    h(0x14, 0x0F, lambda s, p: OK + struct.pack("<I", 0x00FFFFFF - m.seq))
    h(0x14, 0x06, lambda s, p: OK)

    def request_ivupdate(s, p):
        # The IV index moves on and the sequence space starts again.
        m.iv_index += 1
        m.seq = 0
        m.log(f"ivupdate {m.iv_index}")
        return OK

    h(0x14, 0x0E, request_ivupdate)

    def soft_timer(s, p):
        t, handle, single = struct.unpack("<IBB", p[:6])
        m.log(f"soft timer {handle:02X} {t}")
        # The timer expires at once here: the host's steps follow one another without waiting.
        s.later(lambda: s.event(0x0C, 0x00, bytes((handle,))))
        return OK

    h(0x0C, 0x00, soft_timer)

    # -- provisioner (0x15) ---------------------------------------------------------------
    # The persistent store erased: the network and the device database are gone.
    def ps_erase_all(s, p):
        m.networks = 0
        m.ddb.clear()
        m.log("ps erase all")
        return OK

    h(0x0D, 0x01, ps_erase_all)

    def prov_init(s, p):
        s.later(lambda: s.event(0x15, 0x00, struct.pack("<BHI", m.networks, m.own_addr, m.iv_index)))
        return OK

    def scan(on):
        def fn(s, p):
            m.scanning = on
            m.log("scan " + ("start" if on else "stop"))
            return OK
        return fn

    def create_network(s, p):
        key = bytes(p[1:1 + p[0]])
        m.netkey, m.networks = key, 1
        m.log("create network")
        return OK + struct.pack("<H", 0)

    def create_appkey(s, p):
        m.appkey = bytes(p[3:3 + p[2]])
        m.log("create appkey")
        return OK + struct.pack("<HB", 0, 0)

    def ddb_get(s, p):
        uuid = bytes(p[1:1 + p[0]])
        e = m.ddb.get(uuid)
        if e is None:
            return res(DB_NOT_FOUND)
        return OK + e[0] + struct.pack("<HHB", 0, e[1], e[2])

    def ddb_delete(s, p):
        uuid = bytes(p[:16])
        if uuid not in m.ddb:
            return res(DB_NOT_FOUND)
        m.log(f"ddb delete {m.ddb[uuid][1]:04X}")
        del m.ddb[uuid]
        return OK

    def ddb_add(s, p):
        uuid, key = bytes(p[:16]), bytes(p[16:32])
        _, addr, elems = struct.unpack("<HHB", p[32:37])
        if len(m.ddb) >= m.capacity:
            m.log(f"ddb full {addr:04X}")
            return res(DB_FULL)
        m.ddb[uuid] = [key, addr, elems]
        m.log(f"ddb add {addr:04X}")
        return OK

    def ddb_list(s, p):
        def go():
            for uuid, (key, addr, elems) in list(m.ddb.items()):
                s.event(0x15, 0x09, uuid + struct.pack("<HB", addr, elems))
        s.later(go)
        return OK

    def provision_any(s, p):
        # network id, UUID array: the NCP chooses the address
        addr = m.next_addr
        m.next_addr += 8
        return provision_at(s, addr, 1, bytes(p[2:2 + p[1]]))

    def provision(s, p):
        _, addr, elems, _ = struct.unpack("<BHBB", p[:5])
        return provision_at(s, addr, elems, bytes(p[6:6 + p[5]]))

    def provision_at(s, addr, elems, uuid):
        dev = m.devices.get(uuid)
        if dev is None:
            s.later(lambda: s.event(0x15, 0x01, struct.pack("<BB", 0, 2) + bytes((16,)) + uuid))
            return OK
        if len(m.ddb) >= m.capacity:
            return res(DB_FULL)
        key = bytes((0xD0 + i) & 0xFF for i in range(16))
        m.ddb[uuid] = [key, addr, elems]
        dev["addr"] = addr
        m.log(f"provision {addr:04X}")
        s.later(lambda: s.event(0x15, 0x02, struct.pack("<H", addr) + bytes((16,)) + uuid))
        return OK

    def initialize_network(s, p):
        m.own_addr, iv = struct.unpack("<HI", p[:6])
        m.log(f"initialize network {m.own_addr:04X}")
        return OK

    def key_refresh_start(s, p):
        net, count = struct.unpack("<HB", p[:3])
        keys = struct.unpack("<%dH" % (p[3] // 2), p[4:4 + p[3]])
        m.log(f"key refresh {net} appkeys {count} {' '.join('%d' % k for k in keys)}")
        # the NCP runs the phases; the host hears their end
        s.later(lambda: s.event(0x15, 0x16, struct.pack("<HH", net, 0)))
        return OK

    h(0x15, 0x0B, key_refresh_start)
    h(0x15, 0x00, prov_init)
    h(0x15, 0x01, scan(True))
    h(0x15, 0x3A, scan(False))
    h(0x15, 0x03, create_network)
    h(0x15, 0x07, create_appkey)
    h(0x15, 0x0A, lambda s, p: OK)
    h(0x15, 0x16, ddb_get)
    h(0x15, 0x17, ddb_delete)
    h(0x15, 0x18, ddb_add)
    h(0x15, 0x19, ddb_list)
    h(0x15, 0x35, provision)
    h(0x15, 0x02, provision_any)
    h(0x15, 0x37, initialize_network)
    h(0x15, 0x41, lambda s, p: OK)

    # -- vendor model (0x19) and generic client (0x1E) -----------------------------------------
    def vendor_send(s, p):
        dst, op = struct.unpack("<H", p[6:8])[0], p[13]
        n = p[15]
        m.log(f"vendor send {dst:04X} op {op:02X} {hexs(p[16:16 + n])}")
        return OK

    def vendor_init(s, p):
        m.log(f"vendor init {p[7]} opcodes")
        return OK

    def device_at(addr):
        for d in m.devices.values():
            if d.get("addr") == addr:
                return d
        return None

    def server_status(s, model, server, params):
        # model, element index, client address, server address, remaining, flags, type, parameters
        s.later(lambda: s.event(0x1E, 0x00, struct.pack("<HHHHIHB", model, 0, m.own_addr, server, 0, 0, 0) +
                                bytes((len(params),)) + params))

    def generic_get(s, p):
        model, _, server, _, typ = struct.unpack("<HHHHB", p[:9])
        d = device_at(server)
        m.log(f"generic get {model:04X} {server:04X} type {typ:02X}")
        if d is not None:
            server_status(s, model, server, d["state"].get(model, b"\x00"))
        return OK

    def generic_set(s, p):
        model, _, server, _, tid, trans, delay, flags, typ = struct.unpack("<HHHHBIHHB", p[:18])
        params = bytes(p[19:19 + p[18]])
        m.log(f"generic set {model:04X} {server:04X} tid {tid} trans {trans} delay {delay} flags {flags} "
              f"type {typ:02X} {hexs(params)}")
        d = device_at(server)
        if d is not None:
            d["state"][model] = params
            server_status(s, model, server, params)
        return OK

    h(0x19, 0x00, vendor_send)
    h(0x19, 0x04, vendor_init)
    h(0x1E, 0x00, generic_get)
    h(0x1E, 0x01, generic_set)
    def generic_publish(side):
        def fn(s, p):
            model = struct.unpack("<H", p[:2])[0]
            m.log(f"generic {side} publish {model:04X} {hexs(bytes(p[2:]))}")
            return OK
        return fn

    h(0x1E, 0x02, generic_publish("client"))
    h(0x1F, 0x02, generic_publish("server"))
    h(0x1E, 0x04, lambda s, p: OK)
    h(0x1E, 0x10, lambda s, p: OK)

    # -- test class (0x22) ----------------------------------------------------------------
    def set_nettx(s, p):
        m.nettx = (p[0], p[1])
        m.log(f"nettx {p[0]} {p[1]}")
        return OK

    def bind_local(s, p):
        m.local_binds.append(struct.unpack("<HHHH", p[:8])[2:])
        return OK

    def sub_local(s, p):
        m.local_subs.append(struct.unpack("<HHHH", p[:8])[1:])
        return OK

    def set_local_config(s, p):
        cid, net = struct.unpack("<HH", p[:4])
        val = bytes(p[5:5 + p[4]])
        m.local_config[cid] = val
        m.log(f"local config {cid:04X} net {net} {hexs(val)}")
        if cid == 0x800C and val:
            m.ttl = val[0]
            m.log(f"ttl {val[0]}")
        return OK

    def get_local_config(s, p):
        cid = struct.unpack("<H", p[:2])[0]
        if cid == 0x800C:
            val = bytes((m.ttl if m.ttl is not None else 5,))
        else:
            val = m.local_config.get(cid, b"\x00")
        return OK + bytes((len(val),)) + val

    def set_local_pub(s, p):
        _, key, vendor, model, addr, ttl, period, retrans, cred = struct.unpack("<HHHHHBBBB", p[:14])
        m.local_pubs.append((model, addr))
        m.log(f"local pub {vendor:04X}/{model:04X} to {addr:04X} key {key} ttl {ttl} period {period} "
              f"retrans {retrans} cred {cred}")
        return OK

    def iv_update(s, p):
        m.log(f"iv update {p[0]}")
        if p[0]:
            m.iv_state = 1
        else:
            if m.iv_state:
                m.iv_index += 1
            m.iv_state = 0
        return OK

    def coex(s, p):
        mask, opts = struct.unpack("<II", p[:8])
        m.log(f"coex {mask:08X} {opts:08X}")
        return OK

    def add_local_key(s, p):
        # key type (0 network, 1 application), key, index, network index
        kind, idx, net = p[0], struct.unpack("<H", p[17:19])[0], struct.unpack("<H", p[19:21])[0]
        m.local_keys.append((kind, idx, net))
        if kind == 0:
            m.netkey, m.networks = bytes(p[1:17]), max(m.networks, 1)
        else:
            m.appkey = bytes(p[1:17])
        m.log(f"add local key {kind} {idx} net {net}")
        return OK

    def update_key(s, p):
        m.log(f"update local key {p[0]}")
        if p[0] == 0:
            m.netkey = bytes(p[1:17])
        else:
            m.appkey = bytes(p[1:17])
        return OK

    def set_iv(s, p):
        m.iv_index = struct.unpack("<I", p[:4])[0]
        m.log(f"set iv {m.iv_index}")
        return OK

    def set_seq(s, p):
        m.seq = struct.unpack("<I", p[2:6])[0]
        m.log(f"set seq {m.seq}")
        return OK

    def clear_rpl(s, p):
        m.log(f"clear rpl {struct.unpack('<H', p[:2])[0]:04X}")
        return OK

    h(0x22, 0x01, set_nettx)
    h(0x22, 0x05, lambda s, p: OK)
    h(0x22, 0x08, iv_update)
    h(0x22, 0x11, set_local_pub)
    h(0x20, 0x00, coex)
    h(0x22, 0x09, lambda s, p: OK)
    h(0x22, 0x0A, bind_local)
    h(0x22, 0x0C, sub_local)
    h(0x22, 0x18, set_local_config)
    h(0x22, 0x19, get_local_config)
    h(0x22, 0x1C, update_key)
    h(0x22, 0x1A, add_local_key)
    h(0x22, 0x1E, lambda s, p: OK + struct.pack("<I", m.seq))
    h(0x22, 0x26, set_iv)
    h(0x22, 0x27, set_seq)
    h(0x22, 0x2B, clear_rpl)

    # -- configuration client (0x27) --------------------------------------------------------
    def request(status_id, make=None):
        def fn(s, p):
            server = struct.unpack("<H", p[2:4])[0]
            hd = m.next_handle()
            m.log(f"config {status_id:02X} to {server:04X} handle {hd}")
            if make is not None:
                s.later(lambda: make(s, p, server, hd))
            return OK + struct.pack("<I", hd)
        return fn

    def status(cls_id):
        def make(s, p, server, hd):
            # result, handle, server address
            s.event(0x27, cls_id, struct.pack("<HIH", 0, m.status_handle(hd), server))
        return make

    def dcd(s, p, server, hd):
        # handle, page, data; then the end: result, handle, server
        for part in m.pieces(m.dcd):
            s.event(0x27, 0x19, struct.pack("<IB", hd, 0) + bytes((len(part),)) + part)
        s.event(0x27, 0x1A, struct.pack("<HIH", 0, hd, server))

    def subs(s, p, server, hd):
        d = device_at(server)
        addrs = b"".join(struct.pack("<H", a) for a in (d["subs"] if d else []))
        for part in m.pieces(addrs):
            s.event(0x27, 0x0C, struct.pack("<I", hd) + bytes((len(part),)) + part)
        s.event(0x27, 0x0D, struct.pack("<HIH", 0, hd, server))

    def sub_change(add):
        def make(s, p, server, hd):
            addr = struct.unpack("<H", p[9:11])[0]
            d = device_at(server)
            if d is not None:
                if add and addr not in d["subs"]:
                    d["subs"].append(addr)
                if not add and addr in d["subs"]:
                    d["subs"].remove(addr)
            s.event(0x27, 0x0B, struct.pack("<HIH", 0, m.status_handle(hd), server))
        return make

    def reset_node(s, p):
        server = struct.unpack("<H", p[2:4])[0]
        m.log(f"reset node {server:04X}")
        hd = m.next_handle()
        # A node of the network confirms with its reset status (result, handle, server).
        if device_at(server) is not None:
            s.later(lambda: s.event(0x27, 0x1B, struct.pack("<HIH", 0, m.status_handle(hd), server)))
        return OK + struct.pack("<I", hd)

    # Relay and friend states of a node: relay status (result, handle, relay, retransmit count,
    # retransmit interval), friend status (result, handle, friend); a node not in the network
    # stays silent.
    def node_state(server):
        d = device_at(server)
        return d["state"] if d is not None else None

    def relay(set_it):
        def make(s, p, server, hd):
            st = node_state(server)
            if st is None:
                return
            if set_it:
                st["relay"], st["relay_count"], st["relay_interval"] = p[4], p[5], struct.unpack("<H", p[6:8])[0]
            s.event(0x27, 0x13, struct.pack("<HIBBH", 0, m.status_handle(hd), st.get("relay", 0),
                                            st.get("relay_count", 0), st.get("relay_interval", 0)))
        return make

    def friend(set_it):
        def make(s, p, server, hd):
            st = node_state(server)
            if st is None:
                return
            if set_it:
                st["friend"] = p[4]
            s.event(0x27, 0x16, struct.pack("<HIB", 0, m.status_handle(hd), st.get("friend", 2)))
        return make

    h(0x27, 0x21, request(0x13, relay(False)))
    h(0x27, 0x22, request(0x13, relay(True)))
    h(0x27, 0x27, request(0x16, friend(False)))
    h(0x27, 0x28, request(0x16, friend(True)))
    def pub_set(s, p, server, hd):
        model, addr = struct.unpack("<HH", p[7:11])
        m.log(f"pub set {server:04X} model {model:04X} to {addr:04X}")
        s.event(0x27, 0x0A, struct.pack("<HIH", 0, m.status_handle(hd), server))

    h(0x27, 0x05, request(0x04, status(0x04)))
    h(0x27, 0x06, request(0x04, status(0x04)))
    h(0x27, 0x09, request(0x07, status(0x07)))
    h(0x27, 0x0C, request(0x0A, pub_set))
    h(0x27, 0x08, request(0x07, status(0x07)))
    h(0x27, 0x0E, request(0x0B, sub_change(True)))
    h(0x27, 0x10, request(0x0B, sub_change(False)))
    h(0x27, 0x15, request(0x0C, subs))
    h(0x27, 0x24, request(0x14, status(0x14)))
    h(0x27, 0x2C, request(0x19, dcd))
    h(0x27, 0x2D, reset_node)

    # -- the kit's user messages ------------------------------------------------------------
    def rpl(s, data):
        sub, n = data[1], data[2]
        addrs = [struct.unpack(">H", data[3 + 2 * i:5 + 2 * i])[0] for i in range(n)]
        if sub == 2:
            m.rpl = []
            m.log("rpl clear")
            return 0, bytes((0xA7, sub, 0, 0))
        if sub == 1:
            m.rpl = [a for a in m.rpl if a not in addrs]
            m.log(f"rpl delete {n}")
            return 0, bytes((0xA7, sub, 0, n))
        if m.rpl_refuse:
            m.rpl_refuse -= 1
            m.log(f"rpl refuse {n}")
            return 0, bytes((0xA7, sub, 1, 0))
        taken = n
        if m.rpl_short:
            m.rpl_short -= 1
            taken = max(0, n - 1)
        m.rpl += addrs[:taken]
        m.log(f"rpl add {n} took {taken}")
        return 0, bytes((0xA7, sub, 0, taken))

    def stack_reset(s, data):
        m.log("stack reset")
        m.networks, m.netkey, m.appkey, m.iv_index, m.seq = 0, None, None, 0, 0
        m.ddb, m.rpl = {}, []
        s.later(s.boot)
        return 0, b""

    sim.user(0xA7, rpl)
    sim.user(0xA2, stack_reset)

    # -- control ------------------------------------------------------------------------------
    def control_mesh(w):
        c = w[1]
        if c == "device":
            uuid = bytes.fromhex(w[2])
            mac = bytes(reversed(bytes.fromhex(w[3].replace(":", ""))))
            m.devices[uuid] = {"mac": mac, "addr": None, "subs": [], "state": {}}
        elif c == "beacon":
            uuid = bytes.fromhex(w[2])
            d = m.devices[uuid]
            bearer = int(w[3]) if len(w) > 3 else 0
            # OOB information, URI hash, bearer, address, address type, UUID array
            sim.event(0x15, 0x03, struct.pack("<HIB", 0, 0, bearer) + d["mac"] + b"\x00" + bytes((16,)) + uuid)
        elif c == "capacity":
            m.capacity = int(w[2])
        elif c == "seq":
            m.seq = int(w[2], 0)
        elif c == "networks":
            m.networks = int(w[2])
        elif c == "rpl":
            if w[2] == "refuse":
                m.rpl_refuse = int(w[3])
            else:
                m.rpl_short = int(w[3])
        elif c == "noboot":
            m.noboot = w[2] == "on"
        elif c == "vendor":
            addr, op = int(w[2], 16), int(w[3], 16)
            pl = bytes.fromhex(w[4])
            elem = int(w[5]) if len(w) > 5 else 0
            # element index, vendor, model, source, destination, virtual index, key index,
            # non-relayed, opcode, final, payload
            parts = m.pieces(pl)
            for i, part in enumerate(parts):
                final = 1 if i == len(parts) - 1 else 0
                sim.event(0x19, 0x00, struct.pack("<HHHHHBHBBB", elem, 0x07D0, 0x0005, addr + elem, m.own_addr, 0, 0,
                                                  0, op, final) + bytes((len(part),)) + part)
        elif c == "node":
            addr = int(w[2], 16)
            m.devices[struct.pack(">H", addr) * 8] = {"mac": bytes(6), "addr": addr, "subs": [], "state": {}}
        elif c == "dcd":
            m.dcd = bytes.fromhex("".join(w[2:]))
        elif c == "piece":
            m.piece = int(w[2])
        elif c == "skew":
            m.skew = int(w[2])
        else:
            return f"error unknown mesh command {c}"
        return "ok"

    sim.control_mesh = control_mesh

    # the nodes of the air (mesh_air): real provisioning, configuration and model messages
    import mesh_air
    mesh_air.install(sim, m)
