"""The simulated mesh air: a node provisioned, configured and commanded by the stack over real
network PDUs, with replay protection and Node Reset."""

import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lepcap  # noqa: E402
import mesh_net as mn  # noqa: E402

H = bytes.fromhex
APP_KEY = H("63964771734fbd76e3b40519d1d94a48")


class MeshAir(unittest.TestCase):
    def setUp(self):
        self.stack = mn.Provisioner(iv=0x10)
        self.light = mn.Node("light", "light", H("00000000000010150000000000000001"), H("dc2300000001"))
        self.dev_key = self.stack.provision(self.light, 0x0008)

    def cfg(self, access):
        return mn.exchange(self.stack, [self.light], self.stack.send(0x0008, access))

    def configure(self):
        (_, _, st, _), = self.cfg(H("00") + H("000000") + APP_KEY)
        self.assertEqual(st, H("800300000000"))   # success, key indexes 0 and 0
        self.stack.app_keys[0] = APP_KEY
        for model in (0x1000, 0x1300, 0x1306, 0x1307):
            (_, _, st, _), = self.cfg(H("803d") + struct.pack("<HHH", 0x0008, 0, model))
            self.assertEqual(st[:3], H("803e00"))
        (_, _, st, _), = self.cfg(H("803d") + struct.pack("<HHHH", 0x0008, 0, 0x07D0, 0x0004))
        self.assertEqual(st[:3], H("803e00"))

    def test_provisioning_gives_both_sides_one_device_key(self):
        self.assertEqual(self.light.dev_key, self.dev_key)
        self.assertEqual((self.light.ep.addr, self.light.iv, self.light.net_key), (0x0008, 0x10, self.stack.net_key))
        # a confirmation that does not match fails the provisioning
        other = mn.Node("x", "light", bytes(16), bytes(6))
        for pdu in (b"\x00\x00", b"\x02" + bytes(5)):
            other.prov_pdu(pdu)
        key = mn.ec.generate_private_key(mn.ec.SECP256R1()).public_key().public_numbers()
        other.prov_pdu(b"\x03" + key.x.to_bytes(32, "big") + key.y.to_bytes(32, "big"))
        other.prov_pdu(b"\x05" + bytes(16))
        self.assertEqual(other.prov_pdu(b"\x06" + bytes(16)), [b"\x09\x04"])
        self.assertFalse(other.provisioned)

    def test_configuration_and_commands(self):
        # composition data goes out in segments and comes back whole
        (src, _, st, kind), = self.cfg(H("800800"))
        self.assertEqual((src, kind, st[:4]), (0x0008, "dev", H("0200d007")))
        self.assertIn(struct.pack("<H", 0x1307), st)
        # an application message to a model not bound to the key is ignored
        self.cfg(H("00") + H("000000") + APP_KEY)
        self.stack.app_keys[0] = APP_KEY
        self.assertEqual(mn.exchange(self.stack, [self.light], self.stack.send(0x0008, H("82020101"), 0)), [])
        self.configure()
        (_, _, st, kind), = mn.exchange(self.stack, [self.light], self.stack.send(0x0008, H("82020105"), 0))
        self.assertEqual((st, kind), (H("820401"), "app"))
        (_, _, st, _), = mn.exchange(self.stack, [self.light], self.stack.send(0x0008, H("824c008006"), 0))
        self.assertEqual(st, H("824e0080"))
        # a group: subscription added, a message to it reaches the light
        (_, _, st, _), = self.cfg(H("801b") + struct.pack("<HHH", 0x0008, 0xC001, 0x1000))
        self.assertEqual(st[:3], H("801f00"))
        (_, _, st, _), = self.cfg(H("8029") + struct.pack("<HH", 0x0008, 0x1000))
        self.assertEqual(st[-2:], struct.pack("<H", 0xC001))
        (_, _, st, _), = mn.exchange(self.stack, [self.light], self.stack.send(0xC001, H("82020007"), 0))
        self.assertEqual(st, H("820400"))
        # network transmit, a bind of a model the node lacks
        (_, _, st, _), = self.cfg(H("80240b"))
        self.assertEqual(st, H("80250b"))
        (_, _, st, _), = self.cfg(H("803d") + struct.pack("<HHH", 0x0008, 0, 0x1203))
        self.assertEqual(st[:3], H("803e02"))

    def test_replays_and_reports(self):
        self.configure()
        pdus = self.stack.send(0x0008, H("82020108"), 0)
        self.assertEqual(len(mn.exchange(self.stack, [self.light], pdus)), 1)
        self.assertEqual(mn.exchange(self.stack, [self.light], pdus), [])     # the same PDU again
        # the node's own vendor report reaches the stack under the application key
        (src, dst, access, kind), = [self.stack.hear(p) for p in self.light.vendor_report(H("01010101"))]
        self.assertEqual((src, dst, kind), (0x0008, 0x0001, "app"))
        self.assertEqual(access, H("ced007") + H("01") + H("01010101"))
        again = self.light.vendor_report(H("01010100"))
        self.stack.ep.rpl[0x0008] = self.light.ep.seq + 5                      # a stack that saw later ones
        self.assertEqual([self.stack.hear(p) for p in again], [None])

    def test_replay_list_by_iv_index(self):
        # (IV index, sequence number) heard in turn from one source, and whether each is fresh
        cases = [((5, 10), True), ((5, 10), False), ((5, 9), False), ((5, 11), True),
                 ((6, 0), True), ((5, 12), False), ((6, 1), True), ((6, 1), False)]
        ep = mn.Endpoint()
        for (iv, seq), fresh in cases:
            with self.subTest(iv=iv, seq=seq):
                self.assertEqual(ep.fresh(0x0008, seq, iv), fresh)
        ep.forget(0x0008)
        self.assertTrue(ep.fresh(0x0008, 0, 6))

    def test_node_reset(self):
        self.configure()
        (_, _, st, _), = self.cfg(H("8049"))
        self.assertEqual(st, H("804a"))
        self.assertFalse(self.light.provisioned)
        self.assertEqual(mn.exchange(self.stack, [self.light], self.stack.send(0x0008, H("82020109"), 0)), [])
        # it can join again, under a new device key
        self.assertNotEqual(self.stack.provision(self.light, 0x0010), self.dev_key)
        self.assertEqual(self.light.ep.addr, 0x0010)

    @unittest.skipIf(not shutil.which("text2pcap") or not shutil.which("tshark"), "tshark is not installed")
    def test_tshark_reads_the_configuration_and_a_command(self):
        self.configure()
        self.cfg(H("801b") + struct.pack("<HHH", 0x0008, 0xC001, 0x1000))
        self.cfg(H("80240b"))
        mn.exchange(self.stack, [self.light], self.stack.send(0x0008, H("82020105"), 0))
        with tempfile.TemporaryDirectory() as home:
            pcap = lepcap.text2pcap([lepcap.adv_line(H("dc2300000001"), lepcap.mesh_message(p)) for _, p in self.stack.air],
                                    os.path.join(home, "air.txt"), os.path.join(home, "air.pcap"))
            out = lepcap.tshark_mesh(pcap, home, (self.stack.net_key, APP_KEY, self.stack.iv),
                                     [(self.dev_key, 0x0008, self.stack.net_key)])
        for text in ("Config AppKey Add", "Config Model App Bind", "Config Model Subscription Add",
                     "Config Network Transmit Set", "Generic OnOff Set", "Generic OnOff Status"):
            with self.subTest(text=text):
                self.assertIn(text, out)
        self.assertRegex(out, r"TID: 5\b")


if __name__ == "__main__":
    unittest.main()
