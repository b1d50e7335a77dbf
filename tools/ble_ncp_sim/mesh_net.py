"""The air of the simulated mesh: the NCP's provisioner stack and SIG mesh nodes exchanging real
Bluetooth Mesh PDUs (Mesh Profile 1.0.1, Mesh Model 1.0.1), from the specifications alone.

- PB-ADV provisioning: invite, capabilities, start (no OOB, FIPS P-256), public keys, confirmation,
  random, the encrypted provisioning data, complete; the device key both sides derive.
- Network PDUs through mesh_crypto: every message of the stack and the nodes is a network PDU under
  the network key and the IV index, unsegmented or in 12-byte segments with a segment
  acknowledgment; each side keeps its sequence number and a replay list (a sequence number not above
  the last one of a source is dropped).
- The nodes answer the foundation models (Composition Data, AppKey Add, Model App Bind,
  Subscription Add, Delete and Get, Network Transmit, Default TTL, Relay, Node Reset) and their
  servers (Generic OnOff, Light Lightness, Light CTL and CTL Temperature, Light HSL, the vendor model
  0x07D0/0x0004); an unbound model ignores application messages.

Node kinds, as data (KINDS, with the 8-character product id of UUID bytes 8-15): light (UUID bytes 6-7 0x10 0x15), switch2 (0x10 0x22, two OnOff
servers on two elements), vendor (the vendor model alone).

Every PDU is kept as (direction, network PDU) for a capture (AD type 0x2A in an advertisement).
"""

import os
import struct

from cryptography.hazmat.primitives.asymmetric import ec

import mesh_crypto as mc

COMPANY = 0x07D0
VENDOR_MODEL = (0x0004 << 16) | COMPANY

# element models (SIG 16-bit ids, vendor ids as u32) of each kind; the primary element first
KINDS = {
    "light": {"pid": (0x10, 0x15), "product": "mslight1", "elements": [
        [0x0000, 0x0002, 0x1000, 0x1300, 0x1303, 0x1306, 0x1307, VENDOR_MODEL]]},
    "switch2": {"pid": (0x10, 0x22), "product": "msswtch2", "elements": [[0x0000, 0x0002, 0x1000, VENDOR_MODEL], [0x1000]]},
    "vendor": {"pid": (0x10, 0x30), "product": "msvendr1", "elements": [[0x0000, VENDOR_MODEL]]},
}

# opcodes
OP_APPKEY_ADD, OP_APPKEY_STATUS = 0x00, 0x8003
OP_COMP_GET, OP_COMP_STATUS = 0x8008, 0x02
OP_BIND, OP_BIND_STATUS = 0x803D, 0x803E
OP_SUB_ADD, OP_SUB_DEL, OP_SUB_STATUS, OP_SUB_GET, OP_SUB_LIST = 0x801B, 0x801C, 0x801F, 0x8029, 0x802A
OP_NETTX_SET, OP_NETTX_STATUS = 0x8024, 0x8025
OP_TTL_SET, OP_TTL_STATUS = 0x800D, 0x800E
OP_RELAY_SET, OP_RELAY_STATUS = 0x8027, 0x8028
OP_RESET, OP_RESET_STATUS = 0x8049, 0x804A
OP_PUB_SET, OP_PUB_STATUS = 0x03, 0x8019
OP_BEACON_SET, OP_BEACON_STATUS = 0x800A, 0x800B
OP_FRIEND_GET, OP_FRIEND_SET, OP_FRIEND_STATUS = 0x800F, 0x8010, 0x8011
OP_RELAY_GET, OP_TTL_GET, OP_NETTX_GET = 0x8026, 0x800C, 0x8023
ONOFF = (0x8201, 0x8202, 0x8203, 0x8204)
LIGHTNESS = (0x824B, 0x824C, 0x824D, 0x824E)
CTL = (0x825D, 0x825E, 0x825F, 0x8260)
CTL_TEMP = (0x8261, 0x8264, 0x8265, 0x8266)
HSL = (0x826D, 0x8276, 0x8277, 0x8278)
SERVER_OF = {ONOFF: 0x1000, LIGHTNESS: 0x1300, CTL: 0x1303, CTL_TEMP: 0x1306, HSL: 0x1307}
# state bytes a set carries before its TID, and the present state a status reports
STATE_LEN = {ONOFF: (1, 1), LIGHTNESS: (2, 2), CTL: (6, 4), CTL_TEMP: (4, 4), HSL: (6, 6)}


def opcode_bytes(op):
    if op < 0x7F:
        return bytes((op,))
    if op <= 0xFFFF:
        return struct.pack(">H", op)
    return struct.pack(">BH", op >> 16, op & 0xFFFF)   # vendor: 0xC0|op, company (little-endian)


def vendor_op(op):
    return ((0xC0 | op) << 16) | ((COMPANY & 0xFF) << 8) | (COMPANY >> 8)


def split_opcode(access):
    """(opcode, parameters) of an access payload; vendor opcodes as 3-byte numbers."""
    b0 = access[0]
    if b0 >> 7 == 0:
        return b0, access[1:]
    if b0 >> 6 == 2:
        return struct.unpack(">H", access[:2])[0], access[2:]
    return int.from_bytes(access[:3], "big"), access[3:]


class Endpoint:
    """One side's transport: sequence number, replay list, segment reassembly."""

    def __init__(self, addr=0):
        self.addr = addr
        self.seq = 0
        self.rpl = {}
        self.rpl_iv = {}    # src -> IV index of its last sequence number
        self.partial = {}   # (src, seq_zero) -> {seg_o: data}
        self.acks = []      # segmented messages received whole: (src, dst, seq_zero, block)

    def next_seq(self):
        s = self.seq
        self.seq = (self.seq + 1) & 0xFFFFFF
        return s

    def fresh(self, src, seq, iv=None):
        """Replay protection: a sequence number must be above the source's last one under the same
        IV index; a later IV index starts the source's sequence anew, an earlier one is refused."""
        last, last_iv = self.rpl.get(src), self.rpl_iv.get(src)
        if iv is not None and last_iv is not None and iv != last_iv:
            if iv < last_iv:
                return False
        elif last is not None and seq <= last:
            return False
        self.rpl[src] = seq
        if iv is not None:
            self.rpl_iv[src] = iv
        return True

    def forget(self, first, count=1):
        """Drops the replay entries of addresses first .. first+count-1 (a node given anew)."""
        for a in range(first, first + count):
            self.rpl.pop(a, None)
            self.rpl_iv.pop(a, None)


def encode_access(net_key, iv, ep, dst, access, key, device_key, aid, ttl=5):
    """The network PDUs of one access message from endpoint ep."""
    seq = ep.next_seq()
    upper = mc.upper_encrypt(key, device_key, seq, ep.addr, dst, iv, access)
    if len(upper) <= 15:
        lowers = mc.lower_access(upper, 0 if device_key else 1, aid)
    else:
        lowers = mc.lower_access(upper, 0 if device_key else 1, aid, seq_zero=seq)
    out = []
    for i, lower in enumerate(lowers):
        s = seq if i == 0 else ep.next_seq()
        out.append(mc.net_encode(net_key, iv, 0, ttl, s, ep.addr, dst, lower))
    return out, seq


def take_acks(net_key, iv, ep, ttl=5):
    """The Segment Acknowledgment control PDUs ep owes for the segmented messages it took whole."""
    out = [mc.net_encode(net_key, iv, 1, ttl, ep.next_seq(), dst, src, mc.segment_ack(sz, block))
           for src, dst, sz, block in ep.acks]
    ep.acks = []
    return out


def decode(net_key, iv, ep, pdu, keys_for, accept=None):
    """Network PDU in; (src, dst, access, key kind) when a whole access message opens, else None.
    keys_for(src, dst, akf, aid) lists (key, device_key) to try; accept(dst), when given, says whether
    the destination is this side's (others are left alone). Control PDUs and replays give None."""
    net = mc.net_decode(net_key, iv, pdu)
    if net is None:
        return None
    ctl, _ttl, seq, src, dst, lower = net
    if accept is not None and not accept(dst):
        return None
    used_iv = iv if (pdu[0] >> 7) == (iv & 1) else iv - 1
    if not ep.fresh(src, seq, used_iv) or ctl:
        return None
    akf, aid, seg, seq_zero, seg_o, seg_n, szmic, data = mc.parse_lower_access(lower)
    if seg:
        parts = ep.partial.setdefault((src, seq_zero), {})
        parts[seg_o] = data
        if len(parts) != seg_n + 1:
            return None
        del ep.partial[(src, seq_zero)]
        if dst < 0x8000:       # a unicast destination acknowledges the segments
            ep.acks.append((src, dst, seq_zero, (1 << (seg_n + 1)) - 1))
        upper = b"".join(parts[i] for i in range(seg_n + 1))
        # SeqZero is the low 13 bits of the first segment's sequence number
        seq = seq - seg_o if (seq - seg_o) & 0x1FFF == seq_zero else (seq & ~0x1FFF) | seq_zero
    else:
        upper = data
    for key, dev in keys_for(src, dst, akf, aid):
        access = mc.upper_decrypt(key, dev, seq, src, dst, iv, upper, szmic)
        if access is not None:
            return src, dst, access, ("dev" if dev else "app")
    return None


class Node:
    """A SIG mesh device: unprovisioned until a provisioner gives it a network."""

    def __init__(self, name, kind, uuid, mac):
        self.name, self.kind, self.uuid, self.mac = name, kind, uuid, mac
        self.elements = KINDS[kind]["elements"]
        self.ep = Endpoint()
        self.reset_keys()
        self.state = {}        # (element, server model) -> state bytes
        self.prov = None
        self.pdus = []         # access messages heard and sent, for the log
        self.vendor_tid = 0
        self.dps = {}          # vendor DP id -> (type, value bytes)
        self.local_id = None
        self.acked = None

    def reset_keys(self):
        self.net_key = self.dev_key = None
        self.iv = 0
        self.app_keys = {}     # app key index -> key
        self.binds = {}        # (element, model) -> set of app key indexes
        self.subs = {}         # (element, model) -> list of addresses
        self.nettx = 0
        self.ttl = 5
        self.relay = (0, 0)
        self.beacon = 1
        self.pubs = {}         # (element, model) -> publication parameters
        self.ep = Endpoint()

    @property
    def provisioned(self):
        return self.net_key is not None

    def element_addr(self, i):
        return self.ep.addr + i

    # -- provisioning, the device side -------------------------------------------------------
    def prov_pdu(self, pdu):
        """A provisioning PDU from the provisioner; the answers."""
        kind, body = pdu[0], pdu[1:]
        if kind == 0x00:     # invite
            self.prov = {"inputs": body[:1]}
            # elements, algorithms (FIPS P-256), public key type, static OOB, output size and
            # actions, input size and actions
            caps = bytes((len(self.elements),)) + b"\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00"
            self.prov["inputs"] += caps
            return [bytes((0x01,)) + caps]
        p = self.prov
        if p is None:
            return [b"\x09\x03"]          # failed: unexpected PDU
        if kind == 0x02:     # start
            p["inputs"] += body[:5]
            return []
        if kind == 0x03:     # the provisioner's public key: answer ours
            p["key"] = ec.generate_private_key(ec.SECP256R1())
            nums = p["key"].public_key().public_numbers()
            mine = nums.x.to_bytes(32, "big") + nums.y.to_bytes(32, "big")
            peer = ec.EllipticCurvePublicNumbers(int.from_bytes(body[:32], "big"), int.from_bytes(body[32:64], "big"),
                                                 ec.SECP256R1()).public_key()
            p["secret"] = p["key"].exchange(ec.ECDH(), peer)
            p["inputs"] += body[:64] + mine
            p["salt"], p["ck"] = mc.prov_confirmation_key(p["secret"], p["inputs"])
            return [b"\x03" + mine]
        if kind == 0x05:     # the provisioner's confirmation: answer ours
            p["peer_conf"] = body[:16]
            p["random"] = os.urandom(16)
            return [b"\x05" + mc.prov_confirmation(p["ck"], p["random"])]
        if kind == 0x06:     # the provisioner's random: check its confirmation
            if mc.prov_confirmation(p["ck"], body[:16]) != p["peer_conf"]:
                self.prov = None
                return [b"\x09\x04"]      # confirmation failed
            p["peer_random"] = body[:16]
            return [b"\x06" + p["random"]]
        if kind == 0x07:     # the provisioning data
            key, nonce, dev_key = mc.prov_session(p["secret"], p["salt"], p["peer_random"], p["random"])
            data = mc.prov_data(key, nonce, body, decrypt=True)
            self.prov = None
            if data is None:
                return [b"\x09\x06"]      # decryption failed
            self.net_key, self.dev_key = data[:16], dev_key
            self.iv = struct.unpack(">I", data[19:23])[0]
            self.ep.addr = struct.unpack(">H", data[23:25])[0]
            return [b"\x08"]
        return [b"\x09\x03"]

    # -- messages --------------------------------------------------------------------------------
    def keys_for(self, src, dst, akf, aid):
        if not akf:
            return [(self.dev_key, True)]
        return [(k, False) for k in self.app_keys.values() if mc.k4(k) == aid]

    def hear(self, pdu):
        """A network PDU on the air; the network PDUs the node answers with."""
        if not self.provisioned:
            return []
        got = decode(self.net_key, self.iv, self.ep, pdu, self.keys_for, lambda d: bool(self.elements_for(d)))
        if got is None:
            return []
        src, dst, access, kind = got
        elems = self.elements_for(dst)
        op, params = split_opcode(access)
        self.pdus.append(("rx", src, dst, access.hex()))
        out = []
        for i in elems:
            answer = self.config(op, params) if kind == "dev" and i == 0 else \
                self.server(i, op, params, access) if kind == "app" else None
            if answer is not None:
                key = self.dev_key if kind == "dev" else self.app_key_of(i, op)
                out += self.send(src, answer, key, kind == "dev", element=i)
        return out

    def elements_for(self, dst):
        """The node's elements a message to dst is for: its own address, a subscription, all nodes."""
        return [i for i in range(len(self.elements))
                if dst == self.element_addr(i) or dst == 0xFFFF or
                any(dst in self.subs.get((i, m), []) for m in self.elements[i])]

    def app_key_of(self, element, op):
        for m in self.elements[element]:
            for idx in self.binds.get((element, m), ()):
                return self.app_keys[idx]
        return None

    def send(self, dst, access, key, device_key, element=0):
        if key is None:
            return []
        ep_addr = self.ep.addr
        self.ep.addr = self.element_addr(element)
        try:
            pdus, _ = encode_access(self.net_key, self.iv, self.ep, dst, access, key, device_key,
                                    0 if device_key else mc.k4(key), self.ttl)
        finally:
            self.ep.addr = ep_addr
        self.pdus.append(("tx", self.element_addr(element), dst, access.hex()))
        return pdus

    def publish(self, access, element=0, dst=0x0001):
        """A message the node sends of its own (a changed state, a vendor report)."""
        return self.send(dst, access, self.app_key_of(element, None), False, element)

    def composition(self):
        out = struct.pack("<HHHHH", COMPANY, (KINDS[self.kind]["pid"][0] << 8) | KINDS[self.kind]["pid"][1], 1, 32, 0x0003)
        for models in self.elements:
            sig = [m for m in models if m <= 0xFFFF]
            ven = [m for m in models if m > 0xFFFF]
            out += struct.pack("<HBB", 0, len(sig), len(ven))
            out += b"".join(struct.pack("<H", m) for m in sig)
            out += b"".join(struct.pack("<HH", m & 0xFFFF, m >> 16) for m in ven)
        return out

    def model_at(self, elem_addr, model):
        i = elem_addr - self.ep.addr
        return (i, model) if 0 <= i < len(self.elements) and model in self.elements[i] else None

    def config(self, op, p):
        if op == OP_COMP_GET:
            return opcode_bytes(OP_COMP_STATUS) + b"\x00" + self.composition()
        if op == OP_APPKEY_ADD and len(p) == 19:
            idx = (int.from_bytes(p[:3], "little") >> 12) & 0xFFF
            self.app_keys[idx] = bytes(p[3:19])
            return opcode_bytes(OP_APPKEY_STATUS) + b"\x00" + p[:3]
        if op in (OP_BIND, OP_SUB_ADD, OP_SUB_DEL) and len(p) in (6, 8):
            elem = struct.unpack("<H", p[:2])[0]
            second = struct.unpack("<H", p[2:4])[0]
            model = struct.unpack("<H", p[4:6])[0] if len(p) == 6 else \
                struct.unpack("<H", p[4:6])[0] | (struct.unpack("<H", p[6:8])[0] << 16)
            at = self.model_at(elem, model)
            status = 0x00 if at else 0x02     # 0x02: invalid model
            if op == OP_BIND:
                if at and second not in self.app_keys:
                    status = 0x03             # invalid app key index
                elif at:
                    self.binds.setdefault(at, set()).add(second)
                return opcode_bytes(OP_BIND_STATUS) + bytes((status,)) + p
            if at and op == OP_SUB_ADD and second not in self.subs.setdefault(at, []):
                self.subs[at].append(second)
            if at and op == OP_SUB_DEL and second in self.subs.get(at, []):
                self.subs[at].remove(second)
            return opcode_bytes(OP_SUB_STATUS) + bytes((status,)) + p
        if op == OP_SUB_GET and len(p) == 4:
            elem, model = struct.unpack("<HH", p)
            at = self.model_at(elem, model)
            subs = self.subs.get(at, []) if at else []
            return opcode_bytes(OP_SUB_LIST) + bytes((0 if at else 2,)) + p + \
                b"".join(struct.pack("<H", a) for a in subs)
        if op == OP_NETTX_SET and len(p) == 1:
            self.nettx = p[0]
            return opcode_bytes(OP_NETTX_STATUS) + p
        if op == OP_TTL_SET and len(p) == 1:
            self.ttl = p[0]
            return opcode_bytes(OP_TTL_STATUS) + p
        if op == OP_RELAY_SET and len(p) == 2:
            self.relay = (p[0], p[1])
            return opcode_bytes(OP_RELAY_STATUS) + p
        if op == OP_PUB_SET and len(p) in (11, 13):
            model = struct.unpack("<H", p[9:11])[0] if len(p) == 11 else \
                struct.unpack("<H", p[9:11])[0] | (struct.unpack("<H", p[11:13])[0] << 16)
            at = self.model_at(struct.unpack("<H", p[:2])[0], model)
            if at:
                self.pubs[at] = bytes(p[2:9])
            return opcode_bytes(OP_PUB_STATUS) + bytes((0 if at else 2,)) + p
        if op == OP_BEACON_SET and len(p) == 1:
            self.beacon = p[0]
            return opcode_bytes(OP_BEACON_STATUS) + p
        if op in (OP_FRIEND_GET, OP_FRIEND_SET):
            return opcode_bytes(OP_FRIEND_STATUS) + b"\x02"        # friend feature not supported
        if op == OP_RELAY_GET:
            return opcode_bytes(OP_RELAY_STATUS) + bytes(self.relay)
        if op == OP_TTL_GET:
            return opcode_bytes(OP_TTL_STATUS) + bytes((self.ttl,))
        if op == OP_NETTX_GET:
            return opcode_bytes(OP_NETTX_STATUS) + bytes((self.nettx,))
        if op == OP_RESET:
            self.reset_keys()
            self.state.clear()
            return None      # answered before the keys go: see hear()
        return None

    def server(self, element, op, params, access):
        for ops, model in SERVER_OF.items():
            if op not in ops or model not in self.elements[element] or not self.binds.get((element, model)):
                continue
            n, shown = STATE_LEN[ops]
            if op in (ops[1], ops[2]) and len(params) >= n + 1:     # set (with TID)
                self.state[(element, model)] = params[:n]
            if op == ops[2]:
                return None
            return opcode_bytes(ops[3]) + self.state.get((element, model), bytes(n))[:shown]
        if op > 0xFFFF and (op & 0xFFFF) == 0xD007:     # a vendor opcode of the company
            if VENDOR_MODEL in self.elements[element] and self.binds.get((element, VENDOR_MODEL)):
                self.state[(element, VENDOR_MODEL)] = params
                return self.vendor(element, (op >> 16) & 0x3F, params)
        return None

    # -- the vendor model's data points ------------------------------------------------------------
    def apply_dps(self, payload):
        """A vendor DP payload (0x01, then id, type, value entries) written to the node; DP n of type
        bool also drives the OnOff server of element n-1."""
        if payload[:1] != b"\x01":
            return
        i = 1
        while i + 2 <= len(payload):
            dp, typ = payload[i], payload[i + 1]
            if typ in (1, 4):
                n, val = 1, payload[i + 2:i + 3]
            elif typ == 2:
                n, val = 4, payload[i + 2:i + 6]
            else:
                n = 1 + (payload[i + 2] if i + 2 < len(payload) else 0)
                val = payload[i + 2:i + 2 + n]
            if len(val) != n:
                return
            self.dps[dp] = (typ, bytes(val))
            if typ == 1 and 0 < dp <= len(self.elements) and 0x1000 in self.elements[dp - 1]:
                self.state[(dp - 1, 0x1000)] = b"\x01" if val[0] else b"\x00"
            i += 2 + n

    def dp_value(self, dp):
        """(type, value) of a DP: as last written or reported; DP n of an OnOff element from its state."""
        if 0 < dp <= len(self.elements) and (dp - 1, 0x1000) in self.state:
            return 1, self.state[(dp - 1, 0x1000)][:1]
        return self.dps.get(dp)

    def dp_payload(self, dps):
        return b"\x01" + b"".join(bytes((dp, typ)) + val for dp, (typ, val) in dps)

    def vendor(self, element, op, p):
        """A vendor message of the company to the node: the answer's access payload, or None."""
        if op == 0x08 and p:                          # sequenced DP write: acknowledged with 0xCB
            self.apply_dps(p[1:])
            return opcode_bytes(vendor_op(0x0B)) + p[:1] + b"\x00"
        if op == 0x09 and p[:1] == b"\x01":          # DP write, answered with the DPs' new values
            self.apply_dps(p)
            return opcode_bytes(vendor_op(0x0D)) + p
        if op == 0x09 and p[:1] == b"\x86" and len(p) >= 4:    # local id
            self.local_id = struct.unpack(">H", p[2:4])[0]
            return opcode_bytes(vendor_op(0x0D)) + b"\x86\x02\x00"
        if op == 0x09 and p:
            return opcode_bytes(vendor_op(0x0D)) + p[:1] + b"\x00"
        if op == 0x0C and p[:2] == b"\x80\x00":    # attributes: kind 0, no group OTA, version 1.0
            return opcode_bytes(vendor_op(0x0D)) + b"\x80\x00" + bytes((0, 0, 0, 1, 0))
        if op == 0x0C and p[:1] in (b"\x01", b"\x05") and len(p) >= 2:     # DP queries
            known = [(dp, self.dp_value(dp)) for dp in p[2:2 + p[1]]]
            entries = [(dp, v) for dp, v in known if v is not None]
            return opcode_bytes(vendor_op(0x0D)) + p[:1] + self.dp_payload(entries)[1:]
        if op == 0x0A:
            self.apply_dps(p)
        elif op == 0x0F and p:                        # the gateway acknowledged a report
            self.acked = p[0]
        return None

    def hear_reset_aware(self, pdu):
        """hear(), with Node Reset answered under the old keys before they are forgotten."""
        if not self.provisioned:
            return []
        before = (self.net_key, self.iv, self.dev_key, self.ep.addr, self.ep.seq)
        got = self.hear(pdu)
        if self.provisioned or before[0] is None:
            return got
        net_key, iv, dev_key, addr, seq = before
        ep = Endpoint(addr)
        ep.seq = seq
        pdus, _ = encode_access(net_key, iv, ep, 0x0001, opcode_bytes(OP_RESET_STATUS), dev_key, True, 0)
        self.pdus.append(("tx", addr, 0x0001, opcode_bytes(OP_RESET_STATUS).hex()))
        return pdus

    def hear_beacon(self, beacon):
        """A Secure Network beacon: a node of the network takes a later IV index (at most 42 on)."""
        got = mc.secure_beacon_check(self.net_key, beacon) if self.provisioned else None
        if got is None or not self.iv < got[1] <= self.iv + 42:
            return False
        self.iv = got[1]
        return True

    def vendor_report(self, dps, dst=0x0001):
        """The vendor model's DP report (opcode 0xCE), with a TID of its own."""
        self.vendor_tid = (self.vendor_tid + 1) & 0xFF
        return self.publish(opcode_bytes(vendor_op(0x0E)) + bytes((self.vendor_tid,)) + dps, dst=dst)


class Provisioner:
    """The NCP's mesh stack: the network's keys, the gateway's address and the devices' keys."""

    def __init__(self, net_key=None, iv=0, addr=0x0001):
        self.net_key = net_key or os.urandom(16)
        self.iv = iv
        self.ep = Endpoint(addr)
        self.app_keys = {}        # index -> key
        self.dev_keys = {}        # primary address -> device key
        self.air = []             # ("tx"|"rx", network PDU)

    def provision(self, node, addr, key_index=0, flags=0):
        """Runs PB-ADV with a node: the device key, or None when it failed."""
        inputs = b""
        caps = node.prov_pdu(b"\x00\x00")[0]
        inputs += b"\x00" + caps[1:]
        start = b"\x00\x00\x00\x00\x00"            # FIPS P-256, no public key OOB, no auth
        node.prov_pdu(b"\x02" + start)
        inputs += start
        me = ec.generate_private_key(ec.SECP256R1())
        nums = me.public_key().public_numbers()
        mine = nums.x.to_bytes(32, "big") + nums.y.to_bytes(32, "big")
        theirs = node.prov_pdu(b"\x03" + mine)[0][1:]
        peer = ec.EllipticCurvePublicNumbers(int.from_bytes(theirs[:32], "big"), int.from_bytes(theirs[32:], "big"),
                                             ec.SECP256R1()).public_key()
        secret = me.exchange(ec.ECDH(), peer)
        inputs += mine + theirs
        salt, ck = mc.prov_confirmation_key(secret, inputs)
        rp = os.urandom(16)
        dev_conf = node.prov_pdu(b"\x05" + mc.prov_confirmation(ck, rp))[0][1:]
        answer = node.prov_pdu(b"\x06" + rp)[0]
        if answer[0] != 0x06:
            return None
        rd = answer[1:]
        if mc.prov_confirmation(ck, rd) != dev_conf:
            return None
        key, nonce, dev_key = mc.prov_session(secret, salt, rp, rd)
        data = self.net_key + struct.pack(">HB", key_index, flags) + struct.pack(">IH", self.iv, addr)
        if node.prov_pdu(b"\x07" + mc.prov_data(key, nonce, data))[0] != b"\x08":
            return None
        self.dev_keys[addr] = dev_key
        return dev_key

    def keys_for(self, src, dst, akf, aid):
        if not akf:
            return [(k, True) for a, k in self.dev_keys.items() if a <= src < a + 8]
        return [(k, False) for k in self.app_keys.values() if mc.k4(k) == aid]

    def send(self, dst, access, app_index=None):
        """Network PDUs of one message: under the application key of app_index, else the device key
        of the node at dst."""
        if app_index is None:
            key, dev = self.dev_keys[dst], True
        else:
            key, dev = self.app_keys[app_index], False
        pdus, _ = encode_access(self.net_key, self.iv, self.ep, dst, access, key, dev,
                                0 if dev else mc.k4(key))
        self.air += [("tx", p) for p in pdus]
        return pdus

    def hear(self, pdu):
        self.air.append(("rx", pdu))
        return decode(self.net_key, self.iv, self.ep, pdu, self.keys_for)

    def acks(self):
        pdus = take_acks(self.net_key, self.iv, self.ep)
        self.air += [("tx", p) for p in pdus]
        return pdus


def exchange(stack, nodes, pdus):
    """Delivers the stack's PDUs to every node and the nodes' answers back: the messages the stack
    got, as (src, dst, access, key kind)."""
    got = []
    queue = list(pdus)
    while queue:
        pdu = queue.pop(0)
        for node in nodes:
            for answer in node.hear_reset_aware(pdu):
                r = stack.hear(answer)
                if r:
                    got.append(r)
    return got
