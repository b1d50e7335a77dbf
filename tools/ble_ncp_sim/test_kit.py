"""The kit BLE device's side of the gateway's commands and its broadcasts, read back as the
gateway's documented layouts read them (V4 frames in sub-packets, AES-128-CBC sessions, DP lists,
the 0xFD50 DP advertisement under AES-CCM), and its state across restarts of the simulator."""

import json
import os
import shutil
import struct
import sys
import tempfile
import time
import unittest
import unittest.mock

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESCCM

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ble_ncp_sim  # noqa: E402
import kit  # noqa: E402


def creds(mac="dc2300000042"):
    key = ec.generate_private_key(ec.SECP256R1())
    ca = ec.generate_private_key(ec.SECP256R1()).public_key()
    return {"uuid": "kituuid000000042", "mac": mac, "pid": "kitpid01", "localKey": "0123456789abcdef",
            "secKey": "fedcba9876543210", "sign": "a1b2c3d4", "devId": "vdev000000000000000042",
            "authKey": "11" * 16, "authRand": "22" * 16, "authKey2": "33" * 16,
            "deviceKey": key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()).decode(),
            "cert": "", "caPublicKey": ca.public_bytes(serialization.Encoding.X962,
                                                       serialization.PublicFormat.UncompressedPoint).hex()}


class Gateway:
    """The gateway's reading of what the device notifies: sub-packets (7-bit numbers, packet 0 with
    the total length and version/number byte) into one encrypted frame, opened with the session key."""

    def __init__(self, key):
        self.key, self.buf, self.total, self.frames = key, b"", 0, []

    def notify(self, value):
        n, i = kit.read_varint(value, 0)
        if n == 0:
            self.total, i = kit.read_varint(value, i)
            i += 1
            self.buf = b""
        self.buf += value[i:]
        if len(self.buf) >= self.total:
            enc = self.buf[:self.total]
            plain = kit.cbc(self.key, enc[1:17], enc[17:], False)
            seq, ack, cmd, n = struct.unpack(">IIHH", plain[:12])
            body = plain[12:12 + n]
            self.assertcrc = kit.crc16(plain[:12 + n]) == struct.unpack(">H", plain[12 + n:14 + n])[0]
            self.frames.append((cmd, ack, body, self.assertcrc))


class KitSession(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kit-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.environ["BLE_NCP_STATE_DIR"] = self.dir
        self.addCleanup(os.environ.pop, "BLE_NCP_STATE_DIR", None)
        self.sim = ble_ncp_sim.BleNcpSim().start()
        self.addCleanup(self.sim.stop)
        self.events = []
        self.sim.event = lambda cls, cid, p=b"": self.events.append((cls, cid, bytes(p)))
        path = os.path.join(self.dir, "c.json")
        with open(path, "w") as f:
            json.dump(creds(), f)
        self.assertTrue(self.sim.command(f"kit add {path} advc 0 name lamp").startswith("ok dc2300000042 "))
        self.kit = self.sim.kits[bytes(reversed(bytes.fromhex("dc2300000042")))]
        self.kit.connected, self.kit.session = True, self.kit.key(5)
        self.gw = Gateway(self.kit.session)

    def frames(self):
        for cls, cid, p in self.events:
            if (cls, cid) == (0x09, 0x04):
                self.gw.notify(p[7:7 + p[6]])
        self.events.clear()
        out, self.gw.frames = self.gw.frames, []
        self.assertTrue(all(f[3] for f in out), "CRC-16/MODBUS of every frame")
        return [(cmd, ack, body) for cmd, ack, body, _ in out]

    def test_commands_are_answered_as_the_gateway_expects(self):
        # (command, its data, what the device sends back: (cmd, ack, body) ...)
        report = lambda n, dps: (0x8006, 0, b"\x00" + struct.pack(">I", n) + b"\x00\x00" + dps)  # noqa: E731
        cases = [
            ("DP command, long form: acknowledged with its number, the new state reported",
             0x0027, bytes.fromhex("00000000000101000101"),
             [(0x0027, 7, b"\x00"), report(1, bytes.fromhex("0101000101"))]),
            ("DP command, short form", 0x0002, bytes.fromhex("020204 00000009"),
             [(0x0002, 7, b"\x00"), report(2, bytes.fromhex("0202000400000009"))]),
            ("DP query: its status, then every DP", 0x0003, b"",
             [(0x0003, 7, b"\x00"), report(3, bytes.fromhex("0101000101" "0202000400000009"))]),
            ("delete", 0x0005, b"", [(0x0005, 7, b"\x00")]),
            ("reset", 0x0006, b"", [(0x0006, 7, b"\x00")]),
        ]
        self.kit.bound = 1
        for what, cmd, data, want in cases:
            with self.subTest(what):
                self.kit.on_session(cmd, 7, data)
                self.assertEqual(want, self.frames())
        self.assertEqual(0, self.kit.bound)  # a reset device is no longer bound
        self.assertEqual(["kit dc2300000042 unbound"], [l.split(" ", 1)[1] for l in self.sim.lines if "unbound" in l])

    def test_reports_and_requests_of_the_command_line(self):
        self.assertEqual("ok", self.sim.command("kit set lamp 1 true"))
        self.assertEqual("ok", self.sim.command("kit set lamp 3 string hi"))
        self.assertEqual("ok", self.sim.command("kit set lamp 2 -5 time"))
        self.assertEqual("ok", self.sim.command("kit time lamp 8014"))
        self.assertEqual("ok", self.sim.command("kit weather lamp 0101"))
        got = self.frames()
        self.assertEqual([0x8006, 0x8006, 0x8007, 0x8014, 0x8015], [c for c, _, _ in got])
        self.assertEqual(bytes.fromhex("0101000101"), got[0][2][7:])
        self.assertEqual(bytes.fromhex("03030002") + b"hi", got[1][2][7:])
        body = got[2][2]
        self.assertEqual(1, body[7])  # time type 1: posix seconds, BE
        self.assertGreater(struct.unpack(">I", body[8:12])[0], 1700000000)
        self.assertEqual(bytes.fromhex("02020004fffffffb"), body[12:])
        self.assertEqual(b"\x00", got[3][2])  # a request is never empty
        self.assertEqual(bytes.fromhex("0101"), got[4][2])
        for bad in ("kit set lamp 0 true", "kit set lamp 1 bool maybe", "kit time lamp 8013", "kit set nobody 1 1"):
            self.assertTrue(self.sim.command(bad).startswith("error"), bad)
        self.kit.session = None
        self.assertTrue(self.sim.command("kit set lamp 1 false").startswith("ok kept"))
        self.assertEqual((1, b"\x00"), self.kit.dps[1])

    def test_broadcast_reads_as_a_dp_advertisement(self):
        self.kit.bound = 1
        self.assertEqual("ok 1", self.sim.command("kit broadcast lamp 2 7"))
        scans = [p for cls, cid, p in self.events if (cls, cid) == (0x03, 0x00)]
        # repeated, one frame, each followed by the scan response (the gateway reads DPs of a device
        # it has seen whole)
        self.assertEqual([0, 4] * 3, [p[1] for p in scans])
        self.assertEqual(2, len(set(scans)))
        self.assertEqual(self.kit.advertisement()[1], scans[1][11:])
        adv = scans[0][11:]
        # flags, then service data 0xFD50: frame control BE, extension (version 5), encryption byte,
        # counter BE, DPs, MIC
        self.assertEqual(bytes.fromhex("020106"), adv[:3])
        n, t = adv[3], adv[4]
        sd = adv[5:4 + n]
        self.assertEqual((0x16, 0xFD50), (t, struct.unpack("<H", sd[:2])[0]))
        fc = struct.unpack(">H", sd[2:4])[0]
        self.assertEqual((5, 1, 0), (fc >> 12, (fc >> 11) & 1, (fc >> 7) & 1))
        self.assertEqual(0x20, sd[4] & 0x20)  # the extension byte's DP bit
        self.assertEqual(1, sd[5] >> 5)       # encrypted with the login key
        counter = struct.unpack(">I", sd[6:10])[0]
        self.assertEqual(1, counter)
        nonce = struct.pack(">HI", fc, counter) * 2
        key = kit.md5(b"012345")  # the first 6 bytes of the login key
        plain = AESCCM(key, tag_length=4).decrypt(nonce, sd[10:], None)
        self.assertEqual(bytes.fromhex("02 24 00000007"), plain[:6])  # dp 2, value << 4 | 4 bytes, 7
        self.assertLess(abs(struct.unpack(">I", plain[6:])[0] - time.time()), 5)  # version 5: the time
        self.events.clear()
        self.assertEqual("ok", self.sim.command("kit broadcast lamp again"))
        self.assertEqual(scans[:2], [p for cls, cid, p in self.events if (cls, cid) == (0x03, 0x00)])
        self.assertEqual("ok 2", self.sim.command("kit broadcast lamp 1 true"))

    def test_named_devices_outlive_the_simulator(self):
        self.kit.bound, self.kit.rpt = 1, 4
        self.sim.command("kit set lamp 1 true")
        self.sim.command("kit broadcast lamp 2 7")
        again = ble_ncp_sim.BleNcpSim().start()
        self.addCleanup(again.stop)
        (k,) = again.kits.values()
        self.assertEqual(("lamp", 1, 5, 1, {1: (1, b"\x01"), 2: (2, b"\x00\x00\x00\x07")}),
                         (k.label, k.bound, k.rpt, k.bcast, k.dps))
        listed = json.loads(again.command("kit list")[3:])
        self.assertEqual([("lamp", "dc2300000042", True, False)],
                         [(d["name"], d["mac"], d["bound"], d["connected"]) for d in listed])
        self.assertEqual("ok", again.command("kit leave lamp"))
        self.assertEqual("ok []", again.command("kit list"))
        with open(os.path.join(self.dir, "kits.json")) as f:
            self.assertEqual({}, json.load(f))

    def command(self, cls, cid, payload):
        """A host command as the NCP takes it: its response, then the events that follow it."""
        rsp = self.sim.handlers[(cls, cid)](self.sim, payload)
        after, self.sim._after = getattr(self.sim, "_after", None), None
        if after:
            after()
        return rsp

    def test_devices_linked_at_once_each_on_a_handle_of_its_own(self):
        others = []
        for mac, name in (("dc2300000043", "lock"), ("dc2300000044", "plug")):
            path = os.path.join(self.dir, name + ".json")
            with open(path, "w") as f:
                json.dump(creds(mac), f)
            self.assertTrue(self.sim.command(f"kit add {path} advc 0 name {name}").startswith("ok " + mac))
            others.append(self.sim.kits[bytes(reversed(bytes.fromhex(mac)))])
        lamp, lock, plug = self.kit, others[0], others[1]
        lamp.connected = False
        connect = lambda k: self.command(0x03, 0x1A, k.addr + b"\x00\x01")  # noqa: E731
        self.assertEqual([b"\x00\x00\x01", b"\x00\x00\x02"], [connect(lamp), connect(lock)])
        opened = [(p[:6], p[8]) for cls, cid, p in self.events if (cls, cid) == (0x08, 0x00)]
        self.assertEqual([(lamp.addr, 1), (lock.addr, 2)], opened)
        mtu = [p[0] for cls, cid, p in self.events if (cls, cid) == (0x09, 0x00)]
        self.assertEqual([1, 2], mtu)
        # A write on link 2 reaches its device alone; its answers go out on that link.
        self.command(0x09, 0x0A, b"\x02" + struct.pack("<H", kit.CCCD_HANDLE) + b"\x02\x01\x00")
        self.assertEqual(["kit dc2300000043 cccd 01 00"], [l.split(" ", 1)[1] for l in self.sim.lines if " cccd " in l])
        self.events.clear()
        lock.session = lock.key(5)
        lock.report([(1, 1, b"\x01")])
        self.assertEqual({2}, {p[0] for cls, cid, p in self.events if (cls, cid) == (0x09, 0x04)})
        # Closing link 1 leaves link 2 up; the next link takes the free handle.
        self.events.clear()
        self.command(0x08, 0x04, b"\x01")
        self.assertEqual((False, True), (lamp.connected, lock.connected))
        self.assertEqual([struct.pack("<HB", 0x0216, 1)], [p for cls, cid, p in self.events if (cls, cid) == (0x08, 0x01)])
        self.assertEqual(b"\x00\x00\x01", connect(plug))
        # Beyond the links the NCP holds, the connect command is refused.
        with unittest.mock.patch.object(kit, "MAX_LINKS", 2):
            self.assertEqual(struct.pack("<H", kit.CONNECTION_LIMIT), connect(lamp)[:2])
        self.assertFalse(lamp.connected)

    def test_advertises_only_while_the_ncp_scans_and_without_link(self):
        self.kit.connected = False
        self.sim.handlers[(0x03, 0x18)](self.sim, b"\x01\x02")
        self.assertTrue(self.sim.kit_scanning)
        self.sim.handlers[(0x03, 0x03)](self.sim, b"")
        self.assertFalse(self.sim.kit_scanning)
        self.sim.handlers[(0x03, 0x18)](self.sim, b"\x01\x02")
        self.sim.boot()
        self.assertFalse(self.sim.kit_scanning)  # a restarted NCP scans once the host asks again


if __name__ == "__main__":
    unittest.main()
