"""Mesh security of the simulated nodes against the Mesh Profile 1.0.1's sample data and tshark's
Bluetooth Mesh dissector (keys in a profile made by the test)."""

import os
import shutil
import struct
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives.asymmetric import ec

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lepcap  # noqa: E402
import mesh_crypto as m  # noqa: E402

H = bytes.fromhex
NET_KEY = H("7dd7364cd842ad18c17c2b820c84c3d6")
APP_KEY = H("63964771734fbd76e3b40519d1d94a48")
DEV_KEY = H("9d6dd0e96eb25dc19a40ed9914f8f03f")
IV = 0x12345678


class SampleData(unittest.TestCase):
    def test_toolbox_and_message_1(self):
        self.assertEqual(m.s1("test").hex(), "b73cefbd641ef2ea598c2b6efb62f79c")
        n = H("f7a2a44f8e8a8029064f173ddc1e2b00")
        nid, enc, priv = m.k2(n, b"\x00")
        self.assertEqual((nid, enc.hex(), priv.hex()),
                         (0x7F, "9f589181a0f50de73c8070c7a6d27f46", "4c715bd4a64b938f99b453351653124f"))
        self.assertEqual(m.k3(n).hex(), "ff046958233db014")
        self.assertEqual(m.k4(H("3216d1509884b533248541792b877f98")), 0x38)
        pdu = m.net_encode(NET_KEY, IV, 1, 0, 1, 0x1201, 0xFFFD, H("034b50057e400000010000"))
        self.assertEqual(pdu.hex(), "68eca487516765b5e5bfdacbaf6cb7fb6bff871f035444ce83a670df")
        self.assertEqual(m.net_decode(NET_KEY, IV, pdu), (1, 0, 1, 0x1201, 0xFFFD, H("034b50057e400000010000")))

    def test_secure_network_beacons(self):
        # sample data: the beacon key, then the beacons of IV index 0x12345678 and of its IV update
        self.assertEqual(m.beacon_key(NET_KEY).hex(), "5423d967da639a99cb02231a83f7d254")
        for iv, flags, beacon in ((IV, 0, "01003ecaff672f673370123456788ea261582f364f6f"),
                                  (IV + 1, 2, "01023ecaff672f67337012345679c2af80ad072a135c")):
            with self.subTest(iv=iv):
                self.assertEqual(m.secure_beacon(NET_KEY, iv, flags).hex(), beacon)
                self.assertEqual(m.secure_beacon_check(NET_KEY, H(beacon)), (flags, iv))
        bad = bytearray(H("01003ecaff672f673370123456788ea261582f364f6f"))
        bad[-1] ^= 1
        self.assertIsNone(m.secure_beacon_check(NET_KEY, bytes(bad)))
        self.assertIsNone(m.secure_beacon_check(APP_KEY, H("01003ecaff672f673370123456788ea261582f364f6f")))

    def test_network_refusals(self):
        pdu = bytearray(m.net_encode(NET_KEY, IV, 0, 5, 7, 0x0001, 0x0008, H("00") + bytes(8)))
        self.assertIsNotNone(m.net_decode(NET_KEY, IV, bytes(pdu)))
        self.assertIsNotNone(m.net_decode(NET_KEY, IV + 1, bytes(pdu)))    # the IV index before
        for cut in (H("00") * 13, bytes(pdu[:-1])):
            self.assertIsNone(m.net_decode(NET_KEY, IV, cut))
        pdu[-1] ^= 1                                                       # NetMIC
        self.assertIsNone(m.net_decode(NET_KEY, IV, bytes(pdu)))
        self.assertIsNone(m.net_decode(APP_KEY, IV, bytes(pdu)))           # another network

    def test_upper_transport_and_segments(self):
        access = H("00") + H("000000") + APP_KEY          # AppKey Add: key indexes, then the key
        upper = m.upper_encrypt(DEV_KEY, True, 0x3129AB, 0x0003, 0x1201, IV, access)
        segs = m.lower_access(upper, 0, 0, seq_zero=0x3129AB)
        self.assertEqual(len(segs), 2)
        parts = [m.parse_lower_access(s) for s in segs]
        self.assertEqual([(p[2], p[3], p[4], p[5]) for p in parts], [(True, 0x09AB, 0, 1), (True, 0x09AB, 1, 1)])
        joined = b"".join(p[7] for p in parts)
        self.assertEqual(m.upper_decrypt(DEV_KEY, True, 0x3129AB, 0x0003, 0x1201, IV, joined), access)
        self.assertIsNone(m.upper_decrypt(APP_KEY, True, 0x3129AB, 0x0003, 0x1201, IV, joined))
        self.assertIsNone(m.upper_decrypt(DEV_KEY, True, 0x3129AC, 0x0003, 0x1201, IV, joined))  # another SEQ
        short = m.lower_access(m.upper_encrypt(APP_KEY, False, 1, 1, 2, IV, H("8202010a")), 1, m.k4(APP_KEY))
        self.assertEqual((len(short), short[0][0]), (1, 0x40 | m.k4(APP_KEY)))
        self.assertEqual(m.segment_ack(0x09AB, 3).hex(), "0026ac00000003")

    def test_provisioning_both_sides(self):
        prov, dev = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
        secret = prov.exchange(ec.ECDH(), dev.public_key())
        self.assertEqual(secret, dev.exchange(ec.ECDH(), prov.public_key()))
        inputs = bytes(17) + bytes(64) + bytes(64)
        salt, ck = m.prov_confirmation_key(secret, inputs)
        rp, rd = os.urandom(16), os.urandom(16)
        self.assertNotEqual(m.prov_confirmation(ck, rp), m.prov_confirmation(ck, rd))
        key, nonce, dk = m.prov_session(secret, salt, rp, rd)
        self.assertEqual((len(key), len(nonce), len(dk)), (16, 13, 16))
        data = NET_KEY + H("0000") + H("00") + struct.pack(">I", IV) + H("0008")
        enc = m.prov_data(key, nonce, data)
        self.assertEqual(len(enc), 33)
        self.assertEqual(m.prov_data(key, nonce, enc, decrypt=True), data)
        self.assertIsNone(m.prov_data(key, nonce, enc[:-1] + bytes((enc[-1] ^ 1,)), decrypt=True))


@unittest.skipIf(not shutil.which("text2pcap") or not shutil.which("tshark"), "tshark is not installed")
class Tshark(unittest.TestCase):
    def test_dissector_decodes_with_the_runs_keys(self):
        pdus = [m.net_encode(NET_KEY, IV, 1, 0, 1, 0x1201, 0xFFFD, H("034b50057e400000010000"))]
        # Generic OnOff Set (On, TID 5) under the application key
        up = m.upper_encrypt(APP_KEY, False, 2, 0x0001, 0x0008, IV, H("82020105"))
        pdus += [m.net_encode(NET_KEY, IV, 0, 5, 2, 0x0001, 0x0008, s)
                 for s in m.lower_access(up, 1, m.k4(APP_KEY))]
        # AppKey Add under the node's device key: two segments
        up = m.upper_encrypt(DEV_KEY, True, 3, 0x0001, 0x0008, IV, H("00") + H("000000") + APP_KEY)
        pdus += [m.net_encode(NET_KEY, IV, 0, 5, 3 + i, 0x0001, 0x0008, s)
                 for i, s in enumerate(m.lower_access(up, 0, 0, seq_zero=3))]
        with tempfile.TemporaryDirectory() as home:
            pcap = lepcap.text2pcap([lepcap.adv_line(H("dc2312000008"), lepcap.mesh_message(p)) for p in pdus],
                                    os.path.join(home, "air.txt"), os.path.join(home, "air.pcap"))
            out = lepcap.tshark_mesh(pcap, home, (NET_KEY, APP_KEY, IV), [(DEV_KEY, 0x0008, NET_KEY)])
        self.assertIn("SRC: 4609", out)
        self.assertIn("Friend Request", out)
        self.assertIn("Generic OnOff Set", out)
        self.assertRegex(out, r"TID: 5\b")
        self.assertIn("Reassembled Segmented Access Message length: 24", out)
        self.assertIn("Config AppKey Add", out)


if __name__ == "__main__":
    unittest.main()
