"""The simulated network's devices.

Each device is data: its node descriptor fields and endpoints, each endpoint a set of ZCL server
clusters given as attribute tables {attribute id: [ZCL data type, value]}. The model answers what
a coordinator asks as the Zigbee Device Objects and the Zigbee Cluster Library specify:
Node/Active-EP/Simple descriptors, IEEE address, bind/unbind, management leave; Read, Write and
Configure Reporting, Default Response; the On/Off, Level Control, Color Control, IAS Zone,
Thermostat, Identify and Groups commands (each endpoint's group table); a private cluster 0xEF00 of data-point entries
(id, wire type, big-endian length, value). A state change produces a Report Attributes frame
to the coordinator's endpoint 1. Every frame a device receives is recorded.

Frames come in and go out as (profile, cluster, source endpoint, destination endpoint, payload);
the NCP wraps them into incomingMessageHandler callbacks (incoming_params).
"""

import struct

# ZCL statuses
SUCCESS, FAILURE, UNSUP_CLUSTER_COMMAND, UNSUP_GENERAL_COMMAND = 0x00, 0x01, 0x81, 0x82
MALFORMED_COMMAND, INVALID_VALUE, READ_ONLY = 0x80, 0x87, 0x88
INSUFFICIENT_SPACE, DUPLICATE_EXISTS, NOT_FOUND = 0x89, 0x8A, 0x8B
UNSUPPORTED_ATTRIBUTE, INVALID_DATA_TYPE, UNSUPPORTED_CLUSTER = 0x86, 0x8D, 0xC3
# ZDO statuses
ZDO_SUCCESS, ZDO_NOT_ACTIVE, ZDO_NOT_SUPPORTED = 0x00, 0x83, 0x84

HA_PROFILE = 0x0104
COORDINATOR_EP = 1

# Fixed-size ZCL data types: id -> (size, signed)
_FIXED = {0x08: (1, False), 0x09: (2, False), 0x0A: (3, False), 0x0B: (4, False),
          0x10: (1, False), 0x18: (1, False), 0x19: (2, False), 0x1A: (3, False), 0x1B: (4, False),
          0x20: (1, False), 0x21: (2, False), 0x22: (3, False), 0x23: (4, False),
          0x24: (5, False), 0x25: (6, False), 0x26: (7, False), 0x27: (8, False),
          0x28: (1, True), 0x29: (2, True), 0x2A: (3, True), 0x2B: (4, True),
          0x2C: (5, True), 0x2D: (6, True), 0x2E: (7, True), 0x2F: (8, True),
          0x30: (1, False), 0x31: (2, False), 0xE8: (2, False), 0xE9: (2, False),
          0xEA: (4, False), 0xF0: (8, False), 0xF1: (16, False)}
_STRING = {0x41, 0x42}  # octet and character strings, one length byte
# Analog types carry a reportable change in Configure Reporting
_ANALOG = set(range(0x20, 0x30)) | {0x38, 0x39, 0x3A, 0xE0, 0xE1, 0xE2}


def encode(dtype, value):
    """The value's bytes as the ZCL writes them (little-endian; strings with a length byte)."""
    if dtype in _STRING:
        raw = value.encode() if isinstance(value, str) else bytes(value)
        return bytes((len(raw),)) + raw
    size, signed = _FIXED[dtype]
    return int(value).to_bytes(size, "little", signed=signed)


def decode(dtype, buf, i):
    """(value, bytes used) of a value at buf[i]; ValueError when it does not fit."""
    if dtype in _STRING:
        if i >= len(buf) or i + 1 + buf[i] > len(buf):
            raise ValueError("short string")
        raw = bytes(buf[i + 1:i + 1 + buf[i]])
        return (raw.decode("latin-1") if dtype == 0x42 else raw), 1 + buf[i]
    if dtype not in _FIXED:
        raise ValueError("unknown type")
    size, signed = _FIXED[dtype]
    if i + size > len(buf):
        raise ValueError("short value")
    return int.from_bytes(buf[i:i + size], "little", signed=signed), size


class Endpoint:
    def __init__(self, ep, device_id, servers, clients=(), profile=HA_PROFILE):
        self.ep, self.profile, self.device_id = ep, profile, device_id
        self.servers = {c: {a: list(v) for a, v in attrs.items()} for c, attrs in servers.items()}
        self.clients = list(clients)
        self.groups = []  # group ids, in the order they were added

    def simple_descriptor(self):
        ins, outs = sorted(self.servers), self.clients
        return (struct.pack("<BHHBB", self.ep, self.profile, self.device_id, 0, len(ins)) +
                struct.pack(f"<{len(ins)}H", *ins) + bytes((len(outs),)) +
                struct.pack(f"<{len(outs)}H", *outs))


class Device:
    """One node. `kind` 1 router, 2 end device; `mains` decides the power source bits."""

    def __init__(self, name, eui64, node, endpoints, manufacturer_code=0x1234, kind=1, zone_type=None,
                 private_dps=None):
        self.name, self.eui64, self.node = name, eui64.lower(), node
        self.endpoints = {e.ep: e for e in endpoints}
        self.manufacturer_code, self.kind = manufacturer_code, kind
        self.zone_type = zone_type
        self.private_dps = dict(private_dps or {})  # dp id -> [wire type, value]
        self.joined = False
        self.seq = 0
        self.bindings = []
        self.reporting = {}  # (ep, cluster, attribute) -> (min, max)
        self.cie = None
        self.frames = []  # (profile, cluster, src ep, dst ep, payload) as received

    # -- helpers --------------------------------------------------------------------------------
    def _next_seq(self):
        self.seq = (self.seq + 1) & 0xFF
        return self.seq

    def attr(self, ep, cluster, attr_id):
        return self.endpoints[ep].servers[cluster][attr_id][1]

    def announce(self):
        """Device_annce (ZDO 0x0013): sequence, short address, IEEE address, capability."""
        cap = 0x8E if self.kind == 1 else 0x80
        return 0x0013, bytes((self._next_seq(),)) + struct.pack("<H", self.node) + \
            bytes.fromhex(self.eui64)[::-1] + bytes((cap,))

    # -- ZDO --------------------------------------------------------------------------------------
    def zdo(self, cluster, req):
        """Answers (cluster, payload) to a ZDO request; 'leave' in the list when the node leaves."""
        self.frames.append((0, cluster, 0, 0, bytes(req)))
        if not req:
            return []
        seq, me = req[0], struct.pack("<H", self.node)
        ok = bytes((seq, ZDO_SUCCESS))
        if cluster == 0x0002:  # Node_Desc_req
            logical = 1 if self.kind == 1 else 2
            mac = 0x8E if self.kind == 1 else 0x80
            desc = struct.pack("<BBBHBHHHB", logical, 0x40, mac, self.manufacturer_code, 0x52,
                               0x0052, 0x2C00, 0x0052, 0x00)
            return [(0x8002, ok + me + desc)]
        if cluster == 0x0005:  # Active_EP_req
            eps = sorted(self.endpoints)
            return [(0x8005, ok + me + bytes((len(eps),)) + bytes(eps))]
        if cluster == 0x0004:  # Simple_Desc_req
            e = self.endpoints.get(req[3]) if len(req) >= 4 else None
            if e is None:
                return [(0x8004, bytes((seq, ZDO_NOT_ACTIVE)) + me + b"\x00")]
            d = e.simple_descriptor()
            return [(0x8004, ok + me + bytes((len(d),)) + d)]
        if cluster == 0x0001:  # IEEE_addr_req
            return [(0x8001, ok + bytes.fromhex(self.eui64)[::-1] + me)]
        if cluster in (0x0021, 0x0022) and len(req) >= 13:  # Bind_req / Unbind_req
            entry = bytes(req[1:])
            if cluster == 0x0021:
                if entry not in self.bindings:
                    self.bindings.append(entry)
                return [(0x8021, ok)]
            if entry in self.bindings:
                self.bindings.remove(entry)
                return [(0x8022, ok)]
            return [(0x8022, bytes((seq, 0x88)))]  # NO_ENTRY
        if cluster == 0x0034:  # Mgmt_Leave_req
            self.joined = False
            return [(0x8034, ok), "leave"]
        return [(cluster | 0x8000, bytes((seq, ZDO_NOT_SUPPORTED)))]

    # -- ZCL --------------------------------------------------------------------------------------
    def zcl(self, profile, cluster, src_ep, dst_ep, frame):
        """Answer frames (profile, cluster, src ep, dst ep, payload) to one ZCL frame."""
        frame = bytes(frame)
        if dst_ep == 0xFF:
            # The broadcast endpoint: every endpoint that serves the cluster answers; one record.
            self.frames.append((profile, cluster, src_ep, dst_ep, frame))
            out = []
            for ep in sorted(self.endpoints):
                if cluster in self.endpoints[ep].servers:
                    out += self.zcl(profile, cluster, src_ep, ep, frame)
                    self.frames.pop()
            return out
        self.frames.append((profile, cluster, src_ep, dst_ep, frame))
        if len(frame) < 3:
            return []
        fc = frame[0]
        mfg = fc & 0x04
        i = 3 if mfg else 1
        if len(frame) < i + 2:
            return []
        seq, cmd, payload = frame[i], frame[i + 1], frame[i + 2:]
        to_client = fc & 0x08
        e = self.endpoints.get(dst_ep)
        out = []

        def reply(c, body, cluster_specific=False):
            rfc = (0x01 if cluster_specific else 0x00) | 0x08 | 0x10
            out.append((profile, cluster, dst_ep, src_ep, bytes((rfc, seq, c)) + body))

        def default(status):
            if not (fc & 0x10) or status != SUCCESS:
                reply(0x0B, bytes((cmd, status)))

        if e is None or cluster not in e.servers or to_client:
            if e is not None:
                default(UNSUPPORTED_CLUSTER)
            return out
        if mfg:
            default(UNSUP_CLUSTER_COMMAND if fc & 0x01 else UNSUP_GENERAL_COMMAND)
            return out
        attrs = e.servers[cluster]
        if not fc & 0x01:
            self._global(cmd, payload, attrs, reply, default, e.ep, cluster)
        elif cluster == 0x0004:
            self._groups(e, cmd, payload, reply, default)
        else:
            status = self._cluster_cmd(e, cluster, cmd, payload, out)
            default(status)
        return out

    def _global(self, cmd, payload, attrs, reply, default, ep, cluster):
        if cmd == 0x00:  # Read Attributes
            body = b""
            for j in range(0, len(payload) - 1, 2):
                a = struct.unpack_from("<H", payload, j)[0]
                if a in attrs:
                    t, v = attrs[a]
                    body += struct.pack("<HBB", a, SUCCESS, t) + encode(t, v)
                else:
                    body += struct.pack("<HB", a, UNSUPPORTED_ATTRIBUTE)
            reply(0x01, body)
        elif cmd in (0x02, 0x03, 0x05):  # Write Attributes (undivided, no response)
            fails, j, writes = b"", 0, []
            try:
                while j + 3 <= len(payload):
                    a, t = struct.unpack_from("<HB", payload, j)
                    v, n = decode(t, payload, j + 3)
                    j += 3 + n
                    if a not in attrs:
                        fails += struct.pack("<BH", UNSUPPORTED_ATTRIBUTE, a)
                    elif attrs[a][0] != t:
                        fails += struct.pack("<BH", INVALID_DATA_TYPE, a)
                    else:
                        writes.append((a, v))
            except ValueError:
                default(MALFORMED_COMMAND)
                return
            if not (cmd == 0x03 and fails):
                for a, v in writes:
                    attrs[a][1] = v
                    if cluster == 0x0500 and a == 0x0010:
                        self.cie = v
            if cmd != 0x05:
                reply(0x04, fails or bytes((SUCCESS,)))
        elif cmd == 0x06:  # Configure Reporting
            fails, j = b"", 0
            try:
                while j + 1 <= len(payload):
                    direction, a = payload[j], struct.unpack_from("<H", payload, j + 1)[0]
                    if direction != 0:
                        j += 5
                        continue
                    t = payload[j + 3]
                    mn, mx = struct.unpack_from("<HH", payload, j + 4)
                    j += 8
                    if t in _ANALOG:
                        _, n = decode(t, payload, j)
                        j += n
                    if a not in attrs:
                        fails += struct.pack("<BBH", UNSUPPORTED_ATTRIBUTE, 0, a)
                    else:
                        self.reporting[(ep, cluster, a)] = (mn, mx)
            except (ValueError, struct.error, IndexError):
                default(MALFORMED_COMMAND)
                return
            reply(0x07, fails or bytes((SUCCESS,)))
        elif cmd == 0x0B:  # Default Response from the coordinator
            return
        else:
            default(UNSUP_GENERAL_COMMAND)

    GROUPS_MAX = 16  # group table entries of an endpoint

    def _groups(self, e, cmd, p, reply, default):
        """Groups cluster commands on the endpoint's group table; a command with a response of its
        own answers with it, the others with a Default Response."""
        try:
            if cmd in (0x00, 0x05):  # Add Group, Add Group If Identifying: group id, name
                gid = struct.unpack_from("<H", p)[0]
                decode(0x42, p, 2)
                if cmd == 0x05 and not (0x0003 in e.servers and e.servers[0x0003].get(0, [0, 0])[1]):
                    return default(SUCCESS)
                status = DUPLICATE_EXISTS if gid in e.groups else \
                    INSUFFICIENT_SPACE if len(e.groups) >= self.GROUPS_MAX else SUCCESS
                if status == SUCCESS:
                    e.groups.append(gid)
                if cmd == 0x05:
                    return default(status)
                return reply(0x00, struct.pack("<BH", status, gid), True)
            if cmd == 0x01:  # View Group
                gid = struct.unpack_from("<H", p)[0]
                return reply(0x01, struct.pack("<BH", SUCCESS if gid in e.groups else NOT_FOUND, gid) + b"\x00", True)
            if cmd == 0x02:  # Get Group Membership: count, ids (none: every group)
                n = p[0]
                asked = struct.unpack_from(f"<{n}H", p, 1)
                held = [g for g in e.groups if not asked or g in asked]
                return reply(0x02, bytes((self.GROUPS_MAX - len(e.groups), len(held))) +
                             struct.pack(f"<{len(held)}H", *held), True)
            if cmd == 0x03:  # Remove Group
                gid = struct.unpack_from("<H", p)[0]
                status = SUCCESS if gid in e.groups else NOT_FOUND
                if status == SUCCESS:
                    e.groups.remove(gid)
                return reply(0x03, struct.pack("<BH", status, gid), True)
            if cmd == 0x04:  # Remove All Groups
                e.groups.clear()
                return default(SUCCESS)
            return default(UNSUP_CLUSTER_COMMAND)
        except (struct.error, IndexError, ValueError):
            return default(MALFORMED_COMMAND)

    def _cluster_cmd(self, e, cluster, cmd, p, out):
        """Runs a cluster command; its ZCL status. State changes report through `out`."""
        s = e.servers[cluster]
        changes = []

        def put(c, a, v):
            if c in e.servers and a in e.servers[c] and e.servers[c][a][1] != v:
                e.servers[c][a][1] = v
                changes.append((c, a))

        try:
            if cluster == 0x0006:
                if cmd > 2:
                    return UNSUP_CLUSTER_COMMAND
                put(0x0006, 0, {0: 0, 1: 1, 2: 1 - s[0][1]}[cmd])
            elif cluster == 0x0008:
                if cmd in (0x00, 0x04):
                    level = p[0]
                    struct.unpack_from("<H", p, 1)
                    put(0x0008, 0, level)
                    if cmd == 0x04:
                        put(0x0006, 0, 1 if level > 1 else 0)
                else:
                    return UNSUP_CLUSTER_COMMAND
            elif cluster == 0x0300:
                if cmd == 0x00:
                    put(0x0300, 0, p[0]); struct.unpack_from("<BH", p, 1)
                elif cmd == 0x03:
                    put(0x0300, 1, p[0]); struct.unpack_from("<H", p, 1)
                elif cmd == 0x06:
                    struct.unpack_from("<BBH", p)
                    put(0x0300, 0, p[0])
                    put(0x0300, 1, p[1])
                elif cmd == 0x07:
                    x, y, _ = struct.unpack_from("<HHH", p)
                    put(0x0300, 3, x)
                    put(0x0300, 4, y)
                elif cmd == 0x0A:
                    t, _ = struct.unpack_from("<HH", p)
                    put(0x0300, 7, t)
                else:
                    return UNSUP_CLUSTER_COMMAND
            elif cluster == 0x0500:
                if cmd != 0x00:
                    return UNSUP_CLUSTER_COMMAND
                code, zone_id = p[0], p[1]
                if code == 0:
                    s[0x0011][1] = zone_id
                    s[0x0000][1] = 1
                return SUCCESS
            elif cluster == 0x0201:
                if cmd != 0x00:
                    return UNSUP_CLUSTER_COMMAND
                mode, amount = p[0], struct.unpack_from("<b", p, 1)[0]
                if mode > 2:
                    return INVALID_VALUE
                if mode in (0, 2):
                    put(0x0201, 0x0012, s[0x0012][1] + amount * 10)
            elif cluster == 0x0003:
                if cmd == 0x00:
                    put(0x0003, 0, struct.unpack_from("<H", p)[0])
                elif cmd != 0x01:
                    return UNSUP_CLUSTER_COMMAND
                elif s[0][1]:
                    out.append((e.profile, 0x0003, e.ep, COORDINATOR_EP,
                                bytes((0x19, self._next_seq(), 0x00)) + struct.pack("<H", s[0][1])))
            elif cluster == 0xEF00:
                return self._private(e, cmd, p, out)
            else:
                return UNSUP_CLUSTER_COMMAND
        except (struct.error, IndexError):
            return MALFORMED_COMMAND
        for c, a in changes:
            out.append(self.report_frame(e.ep, c, [a]))
        return SUCCESS

    # -- private data-point cluster ---------------------------------------------------------------
    @staticmethod
    def dp_entry(dp, wire, value):
        if wire == 1 or wire == 4:
            raw = bytes((int(value) & 0xFF,))
        elif wire == 2:
            raw = int(value).to_bytes(4, "big", signed=True)
        elif wire == 5:
            raw = int(value).to_bytes(4, "big")
        elif wire == 3:
            raw = value.encode()
        else:
            raw = bytes(value)
        return struct.pack(">BBH", dp, wire, len(raw)) + raw

    def _private(self, e, cmd, p, out):
        if cmd == 0x03:  # query all: every DP, answered as a query's report
            body = b"".join(self.dp_entry(d, *v) for d, v in sorted(self.private_dps.items()))
            out.append(self._private_frame(e, 0x0A, body))
            return SUCCESS
        if cmd != 0x00:
            return UNSUP_CLUSTER_COMMAND
        j, changed = 0, b""
        while j + 4 <= len(p):
            dp, wire, n = struct.unpack_from(">BBH", p, j)
            raw = p[j + 4:j + 4 + n]
            if len(raw) != n:
                return MALFORMED_COMMAND
            j += 4 + n
            if dp not in self.private_dps or self.private_dps[dp][0] != wire:
                continue
            if wire == 2:
                v = int.from_bytes(raw, "big", signed=True)
            elif wire in (1, 4, 5):
                v = int.from_bytes(raw, "big")
            elif wire == 3:
                v = raw.decode("latin-1")
            else:
                v = raw
            self.private_dps[dp][1] = v
            changed += self.dp_entry(dp, wire, v)
        if j != len(p):
            return MALFORMED_COMMAND
        if changed:
            out.append(self._private_frame(e, 0x02, changed))
        return SUCCESS

    def _private_frame(self, e, cmd, body):
        return (e.profile, 0xEF00, e.ep, COORDINATOR_EP, bytes((0x09, self._next_seq(), cmd)) + body)

    # -- state changes at the device ----------------------------------------------------------------
    def report_frame(self, ep, cluster, attr_ids):
        """Report Attributes (0x0A) of the given attributes to the coordinator."""
        attrs = self.endpoints[ep].servers[cluster]
        body = b"".join(struct.pack("<HB", a, attrs[a][0]) + encode(*attrs[a]) for a in attr_ids)
        return (self.endpoints[ep].profile, cluster, ep, COORDINATOR_EP,
                bytes((0x18, self._next_seq(), 0x0A)) + body)

    def set(self, ep, cluster, attr_id, value):
        """A local change (a press, a measurement): the frames it sends."""
        if cluster == 0xEF00:
            wire = self.private_dps[attr_id][0]
            self.private_dps[attr_id][1] = value
            return [self._private_frame(self.endpoints[ep], 0x02, self.dp_entry(attr_id, wire, value))]
        a = self.endpoints[ep].servers[cluster][attr_id]
        a[1] = value
        if cluster == 0x0500 and attr_id == 0x0002:  # Zone Status Change Notification
            zone_id = self.endpoints[ep].servers[0x0500][0x0011][1]
            return [(self.endpoints[ep].profile, 0x0500, ep, COORDINATOR_EP,
                     bytes((0x19, self._next_seq(), 0x00)) + struct.pack("<HBBH", value, 0, zone_id, 0))]
        return [self.report_frame(ep, cluster, [attr_id])]

    def press(self, ep):
        """A key press of a scene switch: the On/Off cluster's key command 0xFE from the key's
        endpoint to the coordinator, client to server, no default response asked. The same frame at
        every press: the key, not a state, is what it tells."""
        return (self.endpoints[ep].profile, 0x0006, ep, COORDINATOR_EP, bytes((0x11, self._next_seq(), 0xFE)))

    def enroll_request(self, ep):
        """IAS Zone Enroll Request (server to client 0x01): zone type and manufacturer code."""
        zt = self.endpoints[ep].servers[0x0500][0x0001][1]
        return (self.endpoints[ep].profile, 0x0500, ep, COORDINATOR_EP,
                bytes((0x19, self._next_seq(), 0x01)) + struct.pack("<HH", zt, self.manufacturer_code))


BLOCK_CLUSTER = 0xED00
PKT_NOTIFY, PKT_NOTIFY_RSP, PKT_BLOCK_REQ, PKT_BLOCK_RSP, PKT_RESULT, PKT_RESULT_RSP = range(6)


class BlockDevice(Device):
    """A device with block transfer (cluster 0xED00): payloads larger than one frame travel as a
    notify, block requests of the receiver, blocks with an 8-bit sum, and a result with its answer.
    Multi-byte fields are little-endian. Received payloads land in `payloads` once confirmed;
    `results` holds the statuses of the device's own transfers."""

    def __init__(self, *args, block_max=50, **kw):
        super().__init__(*args, **kw)
        self.block_max = block_max  # the block length this device asks for
        self.incoming = {}  # transfer id -> dict(total, cluster, ft, cmd, buf)
        self.outgoing = {}  # transfer id -> dict(cluster, ft, cmd, data)
        self.payloads = []  # (cluster, frame type, command, bytes)
        self.results = []   # (transfer id, status)
        self.next_id = 0

    def _pkt(self, kind, body):
        return (HA_PROFILE, BLOCK_CLUSTER, 1, COORDINATOR_EP, bytes((0x19, self._next_seq(), kind)) + body)

    @staticmethod
    def block_sum(data):
        return sum(data) & 0xFF

    def send_large(self, cluster, ft, cmd, data):
        """Starts a transfer of data to the coordinator: the notify frame."""
        self.next_id = (self.next_id + 1) & 0xFFFF
        tid = self.next_id
        self.outgoing[tid] = {"cluster": cluster, "ft": ft, "cmd": cmd, "data": bytes(data)}
        return self._pkt(PKT_NOTIFY, struct.pack("<HI4xHBB2x", tid, len(data), cluster, ft, cmd))

    def zcl(self, profile, cluster, src_ep, dst_ep, frame):
        frame = bytes(frame)
        if cluster != BLOCK_CLUSTER or len(frame) < 3 or not frame[0] & 0x01:
            return super().zcl(profile, cluster, src_ep, dst_ep, frame)
        self.frames.append((profile, cluster, src_ep, dst_ep, frame))
        kind, p = frame[2], frame[3:]
        out = []
        if kind == PKT_NOTIFY and len(p) == 16:
            tid, total, clu, ft, cmd = struct.unpack("<HI4xHBB2x", p)
            status = 2 if total == 0 else 0
            if status == 0:
                self.incoming[tid] = {"total": total, "cluster": clu, "ft": ft, "cmd": cmd, "buf": b""}
            out.append(self._pkt(PKT_NOTIFY_RSP, bytes((status,)) + p))
            if status == 0:
                out.append(self._pkt(PKT_BLOCK_REQ, struct.pack("<HIB", tid, 0, self.block_max)))
        elif kind == PKT_BLOCK_RSP and len(p) >= 3:
            tid = struct.unpack_from("<H", p, 1)[0]
            n = p[7] if len(p) >= 9 else 0
            if len(p) < 9 or len(p) != 9 + n or p[0] != 0 or self.block_sum(p[8:8 + n]) != p[8 + n]:
                out.append(self._pkt(PKT_RESULT, struct.pack("<BH2x", 1, tid)))
            elif tid not in self.incoming:
                out.append(self._pkt(PKT_RESULT, struct.pack("<BH2x", 2, tid)))
            else:
                t = self.incoming[tid]
                off = struct.unpack_from("<I", p, 3)[0]
                if off == len(t["buf"]) and n <= t["total"] - off:
                    t["buf"] += p[8:8 + n]
                    if len(t["buf"]) == t["total"]:
                        out.append(self._pkt(PKT_RESULT, struct.pack("<BH2x", 0, tid)))
                    else:
                        out.append(self._pkt(PKT_BLOCK_REQ, struct.pack("<HIB", tid, len(t["buf"]),
                                                                        self.block_max)))
        elif kind == PKT_RESULT_RSP and len(p) == 4:
            t = self.incoming.pop(struct.unpack_from("<H", p)[0], None)
            if t and len(t["buf"]) == t["total"]:
                self.payloads.append((t["cluster"], t["ft"], t["cmd"], t["buf"]))
        elif kind == PKT_NOTIFY_RSP and len(p) == 17:
            if p[0] != 0:
                self.outgoing.pop(struct.unpack_from("<H", p, 1)[0], None)
        elif kind == PKT_BLOCK_REQ and len(p) == 7:
            tid, off, mx = struct.unpack("<HIB", p)
            t = self.outgoing.get(tid)
            if t is None or off > len(t["data"]):
                out.append(self._pkt(PKT_BLOCK_RSP, struct.pack("<BH6x", 1, tid)))
            else:
                d = t["data"][off:off + mx]
                out.append(self._pkt(PKT_BLOCK_RSP, struct.pack("<BHIB", 0, tid, off, len(d)) + d +
                                     bytes((self.block_sum(d),))))
        elif kind == PKT_RESULT and len(p) == 5:
            status, tid = struct.unpack("<BH2x", p)
            if self.outgoing.pop(tid, None) is not None:
                self.results.append((tid, status))
            out.append(self._pkt(PKT_RESULT_RSP, struct.pack("<H2x", tid)))
        return out


OTA_CLUSTER = 0x0019
OTA_IMAGE_NOTIFY, OTA_QUERY_NEXT, OTA_QUERY_NEXT_RSP, OTA_BLOCK_REQ = 0x00, 0x01, 0x02, 0x03
OTA_BLOCK_RSP, OTA_END_REQ, OTA_END_RSP = 0x05, 0x06, 0x07


class OtaDevice(Device):
    """A device with an OTA client (cluster 0x0019, client side, on endpoint 1). An Image Notify of
    the coordinator makes it query the next image; an offered image is pulled from offset 0 in
    blocks of `block` bytes, each taken only at the offset reached so far; once whole, the device
    ends the upgrade and takes the new version when the server answers the end. `image` holds
    the fetched bytes, `version` the running firmware version. `hold` (bytes, once): the fetch
    stops when it has that many bytes, as when the device's next request went unanswered; a new
    offer starts it again from offset 0."""

    def __init__(self, *args, image_type=0x5401, version=0x00000100, block=48, **kw):
        super().__init__(*args, **kw)
        self.image_type, self.version, self.block = image_type, version, block
        self.offer = None  # (version, size) of the image being fetched
        self.image = b""
        self.hold = None  # bytes after which the fetch stops once

    def _ota(self, cmd, body):
        return (HA_PROFILE, OTA_CLUSTER, 1, COORDINATOR_EP, bytes((0x01, self._next_seq(), cmd)) + body)

    def query_next(self):
        """Query Next Image Request: field control 0, manufacturer code, image type, version."""
        return self._ota(OTA_QUERY_NEXT, struct.pack("<BHHI", 0, self.manufacturer_code, self.image_type,
                                                      self.version))

    def _block_req(self):
        ver, _ = self.offer
        return self._ota(OTA_BLOCK_REQ, struct.pack("<BHHIIB", 0, self.manufacturer_code, self.image_type, ver,
                                                     len(self.image), self.block))

    def zcl(self, profile, cluster, src_ep, dst_ep, frame):
        frame = bytes(frame)
        # Only cluster-specific frames of the server (to the client) without a manufacturer code.
        if cluster != OTA_CLUSTER or len(frame) < 3 or (frame[0] & 0x0D) != 0x09:
            return super().zcl(profile, cluster, src_ep, dst_ep, frame)
        self.frames.append((profile, cluster, src_ep, dst_ep, frame))
        cmd, p = frame[2], frame[3:]
        if cmd == OTA_IMAGE_NOTIFY:
            return [self.query_next()]
        if cmd == OTA_QUERY_NEXT_RSP and len(p) >= 13 and p[0] == SUCCESS:
            _, _, ver, size = struct.unpack_from("<HHII", p, 1)
            self.offer, self.image = (ver, size), b""
            return [self._block_req()]
        if cmd == OTA_BLOCK_RSP and self.offer and len(p) >= 14 and p[0] == SUCCESS:
            off, n = struct.unpack_from("<IB", p, 9)
            ver, size = self.offer
            if off == len(self.image) and len(p) == 14 + n and off + n <= size:
                self.image += p[14:14 + n]
            if len(self.image) < size:
                if self.hold is not None and len(self.image) >= self.hold:
                    self.hold = None
                    return []
                return [self._block_req()]
            return [self._ota(OTA_END_REQ, struct.pack("<BHHI", SUCCESS, self.manufacturer_code, self.image_type,
                                                        ver))]
        if cmd == OTA_END_RSP and self.offer and len(p) >= 8:
            self.version = struct.unpack_from("<I", p, 4)[0]
            self.offer = None
        return []


OTA_FILE_ID = 0x0BEEF11E
OTA_HEADER_LEN = 56


def ota_image(manufacturer_code, image_type, version, size):
    """A Zigbee OTA upgrade file: the 56-byte header (file identifier, header version 0x0100, no
    optional fields, stack version 2) and one upgrade-image element of `size` bytes."""
    body = struct.pack("<HI", 0x0000, size) + bytes((i * 7 + 3) & 0xFF for i in range(size))
    head = struct.pack("<IHHHHHIH", OTA_FILE_ID, 0x0100, OTA_HEADER_LEN, 0, manufacturer_code, image_type, version, 2)
    head += b"ncp_sim zoo OTA image".ljust(32, b"\0") + struct.pack("<I", OTA_HEADER_LEN + len(body))
    return head + body


def ota_device(name="ota", eui64="00158d0000000019", node=0x1019):
    """A plug whose firmware the coordinator's OTA server can update."""
    return OtaDevice(name, eui64, node, [Endpoint(1, 0x0051, {
        0x0000: basic("SimHome", "ota-plug"), 0x0003: {0x0000: [0x21, 0]}, 0x0006: {0x0000: [0x10, 0]}},
        clients=[OTA_CLUSTER])], manufacturer_code=0x1002)


def scene_switch(name="scene", eui64="00158d0000000022", node=0x1022):
    """A one-key scene switch (the Scene Selector device id 0x0004) of the kit's flag-digit scheme
    (flag 0, the standard mapping): each press sends its key command (`press`), whose data point
    the gateway reports at every press, with the same value each time."""
    return Device(name, eui64, node, [Endpoint(1, 0x0004, {
        0x0000: basic("_VN1000_sikoscsw", "scene-switch", power=3), 0x0001: {0x0020: [0x20, 30], 0x0021: [0x20, 200]},
        0x0003: {0x0000: [0x21, 0]}, 0x0004: {0x0000: [0x18, 0]}, 0x0005: {0x0000: [0x20, 0]}},
        clients=[0x0006])], kind=2)


def trans_dimmer(name="trdimmer", eui64="00158d0000000021", node=0x1021):
    """A dimmable light of a maker the gateway's own tables do not know ("SimTrans"): its product id
    comes from the cloud by manufacturer name and model id, its behaviour from a translation file."""
    return Device(name, eui64, node, [Endpoint(1, 0x0101, {
        0x0000: basic("SimTrans", "tr-dimmer"), 0x0003: {0x0000: [0x21, 0]}, 0x0004: {0x0000: [0x18, 0]},
        0x0005: {0x0000: [0x20, 0]}, 0x0006: {0x0000: [0x10, 0]},
        0x0008: {0x0000: [0x20, 254], 0x0011: [0x20, 0xFF], 0x4000: [0x20, 0xFF]}})])


def trans_light(name="trans", eui64="00158d0000000020", node=0x1020):
    """The PC run's translated dimmable light: the same maker's model as trans_dimmer, a device of
    its own on the network."""
    return trans_dimmer(name, eui64, node)


def block_device(name="blaster", eui64="00158d00000000b1", node=0x10B1, block_max=50):
    """An IR blaster with block transfer (its 0xE004 commands can be longer than one frame)."""
    return BlockDevice(name, eui64, node, [Endpoint(1, 0x0061, {
        0x0000: basic("SimHome", "ir-blaster"), 0x0003: {0x0000: [0x21, 0]},
        BLOCK_CLUSTER: {}, 0xE004: {}})], block_max=block_max)


def device_state(dev):
    """What a device keeps across a restart of the simulator (JSON-ready)."""
    return {"joined": dev.joined, "seq": dev.seq, "aps": getattr(dev, "aps_counter", 0), "cie": dev.cie,
            "bindings": [b.hex() for b in dev.bindings],
            "reporting": [[ep, c, a, mn, mx] for (ep, c, a), (mn, mx) in dev.reporting.items()],
            "attrs": [[ep, c, a, v[1]] for ep, e in dev.endpoints.items() for c, attrs in e.servers.items()
                      for a, v in attrs.items()],
            "dps": [[d, v[1]] for d, v in dev.private_dps.items()],
            "groups": [[ep, g] for ep, e in dev.endpoints.items() for g in e.groups]}


def device_restore(dev, st):
    """Applies a kept state to a device made from the zoo's table; unknown entries are skipped."""
    dev.joined = bool(st.get("joined"))
    dev.seq = int(st.get("seq", 0)) & 0xFF
    dev.aps_counter = int(st.get("aps", 0)) & 0xFF
    dev.cie = st.get("cie")
    dev.bindings = [bytes.fromhex(b) for b in st.get("bindings", [])]
    dev.reporting = {(ep, c, a): (mn, mx) for ep, c, a, mn, mx in st.get("reporting", [])}
    for ep, c, a, v in st.get("attrs", []):
        attrs = dev.endpoints.get(ep)
        attrs = attrs.servers.get(c, {}) if attrs else {}
        if a in attrs:
            attrs[a][1] = v
    for d, v in st.get("dps", []):
        if d in dev.private_dps:
            dev.private_dps[d][1] = v
    for ep, g in st.get("groups", []):
        if ep in dev.endpoints and g not in dev.endpoints[ep].groups:
            dev.endpoints[ep].groups.append(g)


def incoming_params(mtype, node, frame, aps_seq=0, lqi=0xC8, rssi=-40):
    """incomingMessageHandler (0x45) parameters of a frame (profile, cluster, src, dst, payload)."""
    profile, cluster, src, dst, payload = frame
    aps = struct.pack("<HHBBHHB", profile, cluster, src, dst, 0x0040, 0, aps_seq)
    return (bytes((mtype,)) + aps + struct.pack("<BbHBB", lqi, rssi, node, 0xFF, 0xFF) +
            bytes((len(payload),)) + payload)


def basic(manufacturer, model, app_version=0x40, power=1):
    return {0x0000: [0x20, 3], 0x0001: [0x20, app_version], 0x0004: [0x42, manufacturer],
            0x0005: [0x42, model], 0x0007: [0x30, power]}


def lights(n):
    """n further on/off lights like the zoo's, "bulk0" to "bulk<n-1>", for runs with many devices."""
    ident = {0x0000: [0x21, 0]}
    return [Device("bulk%d" % i, "00158d%010x" % (0x100000 + i), 0x4000 + i, [Endpoint(1, 0x0100, {
        0x0000: basic("SimHome", "onoff-light"), 0x0003: ident, 0x0004: {0x0000: [0x18, 0]},
        0x0005: {0x0000: [0x20, 0]}, 0x0006: {0x0000: [0x10, 0]}})]) for i in range(n)]


def zoo(manufacturers=None):
    """The seven devices of the PC run. `manufacturers` maps a device name to (manufacturer, model)
    in place of the defaults, so a run can give each the join path it wants.

    The default names take the gateway's join paths between them: the light and the colour light
    are another maker's ("SimHome"), identified by their device ids alone; the others carry the
    kit's manufacturer-name schemes: "_QXST" with the private-DP flag (the 0xEF00 device),
    "KORATEC-" + product id (the plug), "KORA-TEC" with a catalogue model id (the door), "_QXZB"
    (the thermostat) and a flag-digit name "_VN<hex digits>_<product id>" (the climate sensor,
    flag 0: the standard variant).
    The product ids and the model id are the gateway build's stand-in catalogue values."""
    m = {"light": ("SimHome", "onoff-light"), "color": ("SimHome", "color-light"),
         "plug": ("KORATEC-sikoplug", "meter-plug"), "door": ("KORA-TEC", "KT0003"),
         "climate": ("_VN1000_sikothsn", "th-sensor"), "thermostat": ("_QXZB01_sikotrmo", "thermostat"),
         "private": ("_QXST01_sikoprdp", "dp-device")}
    power_cfg = {0x0020: [0x20, 30], 0x0021: [0x20, 200]}
    ident = {0x0000: [0x21, 0]}
    return [
        Device("light", "00158d0000000001", 0x1001, [Endpoint(1, 0x0100, {
            0x0000: basic(*m["light"]), 0x0003: ident, 0x0004: {0x0000: [0x18, 0]},
            0x0005: {0x0000: [0x20, 0]}, 0x0006: {0x0000: [0x10, 0]}})]),
        Device("color", "00158d0000000002", 0x1002, [Endpoint(1, 0x010D, {
            0x0000: basic(*m["color"]), 0x0003: ident, 0x0004: {0x0000: [0x18, 0]},
            0x0005: {0x0000: [0x20, 0]}, 0x0006: {0x0000: [0x10, 0]},
            0x0008: {0x0000: [0x20, 254]},
            0x0300: {0x0000: [0x20, 0], 0x0001: [0x20, 0], 0x0003: [0x21, 0x616B],
                     0x0004: [0x21, 0x607D], 0x0007: [0x21, 250], 0x0008: [0x30, 0]}})]),
        Device("plug", "00158d0000000003", 0x1003, [Endpoint(1, 0x0051, {
            0x0000: basic(*m["plug"]), 0x0003: ident, 0x0006: {0x0000: [0x10, 0]},
            0x0702: {0x0000: [0x25, 0], 0x0300: [0x30, 0], 0x0301: [0x22, 1], 0x0302: [0x22, 100]},
            0x0B04: {0x0505: [0x21, 230], 0x0508: [0x21, 0], 0x050B: [0x29, 0],
                     0x0600: [0x21, 1], 0x0601: [0x21, 1], 0x0602: [0x21, 1], 0x0603: [0x21, 1000],
                     0x0604: [0x21, 1], 0x0605: [0x21, 1],
                     # AC alarm thresholds: voltage (V), current (mA, 16 A), active power (W).
                     0x0800: [0x19, 0], 0x0801: [0x29, 250], 0x0802: [0x29, 16000], 0x0803: [0x29, 3600]}})]),
        Device("door", "00158d0000000004", 0x1004, [Endpoint(1, 0x0402, {
            0x0000: basic(*m["door"], power=3), 0x0001: dict(power_cfg), 0x0003: ident,
            0x0500: {0x0000: [0x30, 0], 0x0001: [0x31, 0x0015], 0x0002: [0x19, 0],
                     0x0010: [0xF0, 0], 0x0011: [0x20, 0xFF], 0x0013: [0x20, 0]}})], kind=2),
        Device("climate", "00158d0000000005", 0x1005, [Endpoint(1, 0x0302, {
            0x0000: basic(*m["climate"], power=3), 0x0001: dict(power_cfg), 0x0003: ident,
            0x0402: {0x0000: [0x29, 2150]}, 0x0405: {0x0000: [0x21, 4500]}})], kind=2),
        Device("thermostat", "00158d0000000006", 0x1006, [Endpoint(1, 0x0301, {
            0x0000: basic(*m["thermostat"]), 0x0003: ident,
            0x0201: {0x0000: [0x29, 2000], 0x0012: [0x29, 2100], 0x001C: [0x30, 4]}})]),
        Device("private", "00158d0000000007", 0x1007, [Endpoint(1, 0x0051, {
            0x0000: basic(*m["private"]), 0xEF00: {}})],
            private_dps={1: [1, 0], 2: [2, 215], 3: [4, 0]}),
    ]


GENERATED_MAX = 255


def generated(model, index, manufacturers=None):
    """Device `index` (1 to 255) of a generated series of one zoo model: named MODEL-NNN, with an
    EUI-64 and a node id of its own that no zoo device and no other series has."""
    if not 1 <= index <= GENERATED_MAX:
        raise ValueError(f"index {index} outside 1..{GENERATED_MAX}")
    base = {d.name: d for d in zoo(manufacturers)}.get(model)
    if base is None:
        raise KeyError(f"no zoo model {model}")
    low = base.node & 0x3F
    base.name = f"{model}-{index:03d}"
    base.eui64 = f"00158d02{low:02x}{index:06x}"
    base.node = 0x4000 | (low << 8) | index
    base.model = model
    return base
