"""A simulated rex door lock on cluster 0x0FA0. A frame is a counter byte, then kind (17
encrypted), type, payload length and payload; the payload is an inner frame (command, second
byte, data length n, 16, sequence 16 bits BE, UTC seconds 32 bits BE, n data bytes), AES-128-ECB
with PKCS#7 padding when the kind is 17.

The exchange, lock side: type 5 brings the base key (command 0x56, encrypted with the upper-case
address) and is answered by a type-5 report with the same sequence number; type 1 brings random A
(command 0x55, under the base key) and is answered by type 2 with random B; the session key is
random A, random B and the 8-character constant given to the lock. Commands (type 3 under the
session key) are answered by type 4 with the same sequence number; `report` makes a type-3 frame
the lock starts itself.

Its Basic cluster gives the join identity of a Rexense lock (manufacturer "REXENSE", model
"HY0120"): the gateway's catalogue row for that model makes it a rex lock (kit type 9, sub-type 1)."""

import os
import struct
import time

import zoo

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:  # pragma: no cover - Debian's python3-cryptography
    Cipher = None

REX_CLUSTER = 0x0FA0


def _ecb(key, data, enc):
    c = Cipher(algorithms.AES(bytes(key)), modes.ECB())
    op = c.encryptor() if enc else c.decryptor()
    return op.update(bytes(data)) + op.finalize()


def encrypt(key, data):
    pad = 16 - len(data) % 16
    return _ecb(key, bytes(data) + bytes((pad,)) * pad, True)


def decrypt(key, data):
    if not data or len(data) % 16:
        return None
    p = _ecb(key, data, False)
    n = p[-1]
    if not 1 <= n <= 16 or p[-n:] != bytes((n,)) * n:
        return None
    return p[:-n]


def inner(cmd, second, data, seq, utc=None):
    utc = int(time.time()) if utc is None else utc
    return bytes((cmd, second, len(data), 16)) + struct.pack(">HI", seq, utc) + bytes(data)


def parse_inner(p):
    """(command, second, sequence, data) or None."""
    if p is None or len(p) < 10 or len(p) < 10 + p[2]:
        return None
    return p[0], p[1], struct.unpack(">H", p[4:6])[0], p[10:10 + p[2]]


MANUFACTURER, MODEL = "REXENSE", "HY0120"


class RexLock(zoo.Device):
    def __init__(self, name, eui64, node, session_const=b"", random_b=None):
        super().__init__(name, eui64, node, [zoo.Endpoint(1, 0x000A, {
            0x0000: zoo.basic(MANUFACTURER, MODEL), REX_CLUSTER: {}})])
        self.session_const = bytes(session_const)
        self.random_b = random_b
        self.base_key = None
        self.session_key = None
        self.commands = []  # (command, data) received under the session key
        self.counter = 0
        self.rseq = 0x4000

    def _addr_key(self):
        return self.eui64.upper().encode()

    def _out(self, kind, typ, payload):
        self.counter = (self.counter + 1) & 0xFF
        body = bytes((self.counter % 127, kind, typ, len(payload))) + payload
        return (0x0104, REX_CLUSTER, 1, zoo.COORDINATOR_EP, bytes((0x09, self._next_seq(), 0x00)) + body)

    def report(self, cmd, second, data):
        """A type-3 report the lock starts (needs the session key)."""
        self.rseq = self.rseq % 65000 + 1
        return self._out(17, 3, encrypt(self.session_key, inner(cmd, second, data, self.rseq)))

    def zcl(self, profile, cluster, src_ep, dst_ep, frame):
        frame = bytes(frame)
        self.frames.append((profile, cluster, src_ep, dst_ep, frame))
        if cluster != REX_CLUSTER:
            return super().zcl(profile, cluster, src_ep, dst_ep, frame)
        f = frame[3:]  # after the ZCL header: counter, kind, type, length, payload
        if len(f) < 4 or len(f) < 4 + f[3]:
            return []
        kind, typ, payload = f[1], f[2], f[4:4 + f[3]]
        out = []
        if typ == 5:
            m = parse_inner(decrypt(self._addr_key(), payload))
            if m and m[0] == 0x56 and len(m[3]) == 16:
                self.base_key = m[3]
                out.append(self._out(17, 5, encrypt(self._addr_key(), inner(0x56, 0, b"", m[2]))))
        elif typ == 1 and self.base_key:
            m = parse_inner(decrypt(self.base_key, payload))
            if m and m[0] == 0x55 and len(m[3]) == 4 and len(self.session_const) == 8:
                rb = self.random_b or os.urandom(4)
                self.session_key = m[3] + rb + self.session_const
                out.append(self._out(17, 2, encrypt(self.base_key, inner(0x55, 0, rb, m[2]))))
        elif typ == 3:
            plain = decrypt(self.session_key, payload) if kind == 17 and self.session_key else \
                (payload if kind != 17 else None)
            m = parse_inner(plain)
            if m:
                self.commands.append((m[0], m[3]))
                answer = inner(m[0], 0, m[3], m[2])
                out.append(self._out(kind, 4, encrypt(self.session_key, answer) if kind == 17 else answer))
        return out


def devices(session_const=b""):
    return [RexLock("rex", "00124b0012341201", 0x1201, session_const)]


def serve_lines(argv=None, stdin=None, stdout=None):
    """Line mode for the gateway's component tests: each input line is the hex of a frame the
    gateway sends on the rex cluster (counter, kind, type, length, payload, without the ZCL header),
    or "report CMD SECOND DATAHEX" for a report the lock starts; each answer frame is printed in
    hex the same way, then a line "."."""
    import argparse
    import sys
    p = argparse.ArgumentParser()
    p.add_argument("--address", default="00124b0012345678")
    p.add_argument("--session-const", default="")
    p.add_argument("--random-b", default="")
    a = p.parse_args(argv)
    if Cipher is None:
        return 77
    stdin, stdout = stdin or sys.stdin, stdout or sys.stdout
    lock = RexLock("rex", a.address, 0x1201, a.session_const.encode(),
                   bytes.fromhex(a.random_b) if a.random_b else None)
    for line in stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "report":
                data = bytes.fromhex(words[3]) if len(words) > 3 else b""
                outs = [lock.report(int(words[1], 0), int(words[2], 0), data)] if lock.session_key else []
            else:
                outs = lock.zcl(0x0104, REX_CLUSTER, 1, 1, bytes((0x11, 0x00, 0x00)) + bytes.fromhex(words[0]))
        except (ValueError, IndexError):
            outs = []  # not a frame: no answer
        for o in outs:
            stdout.write(o[4][3:].hex() + "\n")
        stdout.write(".\n")
        stdout.flush()
    return 0


if __name__ == "__main__":
    raise SystemExit(serve_lines())
