"""Codec tests: published vectors of the primitives, then the byte layouts of every frame form."""

import base64
import hashlib
import json
import os
import struct
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import codec  # noqa: E402

KEY = "0123456789abcdef"
OTHER_KEY = "fedcba9876543210"
HERE = os.path.dirname(os.path.abspath(__file__))


class Primitives(unittest.TestCase):
    def test_md5_rfc1321_suite(self):
        suite = [
            ("", "d41d8cd98f00b204e9800998ecf8427e"),
            ("a", "0cc175b9c0f1b6a831c399e269772661"),
            ("abc", "900150983cd24fb0d6963f7d28e17f72"),
            ("message digest", "f96b697d7cb7938d525a2f31aaf161d0"),
            ("abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"),
            ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
             "d174ab98d277d9f5a5611c2c9f419d9f"),
            ("1234567890" * 8, "57edf4a22be3c955ac49da2e2107b67a"),
        ]
        for text, want in suite:
            with self.subTest(text=text[:12]):
                self.assertEqual(codec.md5_hex(text), want)
        # The short form takes digest bytes 4..11.
        self.assertEqual(codec.md5_mid("abc"), "3cd24fb0d6963f7d")

    def test_gcm_aes128_published_vectors(self):
        # The GCM specification's AES-128 test cases 2, 3 and 4 (as used by NIST's validation).
        k0 = bytes(16)
        self.assertEqual(codec.gcm_encrypt(k0, bytes(12), bytes(16)).hex(),
                         "0388dace60b6a392f328c2b971b2fe78" "ab6e47d42cec13bdf53a67b21257bddf")
        k = bytes.fromhex("feffe9928665731c6d6a8f9467308308")
        iv = bytes.fromhex("cafebabefacedbaddecaf888")
        p = bytes.fromhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                          "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255")
        c = ("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
             "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985")
        self.assertEqual(codec.gcm_encrypt(k, iv, p).hex(), c + "4d5c2af327cd64a62cf35abd2ba6fab4")
        aad = bytes.fromhex("feedfacedeadbeeffeedfacedeadbeefabaddad2")
        self.assertEqual(codec.gcm_encrypt(k, iv, p[:60], aad).hex(),
                         c[:120] + "5bc94fbc3221a5db94fae95ae7121a47")
        self.assertEqual(codec.gcm_decrypt(k, iv, bytes.fromhex(c[:120] + "5bc94fbc3221a5db94fae95ae7121a47"),
                                           aad), p[:60])

    def test_crc32_check_value(self):
        self.assertEqual(codec.crc32(b"123456789"), 0xCBF43926)

    def test_ecb_padding_is_one_to_sixteen_bytes(self):
        for n, want in ((0, 16), (1, 16), (15, 16), (16, 32), (17, 32)):
            ct = codec.ecb_encrypt(KEY, b"x" * n)
            self.assertEqual(len(ct), want)
            plain = codec.ecb_decrypt(KEY, ct)
            self.assertEqual(codec.unpad_pkcs7(plain), b"x" * n)
        # FIPS-197 appendix C.1 known answer, through ECB on one block (no padding involved).
        k = bytes(range(16))
        enc = codec.Cipher(codec.algorithms.AES(k), codec.modes.ECB()).encryptor()
        self.assertEqual((enc.update(bytes.fromhex("00112233445566778899aabbccddeeff")) + enc.finalize()).hex(),
                         "69c4e0d86a7b0430d8cdb78070b4c55a")

    def test_key_is_zero_padded_or_cut_to_16_bytes(self):
        self.assertEqual(codec.aes_key("abc"), b"abc" + bytes(13))
        self.assertEqual(codec.aes_key("0123456789abcdefXYZ"), b"0123456789abcdef")


class EnvelopeV23(unittest.TestCase):
    def test_worked_example_header_and_round_trip(self):
        frame = codec.pack_v23(KEY, 7, 4, 1700000000, "{}")
        body = '{"protocol":4,"t":1700000000,"data":{}}'
        self.assertEqual(len(frame), 40 + len(body))
        self.assertEqual(frame[:12], b"2.3" + bytes([0, 0, 0, 7, 0, 0, 0, 1, 0]))
        self.assertTrue(all(chr(c) in "0123456789abcdef" for c in frame[12:24]))
        self.assertEqual(codec.unpack_v23(KEY, frame), (body, 7, 1))

    def test_fixed_nonce_gives_gcm_of_body_with_header_as_aad(self):
        frame = codec.pack_v23(KEY, 1, 5, 10, '{"1":true}', nonce="00112233aabb")
        body = b'{"protocol":5,"t":10,"data":{"1":true}}'
        want = codec.AESGCM(KEY.encode()).encrypt(b"00112233aabb", body, frame[:12])
        self.assertEqual(frame[12:24], b"00112233aabb")
        self.assertEqual(frame[24:], want)

    def test_every_changed_byte_is_refused(self):
        frame = codec.pack_v23(KEY, 7, 4, 1, "{}")
        cases = [(0, -912), (2, -912), (11, -912)] + [(i, codec.E_TAG) for i in (3, 6, 7, 10, 12, 23, 24, len(frame) - 17, len(frame) - 1)]
        for off, code in cases:
            bad = bytearray(frame)
            bad[off] ^= 0x01
            with self.subTest(offset=off):
                with self.assertRaises(codec.CodecError) as cm:
                    codec.unpack_v23(KEY, bytes(bad))
                self.assertEqual(cm.exception.code, code)
        with self.assertRaises(codec.CodecError) as cm:
            codec.unpack_v23(OTHER_KEY, frame)
        self.assertEqual(cm.exception.code, codec.E_TAG)

    def test_short_frames(self):
        frame = codec.pack_v23(KEY, 7, 4, 1, "{}")
        for n, code in ((39, -3), (15, -3), (14, -2), (0, -2)):
            with self.subTest(length=n):
                with self.assertRaises(codec.CodecError) as cm:
                    codec.unpack_v23(KEY, frame[:n])
                self.assertEqual(cm.exception.code, code)

    def test_extra_members_end_the_body(self):
        frame = codec.pack_v23(KEY, 3, 5, 9, '{"1":1}', extra='"x":1')
        self.assertEqual(codec.unpack_v23(KEY, frame)[0], '{"protocol":5,"t":9,"data":{"1":1},"x":1}')

    def test_unpacking_twice_gives_the_same_text(self):
        frame = codec.pack_v23(KEY, 3, 5, 9, "[1,2]")
        self.assertEqual(codec.unpack_v23(KEY, frame), codec.unpack_v23(KEY, frame))

    def test_data_is_copied_verbatim(self):
        for d in ('{"a" : 1}', "[]", "3", '"txt"', "null"):
            frame = codec.pack_v23(KEY, 1, 5, 2, d)
            self.assertEqual(codec.unpack_v23(KEY, frame)[0], '{"protocol":5,"t":2,"data":%s}' % d)


class LanV35(unittest.TestCase):
    def test_worked_example_bytes(self):
        frame = codec.pack_v35(258, 5, 77, '{"a":1}')
        self.assertEqual(frame[:15].hex(), "332e35" "00000000" "00000102" "00000001")
        self.assertEqual(frame[15:], b'{"protocol":5,"t":77,"data":{"a":1}}')
        self.assertEqual(codec.unpack_v35(frame), ('{"protocol":5,"t":77,"data":{"a":1}}', 258, 1))


class SignedV21(unittest.TestCase):
    def test_cloud_layout(self):
        frame = codec.pack_v21(KEY, 9, 5, 100, '{"1":true}')
        b64 = frame[19:].decode()
        plain = codec.ecb_decrypt(KEY, base64.b64decode(b64))
        self.assertEqual(codec.unpad_pkcs7(plain), b'{"protocol":5,"t":100,"data":{"1":true},"s":9}')
        sig = hashlib.md5(("data=%s||pv=2.1||%s" % (b64, KEY)).encode()).hexdigest()[8:24]
        self.assertEqual(frame[:19], b"2.1" + sig.encode())
        body, padded = codec.unpack_v21(KEY, frame, "2.1")
        self.assertEqual(body, '{"protocol":5,"t":100,"data":{"1":true},"s":9}')
        self.assertEqual(padded, plain)

    def test_lan_body_and_label(self):
        frame = codec.pack_v21(KEY, 4, 0, 50, '{"devId":"x","dps":{"1":1}}', ver="3.1", lan=True)
        b64 = frame[19:].decode()
        sig = hashlib.md5(("data=%s||lpv=3.1||%s" % (b64, KEY)).encode()).hexdigest()[8:24]
        self.assertEqual(frame[3:19].decode(), sig)
        self.assertEqual(codec.unpack_v21(KEY, frame, "3.1", lan=True)[0],
                         '{"devId":"x","dps":{"1":1},"t":50,"s":4}')

    def test_refusals(self):
        frame = codec.pack_v21(KEY, 9, 5, 100, "{}")
        bad = bytearray(frame)
        bad[5] = ord("0") if bad[5] != ord("0") else ord("1")
        cases = [
            ("signature", bytes(bad), "2.1", KEY),
            ("expected version differs", frame, "2.2", KEY),
            ("other key", frame, "2.1", OTHER_KEY),
        ]
        for name, f, ver, key in cases:
            with self.subTest(name):
                with self.assertRaises(codec.CodecError):
                    codec.unpack_v21(key, f, ver)


class CrcV22(unittest.TestCase):
    def test_cloud_layout_source_zero_and_crc(self):
        frame = codec.pack_v22(KEY, 0x01020304, 5, 8, '{"1":1}')
        self.assertEqual(frame[:3], b"2.2")
        self.assertEqual(frame[7:15].hex(), "01020304" "00000000")
        self.assertEqual(struct.unpack(">I", frame[3:7])[0], zlib.crc32(frame[7:]) & 0xFFFFFFFF)
        self.assertEqual(codec.unpad_pkcs7(codec.ecb_decrypt(KEY, frame[15:])),
                         b'{"protocol":5,"t":8,"data":{"1":1}}')
        self.assertEqual(codec.unpack_v22(KEY, frame), ('{"protocol":5,"t":8,"data":{"1":1}}', 0x01020304, 0))

    def test_crc_mismatch_is_768(self):
        bad = bytearray(codec.pack_v22(KEY, 1, 5, 8, "{}"))
        bad[20] ^= 0x80
        with self.assertRaises(codec.CodecError) as cm:
            codec.unpack_v22(KEY, bytes(bad))
        self.assertEqual(cm.exception.code, -768)

    def test_lan_variant_writes_crc_zero_and_adds_t(self):
        frame = codec.pack_v22(KEY, 2, 0, 8, '{"dps":{"1":1}}', src=5, lan=True)
        self.assertEqual(frame[3:7], bytes(4))
        self.assertEqual(frame[11:15], bytes([0, 0, 0, 5]))
        self.assertEqual(codec.unpack_v22(KEY, frame, lan=True), ('{"dps":{"1":1},"t":8}', 2, 5))

    def test_reader_needs_braces(self):
        for plain in (b"no braces here", b"{ open only"):
            ct = codec.ecb_encrypt(KEY, plain)
            tail = struct.pack(">II", 1, 0) + ct
            frame = b"2.2" + struct.pack(">I", codec.crc32(tail)) + tail
            with self.subTest(plain=plain):
                with self.assertRaises(codec.CodecError):
                    codec.unpack_v22(KEY, frame)


class JsonV20(unittest.TestCase):
    def test_layout_and_signature_of_first_protocol_digit(self):
        text = codec.pack_v20(KEY, "gw1", 403, 1600000000, '{"sceneId":"s1"}').decode()
        root = json.loads(text)
        self.assertEqual(list(root), ["data", "gwId", "protocol", "pv", "sign", "t"])
        self.assertNotIn(" ", text)
        h = codec.ecb_encrypt(KEY, b'{"sceneId":"s1"}').hex().upper()
        self.assertEqual(root["data"], h)
        want = hashlib.md5(("data=%s||gwId=gw1||protocol=4||pv=2.0||t=1600000000||%s" % (h, KEY)).encode()).hexdigest()
        self.assertEqual(root["sign"], want)
        self.assertEqual(codec.unpack_v20(KEY, text.encode()),
                         '{"data":{"sceneId":"s1"},"gwId":"gw1","protocol":403,"sign":"%s","t":1600000000}' % want)

    def test_changed_sign_is_refused_and_gw_id_is_required(self):
        text = codec.pack_v20(KEY, "gw1", 5, 1, '{"1":1}').decode()
        root = json.loads(text)
        root["sign"] = ("0" if root["sign"][0] != "0" else "1") + root["sign"][1:]
        with self.assertRaises(codec.CodecError):
            codec.unpack_v20(KEY, json.dumps(root).encode())
        with self.assertRaises(codec.CodecError) as cm:
            codec.pack({"ver": "2.0", "key": KEY, "protocol": 5, "data": "{}"})
        self.assertEqual(cm.exception.code, -2)

    def test_gw_id_is_cut_to_25_characters(self):
        root = json.loads(codec.pack_v20(KEY, "g" * 30, 5, 1, "{}"))
        self.assertEqual(root["gwId"], "g" * 25)


class ApiForm(unittest.TestCase):
    def test_query_sort_and_sign(self):
        q, sign = codec.api_query_sign([("a", "kora.x"), ("devId", "D"), ("et", "3"), ("t", "5")], "K")
        self.assertEqual(q, "a=kora.x&devId=D&et=3&t=5")
        self.assertEqual(sign, hashlib.md5(b"a=kora.x||devId=D||et=3||t=5||K").hexdigest())
        q, _ = codec.api_query_sign([("v", "1"), ("uuid", "u"), ("t", "5"), ("other", "o"), ("et", "3"),
                                     ("devId", "D"), ("a", "n")], "K")
        self.assertEqual(q, "a=n&devId=D&et=3&other=o&t=5&uuid=u&v=1")

    def test_body_and_answer_round_trip(self):
        body = codec.api_body_encrypt('{"x":1,"t":5}', "short", nonce="abcdef012345")
        self.assertTrue(body.startswith("data=" + b"abcdef012345".hex().upper()))
        self.assertEqual(len(body), 5 + 2 * (13 + 28))
        self.assertEqual(codec.api_body_decrypt(body, "short"), '{"x":1,"t":5}')
        ans = codec.api_answer('{"success":true,"t":9}', 9, KEY)
        self.assertEqual(ans["sign"], hashlib.md5(("result=%s||t=9||%s" % (ans["result"], KEY)).encode()).hexdigest()[8:24])
        self.assertEqual(codec.api_answer_open(ans, KEY), '{"success":true,"t":9}')
        ans["t"] = 10
        with self.assertRaises(codec.CodecError) as cm:
            codec.api_answer_open(ans, KEY)
        self.assertEqual(cm.exception.code, -4364)


class CommandLine(unittest.TestCase):
    def run_codec(self, cmd, req):
        p = subprocess.run([sys.executable, os.path.join(HERE, "codec.py"), cmd], input=json.dumps(req),
                           capture_output=True, text=True, timeout=20)
        return p.returncode, json.loads(p.stdout)

    def test_pack_unpack_every_version(self):
        cases = [
            {"ver": "2.3", "nonce": "0123456789ab"},
            {"ver": "3.5"},
            {"ver": "2.1"},
            {"ver": "3.1", "data": '{"dps":{"1":1}}'},
            {"ver": "2.2"},
            {"ver": "2.2", "target": "lan", "data": '{"dps":{"1":1}}'},
            {"ver": "2.0", "gwId": "abc"},
        ]
        for extra in cases:
            req = {"key": KEY, "seq": 12, "protocol": 5, "t": 33, "data": '{"1":false}'}
            req.update(extra)
            with self.subTest(ver=extra["ver"], target=extra.get("target")):
                rc, out = self.run_codec("pack", req)
                self.assertEqual(rc, 0, out)
                rc, got = self.run_codec("unpack", {"ver": req["ver"], "key": KEY, "hex": out["hex"],
                                                    **({"target": req["target"]} if "target" in req else {})})
                self.assertEqual(rc, 0, got)
                self.assertIn(req["data"][:-1], got["body"])
                if req["ver"] in ("2.3", "3.5", "2.2"):
                    self.assertEqual(got["seq"], 12)

    def test_errors_exit_non_zero_with_reason(self):
        rc, out = self.run_codec("pack", {"ver": "3.6", "key": KEY, "data": "{}"})
        self.assertEqual(rc, 1)
        self.assertIn("error", out)
        rc, out = self.run_codec("unpack", {"ver": "2.3", "key": KEY, "hex": "00" * 39})
        self.assertEqual((rc, out["code"]), (1, -912))
        rc, out = self.run_codec("unpack", {"ver": "2.3", "key": KEY, "hex": "zz"})
        self.assertEqual((rc, out["code"]), (1, -2))


if __name__ == "__main__":
    unittest.main()
