"""The kit's BLE devices behind the simulated NCP: a device that advertises under the service
0xFD50 with manufacturer data of company 0x07D0, takes the gateway's connection as a peripheral
and speaks V4 frames on its write characteristic (0x2B11) and notify characteristic (0x2B10).
Several devices may be linked at once, each on a connection handle of its own (the lowest free);
past 8 links the NCP refuses the connect command (0x0209, connection limit exceeded).

Written from the kit's protocol as documented (python3-cryptography for AES, MD5 from hashlib,
P-256 ECDSA for the certificate handshake):
- V4 frame: header seq (u32 BE), ack (u32 BE), cmd (u16 BE), len (u16 BE), data, CRC-16/MODBUS
  (BE) over header and data. Encrypted: key mode, 16-byte IV, AES-128-CBC of the frame padded to
  16 bytes with bytes of value n (nothing when already a multiple of 16).
- Sub-packets: packet number (7-bit groups, least significant first), for packet 0 also the total
  length and a byte version << 4 | frame number, then the chunk; at most the packet size each.
- Key modes: 1 connect key; 2 MD5(connect key, device random); 4 MD5(login); 5 MD5(login, random);
  11 the secure connect key; 12 MD5(secure connect key, random);
  14 MD5(login16, second key); 15 MD5(login16, second key, random); login is the first 6 bytes of
  the local key (16 in the secure modes).
- Commands: 0x0000 device information (answered with 88 bytes), 0x0001 pairing (checked against
  the device's own identity, answered with status 0 under the session key), 0x0015 to 0x0017 the
  certificate handshake, and session frames under the session key afterwards; of those the DP
  commands 0x0002 and 0x0027 are acknowledged with a frame of the same command whose ack field is
  the command frame's sequence number.

Commands (standard input of the simulator):
  kit add FILE [ver 5] [advc 0|1] [bound 0|1] [secure 0|1] [idtype 0|6]   a device from the
                                                cloud's blu-kit credentials (JSON); secure: the secure
                                                procedure; idtype 6: it advertises its MAC, not its uuid
  kit adv MAC                                   one advertisement of the device (scan report)
  kit fault MAC pair-bad|silent|noack|none      a wrong pairing answer; no answer at all; DP commands
                                                not acknowledged; back to normal
  kit fault MAC drop CMD                        the device closes the link when command CMD (hex) arrives
  kit send MAC CMD HEX                          a session frame from the device (command, data)
A device added with a name (`kit add FILE name NAME ...`, what `ble kit add NAME` does after the
local cloud made it) is kept in the state folder (kits.json), advertises every second while the NCP
scans and it has no link, reports its DPs back after a command and is reached by its name:
  kit list                                      the named devices, one JSON object each
  kit set NAME DP [TYPE] VALUE [time]           a DP changes at the device: 0x8006 report (0x8007 with
                                                time); TYPE bool|value|string|enum|bitmap|raw, else
                                                true/false bool, a number value, other text string
  kit broadcast NAME DP [TYPE] VALUE | again    the DP in an encrypted advertisement (a new frame
                                                counter, sent 3 times); again: the last frame once more
  kit time NAME 8011|8012|8014                  the device asks for the time
  kit weather NAME HEX                          the device asks for the weather (0x8015, HEX its request)
  kit leave NAME                                the device leaves the air (its link closed, forgotten)
On a session the device answers 0x0003 (DP query) with its status and then all its DPs as 0x8006,
0x0005 (delete) and 0x0006 (reset) with status 0, after which it is no longer bound.
Log lines: "kit MAC rx CMD LEN", "kit MAC tx CMD LEN", "kit MAC session KEY-HEX", "kit MAC cccd 01 00",
"kit MAC pair ok|refused", "kit MAC cert1 ok|bad", "kit MAC cert2 ok|bad", "kit MAC session-rx CMD HEX",
"kit MAC adv-dp COUNTER HEX", "kit MAC unbound".
"""

import hashlib
import json
import os
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM

WRITE_HANDLE = 0x0012
NOTIFY_HANDLE = 0x0015
CCCD_HANDLE = 0x0016
SERVICE_UUID = 0xFD50
COMPANY = 0x07D0
ATT_MTU = 247
ADV_PERIOD_S = 1.0
MAX_LINKS = 8             # links the NCP holds at once
CONNECTION_LIMIT = 0x0209  # the connect command's result beyond them
BROADCAST_REPEAT = 3
# The kit's DP types (short, long and advertised forms).
DP_TYPES = {"raw": 0, "bool": 1, "value": 2, "string": 3, "enum": 4, "bitmap": 5}


def md5(*parts):
    return hashlib.md5(b"".join(parts)).digest()


def cbc(key, iv, data, enc):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if enc else c.decryptor()
    return op.update(data) + op.finalize()


# CRC-16/MODBUS: the simulator's own, bound by install().
crc16 = None


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def read_varint(p, i):
    v, shift = 0, 0
    for k in range(4):
        if i >= len(p):
            return None, i
        b = p[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, i
    return None, i


def frame_of(seq, ack, cmd, data):
    head = struct.pack(">IIHH", seq, ack, cmd, len(data)) + data
    return head + struct.pack(">H", crc16(head))


def split(frame, size, number):
    """Sub-packets of one encrypted frame at packet size size."""
    out, taken, n = [], 0, 0
    while True:
        head = varint(n)
        if n == 0:
            head += varint(len(frame)) + bytes(((2 << 4) | (number & 0x0F),))
        chunk = frame[taken:taken + max(size - len(head), 0)]
        out.append(head + chunk)
        taken += len(chunk)
        n += 1
        if taken >= len(frame):
            return out


def dp_value(kind, text):
    """The value bytes of a DP of one kind from its text."""
    if kind == 0:
        return bytes.fromhex(text)
    if kind == 1:
        if text.lower() not in ("true", "false", "1", "0", "on", "off"):
            raise ValueError("a bool is true or false")
        return b"\x01" if text.lower() in ("true", "1", "on") else b"\x00"
    if kind == 2:
        return struct.pack(">i", int(text, 0))
    if kind == 3:
        return text.encode()
    if kind == 4:
        return struct.pack(">B", int(text, 0))
    return struct.pack(">I", int(text, 0))


def dp_args(words):
    """(dp id, kind, value bytes) of "DP [TYPE] VALUE"; without TYPE, true/false is a bool, a
    number a value, anything else a string."""
    dp = int(words[0], 0)
    if not 0 < dp < 256:
        raise ValueError("a DP id is 1 to 255")
    if len(words) >= 3 and words[1] in DP_TYPES:
        kind, text = DP_TYPES[words[1]], words[2]
    else:
        text = words[1]
        try:
            int(text, 0)
            kind = 2
        except ValueError:
            kind = 1 if text.lower() in ("true", "false") else 3
    return dp, kind, dp_value(kind, text)


def long_dps(items):
    """The long form: repeated {dp id, type, length (BE16), value}."""
    return b"".join(struct.pack(">BBH", dp, kind, len(v)) + v for dp, kind, v in items)


def parse_dps(data, long_form):
    """[(dp id, type, value)] of a short or long DP list; stops at a truncated entry."""
    out, i, head = [], 0, 4 if long_form else 3
    while i + head <= len(data):
        dp, kind = data[i], data[i + 1]
        n = struct.unpack(">H", data[i + 2:i + 4])[0] if long_form else data[i + 2]
        v = data[i + head:i + head + n]
        if len(v) < n:
            break
        out.append((dp, kind, bytes(v)))
        i += head + n
    return out


def sign_raw(key, data):
    r, s = decode_dss_signature(key.sign(data, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def verify_raw(pub65, sig64, data):
    try:
        pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub65)
        pub.verify(encode_dss_signature(int.from_bytes(sig64[:32], "big"), int.from_bytes(sig64[32:], "big")),
                   data, ec.ECDSA(hashes.SHA256()))
        return True
    except Exception:
        return False


class Kit:
    """One kit device: its identity and keys, and the state of its link to the gateway."""

    def __init__(self, sim, creds, ver=5, advc=1, bound=0, secure=0, idtype=0):
        self.sim, self.c = sim, creds
        self.mac = bytes.fromhex(creds["mac"])              # most significant first
        self.addr = bytes(reversed(self.mac))                # as BGAPI carries it
        self.uuid = creds["uuid"].encode()[:16].ljust(16, b"\0")
        self.login = creds["localKey"].encode()[:16]
        self.sec_key = creds["secKey"].encode()[:16]
        self.virt = creds["devId"].encode()[:22].ljust(22, b"\0")
        self.conn_key = bytes.fromhex(creds["authKey"])
        self.conn_iv = bytes.fromhex(creds["authRand"])
        self.key11 = bytes.fromhex(creds["authKey2"])       # the secure procedure's second connect key
        self.sign4 = bytes.fromhex(creds["sign"][:8])
        self.dev_key = serialization.load_pem_private_key(creds["deviceKey"].encode(), None)
        self.cert = bytes.fromhex(creds["cert"])
        self.ca_pub = bytes.fromhex(creds["caPublicKey"])
        self.ver, self.advc, self.bound, self.secure, self.idtype = ver, advc, bound, secure, idtype
        self.fault, self.drop_cmd = None, None
        self.label, self.echo, self.left = None, False, False
        self.dps = {}           # dp id -> (type, value bytes), the device's own state
        self.rpt = 0            # counter of the device's reports (header bytes 1..4)
        self.bcast = 0          # frame counter of its DP advertisements
        self.last_bcast = None
        self.reset_link()

    def name(self):
        return self.mac.hex()

    def log(self, text):
        self.sim.log("kit %s %s" % (self.name(), text))

    def reset_link(self):
        self.connected, self.rx, self.rx_total, self.rx_next = False, b"", 0, 0
        self.handle = 1  # its connection handle while linked
        self.dev_rand = os.urandom(5) + b"\x01"  # never all zero
        self.seq, self.number, self.session, self.server_pub, self.cert_rand = 0, 0, None, None, None
        self.session_mode = 5
        self.pkt = 20

    # -- advertising --------------------------------------------------------------------------
    def advertisement(self):
        """The advertising data (flags, the service list, the 0xFD50 service data) and the scan
        response (the manufacturer data with the encrypted uuid)."""
        fc = (self.ver << 12) | (self.bound << 11) | (self.secure << 2)
        svc = struct.pack(">H", fc) + bytes((0x00, 0x00)) + self.c["pid"].encode()[:8].ljust(8, b"\0")
        if self.ver != 5:
            svc = svc[:2] + svc[3:]
        key = md5(svc)
        ident = cbc(key, key, self.uuid, True)
        adv = bytes((2, 0x01, 0x06))
        adv += bytes((3, 0x02)) + struct.pack("<H", SERVICE_UUID)
        adv += bytes((len(svc) + 3, 0x16)) + struct.pack("<H", SERVICE_UUID) + svc
        if self.idtype == 6:  # the MAC only: the gateway asks the cloud for the uuid
            mfr = struct.pack("<H", COMPANY) + bytes((6,)) + struct.pack(">H", 0x0001) + b"\x00\x00" + self.mac
        else:
            mfr = struct.pack("<H", COMPANY) + bytes((0x00,)) + struct.pack(">H", 0x0001) + bytes((0x00,)) + ident
        rsp = bytes((len(mfr) + 1, 0xFF)) + mfr
        return adv, rsp

    # -- keys ---------------------------------------------------------------------------------
    def key(self, mode):
        if mode == 1:
            return self.conn_key
        if mode == 2:
            return md5(self.conn_key, self.dev_rand)
        if mode == 4:
            return md5(self.login[:6])
        if mode == 11:
            return self.key11
        if mode == 12:
            return md5(self.key11, self.dev_rand)
        if mode == 5:
            return md5(self.login[:6], self.dev_rand)
        if mode == 14:
            return md5(self.login, self.sec_key)
        if mode == 15:
            return md5(self.login, self.sec_key, self.dev_rand)
        return None

    # -- receiving ----------------------------------------------------------------------------
    def on_write(self, data):
        """One GATT write of the gateway to the write characteristic."""
        n, i = read_varint(data, 0)
        if n is None:
            return
        if n == 0:
            total, i = read_varint(data, i)
            if total is None or i >= len(data):
                return
            i += 1  # version and frame number
            self.rx, self.rx_total, self.rx_next = b"", total, 1
        elif n != self.rx_next:
            self.rx, self.rx_total = b"", 0  # out of order: start again at the next packet 0
            return
        else:
            self.rx_next += 1
        self.rx += data[i:]
        if self.rx_total and len(self.rx) >= self.rx_total:
            enc, self.rx, self.rx_total = self.rx[:self.rx_total], b"", 0
            self.on_frame(enc)

    def open(self, enc, key):
        mode = enc[0]
        if mode == 0:
            plain = enc[1:]
        else:
            if key is None or len(enc) < 33 or (len(enc) - 17) % 16:
                return None
            plain = cbc(key, enc[1:17], enc[17:], False)
        if len(plain) < 14:
            return None
        n = struct.unpack(">H", plain[10:12])[0]
        frame = plain[:n + 14]
        if len(frame) < n + 14 or crc16(frame[:-2]) != struct.unpack(">H", frame[-2:])[0]:
            return None
        seq, ack, cmd, _ = struct.unpack(">IIHH", frame[:12])
        return seq, cmd, frame[12:-2]

    def on_frame(self, enc):
        mode = enc[0]
        got = self.open(enc, self.key(mode))
        if got is None:
            self.log("rx bad frame mode %d" % mode)
            return
        seq, cmd, data = got
        self.log("rx %04X %d" % (cmd, len(data)))
        if self.fault == "silent":
            return
        if self.drop_cmd == cmd:
            self.log("drop")
            self.sim.closed(self.handle, 0x0213)
            self.reset_link()
            return
        if cmd == 0x0000:
            if len(data) >= 2:
                self.pkt = min(struct.unpack(">H", data[:2])[0], 244)
            self.answer(cmd, seq, self.info(), mode)
        elif cmd == 0x0015:
            self.cert1(seq, data, mode)
        elif cmd == 0x0016:
            self.cert2(seq, data, mode)
        elif cmd == 0x0017:
            self.log("cert3 ok")
            self.answer(cmd, seq, b"\x00" + sign_raw(self.dev_key, data[1:7]), mode)
        elif cmd == 0x0001:
            self.pair(seq, data, mode)
        elif self.session:
            self.log("session-rx %04X %s" % (cmd, data.hex()))
            self.on_session(cmd, seq, data)

    def on_session(self, cmd, seq, data):
        """A frame of the gateway on the session: DP commands, the DP query, delete and reset."""
        if cmd in (0x0002, 0x0027) and self.fault != "noack":
            # a DP command is acknowledged with its own command, carrying the frame's number
            self.answer(cmd, seq, b"\x00", self.session_mode, self.session)
            got = parse_dps(data, False) if cmd == 0x0002 else parse_dps(data[5:], True)
            for dp, kind, v in got:
                self.dps[dp] = (kind, v)
            if got:
                self.changed()
                if self.echo:
                    self.report(got)
        elif cmd == 0x0003:
            self.answer(cmd, seq, b"\x00", self.session_mode, self.session)
            if self.dps:
                self.report([(dp, k, v) for dp, (k, v) in sorted(self.dps.items())])
        elif cmd in (0x0005, 0x0006):
            self.answer(cmd, seq, b"\x00", self.session_mode, self.session)
            if self.bound:
                self.bound = 0
                self.log("unbound")
                self.changed()

    def changed(self):
        """The device's state changed: kept for the next start of the simulator."""
        store = getattr(self.sim, "kit_store", None)
        if store and self.label:
            store()

    def report(self, items, stamp=None):
        """A DP report of the device on its session: 0x8006, or with a time (posix seconds) 0x8007.
        The 7-byte header: 0, the report counter (BE32), flags 0 (an answer wanted), 0 (report)."""
        if not self.session:
            return False
        self.rpt += 1
        head = b"\x00" + struct.pack(">I", self.rpt) + b"\x00\x00"
        if stamp is None:
            body, cmd = head + long_dps(items), 0x8006
        else:
            body, cmd = head + b"\x01" + struct.pack(">I", stamp) + long_dps(items), 0x8007
        self.answer(cmd, 0, body, self.session_mode, self.session)
        return True

    def broadcast_frame(self, items):
        """An advertisement carrying DPs: 0xFD50 service data with the frame control (version,
        bound), the extension byte with its DP bit, encryption type 1 (the login key), the frame
        counter, the advertised DPs {dp id, type << 4 | length, value} under AES-CCM and the 4-byte
        MIC. Key MD5(first 6 bytes of the login key, or 16 in the secure procedure); nonce the frame
        control and counter (BE), twice."""
        dps = b"".join(bytes((dp, (kind << 4) | len(v))) + v for dp, kind, v in items)
        if self.ver == 5:  # version 5 ends the DPs with the time of the change (posix seconds, BE)
            dps += struct.pack(">I", int(time.time()))
        if len(dps) > 20 or any(not 1 <= len(v) <= 15 for _, _, v in items):
            raise ValueError("advertised DPs are at most 20 bytes, each value 1 to 15")
        self.bcast += 1
        fc = (self.ver << 12) | (self.bound << 11) | (0x0008 if self.secure else 0)
        if self.ver != 5:
            fc |= 0x0080
        nonce = (struct.pack(">HI", fc, self.bcast)) * 2
        key = md5(self.login[:16] if self.secure else self.login[:6])
        sealed = AESCCM(key, tag_length=4).encrypt(nonce, dps, None)
        svc = struct.pack(">H", fc) + (b"\x20" if self.ver == 5 else b"") + bytes((1 << 5,))
        svc += struct.pack(">I", self.bcast) + sealed
        adv = bytes((2, 0x01, 0x06)) + bytes((len(svc) + 3, 0x16)) + struct.pack("<H", SERVICE_UUID) + svc
        self.log("adv-dp %d %s" % (self.bcast, dps.hex()))
        self.changed()
        return adv

    def state(self):
        return {"name": self.label, "mac": self.name(), "uuid": self.c["uuid"], "pid": self.c["pid"],
                "bound": bool(self.bound), "connected": self.connected, "session": self.session is not None,
                "advc": self.advc, "secure": self.secure,
                "dps": {str(dp): [k, v.hex()] for dp, (k, v) in sorted(self.dps.items())}}

    def info(self):
        a = bytearray(88)
        a[0:2] = b"\x01\x02"
        a[2], a[3] = self.ver, 0
        flags = 0x02 if self.advc else 0
        if self.advc and self.bound:
            flags |= 0x08
        a[4] = flags
        a[6:12] = self.dev_rand
        a[77:80] = b"\x01\x00\x03"
        return bytes(a)

    def cert1(self, seq, data, mode):
        if data[:1] == b"\x01" and len(data) == 130:
            pub, sig = data[1:66], data[66:130]
            if not verify_raw(self.ca_pub, sig, pub):
                self.log("cert1 bad")
                return self.answer(0x0015, seq, b"\x01", mode)
            self.server_pub = pub
        self.cert_rand = os.urandom(6)
        self.log("cert1 ok")
        self.answer(0x0015, seq, b"\x00" + self.cert_rand, mode)

    def cert2(self, seq, data, mode):
        ok = (len(data) == 65 and self.server_pub is not None and self.cert_rand is not None and
              verify_raw(self.server_pub, data[1:65], self.cert_rand))
        if self.bound and self.server_pub is None:
            ok = len(data) == 65  # a bound device trusts the key it was given when it was bound
        self.log("cert2 %s" % ("ok" if ok else "bad"))
        if not ok:
            return self.answer(0x0016, seq, b"\x01", mode)
        body = b"\x00\x00" + (b"" if self.bound else self.cert)
        self.answer(0x0016, seq, body, mode)

    def pair(self, seq, data, mode):
        """The pairing request: the basic layout (uuid, first 6 bytes of the login key, virtual id),
        then for a device of version 4 or 5 the beacon-key flag (and key), and in the secure layouts
        0x02 (version 4 or 5), the whole login key, the second key and the 4-byte sign."""
        want = self.uuid + self.login[:6] + self.virt
        ok = data[:44] == want
        secure = mode in (12, 15)
        if ok and secure:
            i = 44
            if self.ver in (4, 5):
                i += 1 + (16 if data[44] == 16 else 0)
                ok = data[i:i + 1] == b"\x02"
                i += 1
            ok = ok and data[i:i + 36] == self.login + self.sec_key + self.sign4 and len(data) == i + 36
        self.log("pair %s%s" % ("ok" if ok else "refused", " secure" if secure else ""))
        if not ok:
            return
        if self.label and not self.bound and self.fault != "pair-bad":
            self.bound = 1  # paired: the device keeps its binding until it is reset
            self.changed()
        self.session_mode = 15 if secure else 5
        self.session = self.key(self.session_mode)
        self.log("session open, mode %d" % self.session_mode)  # the key itself stays out of the log
        key = self.session if self.fault != "pair-bad" else bytes(16)
        self.answer(0x0001, seq, b"\x00", self.session_mode, key)

    # -- sending ------------------------------------------------------------------------------
    def answer(self, cmd, ack, data, mode, key=None):
        self.seq += 1
        frame = frame_of(self.seq, ack, cmd, data)
        if len(frame) % 16:
            n = 16 - len(frame) % 16
            frame += bytes((n,)) * n
        iv = self.conn_iv if mode in (1, 4, 11, 14) else os.urandom(16)
        enc = bytes((mode,)) + iv + cbc(key or self.key(mode), iv, frame, True)
        self.log("tx %04X %d" % (cmd, len(data)))
        for p in split(enc, self.pkt, self.number):
            self.sim.event(0x09, 0x04, struct.pack("<BHBHB", self.handle, NOTIFY_HANDLE, 0x1B, 0, len(p)) + p)
        self.number = self.number + 1 if self.number < 15 else 0


def after(sim, fn):
    """Runs fn once the current command's response is out, behind what is already waiting."""
    prev = getattr(sim, "_after", None)

    def both():
        if prev:
            prev()
        fn()
    sim.later(both)


class KitStore:
    """The named devices across restarts of the simulator: kits.json in the state folder (their
    credentials, options, binding, DPs and counters)."""

    def __init__(self, sim, state_dir):
        self.sim = sim
        self.path = os.path.join(state_dir, "kits.json") if state_dir else None

    def save(self):
        if not self.path:
            return
        out = {}
        for k in self.sim.kits.values():
            if k.label:
                out[k.label] = {"creds": k.c, "ver": k.ver, "advc": k.advc, "bound": k.bound, "secure": k.secure,
                                "idtype": k.idtype, "rpt": k.rpt, "bcast": k.bcast,
                                "dps": {str(dp): [kind, v.hex()] for dp, (kind, v) in k.dps.items()}}
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(out, f)
        os.replace(tmp, self.path)

    def load(self):
        if not self.path or not os.path.exists(self.path):
            return
        with open(self.path) as f:
            data = json.load(f)
        for label, s in data.items():
            k = Kit(self.sim, s["creds"], s["ver"], s["advc"], s["bound"], s["secure"], s["idtype"])
            k.label, k.echo, k.rpt, k.bcast = label, True, s["rpt"], s["bcast"]
            k.dps = {int(dp): (kind, bytes.fromhex(v)) for dp, (kind, v) in s["dps"].items()}
            self.sim.kits[k.addr] = k


def advertise(sim, kit):
    """One advertisement and scan response of the device (scan reports of a connectable device)."""
    for kind, data in zip((0, 4), kit.advertisement()):
        sim.event(0x03, 0x00, struct.pack("<bB", -50, kind) + kit.addr + b"\x00\xFF" + bytes((len(data),)) + data)


def air(sim, kit, adv):
    """A DP advertisement of the device and its scan response, as a scanning NCP reports them."""
    for kind, data in ((0, adv), (4, kit.advertisement()[1])):
        sim.event(0x03, 0x00, struct.pack("<bB", -50, kind) + kit.addr + b"\x00\xFF" + bytes((len(data),)) + data)


def install(sim):
    global crc16
    crc16 = sys.modules[type(sim).__module__].crc16_modbus
    sim.kits = {}
    store = KitStore(sim, os.environ.get("BLE_NCP_STATE_DIR"))
    store.load()
    sim.kit_store = store.save
    sim.kit_scanning = False
    core_connect = sim.handlers[(0x03, 0x1A)]
    core_write = sim.handlers[(0x09, 0x0A)]
    core_scan_start = sim.handlers[(0x03, 0x18)]
    core_scan_end = sim.handlers[(0x03, 0x03)]

    def scan_start(s, p):
        s.kit_scanning = True
        return core_scan_start(s, p)

    def scan_end(s, p):
        s.kit_scanning = False
        return core_scan_end(s, p)

    sim.handle(0x03, 0x18, scan_start)
    sim.handle(0x03, 0x03, scan_end)
    core_boot = sim.boot

    def boot():
        sim.kit_scanning = False  # a restarted NCP scans once the host asks again
        for kit in sim.kits.values():
            kit.reset_link()
        core_boot()
    sim.boot = boot

    def adv_loop():
        while not sim.stop_flag:
            time.sleep(ADV_PERIOD_S)
            with sim.lock:
                if not sim.kit_scanning:
                    continue
                for kit in list(sim.kits.values()):
                    if kit.label and not kit.connected:
                        advertise(sim, kit)
    threading.Thread(target=adv_loop, daemon=True).start()

    def connect(s, p):
        kit = s.kits.get(bytes(p[:6]))
        if not kit:
            return core_connect(s, p)
        # The NCP holds several links, each on a connection handle of its own: a device linked
        # while another is gets the lowest handle no link uses.
        used = {k.handle for k in s.kits.values() if k.connected and k is not kit} | ({s.conn[0]} if s.conn else set())
        conn = next((h for h in range(1, MAX_LINKS + 1) if h not in used), None)
        if conn is None:
            return struct.pack("<H", CONNECTION_LIMIT) + b"\xFF"
        kit.reset_link()
        kit.connected, kit.handle = True, conn
        s.later(lambda: s.opened(kit.addr, 1, conn))
        # the NCP settles the ATT MTU with the device right after the link opens
        after(s, lambda: s.event(0x09, 0x00, struct.pack("<BH", conn, ATT_MTU)))
        return struct.pack("<H", 0) + bytes((conn,))

    def write(s, p):
        out = core_write(s, p)
        handle, n = p[1] | p[2] << 8, p[3]
        data = bytes(p[4:4 + n])
        for kit in s.kits.values():
            if not kit.connected or kit.handle != p[0]:
                continue
            if handle == CCCD_HANDLE:
                kit.log("cccd %s" % " ".join("%02X" % b for b in data))
            elif handle == WRITE_HANDLE:
                after(s, lambda k=kit: k.on_write(data))
        return out

    def close(s, p):
        for kit in s.kits.values():
            if kit.connected and kit.handle == p[0]:
                kit.reset_link()
        after(s, lambda: s.closed(p[0], 0x0216))
        return struct.pack("<H", 0)

    sim.handle(0x03, 0x1A, connect)
    sim.handle(0x09, 0x0A, write)
    sim.handle(0x08, 0x04, close)

    def control_kit(w):
        op = w[1]
        if op == "add":
            with open(w[2]) as f:
                creds = json.load(f)
            words = list(w[3:])
            label = None
            if "name" in words:
                i = words.index("name")
                label = words[i + 1]
                del words[i:i + 2]
                if any(k.label == label for k in sim.kits.values()):
                    return "error name taken"
            opts = dict(zip(words[0::2], (int(x) for x in words[1::2])))
            kit = Kit(sim, creds, opts.get("ver", 5), opts.get("advc", 1), opts.get("bound", 0), opts.get("secure", 0),
                      opts.get("idtype", 0))
            if label is None:  # a device of the given credentials, in place of any of that MAC
                sim.kits[kit.addr] = kit
                return "ok"
            if kit.addr in sim.kits:
                return "error mac taken"
            kit.label, kit.echo = label, True
            sim.kits[kit.addr] = kit
            store.save()
            return "ok %s %s" % (kit.name(), creds["uuid"])
        if op == "list":
            return "ok " + json.dumps([k.state() for k in sim.kits.values() if k.label], separators=(",", ":"))
        key = w[2].replace(":", "").lower()
        kit = next((k for k in sim.kits.values() if k.label == w[2] or k.name() == key), None)
        if kit is None:
            return "error unknown kit"
        if op == "adv":
            # scan reports: packet type 0 (connectable advertisement), then 4 (scan response)
            advertise(sim, kit)
        elif op == "set":
            dp, kind, v = dp_args(w[3:])
            kit.dps[dp] = (kind, v)
            kit.changed()
            stamp = int(time.time()) if w[-1] == "time" else None
            if not kit.report([(dp, kind, v)], stamp):
                return "ok kept (no session: reported when the gateway asks)"
        elif op == "broadcast":
            if w[3:] == ["again"]:
                if kit.last_bcast is None:
                    return "error nothing broadcast yet"
                air(sim, kit, kit.last_bcast)
                return "ok"
            dp, kind, v = dp_args(w[3:])
            kit.dps[dp] = (kind, v)
            kit.last_bcast = kit.broadcast_frame([(dp, kind, v)])
            for _ in range(BROADCAST_REPEAT):  # a device repeats each frame; the gateway takes it once
                air(sim, kit, kit.last_bcast)
            return "ok %d" % kit.bcast
        elif op == "time":
            if not kit.session:
                return "error no session"
            cmd = int(w[3], 16)
            if cmd not in (0x8011, 0x8012, 0x8014):
                return "error the time requests are 8011, 8012 and 8014"
            kit.answer(cmd, 0, b"\x00", kit.session_mode, kit.session)
        elif op == "weather":
            if not kit.session:
                return "error no session"
            kit.answer(0x8015, 0, bytes.fromhex(w[3] if len(w) > 3 else ""), kit.session_mode, kit.session)
        elif op == "leave":
            del sim.kits[kit.addr]
            if kit.connected:
                sim.closed(kit.handle, 0x0213)
            store.save()
        elif op == "fault":
            if w[3] == "drop":
                kit.drop_cmd = int(w[4], 16)
            else:
                kit.fault = None if w[3] == "none" else w[3]
                kit.drop_cmd = None if w[3] == "none" else kit.drop_cmd
        elif op == "send":
            if not kit.session:
                return "error no session"
            kit.answer(int(w[3], 16), 0, bytes.fromhex(w[4] if len(w) > 4 else ""), kit.session_mode, kit.session)
        else:
            return "error unknown kit command"
        return "ok"

    sim.control_kit = control_kit
