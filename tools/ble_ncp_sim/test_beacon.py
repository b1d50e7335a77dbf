"""The beacon model checked against public facts (CRC-8/SMBUS of python3-crccheck, the XXTEA
reference vector, Base64, tshark's LE dissector) and driven as the gateway would drive it."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import beacon as b  # noqa: E402
import ble_ncp_sim  # noqa: E402
from test_ble_ncp_sim import read_frames  # noqa: E402

try:
    from crccheck.crc import Crc8Smbus
except ImportError:  # pragma: no cover
    Crc8Smbus = None

GW_KEY = bytes.fromhex("00112233445566778899aabbccddeeff")
GW_SRC = 0x0123


class FakeSim:
    """Collects the scan reports the devices send; the model needs nothing else of the NCP."""

    def __init__(self):
        import random
        self.rand = random.Random(7)
        self.address = bytes(6)
        self.reports = []

    def log(self, text):
        pass

    def event(self, cls, cid, payload):
        assert (cls, cid) == (0x03, 0x00)
        n = payload[10]
        self.reports.append(payload[11:11 + n])


def v1_elements(sim):
    out = []
    for adv in sim.reports:
        assert len(adv) == 31 and adv[:2] == b"\x1e\xff" and adv[2:4] == b.COMPANY
        out.append(adv)
    sim.reports.clear()
    return out


def v1_params(adv, key):
    block = b.xxtea_decrypt(adv[15:31], key)
    assert block[14] == b.crc8(block[:14])
    return adv[4] & 0x3F, block[4:14]


def v2_frames(sim, key=GW_KEY):
    out = []
    for adv in sim.reports:
        assert adv[:5] == b"\x02\x01\x06\x1b\x03" and len(adv) == 31
        frame = adv[5:]
        if frame[0] >> 3 == b.V2_PAIR_REQ:
            out.append(("req", frame))
            continue
        body = b.xxtea_decrypt(b.xor16(frame[9:25], key), key)
        assert body and b.crc8(body) == frame[8]
        out.append((frame[0] >> 3, struct.unpack(">HHH", frame[1:7]), frame[7], body))
    sim.reports.clear()
    return out


class PrimitivesTest(unittest.TestCase):
    @unittest.skipIf(Crc8Smbus is None, "python3-crccheck is not installed")
    def test_crc8_is_smbus(self):
        for data in (b"123456789", b"", bytes(16), bytes(range(256))):
            self.assertEqual(b.crc8(data), Crc8Smbus.calc(data))
        self.assertEqual(b.crc8(b"123456789"), 0xF4)

    def test_xxtea_reference_and_round_trip(self):
        # the published vector of the corrected block TEA: two zero words under a zero key
        self.assertEqual(b.xxtea_encrypt(bytes(8), bytes(16)).hex(), "053704ab575d8c80")
        data = bytes(range(16))
        enc = b.xxtea_encrypt(data, GW_KEY)
        self.assertNotEqual(enc, data)
        self.assertEqual(b.xxtea_decrypt(enc, GW_KEY), data)

    def test_v2_golden_frame(self):
        plain = bytes.fromhex("011101")
        frame = b.v2_build(b.V2_DATA, GW_SRC, 0x0008, 0x0102, 0x06, plain, b"0123456789abcdef", GW_KEY)
        adv = b.v2_payload(frame)
        self.assertEqual(len(adv), 31)
        self.assertEqual(adv[:13].hex(), "0201061b030b012300080102" + "06")
        self.assertEqual(adv[13], 0x33)  # CRC-8 of 01 11 01 and 13 zeros
        enc = b.xxtea_encrypt(plain + bytes(13), b"0123456789abcdef")
        self.assertEqual(adv[14:30], b.xor16(enc, GW_KEY))
        self.assertEqual(adv[30], b.crc8(bytes((0x08,)) + frame[1:9] + enc))
        # the group header, the all-devices address and a cut body
        group = b.v2_build(b.V2_GROUP, GW_SRC, 0xFF12, 1, 5, bytes(17), GW_KEY, GW_KEY)
        self.assertEqual(group[0], 0x13)

    def test_v1_golden_packets(self):
        target = bytes.fromhex("112233445566")
        self.assertEqual(b.local_name(target), "ESIzRFVm")
        (p,) = b.v1_packets(target, 7, bytes.fromhex("01020001"), 0x000102)
        self.assertEqual(p[:5].hex(), "07d1000102")
        self.assertEqual(p[5:14], bytes.fromhex("01020001") + bytes(5))
        self.assertEqual((p[14], p[15]), (b.crc8(p[1:14]), 0))
        adv = b.v1_payload(target, b.xxtea_encrypt(p, b"0123456789abcdef"))
        self.assertEqual(adv[:15], bytes.fromhex("0201060909") + b"ESIzRFVm" + bytes.fromhex("1107"))
        self.assertEqual(len(adv), 31)
        # 9 bytes: one packet; 10 to 17: two, the second holding the payload's CRC; the numbers
        # count on per packet
        self.assertEqual(len(b.v1_packets(target, 7, bytes(9), 1)), 1)
        two = b.v1_packets(target, 2, GW_KEY, 0xFFFFFF)
        self.assertEqual([x[15] for x in two], [1, 0])
        self.assertEqual([x[2:5].hex() for x in two], ["ffffff", "000000"])
        self.assertEqual(two[1][13], b.crc8(GW_KEY))

    @unittest.skipIf(not shutil.which("text2pcap") or not shutil.which("tshark"), "tshark is not installed")
    def test_tshark_reads_the_payloads(self):
        sim = FakeSim()
        model = b.BeaconModel(sim)
        target = bytes.fromhex("112233445566")
        model.heard(b.v2_payload(b.v2_build(1, GW_SRC, 8, 1, 6, b"\x01\x11\x01", GW_KEY, GW_KEY)))
        model.heard(b.v1_payload(target, b.xxtea_encrypt(b.v1_packets(target, 7, b"\x01", 1)[0], GW_KEY)))
        d = model.add("v1", "sw", {"mac": "112233445566", "key": "0123456789abcdef"})
        d.report(1, 1, True)
        with tempfile.TemporaryDirectory() as tmp:
            txt, pcap = os.path.join(tmp, "air.txt"), os.path.join(tmp, "air.pcap")
            with open(txt, "w") as f:
                f.write(model.pcap_text())
            subprocess.run(["text2pcap", "-q", "-l", "251", txt, pcap], check=True)
            out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-E", "separator=|",
                                  "-e", "btcommon.eir_ad.entry.type", "-e", "btcommon.eir_ad.entry.uuid_16",
                                  "-e", "btcommon.eir_ad.entry.device_name",
                                  "-e", "btcommon.eir_ad.entry.custom_uuid_128", "-e", "btcommon.eir_ad.entry.company_id",
                                  "-e", "btcommon.eir_ad.entry.flags.le_general_discoverable_mode"],
                                 capture_output=True, text=True, check=True).stdout.splitlines()
        v2, v1, dev = (line.split("|") for line in out)
        self.assertEqual(v2[0], "0x01,0x03")
        self.assertEqual(len(v2[1].split(",")), 13)
        self.assertEqual(v1[0], "0x01,0x09,0x07")
        self.assertEqual(v1[2], "ESIzRFVm")
        self.assertEqual(len(v1[3].replace("-", "").split(",")), 1)  # one 128-bit UUID
        self.assertEqual(len(v1[3].replace("-", "")), 32)
        self.assertEqual(dev[0], "0xff")
        self.assertEqual(dev[4], "0xd007")  # the kit puts 0x07 first; the dissector reads little-endian


class V2DeviceTest(unittest.TestCase):
    def setUp(self):
        self.sim = FakeSim()
        self.model = b.BeaconModel(self.sim)
        self.dev = self.model.add("v2", "sw2", {"mac": "dc2300000001", "key": "fedcba9876543210",
                                                "pid": "abcd1234", "ver": "1.2", "flags": "05"})
        self.key1 = b"fedcba9876543210"
        self.sn = 0x100

    def gw(self, dst, sub, payload, kind=b.V2_DATA):
        self.sn += 1
        key = self.key1 if kind == b.V2_DATA else GW_KEY
        self.model.heard(b.v2_payload(b.v2_build(kind, GW_SRC, dst, self.sn, sub, payload, key, GW_KEY)))

    def pair(self, node=0x0008):
        self.dev.pair_request()
        ((_, req),) = v2_frames(self.sim)
        msg = bytes((0x90,)) + self.dev.mac[2:6] + b"\x00" + struct.pack(">H", node) + bytes((b.crc8(GW_KEY),)) + \
            b.xxtea_encrypt(GW_KEY, self.key1)
        self.model.heard(b"\x02\x01\x06\x1b\x03" + msg + bytes((b.crc8(msg),)))
        return req

    def test_pairing_request_message_and_result(self):
        req = self.pair()
        self.assertEqual(req[0], 0x8B)
        self.assertEqual(b.crc8(bytes((req[0] & 0xFC,)) + req[1:25]), req[25])
        self.assertEqual(req[5:11], self.dev.mac)
        self.assertEqual(req[11:19], b"abcd1234")
        self.assertEqual(req[19:21], bytes((0x12, 0x05)))
        ((kind, (src, dst, _), _, body),) = v2_frames(self.sim)
        self.assertEqual((kind, src, dst), (b.V2_PROV_RESULT, 0x0008, 0x8000))
        self.assertEqual(body[:4], struct.pack(">I", self.dev.join_info))
        self.assertTrue(self.dev.paired)

    def test_pair_message_for_another_device_or_with_a_bad_key_crc(self):
        self.dev.pair_request()
        v2_frames(self.sim)
        for mac, kcrc in ((b"\x00\x00\x00\x09", b.crc8(GW_KEY)), (self.dev.mac[2:6], b.crc8(GW_KEY) ^ 1)):
            msg = b"\x90" + mac + b"\x00\x00\x08" + bytes((kcrc,)) + b.xxtea_encrypt(GW_KEY, self.key1)
            self.model.heard(b"\x02\x01\x06\x1b\x03" + msg + bytes((b.crc8(msg),)))
        self.assertEqual(self.sim.reports, [])
        self.assertFalse(self.dev.paired)

    def test_paired_it_answers_no_pair_message_and_a_reset_asks_anew(self):
        first = self.pair()
        v2_frames(self.sim)
        # its own pair message again (the gateway's answer to a copy of its request): no result
        msg = bytes((0x90,)) + self.dev.mac[2:6] + b"\x00\x00\x08" + bytes((b.crc8(GW_KEY),)) + \
            b.xxtea_encrypt(GW_KEY, self.key1)
        self.model.heard(b"\x02\x01\x06\x1b\x03" + msg + bytes((b.crc8(msg),)))
        self.assertEqual(self.sim.reports, [])
        self.assertEqual(self.dev.frames[-1], "rx pair message: paired node 0008")
        self.assertEqual((self.dev.node, self.dev.paired), (0x0008, True))
        # reset (what "beacon reset" does): the next request carries another random; the requests
        # sent are kept for "beacon replay NAME request K"
        self.dev.forget()
        self.assertFalse(self.dev.paired)
        second = self.pair(node=0x0009)
        v2_frames(self.sim)
        self.assertNotEqual(first[1:5], second[1:5])
        self.assertEqual([r[5:] for r in self.dev.requests], [first, second])
        self.assertTrue(self.dev.paired)

    def test_commands_replays_groups_and_unbind(self):
        self.pair()
        v2_frames(self.sim)
        self.gw(0x0008, 0x06, bytes.fromhex("011101"))
        ((kind, (src, dst, sn1), sub, body),) = v2_frames(self.sim)
        self.assertEqual((kind, src, dst, sub, body[:3]), (1, 0x0008, 0x8000, 0x07, bytes.fromhex("011101")))
        self.assertEqual(self.dev.dps[1], (1, True))
        # the same frame again (the gateway repeats each one), an older number: nothing
        self.sn -= 1
        self.gw(0x0008, 0x06, bytes.fromhex("011100"))
        self.assertEqual(self.sim.reports, [])
        self.gw(0x0009, 0x06, bytes.fromhex("011100"))   # another node
        self.assertEqual(self.sim.reports, [])
        self.gw(0x0008, 0x06, b"\x02\x35abcde")
        ((_, (_, _, sn2), _, body),) = v2_frames(self.sim)
        self.assertEqual((body[:7], self.dev.dps[2][1], (sn2 - sn1) & 0xFFFF), (b"\x02\x35abcde", "abcde", 1))
        # groups: add, then a group command reaches it; the all-devices address too
        self.gw(0x0008, 0x01, b"\xa1\x03")
        ((_, _, sub, body),) = v2_frames(self.sim)
        self.assertEqual((sub, body[:2]), (0x02, b"\xa3\x03"))
        self.gw(0xFF03, 0x05, bytes.fromhex("011100"), kind=b.V2_GROUP)
        self.gw(0xFF04, 0x05, bytes.fromhex("011101"), kind=b.V2_GROUP)
        self.gw(0xFFFF, 0x01, b"\x01", kind=b.V2_GROUP)
        self.assertEqual([(s, x[:2]) for _, _, s, x in v2_frames(self.sim)], [(7, b"\x01\x11"), (2, b"\x01\x00")])
        self.assertEqual(self.dev.dps[1], (1, False))
        # unbind: the device answers and forgets the gateway
        self.gw(0x0008, 0x01, b"\x02")
        self.assertEqual([x[:1] for _, _, _, x in v2_frames(self.sim)], [b"\x02"])
        self.assertFalse(self.dev.paired)
        self.assertIsNone(self.dev.gw_key)

    def test_press_reports_and_query_answers(self):
        self.pair()
        v2_frames(self.sim)
        self.dev.report(3, 2, 21)
        self.dev.report(4, 3, "12")
        self.gw(0x0008, 0x08, bytes((3, 4, 9)))
        bodies = [x[:6] for _, _, _, x in v2_frames(self.sim)]
        self.assertEqual(bodies, [bytes.fromhex("032400000015"), b"\x04\x3212\x00\x00"] * 2)


class V1DeviceTest(unittest.TestCase):
    def setUp(self):
        self.sim = FakeSim()
        self.model = b.BeaconModel(self.sim)
        self.dev = self.model.add("v1", "sw1", {"mac": "112233445566", "key": "0123456789abcdef",
                                                "pid": "v1pid001"})
        self.key1 = b"0123456789abcdef"

    def gw(self, target, command, payload, seq, key=None, times=2):
        for p in b.v1_packets(target, command, payload, seq):
            adv = b.v1_payload(target, b.xxtea_encrypt(p, key or self.key1))
            for _ in range(times):
                self.model.heard(adv)

    def test_pairing_packets(self):
        self.dev.pair()
        els = v1_elements(self.sim)
        self.assertEqual(len(els), 3)
        for i, el in enumerate(els):
            self.assertEqual(el[4], b.V1_PAIR)
            self.assertEqual(el[5:11], self.dev.mac)
            self.assertEqual(el[14], i)   # the index is the low byte of sn1
        plain = b.xxtea_decrypt(els[0][15:31], self.key1)
        self.assertEqual(plain[:8], b"v1pid001")

    def test_key_exchange_commands_and_sequence_check(self):
        mac = self.dev.mac
        self.dev.pair()
        v1_elements(self.sim)
        self.gw(mac, 2, GW_KEY, 0)                   # the beacon key in two packets
        (el,) = v1_elements(self.sim)
        self.assertEqual(v1_params(el, self.key1), (4, b"\x03" + bytes(9)))
        self.assertEqual(self.dev.gw_key, GW_KEY)
        self.gw(mac, 3, b"\x01", 2)                  # join notify
        self.assertEqual(v1_params(v1_elements(self.sim)[0], self.key1)[1][:1], b"\x01")
        self.gw(mac, 3, b"\x00", 3)                  # join confirm
        self.assertTrue(self.dev.paired)
        self.assertEqual(v1_elements(self.sim), [])
        self.gw(mac, 7, bytes.fromhex("01010101"), 4)  # DP 1 bool true, repeated: one report
        (el,) = v1_elements(self.sim)
        self.assertEqual(v1_params(el, self.key1), (5, bytes.fromhex("01010101") + bytes(6)))
        # a stale number: the device reports the numbers it holds
        self.gw(mac, 7, bytes.fromhex("01010100"), 2)
        (el,) = v1_elements(self.sim)
        self.assertEqual(v1_params(el, self.key1)[1][:7], bytes.fromhex("00000004000000"))
        # groups under the gateway key; a group it is not in is ignored
        self.gw(mac, 8, b"\x00\x05", 5)
        self.assertEqual(v1_params(v1_elements(self.sim)[0], self.key1), (9, b"\x02\x05" + bytes(8)))
        self.gw(b"\xff" * 5 + b"\x06", 7, bytes.fromhex("01010100"), 40, key=GW_KEY)
        self.assertEqual(v1_elements(self.sim), [])
        self.gw(b"\xff" * 5 + b"\x05", 7, bytes.fromhex("01010100"), 41, key=GW_KEY)
        self.assertEqual(self.dev.dps[1], (1, False))
        self.assertEqual(len(v1_elements(self.sim)), 1)
        # each frame a device sends has a higher sn1
        self.dev.report(2, 4, 3)
        self.dev.report(2, 4, 3)
        sns = [struct.unpack(">I", el[11:15])[0] for el in v1_elements(self.sim)]
        self.assertEqual(sns[1], sns[0] + 1)

    def join(self):
        """Pairing packets, then the gateway's key exchange numbered from 0, as every join is."""
        self.dev.pair()
        v1_elements(self.sim)
        self.gw(self.dev.mac, 2, GW_KEY, 0)
        self.gw(self.dev.mac, 3, b"\x01", 2)
        self.gw(self.dev.mac, 3, b"\x00", 3)
        answers = [v1_params(el, self.key1)[1][0] for el in v1_elements(self.sim)]
        self.assertEqual(answers, [3, 1])
        self.assertTrue(self.dev.paired)

    def test_a_paired_device_pairing_again_stays_paired(self):
        self.join()
        first = v1_elements(self.sim)
        self.dev.pair()
        again = v1_elements(self.sim)
        self.assertTrue(self.dev.paired)
        self.assertEqual(self.dev.gw_key, GW_KEY)
        self.assertEqual(len(self.dev.requests), 6)
        # the same pairing: the same blocks under new sn1 numbers
        self.assertEqual([el[15:31] for el in self.dev.requests[:3]], [el[15:31] for el in again])
        self.assertEqual(first, [])
        # its numbers are kept: a command below them is stale
        self.gw(self.dev.mac, 7, bytes.fromhex("01010101"), 1)
        self.assertEqual(v1_params(v1_elements(self.sim)[0], self.key1)[1][:4], bytes.fromhex("00000003"))

    def test_a_reset_device_joins_again_from_number_0(self):
        self.join()
        old = [el[15:31] for el in self.dev.requests]
        self.dev.forget()
        self.assertFalse(self.dev.paired)
        # the same key packets as the first join (the same numbers) are taken again
        self.join()
        new = [el[15:31] for el in self.dev.requests[3:]]
        self.assertEqual(old[0], new[0])        # product id, version, flags
        self.assertNotEqual(old[1], new[1])     # a new pairing random

    def test_state_survives_a_restart(self):
        with tempfile.TemporaryDirectory() as tmp:
            model = b.BeaconModel(self.sim, tmp)
            d = model.add("v2", "x", {"key": "fedcba9876543210"})
            d.gw_key, d.node, d.paired, d.dps = GW_KEY, 0x10, True, {1: (1, True)}
            model.save()
            again = b.BeaconModel(self.sim, tmp).devices["x"]
            self.assertEqual((again.gw_key, again.node, again.paired, again.dps, again.mac),
                             (GW_KEY, 0x10, True, {1: (1, True)}, d.mac))


class SimLineTest(unittest.TestCase):
    """The gateway's advertising data on the serial line reaches the devices; their answers come
    back as scan reports."""

    def test_advertising_data_on_the_line(self):
        sim = ble_ncp_sim.BleNcpSim().start()
        fd = os.open(sim.pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(fd)
        try:
            self.assertTrue(sim.command("beacon add v1 sw mac=112233445566 key=0123456789abcdef").startswith("ok"))
            dev = sim.beacons.devices["sw"]
            dev.gw_key = GW_KEY
            p = b.v1_packets(dev.mac, 3, b"\x02", 9)[0]
            adv = b.v1_payload(dev.mac, b.xxtea_encrypt(p, dev.key1))
            body = bytes((0, 0, len(adv))) + adv
            os.write(fd, bytes((0x20, len(body), 0x03, 0x0C)) + body)
            deadline = time.monotonic() + 2
            frames = []
            while len(frames) < 2 and time.monotonic() < deadline:
                frames += [pkt for pkt, _ in read_frames(fd, 2 - len(frames), 0.2)]
            self.assertEqual(frames[0], bytes.fromhex("2002030C0000"))
            self.assertEqual(frames[1][:4], bytes.fromhex("A02A0300"))  # the ping's answer
            self.assertIn("rx unicast cmd 3 seq 9 02", sim.command("beacon frames sw"))
            self.assertTrue(sim.command("beacon list").startswith("ok sw v1 112233445566"))
        finally:
            sim.stop()
            os.close(fd)


class ServeTest(unittest.TestCase):
    """The simulator as run.sh runs it: commands through tools/ble_ncp_sim/ble, the devices kept
    across a restart."""

    def test_control_socket_and_state(self):
        here = os.path.dirname(os.path.abspath(__file__))
        with tempfile.TemporaryDirectory() as state:
            def start():
                p = subprocess.Popen([sys.executable, os.path.join(here, "ble_ncp_sim.py"), "--serve", "--state", state],
                                     stdout=subprocess.PIPE, text=True)
                self.addCleanup(p.stdout.close)
                self.assertTrue(p.stdout.readline().startswith("PTY "))
                return p

            def ble(*words):
                r = subprocess.run([sys.executable, os.path.join(here, "ble"), "--state", state, *words],
                                   capture_output=True, text=True, timeout=10)
                return r.returncode, r.stdout.strip()
            p = start()
            try:
                self.assertEqual(ble("beacon", "add", "v2", "sw2", "mac=dc2300000002", "key=fedcba9876543210")[0], 0)
                self.assertEqual(ble("beacon", "add", "v2", "sw2")[0], 1)   # the name is taken
                self.assertEqual(ble("beacon", "press", "nosuch", "1", "bool", "true"),
                                 (1, "error unknown beacon"))
                self.assertEqual(ble("beacon", "replay", "sw2"), (1, "error nothing sent yet"))
                self.assertEqual(ble("beacon", "pair", "sw2"), (0, "ok"))
                self.assertEqual(ble("beacon", "replay", "sw2"), (0, "ok"))  # the same request again
                code, out = ble("beacon", "frames", "sw2")
                request, replay = out[3:].split(" | ")
                self.assertEqual((code, replay), (0, request.replace("tx pair request", "tx replay 02 01 06 1B 03")))
            finally:
                p.terminate()
                p.wait(10)
            self.assertEqual(ble("beacon", "list")[0], 1)    # not running
            p = start()
            try:
                code, out = ble("beacon", "list")
                self.assertEqual((code, out.split()[:4]), (0, ["ok", "sw2", "v2", "dc2300000002"]))
            finally:
                p.terminate()
                p.wait(10)


if __name__ == "__main__":
    unittest.main()
