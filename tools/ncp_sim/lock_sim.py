"""A simulated self-encrypting door lock (kit type 9, sub-types 0, 3 and 4, with or without the
cloud authorisation bit 31) on the private cluster 0xEF00, built from the lock protocol's frame
tables. It derives its own base key from the network, answers the key exchange, checks the
dynamic key, answers DP commands and records what the gateway sent.

Run alone it serves one lock over stdin/stdout, one frame a line: "CMD HEX" (the private command id
and the payload, both hex) in; each answer "CMD HEX" out, then a line "." after each frame in.
"""

import argparse
import hashlib
import hmac
import os
import struct
import sys


def _aes(key, data, encrypt):
    # Imported here so that the simulator starts without the library when no lock is used.
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    c = Cipher(algorithms.AES(bytes(key)), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(bytes(data)) + op.finalize()


def seal(key, plain):
    pad = 16 - len(plain) % 16
    return _aes(key, bytes(plain) + bytes((pad,)) * pad, True)


def unseal(key, wire, suffix=True):
    """The plain request: padding checked and removed, the 6-byte time and counter suffix too."""
    if not wire or len(wire) % 16:
        raise ValueError("not a whole number of blocks")
    p = _aes(key, wire, False)
    n = p[-1]
    if n == 0 or n > 16 or p[-n:] != bytes((n,)) * n:
        raise ValueError("bad padding")
    p = p[:-n]
    if suffix:
        if len(p) < 6:
            raise ValueError("no suffix")
        p = p[:-6]
    return p


def base_key(pan_id, network_key, address):
    text = "%02X%02X" % (pan_id & 0xFF, pan_id >> 8)
    return hashlib.md5(text.encode() + bytes(network_key)[8:] + address[-4:].encode()).digest()


def dynamic_key(authkey, address, local_key, tail):
    inner = hashlib.md5(authkey[:16].encode() + local_key[:16].encode()).digest()
    return hashlib.md5(authkey[:16].encode() + address.encode() + inner + bytes(tail)).digest()


def dp_entry(dp, wire, value):
    return struct.pack(">BBH", dp, wire, len(value)) + bytes(value)


class SelfEncryptingLock:
    """One lock. `address` is its EUI-64 as 16 lower-case hex digits."""

    def __init__(self, address, sub_type=0, authorised=False, pan_id=0, network_key=bytes(16),
                 session_const=b"", dyn_tail=b"", authkey="", local_key="", rand=os.urandom, auth_key=b""):
        self.address = address.lower()
        self.sub_type, self.authorised = sub_type, authorised
        self.pan_id, self.network_key = pan_id, bytes(network_key)
        self.session_const, self.dyn_tail = bytes(session_const), bytes(dyn_tail)
        self.authkey, self.local_key = authkey, local_key
        self.rand = rand
        # The authorisation key this lock shares with the cloud (bit 31 locks), and the exchange's
        # state: the challenge sent, the session key the cloud's answer promises.
        self.auth_key = bytes(auth_key)
        self.auth_challenge = None
        self.auth_pending = None
        self.auth_status = None
        self.base = None
        self.random_a = self.random_b = None
        self.session = None
        self.dynamic_ok = None
        self.seq = 0x4000
        self.received = []  # (cmd, plain payload) of every frame the lock could read
        self.errors = []

    @property
    def uddd(self):
        u = (1 << 20) | (1 << 26) | (1 << 27) | (9 << 8) | self.sub_type
        return u | (1 << 31) if self.authorised else u

    def _addr_key(self):
        return self.address.encode()

    def _next_seq(self):
        self.seq = self.seq + 1 if self.seq < 0xFFFF else 1
        return self.seq

    # -- frames from the gateway --------------------------------------------------------------
    def frame(self, cmd, payload):
        """The lock's answers [(cmd, wire payload)] to one private-cluster frame of the gateway."""
        try:
            return self._frame(cmd, bytes(payload))
        except (ValueError, struct.error, IndexError) as e:
            self.errors.append((cmd, str(e)))
            return []

    def _frame(self, cmd, p):
        if cmd == 0x21:  # base key, under the address text
            plain = unseal(self._addr_key(), p)
            self.received.append((cmd, plain))
            dp, wire, n = struct.unpack_from(">BBH", plain, 2)
            if (dp, wire, n) != (0x56, 0, 16):
                raise ValueError("not a base-key entry")
            mine = base_key(self.pan_id, self.network_key, self.address)
            if plain[6:22] != mine:
                raise ValueError("base key differs")
            self.base = mine
            return [(0x21, seal(self._addr_key(), plain[:2]))]
        if cmd == 0x22:  # random A, under the base key
            if self.base is None:
                raise ValueError("no base key")
            plain = unseal(self.base, p)
            self.received.append((cmd, plain))
            if struct.unpack_from(">BBH", plain, 2) != (0x55, 0, 4):
                raise ValueError("not a random-A entry")
            self.random_a = plain[6:10]
            self.random_b = self.rand(4)
            self.session = self.random_a + self.random_b + self.session_const
            return [(0x22, seal(self.base, plain[:2] + dp_entry(0x55, 0, self.random_b)[:4] + self.random_b))]
        if cmd == 0x41 and self.auth_key and self.auth_challenge is not None:
            self.received.append((cmd, p))
            return self._auth_answer(p)
        if cmd == 0x42 and self.auth_pending is not None:
            self.received.append((cmd, p))
            if len(p) != 5 or p[2:4] != b"\x00\x01":
                raise ValueError("not a confirmation answer")
            self.auth_status = p[4]
            if p[4] == 0:
                self.session = self.auth_pending
            self.auth_pending = None
            return []
        if cmd in (0x03, 0x41, 0x42):  # DP query and authorisation answers: plain
            self.received.append((cmd, p))
            return []
        if self.session is None:
            raise ValueError("no session key")
        plain = unseal(self.session, p)
        self.received.append((cmd, plain))
        seq = plain[:2]
        if cmd == 0x20:  # dynamic key
            want = dynamic_key(self.authkey, self.address, self.local_key, self.dyn_tail)
            self.dynamic_ok = plain[2:6] == b"\x57\x00\x00\x10" and plain[6:22] == want
            return [(0x20, seal(self.session, seq + bytes((0 if self.dynamic_ok else 1,))))]
        if cmd in (0x00, 0x04):  # DP command: echoed back as the lock's state
            return [(0x01, seal(self.session, seq + plain[2:]))]
        return []  # time, network status, acknowledgements: kept in `received`

    # -- frames the lock starts ---------------------------------------------------------------
    def record(self, record_no, time_stamp, entries):
        """A lock record (0x23): record number, time flag and stamp, DP entries."""
        flag = 1 if time_stamp is not None else 0
        body = struct.pack(">HBI", record_no, flag, time_stamp or 0) + b"".join(entries)
        return 0x23, seal(self.session, body)

    def time_request(self):
        return 0x24, seal(self.session, struct.pack(">H", self._next_seq()))

    def auth_request(self, encrypted_auth_key, hmac):
        """0x40 (plain): sequence, a byte, the length n, the encrypted key and its HMAC."""
        body = bytes(encrypted_auth_key) + bytes(hmac)
        return 0x40, struct.pack(">HBB", self._next_seq(), 1, len(body)) + body

    def auth_confirm(self, hmac_b):
        return 0x42, struct.pack(">HBB", self._next_seq(), 1, 32) + bytes(hmac_b)

    # -- authorisation through the cloud --------------------------------------------------------
    # The lock proves its key with a fresh challenge E and the first len(E) bytes of
    # HMAC-SHA256(K, E); the cloud's answer carries HMAC-SHA256(K, "A" || E), which the lock checks,
    # and random B under AES-128-ECB(K). The lock confirms with HMAC-SHA256(K, B) and, once the
    # gateway accepts, uses the session key HMAC-SHA256(K, B || E) cut to 16 bytes.
    def auth_start(self):
        if len(self.auth_key) != 16:
            raise ValueError("no authorisation key")
        self.auth_challenge = self.rand(8)
        proof = hmac.new(self.auth_key, self.auth_challenge, hashlib.sha256).digest()[:8]
        return self.auth_request(self.auth_challenge, proof)

    def _auth_answer(self, p):
        if len(p) != 68 or p[2:4] != b"\x00\x40":
            raise ValueError("not an authorisation answer")
        e = self.auth_challenge
        want_a = hmac.new(self.auth_key, b"A" + e, hashlib.sha256).digest()
        if not hmac.compare_digest(p[4:36], want_a):
            self.errors.append((0x41, "the cloud's proof differs"))
            return []
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        dec = Cipher(algorithms.AES(self.auth_key), modes.ECB()).decryptor()
        b = dec.update(p[36:68]) + dec.finalize()
        self.auth_pending = hmac.new(self.auth_key, b + e, hashlib.sha256).digest()[:16]
        return [self.auth_confirm(hmac.new(self.auth_key, b, hashlib.sha256).digest())]


def _zoo():
    import zoo  # the simulator's device zoo; only the zoo form needs it
    return zoo


# The kit's names of the lock models by sub-type: "_QXST" names with the reliable kind 1 and the
# even digit of self-encryption, and the models of the kit's lock catalogue, so that the interview
# takes them to encrypted locks. The authorisation lock has no such name (its bit comes from the
# ability form of another line) and joins as a foreign device.
LOCK_MODELS = {0: "QX0A01", 3: "QX0A02", 4: "QX0A03"}


def lock_identity(lock):
    if lock.authorised or lock.sub_type not in LOCK_MODELS:
        return "SimHome", "enc-lock-%d" % lock.sub_type
    return "_QXST10_simlock%d" % lock.sub_type, LOCK_MODELS[lock.sub_type]


def zoo_device_class():
    zoo = _zoo()

    class LockDevice(zoo.Device):
        """A lock in the simulator's zoo: its private-cluster frames go to the lock; the network's
        PAN id and key are read from the simulated network at each frame."""

        def __init__(self, name, eui64, node, lock, net):
            super().__init__(name, eui64, node, [zoo.Endpoint(1, 0x000A, {
                0x0000: zoo.basic(*lock_identity(lock), power=3), 0xEF00: {}})], kind=2)
            self.lock, self.net = lock, net

        def _private(self, e, cmd, p, out):
            if self.net is not None:
                self.lock.pan_id, self.lock.network_key = self.net.pan_id, bytes(self.net.network_key)
            for c, w in self.lock.frame(cmd, p):
                out.append(self._private_frame(e, c, w))
            return 0x00

        def lock_frame(self, frame):
            """A frame the lock starts ((cmd, payload) from the lock's methods) as a zoo frame."""
            return self._private_frame(self.endpoints[1], frame[0], frame[1])

    return LockDevice


def zoo_locks(net=None, env=os.environ):
    """The zoo's locks: sub-types 0, 3 and 4 and one with the authorisation bit. Their protocol
    settings and the gateway's keys come from the environment (NCP_SIM_LOCK_CONST,
    NCP_SIM_LOCK_TAIL in hex, NCP_SIM_GW_AUTHKEY, NCP_SIM_GW_LOCAL_KEY, and the authorisation key
    NCP_SIM_LOCK_AUTH_KEY in hex, the one the cloud holds for the lock); unset, the exchange fails
    at the lock as it would against a lock of other settings."""
    cls = zoo_device_class()
    common = dict(session_const=env.get("NCP_SIM_LOCK_CONST", "").encode(),
                  dyn_tail=bytes.fromhex(env.get("NCP_SIM_LOCK_TAIL", "")), authkey=env.get("NCP_SIM_GW_AUTHKEY", ""),
                  local_key=env.get("NCP_SIM_GW_LOCAL_KEY", ""), auth_key=bytes.fromhex(env.get("NCP_SIM_LOCK_AUTH_KEY", "")))
    table = [("lock", "00124b0012345678", 0x1101, 0, False), ("lock3", "00124b0012340003", 0x1103, 3, False),
             ("lock4", "00124b0012340004", 0x1104, 4, False), ("authlock", "00124b00123400a1", 0x11A1, 0, True)]
    return [cls(name, eui, node, SelfEncryptingLock(eui, st, auth, **common), net)
            for name, eui, node, st, auth in table]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--address", required=True)
    ap.add_argument("--sub-type", type=int, default=0)
    ap.add_argument("--authorised", action="store_true")
    ap.add_argument("--pan", type=lambda s: int(s, 0), required=True)
    ap.add_argument("--network-key", required=True)
    ap.add_argument("--session-const", required=True)
    ap.add_argument("--dyn-tail", required=True)
    ap.add_argument("--authkey", required=True)
    ap.add_argument("--local-key", required=True)
    ap.add_argument("--auth-key", default="", help="the authorisation key shared with the cloud, hex")
    a = ap.parse_args(argv)
    lock = SelfEncryptingLock(a.address, a.sub_type, a.authorised, a.pan, bytes.fromhex(a.network_key),
                              a.session_const.encode(), bytes.fromhex(a.dyn_tail), a.authkey, a.local_key,
                              auth_key=bytes.fromhex(a.auth_key))
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "state":
            ok = "none" if lock.dynamic_ok is None else ("ok" if lock.dynamic_ok else "bad")
            print("state session=%s dynamic=%s errors=%d" % (lock.session.hex() if lock.session else "-", ok,
                                                             len(lock.errors)))
        elif parts[0] == "time":
            c, w = lock.time_request()
            print("%02x %s" % (c, w.hex()))
        elif parts[0] == "auth":
            c, w = lock.auth_start()
            print("%02x %s" % (c, w.hex()))
        elif parts[0] == "auth_state":
            print("auth_state status=%s errors=%d" % ("-" if lock.auth_status is None else lock.auth_status,
                                                     len(lock.errors)))
        else:
            for c, w in lock.frame(int(parts[0], 16), bytes.fromhex(parts[1] if len(parts) > 1 else "")):
                print("%02x %s" % (c, w.hex()))
        print(".", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
