"""Tests of the simulated MCU device and father device: frames as the gateway writes them, the
device's answers read back field by field."""

import struct
import unittest

import zoo_reliable as zr


def frame(cmd, seq, body):
    """A gateway frame to the device: cluster-specific, client to server."""
    return bytes((0x01, 0x05, cmd)) + struct.pack(">H", seq) + body


def payload(f):
    """(command, sequence, body) of a device frame."""
    p = f[4]
    return p[2], struct.unpack(">H", p[3:5])[0], p[5:]


def to(dev, cmd, seq, body):
    return dev.zcl(0x0104, 0xEF00, 1, 1, frame(cmd, seq, body))


class Mcu(unittest.TestCase):
    def test_version_query_and_a_whole_update(self):
        d = zr.McuDevice("mcu", "00158d0000000101", 0x1101)
        out = to(d, 0x10, 0x0007, b"")
        self.assertEqual((0x11, 7, bytes((0x40,))), payload(out[0]))
        img = bytes(range(256)) * 3 + b"\x01" * 10
        notify = b"abcdefgh" + bytes((0x58,)) + struct.pack(">II", len(img), sum(img))
        out = to(d, 0x12, 0x0008, notify)
        pulled = 0
        while True:
            cmd, seq, body = payload(out[0])
            if cmd == 0x15:
                break
            self.assertEqual(0x13, cmd)
            self.assertEqual(b"abcdefgh\x58", body[:9])
            off, n = struct.unpack(">IB", body[9:14])
            self.assertEqual(pulled, off)
            self.assertLessEqual(n, zr.MCU_BLOCK)
            out = to(d, 0x14, seq, bytes((0,)) + body[:13] + img[off:off + n])
            pulled += n
        self.assertEqual(len(img), pulled)
        self.assertEqual(0, body[0])
        self.assertEqual(0x58, body[9])  # byte 11 of the payload
        self.assertEqual(img, d.image)

    def test_a_wrong_sum_fails_a_refusal_stalls_silence_ignores(self):
        d = zr.McuDevice("mcu", "00158d0000000101", 0x1101, block=8)
        img = b"\x02" * 8
        out = to(d, 0x12, 1, b"k" * 8 + bytes((0x58,)) + struct.pack(">II", 8, 15))
        _, seq, body = payload(out[0])
        out = to(d, 0x14, seq, bytes((0,)) + body[:13] + img)
        cmd, _, body = payload(out[0])
        self.assertEqual((0x15, 1), (cmd, body[0]))
        self.assertEqual(0x40, body[9])
        to(d, 0x12, 2, b"k" * 8 + bytes((0x58,)) + struct.pack(">II", 8, 16))
        self.assertEqual([], [f for f in to(d, 0x14, 3, b"\x01") if f[4][2] == 0x13])
        d.silent = True
        self.assertEqual([], [f for f in to(d, 0x12, 4, b"k" * 17) if f[4][2] == 0x13])


class Father(unittest.TestCase):
    def test_children_frames(self):
        f = zr.FatherDevice("father", "0011223344556677", 0x1102)
        cmd, _, body = payload(f.add_child(b"\x12\xab", "pid12345", {1: [1, 1]}))
        self.assertEqual((0x31, b"\x01\x12\xabpid12345"), (cmd, body))
        to(f, 0x32, 9, b"\x01\x12\xab\x01")
        self.assertEqual({b"\x12\xab": 1}, f.bind_results)
        to(f, 0x35, 10, b"\x01\x12\xab" + b"\x5a" * 117)
        self.assertEqual([b"\x5a" * 117], f.data[b"\x12\xab"])
        cmd, _, body = payload(to(f, 0x39, 11, b"\x01\x12\xab")[0])
        self.assertEqual((0x36, b"\x01\x12\xab\x01\x01\x00\x01\x01"), (cmd, body))
        cmd, _, body = payload(to(f, 0x30, 12, b"\x01\x12\xab")[0])
        self.assertEqual(0x31, cmd)
        to(f, 0x33, 13, b"\x01\x12\xab")
        self.assertEqual([b"\x12\xab"], f.removed)
        cmd, _, body = payload(f.del_child(b"\x12\xab"))
        self.assertEqual((0x34, b"\x01\x12\xab\x00"), (cmd, body))
        self.assertEqual([], [x for x in to(f, 0x39, 14, b"\x01\x12\xab") if x[4][2] == 0x36])


class WholeZoo(unittest.TestCase):
    def test_every_device_has_a_node_id_of_its_own(self):
        # Two devices on one node id take each other's frames once both have joined.
        import ir_blaster
        import lock_sim
        import zoo
        import zoo_rex
        devs = zoo.zoo() + zr.devices() + zoo_rex.devices(b"") + lock_sim.zoo_locks(None, {}) + \
            [ir_blaster.IrBlaster()]
        nodes = [d.node for d in devs]
        self.assertEqual(sorted(set(nodes)), sorted(nodes),
                         [(d.name, hex(d.node)) for d in devs if nodes.count(d.node) > 1])

    def test_kit_names_take_the_interview_to_reliable_devices(self):
        # "_QXST" + reliable kind digit + self-encryption digit (even: encrypting) + one character.
        for d in zr.devices():
            manu = d.endpoints[1].servers[0x0000][0x0004][1]
            self.assertTrue(manu.startswith("_QXST1"), manu)
            self.assertEqual(1, int(manu[6], 16) & 1, "no self-encryption: " + manu)
            self.assertLessEqual(len(manu), 24)


if __name__ == "__main__":
    unittest.main()
