"""Tests of the simulated rex lock: the exchange and commands as the gateway writes them."""

import hashlib
import struct
import unittest

import zoo_rex as zr

ADDR = b"00124B0012345678"


def to(lock, kind, typ, payload, counter=5):
    body = bytes((counter, kind, typ, len(payload))) + payload
    return lock.zcl(0x0104, zr.REX_CLUSTER, 1, 1, bytes((0x01, 0x11, 0x00)) + body)


def frame(out):
    """(kind, type, payload) of a lock frame."""
    f = out[4][3:]
    return f[1], f[2], f[4:4 + f[3]]


class Identity(unittest.TestCase):
    def test_joins_as_a_rexense_lock_with_the_rex_cluster(self):
        lock = zr.devices()[0]
        # Basic read of manufacturer name (0x0004) and model (0x0005): two records, type 0x42.
        (out,) = lock.zcl(0x0104, 0x0000, 1, 1, bytes.fromhex("00090004000500"))
        self.assertEqual((0x0104, 0x0000), out[:2])
        body = out[4][3:]
        recs = {}
        while body:
            attr, status = struct.unpack("<HB", body[:3])
            self.assertEqual((0, 0x42), (status, body[3]), hex(attr))
            n = body[4]
            recs[attr] = body[5:5 + n].decode()
            body = body[5 + n:]
        self.assertEqual({0x0004: "REXENSE", 0x0005: "HY0120"}, recs)
        # The simple descriptor: a door lock (0x000A) on the home-automation profile serving 0x0FA0.
        (c, desc), = lock.zdo(0x0004, bytes((0x31,)) + struct.pack("<H", lock.node) + b"\x01")
        self.assertEqual(0x8004, c)
        ep, profile, devid = struct.unpack("<BHH", desc[5:10])
        self.assertEqual((1, 0x0104, 0x000A), (ep, profile, devid))
        n_in = desc[11]
        clusters = struct.unpack("<%dH" % n_in, desc[12:12 + 2 * n_in])
        self.assertIn(zr.REX_CLUSTER, clusters)


@unittest.skipIf(zr.Cipher is None, "python3-cryptography is not installed")
class Rex(unittest.TestCase):
    def test_exchange_then_commands_and_reports(self):
        lock = zr.RexLock("rex", "00124b0012345678", 0x1201, b"ABCDEFGH", random_b=b"\x05\x06\x07\x08")
        base = hashlib.md5(b"2B1A" + bytes(range(0x88, 0x100, 0x11)) + b"5678").digest()
        out = to(lock, 17, 5, zr.encrypt(ADDR, zr.inner(0x56, 0, base, 0x0012)))
        kind, typ, p = frame(out[0])
        self.assertEqual((17, 5), (kind, typ))
        self.assertEqual(0x0012, zr.parse_inner(zr.decrypt(ADDR, p))[2])
        self.assertEqual(base, lock.base_key)
        out = to(lock, 17, 1, zr.encrypt(base, zr.inner(0x55, 0, b"\x01\x02\x03\x04", 0x0013)))
        kind, typ, p = frame(out[0])
        self.assertEqual((17, 2), (kind, typ))
        self.assertEqual((0x55, 0, 0x0013, b"\x05\x06\x07\x08"), zr.parse_inner(zr.decrypt(base, p)))
        self.assertEqual(b"\x01\x02\x03\x04\x05\x06\x07\x08ABCDEFGH", lock.session_key)
        out = to(lock, 17, 3, zr.encrypt(lock.session_key, zr.inner(121, 0, b"\x01", 0x0014)))
        kind, typ, p = frame(out[0])
        self.assertEqual((17, 4), (kind, typ))
        self.assertEqual((121, 0, 0x0014, b"\x01"), zr.parse_inner(zr.decrypt(lock.session_key, p)))
        kind, typ, p = frame(lock.report(0x8B, 0, b"\x00\x01"))
        self.assertEqual((17, 3), (kind, typ))
        self.assertEqual(0x8B, zr.parse_inner(zr.decrypt(lock.session_key, p))[0])

    def test_without_the_constant_no_session_and_counters_wrap(self):
        lock = zr.RexLock("rex", "00124b0012345678", 0x1201)
        to(lock, 17, 5, zr.encrypt(ADDR, zr.inner(0x56, 0, bytes(16), 1)))
        self.assertEqual([], to(lock, 17, 1, zr.encrypt(bytes(16), zr.inner(0x55, 0, b"\x01\x02\x03\x04", 2))))
        self.assertEqual([], to(lock, 17, 5, b"\x00" * 16))  # not under the address key
        lock.counter = 125
        lock.session_key = bytes(16)
        bytes_seen = [lock.report(1, 0, b"")[4][3] for _ in range(3)]
        self.assertEqual([126, 0, 1], bytes_seen)

    def test_line_mode_answers_frames_and_reports(self):
        import io
        base = hashlib.md5(b"2B1A" + bytes(range(0x88, 0x100, 0x11)) + b"5678").digest()
        req = zr.encrypt(ADDR, zr.inner(0x56, 0, base, 0x0012))
        lines = (bytes((1, 17, 5, len(req))) + req).hex() + "\nnot-hex\nreport 0x8b 0\n"
        out = io.StringIO()
        self.assertEqual(0, zr.serve_lines(["--session-const", "ABCDEFGH"], io.StringIO(lines), out))
        answer, end, bad, report_end, _ = out.getvalue().split("\n")
        f = bytes.fromhex(answer)
        self.assertEqual((17, 5), (f[1], f[2]))
        self.assertEqual(0x0012, zr.parse_inner(zr.decrypt(ADDR, f[4:4 + f[3]]))[2])
        self.assertEqual([".", ".", "."], [end, bad, report_end], "no answer to bad input or without a key")


if __name__ == "__main__":
    unittest.main()
