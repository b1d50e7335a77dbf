"""Beacon devices in the simulated radio: battery switches and remotes that never connect and talk
to the gateway only through 31-byte non-connectable advertisements, in the two generations of the
kit's beacon protocol.

Written from the beacon frame layouts alone (XXTEA on 16-byte blocks with big-endian words, CRC-8
with polynomial 0x07, Base64 local names), sharing nothing with the gateway's code.

- v2: a 26-byte frame carried as a complete list of 16-bit service UUIDs (element type 3): header
  (type in bits 7..3, flags in 2..0), src, dst, sn (big-endian), sub-command, body CRC, a 16-byte
  body and a frame CRC. Bodies are encrypted with XXTEA and XOR-masked with the gateway beacon key;
  a device encrypts with the gateway key, the gateway encrypts unicast bodies with the device's
  local key. A device pairs with an unencrypted request (type 17), learns its node address and the
  gateway key from the pair message (type 18) and answers with a provisioning result (type 19).
- v1: the gateway sends a 16-byte packet (command, target CRC, 24-bit sequence, 9 payload bytes,
  CRC, more flag) encrypted with the local key (unicast) or the gateway key (groups, all), named by
  the Base64 of the target address, in a 128-bit UUID element; a device sends a manufacturer
  element (company 0x07D0, frame control, MAC, sn1, a block of sn2, 10 parameters, CRC and a flag
  encrypted with its local key). Pairing is three unencrypted-by-the-gateway packets (type 1) and a
  key exchange: beacon key (command 2), join notify (3/1), join confirm (3/0).

The pairing packets' blocks and the request's encrypted random carry what this model chose for the
local cloud to read back (product id, version, flags, pairing random), encrypted with the local key.

Control lines (through the simulator's standard input), each answered "ok" or a reply:
  beacon add v1|v2 NAME [mac=HEX12] [pid=8CHARS] [key=16CHARS] [ver=X.Y] [flags=HEX2]
  beacon pair NAME            the device sends its pairing traffic (v1: three packets; v2: request);
                              a paired device sends that of its pairing again and stays paired
  beacon press NAME DP TYPE VALUE   the device reports a DP (TYPE bool|value|string|enum|bitmap|raw)
  beacon replay NAME          the device's last advertisement goes out again as it was
  beacon replay NAME request [K]   the K-th pairing request (v1: pairing packet) the device ever
                              sent (0 the first, -1 the last) goes out again as it was, as anyone in
                              range could send it
  beacon reset NAME           the device is reset: it forgets its pairing (v1: also the packets it
                              heard) and draws a new pairing random, so that its next pairing is a
                              new one
  beacon frames NAME          every frame the device heard or sent, separated by " | "
  beacon list                 NAME gen mac node paired groups dps of each device, separated by " | "
  beacon state NAME           the device's own state as JSON
  beacon mute NAME on|off     the device stops answering (it still hears)
  beacon leave NAME           the device is gone from the air
  beacon pcap PATH            the air's payloads so far as text2pcap input (link type 251)
"""

import base64
import json
import os
import random
import struct

import lepcap

DELTA = 0x9E3779B9
COMPANY = b"\x07\xD0"

# v2 frame types (header bits 7..3)
V2_DATA, V2_GROUP, V2_PAIR_REQ, V2_PAIR_MSG, V2_PROV_RESULT = 1, 2, 17, 18, 19
# v1 frame types sent by a device
V1_PAIR, V1_ANSWER, V1_REPORT, V1_REPORT2, V1_GROUP_ANSWER = 1, 4, 5, 6, 9

DP_TYPES = {"raw": 0, "bool": 1, "value": 2, "string": 3, "enum": 4, "bitmap": 5}
DP_NAMES = {v: k for k, v in DP_TYPES.items()}


def hexs(b):
    return " ".join("%02X" % x for x in b)


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def _words(b):
    return list(struct.unpack(">%dI" % (len(b) // 4), b))


def _bytes(w):
    return struct.pack(">%dI" % len(w), *w)


def _mx(z, y, s, k, p, e):
    return ((((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((s ^ y) + (k[(p & 3) ^ e] ^ z))) & 0xFFFFFFFF


def xxtea_encrypt(data, key):
    """The corrected block TEA over len(data)/4 big-endian words, key as four big-endian words."""
    v, k = _words(data), _words(key)
    n = len(v)
    rounds, s, z = 6 + 52 // n, 0, v[n - 1]
    for _ in range(rounds):
        s = (s + DELTA) & 0xFFFFFFFF
        e = (s >> 2) & 3
        for p in range(n):
            y = v[(p + 1) % n]
            v[p] = (v[p] + _mx(z, y, s, k, p, e)) & 0xFFFFFFFF
            z = v[p]
    return _bytes(v)


def xxtea_decrypt(data, key):
    v, k = _words(data), _words(key)
    n = len(v)
    rounds = 6 + 52 // n
    s, y = (rounds * DELTA) & 0xFFFFFFFF, v[0]
    for _ in range(rounds):
        e = (s >> 2) & 3
        for p in range(n - 1, -1, -1):
            z = v[(p - 1) % n]
            v[p] = (v[p] - _mx(z, y, s, k, p, e)) & 0xFFFFFFFF
            y = v[p]
        s = (s - DELTA) & 0xFFFFFFFF
    return _bytes(v)


def xor16(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def local_name(target):
    return base64.b64encode(bytes(target)).decode()


# -- v2 frames ----------------------------------------------------------------------------------
def v2_build(kind, src, dst, sn, sub, plain, enc_key, mask_key):
    """A type 1, 2 or 19 frame: CRC of the plain body, the body encrypted, the frame CRC over the
    header with flags 0 and the unmasked ciphertext, then the mask and flags 3."""
    body = (bytes(plain[:16]) + bytes(16))[:16]
    head = struct.pack(">BHHHBB", kind << 3, src, dst, sn & 0xFFFF, sub, crc8(body))
    enc = xxtea_encrypt(body, enc_key)
    fcrc = crc8(head + enc)
    return bytes((head[0] | 3,)) + head[1:] + xor16(enc, mask_key) + bytes((fcrc,))


def v2_open(frame, dec_key, mask_key):
    """Unmasks, checks the frame CRC (flags cleared) and decrypts; (fields, plain body) or None."""
    kind = frame[0] >> 3
    enc = xor16(frame[9:25], mask_key)
    if crc8(bytes((frame[0] & 0xF8,)) + frame[1:9] + enc) != frame[25]:
        return None
    body = xxtea_decrypt(enc, dec_key)
    if crc8(body) != frame[8]:
        return None
    src, dst, sn = struct.unpack(">HHH", frame[1:7])
    return (kind, src, dst, sn, frame[7]), body


def v2_payload(frame):
    return b"\x02\x01\x06\x1B\x03" + frame


# -- v1 packets ----------------------------------------------------------------------------------
def v1_packets(target, command, payload, seq):
    """The plain 16-byte packets of one gateway message (at most 17 payload bytes)."""
    payload = bytes(payload)
    n = max(1, (len(payload) + 8) // 9)
    out = []
    for i in range(n):
        part = (payload[9 * i:9 * i + 9] + bytes(9))[:9]
        if n == 2 and i == 1:
            part = part[:8] + bytes((crc8(payload),))
        p = bytes((command, crc8(target))) + ((seq + i) & 0xFFFFFF).to_bytes(3, "big") + part
        out.append(p + bytes((crc8(p[1:14]), 1 if i + 1 < n else 0)))
    return out


def v1_payload(target, enc_packet):
    return b"\x02\x01\x06\x09\x09" + local_name(target).encode() + b"\x11\x07" + enc_packet


def v1_device_element(fc, mac, sn1, block):
    body = COMPANY + bytes((fc,)) + bytes(mac) + struct.pack(">I", sn1 & 0xFFFFFFFF) + block
    return bytes((len(body) + 1, 0xFF)) + body


def v1_block(sn2, params, flag, key):
    plain = struct.pack(">I", sn2 & 0xFFFFFFFF) + (bytes(params) + bytes(10))[:10]
    return xxtea_encrypt(plain + bytes((crc8(plain), flag)), key)


def dp_encode(dp, kind, value):
    """A DP as id, type code in the high nibble and length in the low one (v2 body form)."""
    if kind in (1, 4):
        data = bytes((int(value) & 0xFF,))
    elif kind in (2, 5):
        data = struct.pack(">I", int(value) & 0xFFFFFFFF)
    elif kind == 3:
        data = value.encode() if isinstance(value, str) else bytes(value)
    else:
        data = bytes.fromhex(value) if isinstance(value, str) else bytes(value)
    data = data[:14]
    return bytes((dp, (kind << 4) | len(data))) + data


def dp_decode(kind, data):
    if kind == 1:
        return bool(data[0])
    if kind in (2, 5):
        return int.from_bytes(data, "big")
    if kind == 4:
        return data[0]
    if kind == 3:
        return data.decode(errors="replace")
    return data.hex()


def parse_elements(adv):
    out, i = {}, 0
    while i < len(adv) and adv[i]:
        n = adv[i]
        out.setdefault(adv[i + 1], bytes(adv[i + 2:i + 1 + n]))
        i += n + 1
    return out


# -- the devices ---------------------------------------------------------------------------------
class Beacon:
    def __init__(self, model, gen, name, mac, pid, key, ver, flags):
        self.model, self.gen, self.name = model, gen, name
        self.mac, self.pid, self.key1 = mac, pid, key.encode()
        self.ver, self.flags = ver, flags
        self.gw_key = None
        self.node = 0
        self.paired = False
        self.muted = False
        self.groups = []
        self.dps = {}           # dp -> (type code, value)
        self.frames = []
        self.seen = []          # v1: recent packets heard (the gateway repeats each one)
        self.sn = model.rand.randrange(1, 0x8000)      # v2: own sequence; v1: sn1
        self.sn2 = 0
        self.last = {}          # v2: last sn per sender; v1: last unicast / group sequence
        self.rx_parts = {}      # v1: (target, first seq) -> packets
        self.last_air = None    # the last advertisement sent, for a replay
        self.requests = []      # every pairing request (v2) or packet (v1) sent, oldest first
        self.rand = model.rand.getrandbits(32)
        self.join_info = model.rand.getrandbits(32)

    def note(self, text):
        self.frames.append(text)
        self.model.sim.log(f"beacon {self.name} {text}")

    def air(self, payload):
        self.last_air = bytes(payload)
        self.model.send(self, payload)

    def state(self):
        return {"name": self.name, "gen": self.gen, "mac": self.mac.hex(), "node": "%04x" % self.node,
                "paired": self.paired, "key_set": self.gw_key is not None, "groups": self.groups,
                "dps": {str(k): v[1] for k, v in sorted(self.dps.items())}, "sn": self.sn,
                "pid": self.pid, "local_key": self.key1.decode()}


class V2(Beacon):
    def pair_request(self):
        rnd = struct.pack(">I", self.rand)
        enc_rand = xxtea_encrypt(rnd + self.pid.encode()[:8] + bytes(4), self.key1)[:4]
        major, minor = self.ver
        f = bytes((V2_PAIR_REQ << 3,)) + rnd + self.mac + self.pid.encode()[:8] + \
            bytes(((major << 4) | minor, self.flags)) + enc_rand
        frame = bytes((f[0] | 3,)) + f[1:] + bytes((crc8(f),))
        self.note(f"tx pair request {hexs(frame)}")
        self.requests.append(v2_payload(frame))
        self.air(v2_payload(frame))

    def send(self, sub, body, kind=V2_DATA, dst=0x8000):
        if not self.gw_key:
            return
        self.sn = (self.sn + 1) & 0xFFFF
        frame = v2_build(kind, self.node, dst, self.sn, sub, body, self.gw_key, self.gw_key)
        self.note(f"tx sub {sub:02X} {hexs(body[:16])}")
        self.air(v2_payload(frame))

    def report(self, dp, kind, value):
        enc = dp_encode(dp, kind, value)
        self.dps[dp] = (kind, dp_decode(kind, enc[2:]))
        self.send(0x07, enc)

    def hear(self, elems):
        frame = elems.get(0x03)
        if frame is None or len(frame) != 26:
            return
        kind = frame[0] >> 3
        if kind == V2_PAIR_MSG:
            return self.pair_message(frame)
        if kind not in (V2_DATA, V2_GROUP) or not self.gw_key:
            return
        dst = struct.unpack(">H", frame[3:5])[0]
        if kind == V2_DATA and dst != self.node:
            return
        if kind == V2_GROUP and dst != 0xFFFF and (dst & 0xFF) not in self.groups:
            return
        opened = v2_open(frame, self.key1 if kind == V2_DATA else self.gw_key, self.gw_key)
        if opened is None:
            self.note(f"rx bad frame {hexs(frame)}")
            return
        (_, src, dst, sn, sub), body = opened
        last = self.last.get(src)
        if last is not None and not 0 < ((sn - last) & 0xFFFF) < 0x8000:
            self.note(f"rx replay src {src:04X} sn {sn:04X}")
            return
        self.last[src] = sn
        self.note(f"rx src {src:04X} dst {dst:04X} sn {sn:04X} sub {sub:02X} {hexs(body)}")
        if self.muted:
            return
        self.command(sub, body)

    def pair_message(self, frame):
        if frame[1:5] != self.mac[2:6]:
            return
        if crc8(frame[:25]) != frame[25]:
            self.note(f"rx bad pair message {hexs(frame)}")
            return
        key = xxtea_decrypt(frame[9:25], self.key1)
        if crc8(key) != frame[8]:
            self.note("rx pair message: key CRC mismatch")
            return
        node = struct.unpack(">H", frame[6:8])[0]
        if self.paired:
            # the gateway's answer to a request of a device it holds paired: nothing changes
            same = node == self.node and key == self.gw_key
            self.note(f"rx pair message: paired node {node:04X}" if same else "rx pair message ignored: paired")
            return
        self.node = node
        self.gw_key = key
        self.note(f"rx pair message node {self.node:04X}")
        if self.muted:
            return
        self.paired = True
        self.model.save()
        self.send(0x00, struct.pack(">I", self.join_info), kind=V2_PROV_RESULT)

    def command(self, sub, body):
        if sub in (0x05, 0x06):
            dp, kind, n = body[0], body[1] >> 4, body[1] & 0x0F
            self.dps[dp] = (kind, dp_decode(kind, body[2:2 + n]))
            self.model.save()
            self.send(0x07, body[:2 + n])
        elif sub == 0x08:
            for dp in body:
                if dp and dp in self.dps:
                    kind, value = self.dps[dp]
                    self.send(0x07, dp_encode(dp, kind, value if kind != 0 else bytes.fromhex(value)))
        elif sub == 0x01 and body[0] == 0x01:
            self.send(0x02, b"\x01")
        elif sub == 0x01 and body[0] == 0x02:
            self.send(0x02, b"\x02")
            self.forget()
        elif sub == 0x01 and body[0] in (0xA1, 0xA2):
            gid = body[1]
            if body[0] == 0xA1 and gid not in self.groups and len(self.groups) < 8:
                self.groups.append(gid)
            if body[0] == 0xA2 and gid in self.groups:
                self.groups.remove(gid)
            self.model.save()
            self.send(0x02, bytes((0xA3,)) + bytes(self.groups))

    def forget(self):
        # a device leaving its pairing draws the random of its next one
        self.paired, self.gw_key, self.node, self.groups = False, None, 0, []
        self.rand = self.model.rand.getrandbits(32)
        self.model.save()


class V1(Beacon):
    def element(self, fc, block):
        return v1_device_element(fc, self.mac, self.sn, block)

    def pair(self):
        # Three packets: index in the low byte of sn1; blocks carry the product id, version and
        # flags, then the pairing random, then the device's MAC, each under the local key.
        # A paired device sends the packets of its pairing again and stays paired; a device
        # leaves its pairing only when it is reset (forget).
        major, minor = self.ver
        plains = (self.pid.encode()[:8] + bytes(((major << 4) | minor, self.flags)) + bytes(6),
                  struct.pack(">I", self.rand) + bytes(12),
                  self.mac + bytes(10))
        if not self.paired:
            self.last, self.gw_key = {}, None
        base = (self.sn + 0x100) & 0xFFFFFF00
        for i, plain in enumerate(plains):
            self.sn = base | i
            el = self.element(V1_PAIR, xxtea_encrypt(plain, self.key1))
            self.note(f"tx pair packet {i} {hexs(el)}")
            self.requests.append(el)
            self.air(el)

    def send(self, fc, params, flag=0):
        self.sn = (self.sn + 1) & 0xFFFFFFFF
        self.sn2 = (self.sn2 + 1) & 0xFFFFFFFF
        el = self.element(fc, v1_block(self.sn2, params, flag, self.key1))
        self.note(f"tx type {fc} {hexs(params)}")
        self.air(el)

    def report(self, dp, kind, value):
        enc = dp_encode(dp, kind, value)
        data = enc[2:][:7]
        self.dps[dp] = (kind, dp_decode(kind, data))
        self.send(V1_REPORT, bytes((dp, kind, len(data))) + data)

    def hear(self, elems):
        name, packet = elems.get(0x09), elems.get(0x07)
        if name is None or packet is None or len(packet) != 16:
            return
        try:
            target = base64.b64decode(name, validate=True)
        except ValueError:
            return
        if target == self.mac:
            key = self.key1
        elif target == b"\xFF" * 6 or (target[:5] == b"\xFF" * 5 and target[5] in self.groups):
            key = self.gw_key
        else:
            return
        if key is None:
            return
        if packet in self.seen:
            return
        self.seen = (self.seen + [packet])[-64:]
        p = xxtea_decrypt(packet, key)
        if p[1] != crc8(target) or p[14] != crc8(p[1:14]):
            self.note(f"rx bad packet {hexs(packet)}")
            return
        seq = int.from_bytes(p[2:5], "big")
        if p[15]:
            self.rx_parts[(target, seq)] = p
            return
        first = self.rx_parts.pop((target, (seq - 1) & 0xFFFFFF), None)
        if first is not None:
            payload, seq = first[5:14] + p[5:13], (seq - 1) & 0xFFFFFF
            check = p[13]
        else:
            payload, check = p[5:14], None
        self.message(target, p[0], seq, payload, check)

    def message(self, target, command, seq, payload, check):
        group = target != self.mac
        ping = command == 3 and payload[0] == 2
        if not group:
            last = self.last.get("unc")
            if last is not None and seq <= last and not ping:
                # a stale number: the device tells the gateway the numbers it holds, so that the
                # command comes again above them
                self.note(f"rx stale seq {seq} (holds {last})")
                if not self.muted:
                    self.send(V1_ANSWER, bytes((0,)) + last.to_bytes(3, "big") +
                              self.last.get("grp", 0).to_bytes(3, "big"))
                return
            if not ping or last is None or seq > last:
                self.last["unc"] = seq
        else:
            self.last["grp"] = seq
        if check is not None:
            n = next((n for n in range(17, 9, -1) if crc8(payload[:n]) == check), None)
            if n is None:
                self.note(f"rx bad message CRC cmd {command}")
                return
            payload = payload[:n]
        self.note(f"rx {'group' if group else 'unicast'} cmd {command} seq {seq} {hexs(payload)}")
        if self.muted:
            return
        if command == 2:
            self.gw_key = bytes(payload[:16])
            self.send(V1_ANSWER, b"\x03")
        elif command == 3 and payload[0] == 1:
            self.send(V1_ANSWER, b"\x01")
        elif command == 3 and payload[0] == 0:
            self.paired = True
        elif command == 3 and payload[0] == 2:
            self.send(V1_ANSWER, b"\x02")
        elif command == 3 and payload[0] == 3:
            self.forget()
        elif command == 7:
            dp, kind, n = payload[0], payload[1], payload[2]
            self.dps[dp] = (kind, dp_decode(kind, payload[3:3 + n]))
            self.send(V1_REPORT, payload[:3 + n])
        elif command == 8:
            op, gid = payload[0], payload[1]
            if op == 0 and gid not in self.groups and len(self.groups) < 8:
                self.groups.append(gid)
            if op == 1 and gid in self.groups:
                self.groups.remove(gid)
            self.send(V1_GROUP_ANSWER, bytes((2,)) + bytes(self.groups))
        self.model.save()

    def forget(self):
        # A reset device holds nothing of its pairing: no key, groups or sequence numbers, and no
        # memory of the packets it heard (the gateway numbers the next join's packets from 0
        # again); it draws the random of its next pairing.
        self.paired, self.gw_key, self.groups, self.last = False, None, [], {}
        self.seen, self.rx_parts = [], {}
        self.rand = self.model.rand.getrandbits(32)
        self.model.save()


class BeaconModel:
    def __init__(self, sim, state_dir=None):
        self.sim = sim
        self.rand = random.Random(sim.rand.getrandbits(32))
        self.devices = {}
        self.air_log = []       # (direction, address, payload)
        self.state_path = os.path.join(state_dir, "beacons.json") if state_dir else None
        self.load()

    def send(self, dev, payload):
        """A device's advertisement reaches the gateway as a non-connectable scan report."""
        if len(payload) > 31:
            raise ValueError("advertisement over 31 bytes")
        addr = bytes(reversed(dev.mac))
        self.air_log.append(("dev", dev.mac, bytes(payload)))
        self.sim.event(0x03, 0x00, struct.pack("<bB", -60, 3) + addr + b"\x00\xFF" +
                       bytes((len(payload),)) + payload)

    def heard(self, payload):
        """The gateway's advertising data (set on an advertising set): every device listens."""
        payload = bytes(payload)
        self.air_log.append(("gw", self.sim.address[::-1], payload))
        elems = parse_elements(payload)
        for dev in list(self.devices.values()):
            dev.hear(elems)

    def add(self, gen, name, opts):
        if name in self.devices:
            raise ValueError("name taken")
        mac = bytes.fromhex(opts.get("mac", "dc23%08x" % self.rand.getrandbits(32)))
        pid = opts.get("pid", "bcn1sim1" if gen == "v1" else "bcn2sim1")
        key = opts.get("key", "%016x" % self.rand.getrandbits(64))
        if len(mac) != 6 or len(pid) != 8 or len(key) != 16:
            raise ValueError("mac is 12 hex digits, pid 8 characters, key 16 characters")
        ver = tuple(int(x) for x in opts.get("ver", "1.0").split("."))
        cls = V1 if gen == "v1" else V2
        dev = cls(self, gen, name, mac, pid, key, ver, int(opts.get("flags", "00"), 16))
        self.devices[name] = dev
        self.save()
        return dev

    # -- state across restarts of the simulator ------------------------------------------------
    def save(self):
        if not self.state_path:
            return
        out = {}
        for d in self.devices.values():
            out[d.name] = {"gen": d.gen, "mac": d.mac.hex(), "pid": d.pid, "key": d.key1.decode(),
                           "ver": list(d.ver), "flags": d.flags, "node": d.node, "paired": d.paired,
                           "gw_key": d.gw_key.hex() if d.gw_key else None, "groups": d.groups,
                           "sn": d.sn, "sn2": d.sn2, "last": {str(k): v for k, v in d.last.items()},
                           "rand": d.rand, "requests": [r.hex() for r in d.requests],
                           "dps": {str(k): list(v) for k, v in d.dps.items()}}
        tmp = self.state_path + ".tmp"
        os.makedirs(os.path.dirname(self.state_path), exist_ok=True)
        with open(tmp, "w") as f:
            json.dump(out, f)
        os.replace(tmp, self.state_path)

    def load(self):
        if not self.state_path or not os.path.exists(self.state_path):
            return
        with open(self.state_path) as f:
            data = json.load(f)
        for name, s in data.items():
            cls = V1 if s["gen"] == "v1" else V2
            d = cls(self, s["gen"], name, bytes.fromhex(s["mac"]), s["pid"], s["key"], tuple(s["ver"]),
                    s["flags"])
            d.node, d.paired, d.groups, d.sn, d.sn2 = s["node"], s["paired"], s["groups"], s["sn"], s["sn2"]
            d.gw_key = bytes.fromhex(s["gw_key"]) if s["gw_key"] else None
            d.last = {(int(k) if k.isdigit() else k): v for k, v in s["last"].items()}
            d.dps = {int(k): tuple(v) for k, v in s["dps"].items()}
            d.rand = s.get("rand", d.rand)
            d.requests = [bytes.fromhex(r) for r in s.get("requests", [])]
            self.devices[name] = d

    def pcap_text(self):
        """text2pcap input of the air so far, link type 251 (LE link layer): access address,
        ADV_NONCONN_IND header, AdvA, the advertising data and the link layer CRC."""
        return "".join(lepcap.adv_line(addr, payload) for _, addr, payload in self.air_log)


def install(sim):
    state_dir = os.environ.get("BLE_NCP_STATE_DIR")
    model = BeaconModel(sim, state_dir)
    sim.beacons = model
    prev = sim.handlers.get((0x03, 0x0C))

    def set_adv_data(s, p):
        # handle, packet type (0 advertising), data with its length byte
        if len(p) >= 3 and p[1] == 0 and len(p) >= 3 + p[2]:
            data = bytes(p[3:3 + p[2]])
            after = getattr(s, "_after", None)

            def hear():
                if after:
                    after()
                model.heard(data)
            s.later(hear)   # the devices answer after the command's response
        return prev(s, p) if prev else struct.pack("<H", 0)

    sim.handle(0x03, 0x0C, set_adv_data)

    def control_beacon(w):
        op = w[1]
        if op == "add":
            opts = dict(x.split("=", 1) for x in w[4:])
            if w[2] not in ("v1", "v2"):
                return "error generation is v1 or v2"
            d = model.add(w[2], w[3], opts)
            return f"ok {d.mac.hex()} {d.key1.decode()}"
        if op == "list":
            return "ok " + " | ".join(f"{d.name} {d.gen} {d.mac.hex()} {d.node:04x} {int(d.paired)} "
                                      f"{','.join('%02x' % g for g in d.groups) or '-'} "
                                      f"{json.dumps({k: v[1] for k, v in d.dps.items()}, separators=(',', ':'))}"
                                      for d in model.devices.values())
        if op == "pcap":
            with open(w[2], "w") as f:
                f.write(model.pcap_text())
            return "ok"
        dev = model.devices.get(w[2])
        if dev is None:
            return "error unknown beacon"
        if op == "pair":
            dev.pair() if dev.gen == "v1" else dev.pair_request()
        elif op == "press":
            kind = DP_TYPES[w[4]]
            value = w[5]
            if kind in (1,):
                value = value.lower() in ("1", "true", "on")
            elif kind in (2, 4, 5):
                value = int(value, 0)
            dev.report(int(w[3]), kind, value)
        elif op == "replay" and w[3:4] == ["request"]:
            k = int(w[4]) if len(w) > 4 else 0
            if not -len(dev.requests) <= k < len(dev.requests):
                return "error no such request"
            dev.note(f"tx replay request {k} {hexs(dev.requests[k])}")
            model.send(dev, dev.requests[k])
        elif op == "replay":
            if dev.last_air is None:
                return "error nothing sent yet"
            dev.note(f"tx replay {hexs(dev.last_air)}")
            model.send(dev, dev.last_air)
        elif op == "reset":
            dev.note("reset")
            dev.forget()
        elif op == "frames":
            return "ok " + " | ".join(dev.frames)
        elif op == "state":
            return json.dumps(dev.state())
        elif op == "mute":
            dev.muted = w[3] == "on"
        elif op == "leave":
            del model.devices[w[2]]
            model.save()
        else:
            return "error unknown beacon command"
        return "ok"

    sim.control_beacon = control_beacon
