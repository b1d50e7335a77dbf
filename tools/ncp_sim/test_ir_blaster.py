"""Tests of the simulated IR blaster: learning and send commands on cluster 0xE004, and block
transfers on cluster 0xED00 in both directions, driven frame by frame as a coordinator would."""

import json
import struct
import unittest

import ir_blaster

HA = 0x0104


def cmd(cluster, c, body, seq=1):
    """A coordinator's cluster-specific frame to the blaster's endpoint 1."""
    return HA, cluster, 1, 1, bytes((0x11, seq, c)) + bytes(body)


def answers(dev, frame):
    """(cluster, command, payload) of the blaster's frames, default responses left out."""
    out = []
    for profile, cluster, src, dst, f in dev.zcl(*frame):
        if f[0] & 0x01:
            out.append((cluster, f[2], f[3:]))
    return out


def block_rsp(tid, offset, data, status=0, bad_sum=False):
    s = (sum(data) + (1 if bad_sum else 0)) & 0xFF
    return struct.pack("<BHIB", status, tid, offset, len(data)) + data + bytes((s,))


class Learning(unittest.TestCase):
    def test_study_start_answers_the_learnt_code(self):
        d = ir_blaster.IrBlaster(code=bytes(range(40)))
        self.assertEqual([(0xE004, 0x04, bytes(range(40)))],
                         answers(d, cmd(0xE004, 0x00, b'{"study":0}')))
        self.assertTrue(d.studying)
        self.assertEqual([], answers(d, cmd(0xE004, 0x00, b'{"study":1}')))
        self.assertFalse(d.studying)
        out = d.zcl(*cmd(0xE004, 0x00, b'{study'))
        self.assertEqual(0x80, out[0][4][4], "a default response MALFORMED_COMMAND")

    def test_attribute_report_carries_the_version(self):
        d = ir_blaster.IrBlaster(version=3)
        profile, cluster, src, dst, f = d.attribute_report()
        self.assertEqual((0xE004, 0x0A), (cluster, f[2]))
        self.assertEqual(bytes.fromhex("00002003"), f[3:])

    def test_short_send_is_kept(self):
        d = ir_blaster.IrBlaster()
        self.assertEqual([], answers(d, cmd(0xE004, 0x02, b'{"key_num":1,"delay":5}')))
        self.assertEqual([{"key_num": 1, "delay": 5}], d.sent)


class BlockTransfer(unittest.TestCase):
    def test_long_send_arrives_by_blocks(self):
        d = ir_blaster.IrBlaster()
        js = json.dumps({"key_num": 1, "delay": 300, "key1": {"type": 0, "key_code": "0" * 60}},
                        separators=(",", ":")).encode()
        self.assertGreater(len(js), 66)
        notify = struct.pack("<HI4xHBB2x", 1, len(js), 0xE004, 1, 0x02)
        got = answers(d, cmd(0xED00, 0, notify))
        self.assertEqual([(0xED00, 1, b"\x00" + notify), (0xED00, 2, struct.pack("<HIB", 1, 0, 50))], got)
        offset = 0
        while True:
            block = js[offset:offset + 50]
            got = answers(d, cmd(0xED00, 3, block_rsp(1, offset, block)))
            offset += len(block)
            if offset == len(js):
                self.assertEqual([(0xED00, 4, struct.pack("<BH2x", 0, 1))], got)
                break
            self.assertEqual([(0xED00, 2, struct.pack("<HIB", 1, offset, 50))], got)
        self.assertEqual([], d.sent, "run only after the result's answer")
        self.assertEqual([], answers(d, cmd(0xED00, 5, struct.pack("<H2x", 1))))
        self.assertEqual([json.loads(js)], d.sent)

    def test_refusals(self):
        d = ir_blaster.IrBlaster()
        for total, status in ((0, 2), (70000, 2)):
            notify = struct.pack("<HI4xHBB2x", 7, total, 0xE004, 1, 0x02)
            self.assertEqual([(0xED00, 1, bytes((status,)) + notify)], answers(d, cmd(0xED00, 0, notify)))
        notify = struct.pack("<HI4xHBB2x", 8, 100, 0xE004, 1, 0x02)
        answers(d, cmd(0xED00, 0, notify))
        cases = [
            ("a bad sum", block_rsp(8, 0, b"abc", bad_sum=True), [(0xED00, 4, struct.pack("<BH2x", 1, 8))]),
            ("no such transfer", block_rsp(9, 0, b"abc"), [(0xED00, 4, struct.pack("<BH2x", 2, 9))]),
            ("a wrong offset is dropped", block_rsp(8, 5, b"abc"), []),
            ("a block at the right offset", block_rsp(8, 0, bytes(57)), [(0xED00, 2, struct.pack("<HIB", 8, 57, 50))]),
            ("a block longer than the rest is dropped", block_rsp(8, 57, bytes(44)), []),
        ]
        for name, frame, want in cases:
            self.assertEqual(want, answers(d, cmd(0xED00, 3, frame)), name)
        self.assertEqual([], answers(d, cmd(0xED00, 2, b"\x00" * 6)), "a short frame")

    def test_long_learnt_code_is_pulled(self):
        code = bytes((i * 7) & 0xFF for i in range(300))
        d = ir_blaster.IrBlaster(code=code)
        got = answers(d, cmd(0xE004, 0x00, b'{"study":0}'))
        self.assertEqual(1, len(got))
        cluster, kind, notify = got[0]
        self.assertEqual((0xED00, 0, 16), (cluster, kind, len(notify)))
        tid, total, c, ftype, command = struct.unpack("<HI4xHBB2x", notify)
        self.assertEqual((300, 0xE004, 1, 0x04), (total, c, ftype, command))
        answers(d, cmd(0xED00, 1, b"\x00" + notify))
        data, offset = b"", 0
        while offset < total:
            (cl, k, rsp), = answers(d, cmd(0xED00, 2, struct.pack("<HIB", tid, offset, 58)))
            status, rid, roff, n = struct.unpack_from("<BHIB", rsp)
            self.assertEqual((3, 0, tid, offset), (k, status, rid, roff))
            self.assertLessEqual(len(rsp), 66)
            self.assertEqual(sum(rsp[8:8 + n]) & 0xFF, rsp[8 + n])
            data += rsp[8:8 + n]
            offset += n
        self.assertEqual(code, data)
        self.assertEqual([(0xED00, 5, struct.pack("<H2x", tid))], answers(d, cmd(0xED00, 4, struct.pack("<BH2x", 0, tid))))
        self.assertEqual([(tid, 0)], d.results)
        (cl, k, rsp), = answers(d, cmd(0xED00, 2, struct.pack("<HIB", tid, 0, 58)))
        self.assertEqual(1, rsp[0], "the transfer is over")


if __name__ == "__main__":
    unittest.main()
