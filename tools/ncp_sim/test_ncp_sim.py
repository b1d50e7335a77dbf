"""Tests of the simulated NCP: the fact sheet's vectors, and a minimal host over its pty."""

import json
import os
import struct
import sys
import select
import tempfile
import termios
import threading
import time
import tty
import unittest
from unittest import mock

from crccheck.crc import Crc16CcittFalse

import ash
import ezsp
from ncp_sim import NcpSim

HERE = os.path.dirname(os.path.abspath(__file__))

# (what, control + data as sent before stuffing, wire bytes)
VECTORS = [
    ("RST", "c0", "c038bc7e"),
    ("ACK(1)", "81", "8160597e"),
    ("ACK(6)", "8e", "8e91b67e"),
    ("NAK(6)", "a6", "a634dc7e"),
    ("NAK(5)", "ad", "ad85b77e"),
    ("NAK(0)", "a0", "a0547d3a7e"),
    ("ACK(0) nRdy", "88", "88f1707e"),
    ("RSTACK power-on", "c10202", "c102029b7b7e"),
    ("RSTACK software", "c1020b", "c1020b0a527e"),
    ("ERROR 0x51", "c20251", "c20251a8bd7e"),
    ("DATA(2,5) version, not randomised", "2500000002", "25000000027d3aad7e"),
    ("DATA(5,3) version rsp, not randomised", "5300800002021130", "530080000202" "7d31" "3063167e"),
]

# (what, frm, ack, EZSP frame, wire bytes)
DATA_VECTORS = [
    ("v4 version, randomised", 2, 5, "00000002", "2542" "21a856a6097e"),
    ("v7 first host frame", 0, 0, "00000007", "004221a853dd4f7e"),
    ("v7 NCP reply", 0, 1, "00800007024066", "0142a1a8532855d4fc107e"),
]


class Vectors(unittest.TestCase):
    def test_crc_check_value(self):
        self.assertEqual(ash.crc16(b"123456789"), 0x29B1)
        self.assertEqual(Crc16CcittFalse.calc(b"123456789"), 0x29B1)

    def test_frames(self):
        for what, raw, wire in VECTORS:
            with self.subTest(what):
                raw, wire = bytes.fromhex(raw), bytes.fromhex(wire)
                self.assertEqual(ash.frame(raw[0], raw[1:]), wire)
                # the CRC on the wire is Debian's crccheck's CRC-16/CCITT-FALSE of the frame
                unstuffed = self.deframe(wire)
                self.assertEqual(unstuffed[-2:], Crc16CcittFalse.calc(raw).to_bytes(2, "big"))

    def test_data_frames(self):
        for what, frm, ack, ez, wire in DATA_VECTORS:
            with self.subTest(what):
                wire = bytes.fromhex(wire)
                self.assertEqual(ash.data_frame(frm, ack, False, bytes.fromhex(ez)), wire)
                kind, f = ash.parse(self.deframe(wire))
                self.assertEqual((kind, f["frm"], f["ack"], f["ezsp"]), ("DATA", frm, ack, bytes.fromhex(ez)))

    def test_lfsr_sequence(self):
        self.assertEqual(ash.randomize(bytes(16)).hex(), "4221a8542a15b259944a25aa5592499c")

    def test_stuffing(self):
        self.assertEqual(ash.stuff(bytes((0x7E, 0x7D, 0x11, 0x13, 0x18, 0x1A, 0x42))).hex(),
                         "7d5e7d5d7d317d337d387d3a42")

    def test_deframer_edges(self):
        cases = [
            ("cancel drops what came before", "1a2a2a1ac038bc7e", ["c038bc"]),
            ("substitute drops up to the flag", "c0187ec038bc7e", ["c038bc"]),
            ("wake bytes and empty frames", "ff7e7ec038bc7e", ["c038bc"]),
        ]
        for what, wire, frames in cases:
            with self.subTest(what):
                d, out = ash.Deframer(), []
                for b in bytes.fromhex(wire):
                    r = d.push(b)
                    if r:
                        out.append(r.hex())
                self.assertEqual(out, frames)

    @staticmethod
    def deframe(wire):
        d = ash.Deframer()
        for b in wire:
            r = d.push(b)
            if r:
                return r
        return None


class MiniHost:
    """Just enough of an ASH host to drive the simulator in these tests."""

    def __init__(self, path, speed=termios.B115200):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.d = ash.Deframer()
        self.frm = self.ack = 0
        self.seq = 0
        self.nrdy = False  # carried by its ACKs: the NCP holds its callbacks

    def close(self):
        os.close(self.fd)

    def frames(self, timeout=1.0):
        end, out = time.monotonic() + timeout, []
        while time.monotonic() < end:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                if out:
                    break
                continue
            for b in os.read(self.fd, 4096):
                raw = self.d.push(b)
                if raw:
                    out.append(raw)
        return out

    def reset(self):
        os.write(self.fd, bytes((ash.CAN,)) + ash.frame(ash.RST))
        self.frm = self.ack = 0
        return [ash.parse(r) for r in self.frames()]

    def command(self, fid, params=b"", extended=True):
        head = bytes((self.seq, 0x00, 0xFF, 0x00, fid)) if extended else bytes((self.seq, 0x00, fid))
        self.seq = (self.seq + 1) & 0xFF
        os.write(self.fd, ash.data_frame(self.frm, self.ack, False, head + params))
        self.frm = (self.frm + 1) & 7
        return self.collect()

    def collect(self, timeout=1.0):
        got = []
        for raw in self.frames(timeout):
            kind, f = ash.parse(raw)
            got.append((kind, f))
            if kind == "DATA" and f["frm"] == self.ack:
                self.ack = (self.ack + 1) & 7
                os.write(self.fd, ash.ack_frame(self.ack, self.nrdy))
        return got


class Simulator(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.sim = NcpSim().start()
        self.host = MiniHost(self.sim.pty)

    def tearDown(self):
        self.host.close()
        self.sim.stop()
        self.tmp.cleanup()

    def data(self, got):
        return [f["ezsp"] for kind, f in got if kind == "DATA"]

    def test_reset_and_version(self):
        self.assertEqual(self.host.reset(), [("RSTACK", {"version": 2, "code": 0x0B})])
        ezsp = self.data(self.host.command(0x00, b"\x07", extended=False))
        self.assertEqual(ezsp, [bytes.fromhex("00800007024066")])

    def test_ack_rides_on_the_answer_and_five_frames_fly(self):
        self.host.reset()
        os.write(self.host.fd, ash.data_frame(0, 0, False, bytes((0, 0x00, 0x00, 0x07))))
        got = [ash.parse(r) for r in self.host.frames()]
        self.assertEqual([k for k, _ in got], ["DATA"], "no ACK ahead of the answer")
        self.assertEqual(got[0][1]["ack"], 1)
        # Unacknowledged, the NCP sends four more answers; the sixth command's ACK then goes alone,
        # 20 ms later, and its answer waits for the host's ACK.
        for i in range(1, 6):
            os.write(self.host.fd, ash.data_frame(i, 0, False, bytes((i, 0x00, 0xFF, 0x00, 0x27))))
            t0 = time.monotonic()
            got = [ash.parse(r) for r in self.host.frames(0.3)]
            if i < 5:
                self.assertEqual([(k, f["frm"], f["ack"]) for k, f in got], [("DATA", i, i + 1)])
        self.assertEqual(got[0], ("ACK", {"ack": 6, "nrdy": False}), got)
        self.assertGreaterEqual(time.monotonic() - t0, 0.015)
        os.write(self.host.fd, ash.ack_frame(5))
        got = [ash.parse(r) for r in self.host.frames(0.3)]
        self.assertEqual([(k, f["frm"]) for k, f in got], [("DATA", 5)])

    def test_nrdy_holds_callbacks_but_not_answers(self):
        self.host.reset()
        self.host.command(0x00, b"\x07", extended=False)
        callbacks = lambda got: [f["ezsp"][4:] for kind, f in got
                                 if kind == "DATA" and f["ezsp"][1] & 0x18 == ezsp.FC_ASYNC_CALLBACK]
        # Held off by an ACK carrying nRdy: the answer to a command goes, the callbacks wait.
        self.host.nrdy = True
        os.write(self.host.fd, ash.ack_frame(self.host.ack, True))
        for i in range(3):
            self.sim.command(f"inject 0x54 01{i:02x}")
        self.assertEqual(self.host.collect(0.3), [])
        got = self.host.command(0x27)
        self.assertEqual([f["ezsp"][4] for kind, f in got if kind == "DATA"], [0x27])
        self.assertEqual(callbacks(got), [])
        # An ACK without nRdy lets them go at once, within the window.
        self.host.nrdy = False
        os.write(self.host.fd, ash.ack_frame(self.host.ack))
        self.assertEqual(callbacks(self.host.collect()), [bytes((0x54, 1, i)) for i in range(3)])
        self.assertIn("callbacks resumed (nRdy clear)", self.sim.lines)
        # The last nRdy holds them for a second only.
        os.write(self.host.fd, ash.nak_frame(self.host.ack, True))
        self.sim.command("inject 0x54 0107")
        self.assertEqual(self.host.collect(0.5), [], "held for a second after the NAK's nRdy")
        self.host.nrdy = True
        self.assertEqual(callbacks(self.host.collect(2.0)), [bytes((0x54, 1, 7))])
        self.assertIn("callbacks resumed (1 s without nRdy)", self.sim.lines)

    def test_before_version_and_unknown_id(self):
        self.host.reset()
        self.assertEqual(self.data(self.host.command(0x26)), [bytes.fromhex("0080ff005830")])
        self.host.command(0x00, b"\x07", extended=False)
        self.assertEqual(self.data(self.host.command(0xEE)), [bytes.fromhex("0280ff005831")])

    def test_faults(self):
        self.host.reset()
        self.host.command(0x00, b"\x07", extended=False)
        cases = [
            ("nak", lambda got: ("NAK", {"ack": 1, "nrdy": False}) in got),
            ("bad_crc", lambda got: (None, "crc") in got),
        ]
        for fault, check in cases:
            with self.subTest(fault):
                self.sim.command(f"{fault} 1")
                got = self.host.command(0x27)
                self.assertTrue(check(got), got)
                if fault == "nak":  # the NAKed frame is resent, then answered
                    self.host.frm = (self.host.frm - 1) & 7
                    self.host.seq = (self.host.seq - 1) & 0xFF
                    self.host.command(0x27)
                else:  # the NCP resends its answer after its ACK timer
                    self.host.ack = (self.host.ack) & 7
                    self.assertTrue(self.data(self.host.collect(1.5)))

    def test_error_and_unasked_reset(self):
        self.host.reset()
        self.sim.command("error 0x51")
        self.assertIn(("ERROR", {"version": 2, "code": 0x51}), self.host.collect())
        self.assertIn("tx ERROR 0x51", self.sim.lines)
        self.host.reset()
        self.sim.command("reset")
        self.assertEqual([k for k, _ in self.host.collect()], ["RSTACK"])

    def test_silence_for_seconds_and_hangup(self):
        self.host.reset()
        self.sim.command("silent 0.5")
        self.assertEqual(self.host.reset(), [], "an RST is not heard while silent")
        time.sleep(0.6)
        self.assertEqual(self.host.reset(), [("RSTACK", {"version": 2, "code": 0x0B})])
        # Its line closed: the host's end reads EIO; a new pty after the pause, behind the link.
        link = os.path.join(self.tmp.name, "ttyS1")
        self.sim.link = link
        self.sim.make_link()
        self.sim.command("hangup 0.3")
        with self.assertRaises(OSError):
            os.read(self.host.fd, 16)
        self.assertFalse(os.path.lexists(link), "meanwhile no link names the freed pty")
        time.sleep(0.5)
        self.assertTrue(os.path.exists(link))
        self.host.close()
        self.host = MiniHost(link)
        self.assertEqual(self.host.reset(), [("RSTACK", {"version": 2, "code": 0x0B})])
        self.assertIn("line closed for 0.3 s", self.sim.lines)

    def test_one_speed_only(self):
        self.host.close()
        self.host = MiniHost(self.sim.pty, termios.B57600)
        self.assertEqual(self.host.reset(), [])
        self.assertTrue(any("wrong speed" in line for line in self.sim.lines))

    def form(self):
        """formNetwork: PAN 0x1A62 on channel 15; the answer and stackStatusHandler(NETWORK_UP)."""
        params = bytes.fromhex("dddddddddddddddd") + struct.pack("<HbBBHBI", 0x1A62, 3, 15, 0, 0, 0, 0x07FFF800)
        return self.data(self.host.command(0x1E, params)) + self.data(self.host.collect())

    def test_network_comes_up(self):
        self.host.reset()
        self.host.command(0x00, b"\x07", extended=False)
        # A blank NCP holds no network until one is formed; then it keeps it across a reset.
        self.assertEqual(self.data(self.host.command(0x17, b"\x03\x00"))[0][5:], b"\x93")
        got = self.form()
        self.assertEqual(got[0][5:], b"\x00")
        self.assertTrue(any(f[3:] == bytes.fromhex("001990") for f in got), got)
        self.host.reset()
        self.host.command(0x00, b"\x07", extended=False)
        got = self.data(self.host.command(0x17, b"\x03\x00"))
        got += self.data(self.host.collect())
        self.assertIn(bytes.fromhex("001700"), [f[3:] for f in got])
        self.assertIn(bytes.fromhex("001990"), [f[3:] for f in got])  # stackStatusHandler(NETWORK_UP), async
        eui = self.data(self.host.command(0x26))
        self.assertEqual(eui[0][5:], bytes.fromhex("00124b0001020304")[::-1])
        # Leaving: NETWORK_DOWN, the state 0, a second leave refused, no network at the next init.
        got = self.data(self.host.command(0x20)) + self.data(self.host.collect())
        self.assertEqual(got[0][5:], b"\x00")
        self.assertTrue(any(f[3:] == bytes.fromhex("001991") for f in got), got)
        self.assertEqual(self.data(self.host.command(0x18))[0][5:], b"\x00")
        self.assertEqual(self.data(self.host.command(0x20))[0][5:], b"\x70")
        self.assertEqual(self.data(self.host.command(0x17, b"\x03\x00"))[0][5:], b"\x93")

    def test_the_line_is_answered_while_the_state_file_is_written(self):
        # The state file's sync is held until the end: the NCP still answers the host's next
        # command (a real NCP answers while its flash is written), and the file is written after.
        held, release = threading.Event(), threading.Event()
        real_fsync = os.fsync

        def slow_fsync(fd):
            held.set()
            release.wait()
            real_fsync(fd)

        self.host.close()
        self.sim.stop()
        path = os.path.join(self.tmp.name, "ncp-state.json")
        self.sim = NcpSim()
        self.sim.load(path)
        self.sim.start()
        self.host = MiniHost(self.sim.pty)
        with mock.patch("os.fsync", slow_fsync):
            self.host.reset()
            self.host.command(0x00, b"\x07", extended=False)
            self.assertEqual(self.form()[0][5:], b"\x00")
            self.assertTrue(held.wait(10), "the formed network is written")
            eui = self.data(self.host.command(0x26))
            self.assertTrue(held.is_set() and not release.is_set())
            self.assertEqual(eui[0][5:], bytes.fromhex("00124b0001020304")[::-1])
            self.assertFalse(os.path.exists(path))
            release.set()
            self.sim.stop()
        with open(path) as f:
            self.assertEqual(0x1A62, json.load(f)["network"]["pan_id"])

    def test_placed_device_is_in_the_network_without_a_join(self):
        self.host.reset()
        self.host.command(0x00, b"\x07", extended=False)
        self.host.command(0x27)
        self.assertEqual("ok", self.sim.command("zoo place light"))
        self.assertEqual([], self.data(self.host.collect(0.3)))  # no join callbacks
        self.assertIn("light:0x1001:00158d0000000001:joined", self.sim.command("zoo list"))
        eui = bytes.fromhex("00158d0000000001")[::-1]
        self.assertEqual(struct.pack("<H", 0x1001), self.data(self.host.command(0x60, eui))[0][5:])
        self.assertEqual("error zoo: no such device", self.sim.command("zoo place nothing"))

    def test_zoo_device_joins_and_answers_over_the_line(self):
        self.host.reset()
        self.host.command(0x00, b"\x07", extended=False)
        self.host.command(0x27)  # the callbacks follow the host's extended frame format

        def callbacks(got, fid):
            return [p for _, _, f, p, _ in map(ezsp.Ezsp.split, self.data(got)) if f == fid]

        def drain(got):  # the NCP sends its callbacks one by one, each after the host's ACK
            while True:
                more = self.host.collect(0.3)
                if not more:
                    return got
                got += more

        self.assertEqual("error zoo: the network is not open for joining", self.sim.command("zoo join light"))
        self.form()
        self.host.command(0x22, b"\x3c")  # permitJoining 60 s
        drain([])
        self.assertEqual("ok", self.sim.command("zoo join light"))
        got = drain([])
        # trustCenterJoinHandler (standard unsecured join), then the announce as a broadcast
        eui = bytes.fromhex("00158d0000000001")[::-1]
        self.assertEqual([b"\x01\x10" + eui + bytes.fromhex("01000000")], callbacks(got, 0x24))
        annce = callbacks(got, 0x45)
        self.assertEqual(1, len(annce))
        self.assertEqual((4, 0x0013), (annce[0][0], struct.unpack_from("<H", annce[0], 3)[0]))
        # zigbeeKeyEstablishmentHandler: the device verified the link key the trust centre gave it
        self.assertEqual([eui + b"\x34"], callbacks(got, 0x9B))
        # On (ZCL 01 of cluster 0x0006) from endpoint 1: Default Response and the On/Off report
        aps = struct.pack("<HHBBHHB", 0x0104, 0x0006, 1, 1, 0, 0, 0)
        got = self.host.command(0x34, struct.pack("<BH", 0, 0x1001) + aps + bytes((1, 3)) + bytes.fromhex("010501"))
        got = drain(got)
        zcl = [p[19:] for p in callbacks(got, 0x45)]
        self.assertIn(bytes.fromhex("18050b0100"), zcl)
        self.assertTrue(any(z[2] == 0x0A and z[3:] == bytes.fromhex("00001001") for z in zcl), zcl)
        self.assertIn("0x0104 0x0006 1/1 010501", self.sim.command("zoo frames light"))
        # A leave request: the device answers and leaves the network
        leave = struct.pack("<HHBBHHB", 0, 0x0034, 0, 0, 0, 0, 0)
        got = self.host.command(0x34, struct.pack("<BH", 0, 0x1001) + leave + bytes((2, 10)) + b"\x07" + eui + b"\x00")
        got = drain(got)
        self.assertIn(b"\x01\x10" + eui + bytes.fromhex("02000000"), callbacks(got, 0x24))
        self.assertIn("light:0x1001:00158d0000000001:off", self.sim.command("zoo list"))
        # A trust centre that denies link-key requests (TC_KEY_REQUEST 0x50): no verification
        self.host.command(0x55, b"\x05\x50")
        drain([])
        self.assertEqual("ok", self.sim.command("zoo join light"))
        got = drain([])
        self.assertEqual(1, len(callbacks(got, 0x24)))
        self.assertEqual([], callbacks(got, 0x9B))


class Departures(unittest.TestCase):
    """Answers of the EZSP layer where an independent host meets them, on a blank NCP."""

    def setUp(self):
        self.lines = []
        self.ez = ezsp.Ezsp(ezsp.Network(), self.lines.append)
        self.seq = 0
        self.assertEqual(self.cmd(0x00, b"\x07")[:1], b"\x07")

    def cmd(self, fid, params=b""):
        """The response parameters of one command (extended frame format)."""
        self.seq = (self.seq + 1) & 0xFF
        out = self.ez.handle(bytes((self.seq, 0x00, 0xFF, 0x00, fid)) + params)
        self.assertEqual(out[4], fid if out[4] != ezsp.INVALID_COMMAND else ezsp.INVALID_COMMAND)
        return out[5:]

    def test_answers(self):
        cases = [
            ("clearKeyTable is known", 0xB1, b"", b"\x00"),
            ("a blank NCP holds no network", 0x17, b"\x03\x00", b"\x93"),
            ("packet buffers beyond memory", 0x53, struct.pack("<BH", 0x01, 250), b"\x35"),
            ("packet buffers within memory", 0x53, struct.pack("<BH", 0x01, 50), b"\x00"),
            ("APS unicast message count", 0x52, b"\x03", struct.pack("<BH", 0, 10)),
            ("an unknown configuration id", 0x52, b"\x7f", struct.pack("<BH", 0x37, 0)),
        ]
        for what, fid, params, want in cases:
            with self.subTest(what):
                self.assertEqual(self.cmd(fid, params), want)

    def unicast(self, options, dest=0x1001, zcl="010501"):
        aps = struct.pack("<HHBBHHB", 0x0104, 0x0006, 1, 1, options, 0, 0)
        msg = bytes.fromhex(zcl)
        return self.cmd(0x34, struct.pack("<BH", 0, dest) + aps + bytes((7, len(msg))) + msg)

    def sent(self):
        return [p for f, p in self.ez.callbacks if f == 0x3F]

    def test_retried_unicasts_in_flight_are_bounded(self):
        self.ez.aps_ack_delay = 1000.0  # no acknowledgement comes until the test says
        seqs = []
        for _ in range(10):
            r = self.unicast(0x0040)
            self.assertEqual(r[0], 0x00)
            seqs.append(r[1])
        self.assertEqual(list(range(1, 11)), seqs)
        self.assertEqual(bytes((0x72, 0)), self.unicast(0x0040))
        self.assertEqual(0x00, self.unicast(0x0000)[0], "a unicast without APS retries takes no slot")
        self.assertEqual(1, len(self.sent()))
        self.ez.tick(time.monotonic() + 2000)
        done = self.sent()
        self.assertEqual(11, len(done))
        # messageSentHandler: type, destination, the APS frame with the NCP's sequence, tag, status
        self.assertEqual([d[13] for d in done[1:]], seqs)
        self.assertTrue(all(d[14] == 7 and d[15] == 0x00 for d in done))
        self.assertEqual(0x00, self.unicast(0x0040)[0])
        # A lower limit of the NCP's configuration; a reset drops what was in flight.
        self.ez.config[0x03] = 1
        self.assertEqual(0x72, self.unicast(0x0040)[0])
        self.ez.reset()
        self.assertEqual(self.cmd(0x00, b"\x07")[:1], b"\x07")
        self.assertEqual(0x00, self.unicast(0x0040)[0])

    def test_device_answers_follow_the_acknowledgement(self):
        import zoo
        light = zoo.zoo()[0]
        self.ez.zoo[light.node] = light
        self.assertEqual(0x00, self.unicast(0x0040, dest=light.node)[0])
        self.assertEqual([], self.ez.callbacks, "nothing before the APS acknowledgement")
        self.ez.tick(time.monotonic() + 1)
        kinds = [f for f, _ in self.ez.callbacks]
        self.assertEqual(0x3F, kinds[0])
        self.assertTrue(kinds[1:] and all(k == 0x45 for k in kinds[1:]), kinds)
        self.assertEqual(0x00, self.unicast(0x0000, dest=light.node)[0])
        self.assertEqual(0x3F, self.ez.callbacks[len(kinds)][0], "without retries: at once")

    def test_a_device_sends_its_frames_in_the_order_it_makes_them(self):
        # A read with APS retries, then an On without them, then a change at the device: the read's
        # answer waits for the acknowledgement, and what the device sends after it waits too.
        import zoo
        light = zoo.zoo()[0]
        self.ez.zoo[light.node] = light
        self.ez.aps_ack_delay = 1000.0
        self.assertEqual(0x00, self.unicast(0x0040, dest=light.node, zcl="0007000000")[0])
        self.assertEqual(0x00, self.unicast(0x0000, dest=light.node)[0])
        self.ez.zoo_send(light, light.set(1, 0x0006, 0x0000, 0)[0])
        self.assertEqual([0x3F], [f for f, _ in self.ez.callbacks], "the On's messageSent alone")
        self.ez.tick(time.monotonic() + 2000)
        # incomingMessageHandler: the message follows its type, the APS frame and 7 more bytes.
        zcl = [p[19:] for f, p in self.ez.callbacks if f == 0x45]
        self.assertEqual(zcl[0][:3], bytes((0x18, 0x07, 0x01)), "the read's answer first")
        self.assertEqual(zcl[-1][2:], bytes((0x0A, 0x00, 0x00, 0x10, 0x00)), "the change at the device last")
        self.assertTrue(all(z[2] in (0x0A, 0x0B) for z in zcl[1:-1]) and len(zcl) > 2, zcl)
        # Nothing waits any more: frames go at once again.
        self.ez.zoo_send(light, light.set(1, 0x0006, 0x0000, 1)[0])
        self.assertEqual(0x45, self.ez.callbacks[-1][0])
        # Frames of another device never wait behind this one's.
        self.assertEqual(0x00, self.unicast(0x0040, dest=light.node, zcl="0008000000")[0])
        other = zoo.zoo()[1]
        self.ez.zoo[other.node] = other
        n = len(self.ez.callbacks)
        self.ez.zoo_send(other, (0x0104, 0x0006, 1, 1, b"\x18\x01\x0a"))
        self.assertEqual(n + 1, len(self.ez.callbacks))

    def test_formed_network_is_kept_and_left(self):
        params = bytes(8) + struct.pack("<HbBBHBI", 0x2B3C, 5, 20, 0, 0, 0, 0x07FFF800)
        self.assertEqual(b"\x00", self.cmd(0x1E, params))
        self.ez.reset()
        self.cmd(0x00, b"\x07")
        self.assertEqual(b"\x00", self.cmd(0x17, b"\x03\x00"))
        self.assertEqual((0x2B3C, 20), (self.ez.net.pan_id, self.ez.net.channel))
        self.assertEqual(b"\x00", self.cmd(0x20))
        self.assertEqual(b"\x93", self.cmd(0x17, b"\x03\x00"))

    def test_devices_count_their_aps_frames(self):
        import zoo
        devs = {d.name: d for d in zoo.zoo()}
        light, plug = devs["light"], devs["plug"]
        for dev in (light, light, plug, light):
            self.ez.zoo_send(dev, (0x0104, 0x0006, 1, 1, b"\x18\x01\x0a"))
        # incomingMessageHandler: type, the APS frame (its sequence last), LQI, RSSI, sender
        counters = [(struct.unpack_from("<H", p, 14)[0], p[11]) for f, p in self.ez.callbacks if f == 0x45]
        self.assertEqual([(light.node, 1), (light.node, 2), (plug.node, 1), (light.node, 3)], counters)
        again = zoo.zoo()[0]
        zoo.device_restore(again, zoo.device_state(light))
        self.ez.zoo_send(again, (0x0104, 0x0006, 1, 1, b"\x18\x02\x0a"))
        self.assertEqual(4, self.ez.callbacks[-1][1][11], "the counter goes on after a restart")


class StateFile(unittest.TestCase):
    """The simulator as a program: network and devices survive its restart, driven by `ncp`."""

    def run_sim(self, state):
        import subprocess
        p = subprocess.Popen([sys.executable, os.path.join(HERE, "ncp_sim.py"), "--state", state],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertTrue(p.stdout.readline().startswith("PTY "))
        return p

    def ncp(self, state, *words):
        import subprocess
        r = subprocess.run([sys.executable, os.path.join(HERE, "ncp"), "--state", state, *words],
                           capture_output=True, text=True)
        return r.returncode, r.stdout.strip()

    def test_devices_and_network_survive_a_restart(self):
        import tempfile
        with tempfile.TemporaryDirectory() as state:
            p = self.run_sim(state)
            try:
                self.assertEqual(1, self.ncp(state, "zoo", "join", "plug")[0])  # not open for joining
                self.assertEqual((0, "ok"), self.ncp(state, "network", "2"))
                self.assertEqual((0, "ok"), self.ncp(state, "permit", "60"))
                self.assertEqual((0, "ok"), self.ncp(state, "zoo", "join", "plug"))
                self.assertEqual((0, "ok"), self.ncp(state, "zoo", "set", "plug", "1", "0x0006", "0", "1"))
                self.assertEqual(1, self.ncp(state, "zoo", "join", "nothing")[0])
            finally:
                p.communicate("quit\n", timeout=10)
            path = os.path.join(state, "ncp-state.json")
            self.assertEqual(0o600, os.stat(path).st_mode & 0o777)
            p = self.run_sim(state)
            try:
                # The command line lists one device a line.
                listed = self.ncp(state, "zoo", "list")[1].splitlines()
                self.assertIn("plug:0x1003:00158d0000000003:joined", listed)
                self.assertIn("light:0x1001:00158d0000000001:off", listed)
                self.assertEqual((0, ""), self.ncp(state, "zoo", "frames", "light"), "nothing received yet")
            finally:
                p.communicate("quit\n", timeout=10)
            sim = NcpSim()
            sim.load(path)
            self.assertEqual(1, sim.zoo["plug"].attr(1, 0x0006, 0))
            self.assertIn(0x1003, sim.ezsp.zoo)
            sim.stop()

    def test_a_gateways_own_prefix_and_devices_adopted_after_a_coordinator_swap(self):
        import struct
        import tempfile

        def form(sim, pan, ext, key):
            sim.ezsp.h_set_initial_security_state(struct.pack("<H", 0) + bytes(16) + key + b"\x00")
            sim.ezsp.h_form_network(ext[::-1] + struct.pack("<HbBB", pan, 3, 15, 0))

        key, ext = bytes(range(16)), bytes.fromhex("0011223344556677")
        with tempfile.TemporaryDirectory() as old, tempfile.TemporaryDirectory() as new:
            gw2 = NcpSim(eui_prefix="00158e")
            gw2.load(os.path.join(old, "ncp-state.json"))
            self.assertEqual(gw2.zoo["plug"].eui64, "00158e0000000003")
            self.assertEqual(gw2.net.eui64.hex()[:6], "00158e")
            form(gw2, 0x1234, ext, key)
            self.assertEqual(gw2.command("permit 60"), "ok")
            self.assertEqual(gw2.command("zoo join plug"), "ok")
            self.assertEqual(gw2.command("zoo set plug 1 0x0006 0 1"), "ok")
            gw2.save()
            gw2.stop()
            spare = NcpSim(eui_prefix="00158f")
            spare.load(os.path.join(new, "ncp-state.json"))
            self.assertEqual(spare.command("zoo adopt --from /nonexistent")[:5], "error")
            self.assertEqual(spare.command("zoo adopt --from " + old), "ok plug")
            plug = spare.zoo["plug"]
            self.assertEqual((plug.eui64, plug.attr(1, 0x0006, 0)), ("00158e0000000003", 1))
            # another network: the plug stays away; its own network: it answers again
            form(spare, 0x4321, ext, key)
            self.assertNotIn(plug.node, spare.ezsp.zoo)
            self.assertIn("plug:0x1003:00158e0000000003:off", spare.command("zoo list"))
            form(spare, 0x1234, ext, key)
            self.assertIs(spare.ezsp.zoo.get(plug.node), plug)
            self.assertIn("plug:0x1003:00158e0000000003:joined", spare.command("zoo list"))
            self.assertIn("light:0x1001:00158f0000000001:off", spare.command("zoo list"))
            spare.save()
            spare.stop()
            # a restart keeps the adoption: the plug answers once the network is up again
            again = NcpSim(eui_prefix="00158f")
            again.load(os.path.join(new, "ncp-state.json"))
            self.assertEqual(again.zoo["plug"].eui64, "00158e0000000003")
            self.assertNotIn(plug.node, again.ezsp.zoo)
            again.ezsp.h_network_init(b"")
            self.assertIn(plug.node, again.ezsp.zoo)
            again.stop()

    def test_a_series_of_one_model_joins_at_once_and_survives_a_restart(self):
        import tempfile
        with tempfile.TemporaryDirectory() as state:
            p = self.run_sim(state)
            try:
                self.assertEqual(1, self.ncp(state, "zoo", "join", "plug", "--count", "3")[0])  # not open
                self.assertEqual((0, "ok"), self.ncp(state, "network", "2"))
                self.assertEqual((0, "ok"), self.ncp(state, "permit", "60"))
                for bad in (["0"], ["256"], ["x"], []):
                    self.assertEqual(1, self.ncp(state, "zoo", "join", "plug", "--count", *bad)[0], bad)
                self.assertEqual(1, self.ncp(state, "zoo", "join", "nothing", "--count", "2")[0])
                self.assertEqual((0, "ok"), self.ncp(state, "zoo", "join", "plug", "--count", "128"))
                self.assertEqual((0, "ok"), self.ncp(state, "zoo", "join", "light", "--count", "2"))
                listed = self.ncp(state, "zoo", "list")[1].splitlines()
            finally:
                p.communicate("quit\n", timeout=10)
            series = [e for e in listed if e.startswith(("plug-", "light-"))]
            self.assertEqual(130, len(series))
            self.assertIn("plug-001:0x4301:00158d0203000001:joined", series)
            self.assertIn("plug-128:0x4380:00158d0203000080:joined", series)
            self.assertIn("light-002:0x4102:00158d0201000002:joined", series)
            others = [e for e in listed if e not in series]
            for k in (1, 2):  # node ids and EUI-64s are each the device's own, none a zoo device's
                ids = {e.split(":")[k] for e in series}
                self.assertEqual(len(series), len(ids))
                self.assertFalse(ids & {e.split(":")[k] for e in others})
            sim = NcpSim()
            sim.load(os.path.join(state, "ncp-state.json"))
            self.assertEqual("ok", sim.command("network 2"))
            self.assertEqual("ok", sim.command("permit 60"))
            before = len(sim.ezsp.callbacks)
            self.assertEqual("ok", sim.command("zoo join light --count 3"))
            self.assertEqual(before + 3, len(sim.ezsp.callbacks),
                             "only light-003 joins: its join, announce and key verification")
            self.assertTrue(sim.zoo["plug-128"].joined)
            self.assertIs(sim.ezsp.zoo[0x4380], sim.zoo["plug-128"])
            self.assertEqual(sim.zoo["plug"].endpoints[1].servers.keys(), sim.zoo["plug-007"].endpoints[1].servers.keys())
            self.assertFalse(sim.zoo["plug"].joined, "the zoo's own plug is not one of them")
            sim.stop()


if __name__ == "__main__":
    unittest.main()


class ZooAndLog(unittest.TestCase):
    def test_the_zoo_has_nineteen_devices_each_with_its_own_eui64_and_node_id(self):
        sim = NcpSim()
        try:
            devs = list(sim.zoo.values())
            self.assertEqual(19, len(devs))
            self.assertIn("trans", sim.zoo)
            # The scene switch: each press the same key command (On/Off 0xFE) from the key's endpoint.
            scene = sim.zoo["scene"]
            presses = [scene.press(1) for _ in range(2)]
            self.assertEqual([(0x0104, 0x0006, 1, 1)] * 2, [p[:4] for p in presses])
            self.assertEqual([(0x11, 0xFE)] * 2, [(p[4][0], p[4][2]) for p in presses])
            self.assertEqual(len(devs), len({d.eui64 for d in devs}), sorted((d.eui64, d.name) for d in devs))
            self.assertEqual(len(devs), len({d.node for d in devs}))
        finally:
            sim.stop()

    def test_an_ota_file_for_the_ota_device_and_its_version(self):
        import struct
        import tempfile
        sim = NcpSim()
        try:
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "ota.ota")
                self.assertTrue(sim.command("zoo image ota 0x00000200 " + path).startswith("ok "))
                with open(path, "rb") as f:
                    img = f.read()
            magic, hver, hlen, fc, mfg, itype, ver, stack = struct.unpack_from("<IHHHHHIH", img)
            self.assertEqual((0x0BEEF11E, 0x0100, 56, 0, 0x1002, 0x5401, 0x200, 2),
                             (magic, hver, hlen, fc, mfg, itype, ver, stack))
            self.assertEqual(len(img), struct.unpack_from("<I", img, 52)[0])
            self.assertEqual((0x0000, len(img) - 62), struct.unpack_from("<HI", img, 56))
            self.assertEqual("ok 0x00000100", sim.command("zoo version ota"))
            self.assertTrue(sim.command("zoo image plug 2 /nonexistent").startswith("error"))
        finally:
            sim.stop()

    def test_the_log_is_rotated_at_its_size_and_carries_utc_times(self):
        import re
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ncp.log")
            sim = NcpSim(path, log_max=1000)
            try:
                for i in range(100):
                    sim.log("line %03d" % i)
            finally:
                sim.stop()
            with open(path) as f:
                now = f.read().splitlines()
            with open(path + ".1") as f:
                before = f.read().splitlines()
            self.assertEqual(["ncp.log", "ncp.log.1"], sorted(os.listdir(d)))
            self.assertLessEqual(os.path.getsize(path), 1000)
            self.assertLessEqual(os.path.getsize(path + ".1"), 1000)
            self.assertEqual("line 099", now[-1].split(" ", 1)[1])
            # The newest lines are kept whole, in order across the two files.
            numbers = [int(x.rsplit(" ", 1)[1]) for x in before + now if " line " in x]
            self.assertEqual(list(range(numbers[0], 100)), numbers)
            self.assertRegex(now[-1], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z line 099$")
            self.assertTrue(re.match(r"^\S+Z ", before[0]))


class Herdsman(unittest.TestCase):
    """The independent EZSP host: zigbee-herdsman's legacy `ezsp` adapter forms a network of its own
    on a blank simulator, then resumes it."""

    def test_ezsp_adapter_forms_then_resumes(self):
        import json
        import shutil
        import subprocess
        import tempfile
        if not shutil.which("node"):
            self.skipTest("Node is not present: the simulator is not checked against zigbee-herdsman")
        binary = os.environ.get("PANEL_BINARY_DIR")
        if not binary:
            self.skipTest("PANEL_BINARY_DIR is not set (run through CTest)")
        here = os.path.dirname(os.path.abspath(__file__))
        source = os.environ.get("PANEL_SOURCE_DIR", os.path.join(here, "..", ".."))
        peers = os.path.join(binary, "npm-peers")
        r = subprocess.run([os.path.join(source, "scripts", "npm-peers.sh"), binary, "zigbee-herdsman"],
                           capture_output=True, text=True, timeout=600)
        if not os.path.isdir(os.path.join(peers, "node_modules", "zigbee-herdsman")):
            self.skipTest("zigbee-herdsman could not be installed from the npm registry: " + r.stdout[-300:])
        # Settings that differ from every default of the simulator.
        pan, channel, ext_pan = 0x4C2B, 20, "0123456789abcdef"
        key = "a1b2c3d4e5f60718293a4b5c6d7e8f90"
        sim = NcpSim().start()
        self.assertFalse(sim.net.stored)
        self.assertNotEqual((pan, channel), (sim.net.pan_id, sim.net.channel))
        try:
            with tempfile.TemporaryDirectory() as d:
                p = subprocess.run(["node", os.path.join(here, "herdsman_check.js"), peers, sim.pty, d,
                                    str(pan), str(channel), ext_pan, key],
                                   capture_output=True, text=True, timeout=200)
        finally:
            sim.stop()
        lines = [line for line in p.stdout.splitlines() if line.startswith("{")]
        self.assertTrue(lines, p.stdout[-2000:] + p.stderr[-2000:])
        runs = json.loads(lines[-1]).get("runs", [])
        self.assertEqual(2, len(runs), lines[-1])
        for run in runs:
            self.assertNotIn("error", run)
            self.assertEqual(run["version"]["product"], 7)
            self.assertEqual(run["ieee"], "0x" + sim.net.eui64.hex())
            self.assertTrue(run["stopped"])
        self.assertEqual(["reset", "resumed"], [run["start"] for run in runs])
        # The network herdsman asked for is the one the NCP holds (its extended PAN id as on the wire).
        self.assertTrue(sim.net.stored)
        self.assertEqual((pan, channel, ext_pan), (sim.net.pan_id, sim.net.channel, sim.net.ext_pan[::-1].hex()))
        self.assertEqual(key, sim.net.network_key.hex())
        log = "\n".join(sim.lines)
        self.assertIn("key table cleared", log)
        self.assertEqual(1, log.count("formNetwork pan"))
        # its known quirks reached the simulator and were logged
        for quirk in ("(2-byte decision)", "(length 0)", "network init (no bitmask)"):
            self.assertIn(quirk, log)


class ControlSocket(unittest.TestCase):
    def test_lines_sent_before_the_answers_are_read_are_each_answered_in_order(self):
        import socket
        import control_socket
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "control.sock")
            stop = threading.Event()
            srv = control_socket.serve(path, lambda line: "ok " + line.strip(), stop.is_set)
            try:
                for count in (1, 2, 1000):  # one, two and a burst in one write
                    with self.subTest(count=count), socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                        c.settimeout(20)
                        c.connect(path)
                        c.sendall("".join("zoo set door 1 0x0500 2 %d\n" % i for i in range(count)).encode())
                        got = b""
                        while got.count(b"\n") < count:
                            data = c.recv(65536)
                            if not data:
                                break
                            got += data
                        self.assertEqual(["ok zoo set door 1 0x0500 2 %d" % i for i in range(count)],
                                         got.decode().splitlines())
            finally:
                stop.set()
                srv.close()
