"""The simulated Bluetooth NCP checked against public facts: CRC-16/MODBUS (python3-crccheck) and
the BGAPI packet layout, over its own pty."""

import os
import struct
import subprocess
import sys
import tempfile
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ble_ncp_sim  # noqa: E402

try:
    from crccheck.crc import Crc16Modbus
except ImportError:  # pragma: no cover
    Crc16Modbus = None


def read_frames(fd, want, timeout=2.0):
    buf, out, end = b"", [], time.monotonic() + timeout
    while len(out) < want and time.monotonic() < end:
        try:
            buf += os.read(fd, 4096)
        except BlockingIOError:
            time.sleep(0.01)
        while len(buf) >= 6 and buf[:2] == b"\x55\xAA":
            n = struct.unpack(">H", buf[2:4])[0]
            if len(buf) < n + 6:
                break
            pkt, crc = buf[4:4 + n], struct.unpack(">H", buf[4 + n:6 + n])[0]
            out.append((pkt, crc))
            buf = buf[n + 6:]
    return out


class SimTest(unittest.TestCase):
    def setUp(self):
        self.sim = ble_ncp_sim.BleNcpSim().start()
        self.fd = os.open(self.sim.pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)

    def tearDown(self):
        self.sim.stop()
        os.close(self.fd)

    @unittest.skipIf(Crc16Modbus is None, "python3-crccheck is not installed")
    def test_crc_is_modbus(self):
        self.assertEqual(ble_ncp_sim.crc16_modbus(b"123456789"), Crc16Modbus.calc(b"123456789"))
        os.write(self.fd, bytes.fromhex("2002FF0001A0"))
        (pkt, crc), = read_frames(self.fd, 1)
        self.assertEqual(crc, Crc16Modbus.calc(pkt))
        self.assertEqual(pkt, bytes.fromhex("2007FF00000004A0031508"))

    def test_reset_command_drops_the_link_and_boots(self):
        self.assertEqual("ok", self.sim.command("connect 5a:00:00:00:00:01 1"))
        read_frames(self.fd, 2)
        self.assertEqual("ok", self.sim.command("reset"))
        (pkt, _), = read_frames(self.fd, 1)
        self.assertEqual(pkt[:4], bytes.fromhex("A0120100"))
        self.assertIsNone(self.sim.conn)

    def test_connection_opened_in_either_form(self):
        # (control lines before the connect, the connection-opened payload that follows)
        addr = bytes.fromhex("010000000066")
        cases = [
            ([], addr + bytes.fromhex("000101FFFF")),
            (["opened 9"], addr + bytes.fromhex("000101")),
            (["opened 9", "opened 11"], addr + bytes.fromhex("000101FFFF")),
        ]
        for lines, want in cases:
            with self.subTest(lines=lines):
                for line in lines:
                    self.assertEqual("ok", self.sim.command(line))
                self.assertEqual("ok", self.sim.command("connect 66:00:00:00:00:01 1"))
                opened, phy = [p for p, _ in read_frames(self.fd, 2)]
                self.assertEqual(opened, bytes((0xA0, len(want), 0x08, 0x00)) + want)
                self.assertEqual(phy, bytes.fromhex("A00208040101"))
        self.assertEqual("error a connection-opened event is 9 or 11 bytes", self.sim.command("opened 10"))
        self.assertEqual(11, self.sim.opened_len)
        # The gateway's own connect command: the events after its response take the form too.
        self.sim.command("opened 9")
        os.write(self.fd, bytes.fromhex("2008031A") + addr + bytes.fromhex("0001"))
        rsp, opened, _ = [p for p, _ in read_frames(self.fd, 3)]
        self.assertEqual(rsp, bytes.fromhex("2003031A000001"))
        self.assertEqual(opened, bytes.fromhex("A0090800") + addr + bytes.fromhex("000101"))

    def test_reset_boots_and_unknown_command_answers(self):
        os.write(self.fd, bytes.fromhex("2001010100") + bytes.fromhex("20007701"))
        frames = [p for p, _ in read_frames(self.fd, 2)]
        self.assertEqual(frames[0][:4], bytes.fromhex("A0120100"))
        self.assertEqual(frames[1], bytes.fromhex("20027701010F"))

    def test_dfu_reset_upload_and_back(self):
        os.write(self.fd, bytes.fromhex("2001010101"))  # restart into the bootloader
        (pkt, _), = read_frames(self.fd, 1)
        self.assertEqual(pkt[:4], bytes.fromhex("A0040000"))
        for chunk in (b"\x11" * 128, b"\x22" * 44, b""):
            os.write(self.fd, bytes((0x20, 1 + len(chunk), 0x00, 0x02, len(chunk))) + chunk)
            (pkt, _), = read_frames(self.fd, 1)
            self.assertEqual(pkt, bytes.fromhex("200200020000"))
        self.assertEqual(len(self.sim.image), 172)
        os.write(self.fd, bytes.fromhex("20000003") + bytes.fromhex("2001000000"))
        frames = [p for p, _ in read_frames(self.fd, 2)]
        self.assertEqual(frames[0], bytes.fromhex("200200030000"))
        self.assertEqual(frames[1][:4], bytes.fromhex("A0120100"))  # normal boot again

    def test_soft_timer_expires(self):
        # 3277 ticks of the 32768 Hz clock: a tenth of a second.
        os.write(self.fd, bytes.fromhex("20060C00") + struct.pack("<IBB", 3277, 81, 1))
        frames = [p for p, _ in read_frames(self.fd, 2)]
        self.assertEqual(frames[0], bytes.fromhex("20020C000000"))
        self.assertEqual(frames[1], bytes.fromhex("A0010C0051"))

    def test_module_hook_adds_a_command(self):
        self.sim.handle(0x1E, 0x00, lambda sim, p: struct.pack("<H", 0x0182))
        os.write(self.fd, bytes.fromhex("20001E00"))
        (pkt, _), = read_frames(self.fd, 1)
        self.assertEqual(pkt, bytes.fromhex("20021E008201"))


BEACON_ADD = "beacon add v1|v2 NAME [mac=HEX12] [pid=8CHARS] [key=16CHARS] [ver=X.Y] [flags=HEX2]"
KIT_ADD = "kit add NAME [--cloud-state DIR] [advc 0|1] [secure 0|1] [ver 3|4|5] [pid P]"


class UsageTest(unittest.TestCase):
    """A control line that misses a word is answered with the synopses of the lines it begins,
    on standard input and through the `ble` tool, never with a traceback."""

    # line -> the synopses answered ("error usage: " and these, "; " between them)
    MISSING = {
        "beacon add": [BEACON_ADD],
        "beacon add v1": [BEACON_ADD],
        "beacon press b1 1 bool": ["beacon press NAME DP TYPE VALUE"],
        "beacon mute b1": ["beacon mute NAME on|off"],
        "beacon frames": ["beacon frames NAME"],
        "beacon pcap": ["beacon pcap PATH"],
        "beacon replay": ["beacon replay NAME", "beacon replay NAME request [K]"],
        "scan aa:bb:cc:dd:ee:ff 3": ["scan ADDR TYPE RSSI HEX"],
        "fault result": ["fault result CODE N [CLS ID]"],
        "peer": ["peer write HEX", "peer subscribe", "peer notify HEX"],
        "version": ["version X.Y.Z"],
        "opened": ["opened 9|11"],
        "mesh device 00": ["mesh device UUID MAC"],
        "mesh add": ["mesh add NAME [KIND]"],
        "mesh set": ["mesh set NAME DP VALUE"],
        "mesh leave": ["mesh leave NAME"],
        "kit set": ["kit set NAME DP [TYPE] VALUE [time]"],
        "kit fault": ["kit fault MAC pair-bad|silent|noack|none", "kit fault MAC drop CMD"],
        "phone dp 1": ["phone dp ID bool|value|string|enum VALUE"],
    }

    def test_standard_input(self):
        sim = ble_ncp_sim.BleNcpSim()
        self.assertTrue(sim.command("beacon add v1 b1").startswith("ok"))
        for line, want in self.MISSING.items():
            self.assertEqual("error usage: " + "; ".join(want), sim.command(line), line)
        # a bare module word: every line of it
        answer = sim.command("beacon")
        self.assertTrue(answer.startswith("error usage: " + BEACON_ADD + "; beacon pair NAME; "), answer)
        self.assertEqual(12, answer.count("; ") + 1)
        # a bad word is still told as it is, and a complete line still works
        self.assertEqual("error unknown beacon", sim.command("beacon frames nosuch"))
        self.assertEqual("ok", sim.command("beacon mute b1 on"))

    def test_the_ble_tool(self):
        here = os.path.dirname(os.path.abspath(__file__))
        with tempfile.TemporaryDirectory() as state:
            p = subprocess.Popen([sys.executable, os.path.join(here, "ble_ncp_sim.py"), "--serve", "--state", state],
                                 stdout=subprocess.PIPE, text=True)
            try:
                self.assertTrue(p.stdout.readline().startswith("PTY "))

                def ble(*words):
                    r = subprocess.run([sys.executable, os.path.join(here, "ble"), "--state", state, *words],
                                       capture_output=True, text=True, timeout=30)
                    self.assertNotIn("Traceback", r.stderr, words)
                    return r.returncode, r.stdout.strip()
                self.assertEqual(0, ble("beacon", "add", "v1", "b1")[0])
                for line in ("beacon add", "beacon mute b1", "mesh set", "kit fault", "phone dp 1"):
                    self.assertEqual((1, "error usage: " + "; ".join(self.MISSING.get(line, []))), ble(*line.split()),
                                     line)
                # the tool's own kit add: the name or an option's value missing
                for words in (["kit", "add"], ["kit", "add", "k1", "--cloud-state"], ["kit", "add", "k1", "pid"]):
                    self.assertEqual((1, "error usage: " + KIT_ADD), ble(*words), words)
                r = subprocess.run([sys.executable, os.path.join(here, "ble"), "--state"], capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(2, r.returncode)
                self.assertTrue(r.stdout.startswith("Command line of a running simulated Bluetooth NCP"), r.stdout)
            finally:
                p.terminate()
                p.wait(10)
                p.stdout.close()


if __name__ == "__main__":
    unittest.main()
