"""The simulated NCP as a real mesh provisioner: BGAPI commands on its pty, in the order a host sends
them, against nodes on the air; the events come from real provisioning and network PDUs, the state
survives a restart, and tshark decodes the capture with the run's keys."""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(os.path.dirname(HERE), "ncp_sim"))
import ble_ncp_sim  # noqa: E402
import lepcap  # noqa: E402
import mesh_air  # noqa: E402
import mesh_net as mn  # noqa: E402

H = bytes.fromhex
NET_KEY = H("7dd7364cd842ad18c17c2b820c84c3d6")
APP_KEY = H("63964771734fbd76e3b40519d1d94a48")
SIG = 0xFFFF
VND = (0x07D0, 0x0004)
# node kind: its UUID's class word (bytes 6-7), each element's models (SIG ids; vendor ones as
# (company, model)), and the (element, model) pairs a gateway binds
KINDS = {
    "light": (H("1015"), [[0x0000, 0x0002, 0x1000, 0x1300, 0x1303, 0x1306, 0x1307, VND]],
              [(0, 0x1000), (0, 0x1300), (0, 0x1306), (0, 0x1307), (0, VND)]),
    "switch2": (H("1022"), [[0x0000, 0x0002, 0x1000, VND], [0x1000]], [(0, 0x1000), (0, VND), (1, 0x1000)]),
    "vendor": (H("1030"), [[0x0000, VND]], [(0, VND)]),
}


class Ncp:
    """One simulator on its pty with a BGAPI host's view of it."""

    def __init__(self, state):
        os.environ["BLE_NCP_STATE_DIR"] = state
        try:
            self.sim = ble_ncp_sim.BleNcpSim().start()
        finally:
            del os.environ["BLE_NCP_STATE_DIR"]
        self.sim.mesh.air.beacon_period = 0      # beacons on scan start and on add only
        self.fd = os.open(self.sim.pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.buf = b""

    def close(self):
        self.sim.stop()
        os.close(self.fd)

    def packets(self, want, timeout=3.0):
        out, end = [], time.monotonic() + timeout
        while len(out) < want and time.monotonic() < end:
            try:
                self.buf += os.read(self.fd, 4096)
            except BlockingIOError:
                time.sleep(0.005)
            while len(self.buf) >= 6:
                n = struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) < n + 6:
                    break
                out.append(self.buf[4:4 + n])
                self.buf = self.buf[n + 6:]
        return out

    def call(self, cls, cid, payload=b"", events=0):
        """(response payload, [(class, id, payload) of the events that follow])."""
        os.write(self.fd, bytes((0x20 | (len(payload) >> 8), len(payload) & 0xFF, cls, cid)) + payload)
        got = self.packets(1 + events)
        assert got and got[0][0] & 0xF8 == 0x20, got
        return got[0][4:], [(p[2], p[3], p[4:]) for p in got[1:]]

    def control(self, line):
        answer = self.sim.command(line)
        assert not answer.startswith("error"), answer
        return answer


def arr(b):
    return bytes((len(b),)) + b


def until(cond, timeout=3.0):
    """Polls cond until it holds (at most timeout seconds): the NCP sends on the air after its
    response, so what a send without events does is looked for, not assumed at the response."""
    end = time.monotonic() + timeout
    while not cond() and time.monotonic() < end:
        time.sleep(0.005)
    return cond()


def last_line(path):
    with open(path) as f:
        lines = f.readlines()
    return lines[-1] if lines else ""


def composition_models(page0):
    """Each element's models of a composition data page 0 (SIG ids; vendor ones as (company, model))."""
    out, i = [], 10                                   # CID, PID, VID, CRPL, features
    while i + 4 <= len(page0):
        sig, ven = page0[i + 2], page0[i + 3]
        i += 4
        models = [struct.unpack("<H", page0[i + 2 * k:i + 2 * k + 2])[0] for k in range(sig)]
        i += 2 * sig
        models += [struct.unpack("<HH", page0[i + 4 * k:i + 4 * k + 4]) for k in range(ven)]
        i += 4 * ven
        out.append(models)
    return out


class MeshAir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.ncp = Ncp(self.dir)

    def tearDown(self):
        self.ncp.close()
        shutil.rmtree(self.dir)

    def start_network(self):
        n = self.ncp
        _, [(cls, cid, ev)] = n.call(0x15, 0x00, events=1)
        self.assertEqual((cls, cid, ev[0]), (0x15, 0x00, 0))         # no network yet
        n.call(0x15, 0x37, struct.pack("<HI", 0x0001, 0))
        n.call(0x15, 0x03, arr(NET_KEY))
        n.call(0x15, 0x07, struct.pack("<H", 0) + arr(APP_KEY))

    def join(self, name="light", addr=0x0008, kind="light"):
        """Scan, beacon, provision, composition data, AppKey Add, binds and Network Transmit Set."""
        n = self.ncp
        word, elements, bound = KINDS[kind]
        n.control(f"mesh add {name} {kind}")
        rsp, [(cls, cid, ev)] = n.call(0x15, 0x01, events=1)
        self.assertEqual((rsp, cls, cid), (b"\x00\x00", 0x15, 0x03))
        uuid = ev[-16:]
        self.assertEqual(uuid[6:8], word)
        n.call(0x15, 0x0A, bytes(8))
        rsp, [(cls, cid, ev)] = n.call(0x15, 0x35, struct.pack("<BHBB", 0, addr, 1, 0) + arr(uuid), events=1)
        self.assertEqual((cls, cid, ev), (0x15, 0x02, struct.pack("<H", addr) + arr(uuid)))
        n.call(0x15, 0x3A)
        # the device key both sides derived is in the NCP's database
        rsp, _ = n.call(0x15, 0x16, arr(uuid))
        node = n.sim.mesh.air.nodes[name]
        self.assertEqual((rsp[:2], rsp[2:18]), (b"\x00\x00", node.dev_key))
        rsp, evs = n.call(0x27, 0x2C, struct.pack("<HHB", 0, addr, 0), events=2)
        hd = rsp[2:6]
        self.assertEqual([(c, i) for c, i, _ in evs], [(0x27, 0x19), (0x27, 0x1A)])
        self.assertEqual(evs[0][2][:5], hd + b"\x00")
        self.assertEqual(evs[0][2][6:10], H("d007") + word[::-1])     # company, product
        self.assertEqual(composition_models(evs[0][2][6:]), elements)
        self.assertEqual(evs[1][2][:6], b"\x00\x00" + hd)
        rsp, [(_, cid, ev)] = n.call(0x27, 0x05, struct.pack("<HHHH", 0, addr, 0, 0), events=1)
        self.assertEqual((cid, ev[:6]), (0x04, b"\x00\x00" + rsp[2:6]))
        self.assertEqual(node.app_keys[0], APP_KEY)
        for elem, model in bound:
            vendor, model = model if isinstance(model, tuple) else (SIG, model)
            rsp, [(_, cid, ev)] = n.call(0x27, 0x08, struct.pack("<HHBHHH", 0, addr, elem, 0, vendor, model), events=1)
            self.assertEqual((cid, ev[:6]), (0x07, b"\x00\x00" + rsp[2:6]))
        rsp, [(_, cid, ev)] = n.call(0x27, 0x24, struct.pack("<HHBH", 0, addr, 2, 20), events=1)
        self.assertEqual((cid, ev), (0x14, b"\x00\x00" + rsp[2:6] + struct.pack("<BH", 2, 20)))
        self.assertEqual(node.nettx, 0x0A)                               # 3 transmissions, 20 ms apart
        return node, uuid

    def onoff(self, dst, on, tid, ack=True, events=1):
        return self.ncp.call(0x1E, 0x01, struct.pack("<HHHHBIHHB", 0x1001, 0, dst, 0, tid, 0, 0, int(ack), 0) +
                             arr(bytes((on,))), events=events)

    def test_join_command_report_group_and_removal(self):
        self.start_network()
        node, uuid = self.join()
        n = self.ncp
        # a model the node lacks: the foundation status comes back as the result
        rsp, [(_, _, ev)] = n.call(0x27, 0x08, struct.pack("<HHBHHH", 0, 8, 0, 0, SIG, 0x1203), events=1)
        self.assertEqual(ev[:2], struct.pack("<H", 0x0E02))
        # Generic OnOff Set: the node's status is the generic server status event
        _, [(cls, cid, ev)] = self.onoff(0x0008, 1, 7)
        self.assertEqual((cls, cid), (0x1E, 0x00))
        self.assertEqual(struct.unpack("<HHHH", ev[:8]), (0x1001, 0, 0x0001, 0x0008))
        self.assertEqual(ev[-2:], H("0101"))
        self.assertIn(("rx", 0x0001, 0x0008, "82020107"), node.pdus)
        # Light Lightness Set with its TID
        n.call(0x1E, 0x01, struct.pack("<HHHHBIHHB", 0x1302, 0, 8, 0, 8, 0, 0, 1, 0x80) + arr(H("0080")), events=1)
        self.assertIn(("rx", 0x0001, 0x0008, "824c008008"), node.pdus)
        # vendor DP write with an answer: 0xCD back as a vendor model receive event
        n.call(0x19, 0x00, struct.pack("<HHHHBHBBB", 0, 0x07D0, 0x0005, 8, 0, 0, 1, 0x09, 1) + arr(H("01010100")),
               events=1)
        self.assertEqual(node.state[(0, 0x1000)], b"\x00")
        # queries: the attributes (kind 0, version 1.0) and a DP's value
        for query, answer in ((H("8000"), H("80000000000100")), (H("010101"), H("01010100"))):
            with self.subTest(query=query.hex()):
                _, [(_, _, ev)] = n.call(0x19, 0x00, struct.pack("<HHHHBHBBB", 0, 0x07D0, 0x0005, 8, 0, 0, 1, 0x0C, 1) +
                                         arr(query), events=1)
                self.assertEqual((ev[14], ev[17:]), (0xCD, answer))
        # the node's own report: 0xCE with its sequence byte and the DP
        n.control("mesh set light 1 true")
        (pkt,) = n.packets(1)
        self.assertEqual(pkt[2:4], H("1900"))
        self.assertEqual(struct.unpack("<HH", pkt[10:14]), (0x0008, 0x0001))
        self.assertEqual((pkt[4 + 14], pkt[4 + 15]), (0xCE, 1))             # opcode, final
        self.assertEqual(pkt[4 + 17:], H("01") + H("01010101"))             # sequence byte, DP 1 true
        self.assertEqual(node.state[(0, 0x1000)], b"\x01")
        n.call(0x19, 0x00, struct.pack("<HHHHBHBBB", 0, 0x07D0, 0x0005, 8, 0, 0, 1, 0x0F, 1) + arr(H("0100")))
        self.assertTrue(until(lambda: node.acked == 1), node.acked)         # the gateway's 0xCF
        # a group: subscribed, then an unacknowledged set to it reaches the node and answers nothing
        rsp, [(_, cid, ev)] = n.call(0x27, 0x0E, struct.pack("<HHBHHH", 0, 8, 0, SIG, 0x1000, 0xC001), events=1)
        self.assertEqual((cid, ev[:2]), (0x0B, b"\x00\x00"))
        rsp, evs = n.call(0x27, 0x15, struct.pack("<HHBHH", 0, 8, 0, SIG, 0x1000), events=2)
        self.assertEqual(evs[0][2], rsp[2:6] + arr(struct.pack("<H", 0xC001)))
        self.onoff(0xC001, 0, 9, ack=False, events=0)
        self.assertTrue(until(lambda: node.state[(0, 0x1000)] == b"\x00"), node.state[(0, 0x1000)])
        self.assertEqual(n.packets(1, timeout=0.2), [])
        listed = json.loads(n.control("mesh list"))
        self.assertEqual((listed[0]["addr"], listed[0]["subs"]), ("0008", ["c001"]))
        # removal: Config Node Reset answered, the node forgets its keys and beacons anew
        rsp, [(_, cid, ev)] = n.call(0x27, 0x2D, struct.pack("<HH", 0, 8), events=1)
        self.assertEqual((cid, ev[:6]), (0x1B, b"\x00\x00" + rsp[2:6]))
        self.assertFalse(node.provisioned)
        beacon = " 14 2b 00 " + " ".join("%02x" % b for b in uuid)        # its beacon, after the status
        capture = os.path.join(self.dir, "mesh_air.txt")
        self.assertTrue(until(lambda: beacon in last_line(capture)), last_line(capture))
        _, [(cls, cid, ev)] = n.call(0x15, 0x01, events=1)
        self.assertEqual((cls, cid, ev[-16:]), (0x15, 0x03, uuid))
        # a request to the address it left goes unanswered
        rsp, evs = n.call(0x27, 0x21, struct.pack("<HH", 0, 8), events=1)
        self.assertEqual((rsp[:2], evs), (b"\x00\x00", []))
        # provisioned again at the same address, its sequence numbers starting anew are heard
        n.call(0x15, 0x3A)
        _, [(cls, cid, _)] = n.call(0x15, 0x35, struct.pack("<BHBB", 0, 8, 1, 0) + arr(uuid), events=1)
        self.assertEqual((cls, cid), (0x15, 0x02))
        n.call(0x27, 0x05, struct.pack("<HHHH", 0, 8, 0, 0), events=1)
        n.call(0x27, 0x08, struct.pack("<HHBHHH", 0, 8, 0, 0, SIG, 0x1000), events=1)
        _, [(_, _, ev)] = self.onoff(0x0008, 1, 11)
        self.assertEqual(ev[-2:], H("0101"))

    def test_each_kind_joins_and_answers_its_vendor_messages(self):
        self.start_network()
        n = self.ncp
        for i, kind in enumerate(KINDS):
            with self.subTest(kind=kind):
                addr = 0x0010 + 8 * i
                node, _ = self.join(f"{kind}1", addr, kind)
                self.assertEqual((node.ep.addr, node.app_keys[0]), (addr, APP_KEY))
                exchanges = [  # vendor opcode, payload, answer's opcode and payload
                    (0x09, H("01010100"), 0xCD, H("01010100")),         # DP 1 false written, echoed
                    (0x0C, H("8000"), 0xCD, H("80000000000100")),       # attributes: kind 0, version 1.0
                    (0x0C, H("010101"), 0xCD, H("01010100")),           # DP 1's value
                ]
                for op, payload, want_op, want in exchanges:
                    _, [(cls, cid, ev)] = n.call(0x19, 0x00, struct.pack("<HHHHBHBBB", 0, 0x07D0, 0x0005, addr, 0, 0, 1,
                                                                         op, 1) + arr(payload), events=1)
                    self.assertEqual((cls, cid, struct.unpack("<H", ev[6:8])[0], ev[14], ev[17:]),
                                     (0x19, 0x00, addr, want_op, want))
                # its own report (0xCE, sequence byte, DP 1 true) and the gateway's 0xCF
                n.control(f"mesh set {kind}1 1 true")
                (pkt,) = n.packets(1)
                self.assertEqual((pkt[2:4], pkt[4 + 14], pkt[4 + 17:]), (H("1900"), 0xCE, H("01") + H("01010101")))
                n.call(0x19, 0x00, struct.pack("<HHHHBHBBB", 0, 0x07D0, 0x0005, addr, 0, 0, 1, 0x0F, 1) + arr(H("0100")))
                self.assertTrue(until(lambda: node.acked == 1), node.acked)
        listed = json.loads(n.control("mesh list"))
        self.assertEqual([(d["kind"], d["addr"], d["bound"]) for d in listed],
                         [("light", "0010", ["0/07d00004", "0/1000", "0/1300", "0/1306", "0/1307"]),
                          ("switch2", "0018", ["0/07d00004", "0/1000", "1/1000"]),
                          ("vendor", "0020", ["0/07d00004"])])

    def test_provisioning_refusals(self):
        self.start_network()
        node, uuid = self.join()
        n = self.ncp
        other = n.sim.mesh.air.add("lamp", "light")
        n.control("mesh capacity 1")
        cases = [  # what, UUID, address, response result, event (class, id) or None
            ("a node already in a network", uuid, 0x0010, 0, (0x15, 0x01)),
            ("the device database full", other.uuid, 0x0010, 0x0C03, None),
        ]
        for what, u, addr, result, event in cases:
            with self.subTest(what=what):
                rsp, evs = n.call(0x15, 0x35, struct.pack("<BHBB", 0, addr, 1, 0) + arr(u), events=1 if event else 0)
                self.assertEqual(struct.unpack("<H", rsp[:2])[0], result)
                self.assertEqual([(c, i) for c, i, _ in evs], [event] if event else [])
        self.assertFalse(other.provisioned)
        self.assertEqual(node.ep.addr, 0x0008)
        # a restarted NCP reports no beacons until the host scans again
        n.call(0x15, 0x01, events=1)
        n.control("reset")
        self.assertEqual([p[2:4] for p in n.packets(1)], [H("0100")])        # the boot event
        n.sim.mesh.air.beacons()
        self.assertEqual(n.packets(1, timeout=0.2), [])

    def test_a_send_without_its_key_or_a_short_payload_is_refused(self):
        self.start_network()
        node, _ = self.join()
        n = self.ncp
        n.sim.mesh.appkey = None                  # the NCP lost its application key
        rsp, evs = self.onoff(0x0008, 1, 13, events=0)
        self.assertEqual(rsp[:2], b"\x00\x00")
        self.assertTrue(until(lambda: "dropped: no key" in "\n".join(n.sim.lines)))
        # a payload cut short is refused with the invalid parameter result
        for cls, cid in ((0x27, 0x08), (0x1E, 0x01), (0x19, 0x00), (0x15, 0x35)):
            with self.subTest(cls=cls, cid=cid):
                rsp, _ = n.call(cls, cid, struct.pack("<HH", 0, 8))
                self.assertEqual(rsp[:2], struct.pack("<H", 0x0180))
        # the NCP still answers the next command
        rsp, [(_, cid, _)] = n.call(0x27, 0x24, struct.pack("<HHBH", 0, 8, 2, 20), events=1)
        self.assertEqual(cid, 0x14)

    def test_iv_update_reaches_the_nodes(self):
        self.start_network()
        node, _ = self.join()
        n = self.ncp
        iv = n.sim.mesh.iv_index
        n.call(0x14, 0x0E)                       # the IV index moves on, the sequence starts at 0
        self.assertEqual((node.iv, n.sim.mesh.seq), (iv + 1, 0))
        _, [(_, _, ev)] = self.onoff(0x0008, 1, 12)
        self.assertEqual(ev[-2:], H("0101"))
        n.call(0x22, 0x26, struct.pack("<I", iv + 60))   # too far ahead: the node stays behind
        self.assertEqual(node.iv, iv + 1)

    def test_state_survives_a_restart_and_replays_are_refused(self):
        self.start_network()
        node, uuid = self.join()
        self.onoff(0x0008, 1, 1)
        seq, iv = self.ncp.sim.mesh.seq, self.ncp.sim.mesh.iv_index
        air = self.ncp.sim.mesh.air
        air.sync_in()
        old = air.stack.send(0x0008, H("82020002"), 0)                    # a PDU heard once
        air.sync_out()
        self.assertEqual(len(mn.exchange(air.stack, [node], old)), 1)
        air.save()
        with open(os.path.join(self.dir, "mesh_air.txt")) as f:
            before = f.readlines()
        self.ncp.close()
        self.ncp = Ncp(self.dir)
        n = self.ncp
        _, [(_, _, ev)] = n.call(0x15, 0x00, events=1)
        self.assertEqual(struct.unpack("<BHI", ev), (1, 0x0001, iv))      # the network is kept
        self.assertGreater(n.sim.mesh.seq, seq)
        node = n.sim.mesh.air.nodes["light"]
        self.assertEqual((node.ep.addr, node.app_keys[0]), (0x0008, APP_KEY))
        self.assertEqual(mn.exchange(n.sim.mesh.air.stack, [node], old), [])   # its sequence went back
        _, [(_, _, ev)] = self.onoff(0x0008, 0, 3)
        self.assertEqual(ev[-2:], H("0100"))
        with open(os.path.join(self.dir, "mesh_air.txt")) as f:
            after = f.readlines()
        self.assertEqual(after[:len(before)], before)                        # the capture goes on
        self.assertEqual(len(after), len(before) + 2)                        # the set and its status
        # a node that left is not provisioned again by an address already taken
        n.control("mesh leave light")
        self.assertFalse(node.provisioned)

    @unittest.skipIf(not shutil.which("text2pcap") or not shutil.which("tshark"), "tshark is not installed")
    def test_tshark_decodes_the_runs_capture(self):
        self.start_network()
        node, _ = self.join()
        n = self.ncp
        n.call(0x27, 0x0E, struct.pack("<HHBHHH", 0, 8, 0, SIG, 0x1000, 0xC001), events=1)
        self.onoff(0x0008, 1, 42)
        pcap = n.control("mesh frames").split()[1]
        with open(os.path.join(self.dir, "mesh.json")) as f:
            state = json.load(f)["ncp"]
        dev_key = [d for d in state["ddb"] if d[2] == 8][0][1]
        out = lepcap.tshark_mesh(pcap, os.path.join(self.dir, "home"),
                                 (H(state["netkey"]), H(state["appkey"]), state["iv_index"]),
                                 [(H(dev_key), 0x0008, H(state["netkey"]))])
        for text in ("Config AppKey Add", "Config Model App Bind", "Config Model Subscription Add",
                     "Config Network Transmit Set", "Generic OnOff Set", "Unprovisioned Device Beacon",
                     "Provisioning Data PDU", "Config Composition Data Status", "Segment Acknowledgment"):
            with self.subTest(text=text):
                self.assertIn(text, out)
        self.assertRegex(out, r"TID: 42\b")


class PbAdv(unittest.TestCase):
    def test_generic_provisioning_framing(self):
        # the FCS of TS 27.010 (the multiplexer's SABM frame of DLCI 0: F9 03 3F 01 1C F9)
        self.assertEqual(mesh_air.fcs(H("033f01")), 0x1C)
        try:
            from crccheck.crc import Crc8Rohc       # the same CRC, complemented
        except ImportError:  # pragma: no cover
            Crc8Rohc = None
        if Crc8Rohc:
            for data in (H("0000"), bytes(range(65)), H("08")):
                self.assertEqual(mesh_air.fcs(data), Crc8Rohc.calc(data) ^ 0xFF)
        # a public key PDU (65 bytes): a start of 20, continuations of 23 and 22
        pdu = b"\x03" + bytes(range(64))
        segs = mesh_air.pb_segments(pdu)
        self.assertEqual([len(s) for s in segs], [1 + 3 + 20, 1 + 23, 1 + 22])
        self.assertEqual(segs[0][:4], bytes((2 << 2,)) + struct.pack(">HB", 65, mesh_air.fcs(pdu)))
        self.assertEqual([s[0] for s in segs[1:]], [0x06, 0x0A])      # SegmentIndex 1 and 2, continuation
        self.assertEqual(b"".join((segs[0][4:], segs[1][1:], segs[2][1:])), pdu)
        self.assertLessEqual(max(len(mesh_air.pb_adv(1, 0, s)) for s in segs), 31)   # one advertisement each


class CommandLine(unittest.TestCase):
    def test_ble_mesh_commands_reach_a_running_simulator(self):
        with tempfile.TemporaryDirectory() as state:
            sim = subprocess.Popen([sys.executable, os.path.join(HERE, "ble_ncp_sim.py"), "--state", state, "--serve"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                self.assertTrue(sim.stdout.readline().startswith("PTY "))

                def ble(*args):
                    r = subprocess.run([sys.executable, os.path.join(HERE, "ble"), "--state", state, "mesh", *args],
                                       capture_output=True, text=True)
                    return r.returncode, r.stdout.strip()
                rc, out = ble("add", "sw", "switch2")
                self.assertEqual((rc, out[:3]), (0, "ok "))
                self.assertEqual(out[3:][12:16], "1022")                           # the UUID's class word
                rc, out = ble("list")
                self.assertEqual((rc, [(d["name"], d["kind"], d["addr"]) for d in json.loads(out)]),
                                 (0, [("sw", "switch2", None)]))
                for args in (("set", "sw", "1", "true"), ("add", "sw"), ("leave", "nobody"), ("add", "x", "fan")):
                    with self.subTest(args=args):
                        rc, out = ble(*args)
                        self.assertEqual((rc, out[:6]), (1, "error "))
                with open(os.path.join(state, "mesh.json")) as f:
                    self.assertEqual(list(json.load(f)["nodes"]), ["sw"])
            finally:
                sim.send_signal(signal.SIGTERM)
                sim.wait(10)
                sim.stdout.close()


if __name__ == "__main__":
    unittest.main()
