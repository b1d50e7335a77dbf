"""The fake host's message helpers against the link's tables, and its peer check."""

import socket
import subprocess
import sys
import unittest

import zb_fake_host as fh


class Records(unittest.TestCase):
    def test_record_offsets(self):
        cases = [  # field, value, offset, size
            ("node_id", 0x1234, 8, 2), ("profile_id", 0x0104, 10, 2), ("cluster_id", 0x0006, 12, 2),
            ("group_id", 0x4001, 14, 2), ("data_len", 3, 16, 2), ("manufacturer_code", 0x1002, 18, 2),
            ("src_endpoint", 1, 20, 1), ("dst_endpoint", 2, 21, 1), ("cmd_type", 3, 22, 1),
            ("cmd_id", 0x0A, 23, 1), ("addr_mode", 2, 24, 1), ("zcl_seq", 9, 25, 1),
            ("want_default_rsp", 1, 26, 1), ("dp_id", 5, 27, 1), ("lqi", 200, 28, 1),
            ("no_aps_retry", 1, 32, 4), ("broadcast", 1, 36, 4), ("any_endpoint", 1, 44, 4),
            ("refresh_flag", 1, 48, 4), ("read_mode", 2, 52, 4), ("trace_seq", 0x01020304, 56, 4),
            ("trace_kind", 1, 60, 1),
        ]
        for name, value, ofs, size in cases:
            rec = fh.zcl_record(**{name: value})
            self.assertEqual(64, len(rec))
            self.assertEqual(value.to_bytes(size, "little"), rec[ofs:ofs + size], name)
            self.assertEqual(bytes(64 - size), rec[:ofs] + rec[ofs + size:], name)

    def test_join_record_offsets(self):
        cases = [  # field, value, offset, bytes
            ("eui", "0011223344556677", 0, b"0011223344556677\0"), ("ep_num", 3, 155, b"\x03"),
            ("app_ver", 0x45, 968, b"\x45"), ("manu", "_QXZB02_abcdefgh", 969, b"_QXZB02_abcdefgh\0"),
            ("model", "GPSW01", 1002, b"GPSW01\0"), ("power", 3, 1052, b"\x03"), ("type", 2, 1053, b"\x02"),
            ("type_valid", 1, 1054, b"\x01"), ("retry", 7, 1060, b"\x07"), ("node", 0x1234, 1062, b"\x34\x12"),
            ("basic", 0x20, 1064, b"\x20"), ("rejoin", 1, 1066, b"\x01"), ("fast", 1, 1067, b"\x01"),
            ("uddd", 0x01020304, 1076, b"\x04\x03\x02\x01"), ("pid", "pid12345", 1084, b"pid12345\0"),
            ("ver", "1.0.5", 1101, b"1.0.5\0"), ("oem", 1, 1116, b"\x01\0\0\0"),
        ]
        for name, value, ofs, want in cases:
            rec = fh.join_record(**{name: value})
            self.assertEqual(1132, len(rec))
            self.assertEqual(want, rec[ofs:ofs + len(want)], name)
        # A text longer than its field keeps its NUL; endpoints by position.
        rec = fh.join_record(manu="x" * 40)
        self.assertEqual(b"x" * 32 + b"\0", rec[969:1002])
        rec = fh.join_record(eps=[(1, 0x0104, 0x0100, [0x0000, 0x0006]), (2, 0xC05E, 0x0101, [0x0019])])
        self.assertEqual(2, rec[155])
        self.assertEqual(bytes([1, 2]), rec[114:116])
        self.assertEqual(b"\x04\x01\x5e\xc0", rec[34:38])
        self.assertEqual(b"\x00\x01\x01\x01", rec[74:78])
        self.assertEqual(b"\x00\x00\x06\x00", rec[156:160])
        self.assertEqual(b"\x19\x00", rec[156 + 40:156 + 42])

    def test_message_layout(self):
        rec = fh.zcl_record(eui64=fh.eui_bytes("00124b0001020304"), data_len=2)
        m = fh.host_msg(0x05, rec + b"\xaa\x55", delay=20)
        self.assertEqual(1208, len(m))
        self.assertEqual(b"\x05\0\0\0", m[:4])
        self.assertEqual(bytes.fromhex("04030201004b1200"), m[4:12])
        self.assertEqual(b"\xaa\x55", m[68:70])
        self.assertEqual(b"\x14\0\0\0", m[1204:])
        msg_id, payload, delay = fh.parse_msg(m)
        self.assertEqual((5, 20), (msg_id, delay))
        self.assertEqual(b"\xaa\x55", fh.parse_zcl(payload)["data"])
        with self.assertRaises(ValueError):
            fh.host_msg(1, bytes(1201))


class Process(unittest.TestCase):
    def test_only_the_peer_counts(self):
        p = subprocess.Popen([sys.executable, fh.__file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, bufsize=1)
        try:
            port = int(p.stdout.readline().split()[1])
            gw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            gw.bind(("127.0.0.1", 0))
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.bind(("127.0.0.1", 0))
            gw.settimeout(5)
            p.stdin.write("peer %d\n" % gw.getsockname()[1])
            self.assertEqual("ok", p.stdout.readline().strip())
            p.stdin.write("answer 6 06100000312e302e313200\n")
            self.assertEqual("ok", p.stdout.readline().strip())
            other.sendto(fh.host_msg(6), ("127.0.0.1", port))
            self.assertEqual("DROP %d" % other.getsockname()[1], p.stdout.readline().strip())
            gw.sendto(fh.host_msg(6), ("127.0.0.1", port))
            self.assertEqual("RECV " + fh.host_msg(6).hex(), p.stdout.readline().strip())
            data, _ = gw.recvfrom(2048)
            self.assertEqual(fh.host_msg(0x1006, b"1.0.12"), data)
            # An answer that leaves the first two requests unanswered.
            p.stdin.write("answer 3 03100000 2\n")
            self.assertEqual("ok", p.stdout.readline().strip())
            gw.settimeout(0.3)
            for i in range(3):
                gw.sendto(fh.host_msg(3), ("127.0.0.1", port))
                self.assertTrue(p.stdout.readline().startswith("RECV 03000000"))
                if i < 2:
                    with self.assertRaises(socket.timeout):
                        gw.recvfrom(2048)
            gw.settimeout(5)
            self.assertEqual(fh.host_msg(0x1003), gw.recvfrom(2048)[0])
            p.stdin.write("bogus\n")
            self.assertEqual("err bad command", p.stdout.readline().strip())
        finally:
            p.stdin.write("quit\n")
            p.stdin.close()
            p.wait(10)

    def test_groups_and_scenes_answers(self):
        p = subprocess.Popen([sys.executable, fh.__file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, bufsize=1)
        try:
            port = int(p.stdout.readline().split()[1])
            gw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            gw.bind(("127.0.0.1", 0))
            gw.settimeout(5)
            for line in ("peer %d" % gw.getsockname()[1], "zcl_answer 4 0x8a", "zcl_answer 5 0",
                         "zcl_silent 00124B0000000002", "zcl_silent 00124b0000000001 7"):
                p.stdin.write(line + "\n")
                self.assertEqual("ok", p.stdout.readline().strip())

            def frame(dev, cluster, cmd, ep, data):
                rec = fh.zcl_record(eui64=fh.eui_bytes(dev), cluster_id=cluster, cmd_type=2, cmd_id=cmd,
                                    src_endpoint=1, dst_endpoint=ep, data_len=len(data))
                return fh.host_msg(5, rec + data)

            cases = [  # device, cluster, command, endpoint, data, the report's data (None: no answer)
                ("00124b0000000001", 4, 0x00, 3, b"\x1c\x27\x01\x00", b"\x8a\x1c\x27"),
                ("00124b0000000001", 5, 0x00, 1, b"\x1a\x27\x03\x00\x00\x00", b"\x00\x1a\x27\x03"),
                ("00124b0000000002", 4, 0x00, 1, b"\x1a\x27\x01\x00", None),  # silent
                ("ffffffffffffffff", 5, 0x05, 255, b"\x1a\x27\x03", None),  # a broadcast
                ("00124b0000000001", 5, 0x00, 7, b"\x1a\x27\x03\x00\x00\x00", None),  # a silent endpoint
            ]
            for dev, cluster, cmd, ep, data, want in cases:
                gw.settimeout(0.3 if want is None else 5)
                gw.sendto(frame(dev, cluster, cmd, ep, data), ("127.0.0.1", port))
                self.assertTrue(p.stdout.readline().startswith("RECV 05000000"))
                if want is None:
                    with self.assertRaises(socket.timeout):
                        gw.recvfrom(2048)
                    continue
                msg_id, payload, _ = fh.parse_msg(gw.recvfrom(2048)[0])
                rec = fh.parse_zcl(payload)
                self.assertEqual((0x1004, cluster, cmd, ep, want), (msg_id, rec["cluster_id"], rec["cmd_id"],
                                                                    rec["src_endpoint"], rec["data"]))
                self.assertEqual(fh.eui_bytes(dev), rec["eui64"])
        finally:
            p.stdin.write("quit\n")
            p.stdin.close()
            p.wait(10)


if __name__ == "__main__":
    unittest.main()
