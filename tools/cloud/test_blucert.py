"""The cloud's answers for the kit's BLE devices, against a device played by this test: the
certificate handshake with P-256 keys, the uuid by MAC and the pre-bind keys."""

import base64
import json
import os
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import blejoin  # noqa: E402
import blucert  # noqa: E402
from store import Store  # noqa: E402

GW = {"devId": "gwdev0123456789abcdefg", "uuid": "gwuuid"}


class Cloud:
    def __init__(self, path):
        self.store = Store(path)

    @staticmethod
    def product_schema(snap, pk):
        return {"schema": '[{"id":1}]', "version": "1.0"}


class BluCert(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cloud = Cloud(os.path.join(self.tmp.name, "state.json"))
        self.kit = blucert.kit(self.cloud, {"uuid": "kituuid012345678", "mac": "DC:23:4D:00:00:01", "pid": "kitpid05"})
        self.dev_key = serialization.load_pem_private_key(self.kit["deviceKey"].encode(), None)

    def tearDown(self):
        self.tmp.cleanup()

    def ask(self, name, body=None, ver="1.0", dev=GW):
        return blucert.answer(self.cloud, name, ver, dev, body)

    def test_handshake(self):
        ca_pub = bytes.fromhex(self.kit["caPublicKey"])
        a = self.ask(blucert.API_SERVER_CERT)
        self.assertTrue(a["success"], a)
        pub, sig = bytes.fromhex(a["result"]["publicKey"]), bytes.fromhex(a["result"]["caSignature"])
        self.assertEqual((65, 64), (len(pub), len(sig)))
        self.assertEqual(a["result"]["publicKey"], a["result"]["publicKey"].upper())
        self.assertTrue(blucert.verify_raw(ca_pub, sig, pub))  # what the device checks
        rnd = bytes(range(6))
        a = self.ask(blucert.API_RANDOM, {"random": rnd.hex().upper()})
        self.assertEqual(rnd.hex().upper(), a["result"]["originalVal"])
        self.assertTrue(blucert.verify_raw(pub, bytes.fromhex(a["result"]["encryptedVal"]), rnd))
        self.assertFalse(self.ask(blucert.API_RANDOM, {"random": "00" * 17})["success"])
        cert = base64.b64encode(bytes.fromhex(self.kit["cert"])).decode()
        a = self.ask(blucert.API_CERT, {"uuid": "kituuid012345678", "devCert": cert})
        self.assertTrue(a["success"], a)
        cloud_rand = a["result"]
        self.assertRegex(cloud_rand, "^[0-9A-F]{12}$")
        signed = blucert.sign_raw(self.dev_key, bytes.fromhex(cloud_rand))
        body = {"uuid": "kituuid012345678", "random": cloud_rand, "encryptedRandom": signed.hex().upper()}
        self.assertIs(True, self.ask(blucert.API_PPK, body)["result"])
        self.assertIs(False, self.ask(blucert.API_PPK, body)["result"])  # one try per random
        # A bound device: no certificate, the key the cloud knows.
        cloud_rand = self.ask(blucert.API_CERT, {"uuid": "kituuid012345678", "devCert": ""})["result"]
        bad = blucert.sign_raw(self.dev_key, b"other!")
        self.assertIs(False, self.ask(blucert.API_PPK, {"uuid": "kituuid012345678", "random": cloud_rand,
                                                         "encryptedRandom": bad.hex()})["result"])

    def test_certificates_refused(self):
        other = blucert.kit(self.cloud, {"uuid": "otheruuid0000000", "mac": "010203040506"})
        cert = base64.b64encode(bytes.fromhex(other["cert"])).decode()
        for uuid, text in (("kituuid012345678", cert), ("kituuid012345678", "AAAA"), ("kituuid012345678", "!!"),
                           ("unknownuuid", "")):
            with self.subTest(uuid=uuid, text=text[:8]):
                self.assertFalse(self.ask(blucert.API_CERT, {"uuid": uuid, "devCert": text})["success"])
        der = bytearray(bytes.fromhex(self.kit["cert"]))
        der[-5] ^= 1  # the CA's signature no longer matches
        text = base64.b64encode(bytes(der)).decode()
        self.assertFalse(self.ask(blucert.API_CERT, {"uuid": "kituuid012345678", "devCert": text})["success"])
        self.assertFalse(self.ask(blucert.API_CERT, {"uuid": "kituuid012345678", "devCert": ""}, ver="2.0")["success"])

    def test_uuid_by_mac_and_prebind_keys(self):
        key = GW["devId"].encode()[:16]
        enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        text = json.dumps({"mac": "dc234d000001", "mk": "00"}, separators=(",", ":")).encode()
        self.assertEqual(32, len(text))
        data = enc.update(text) + enc.finalize()
        self.assertEqual({"uuid": "kituuid012345678"}, self.ask(blucert.API_SUB_INFO, {"encryptData": data.hex()})["result"])
        self.assertFalse(self.ask(blucert.API_SUB_INFO, {"encryptData": data.hex()[:30]})["success"])
        a = self.ask(blucert.API_PREACTIVE, {"mac": "DC234D000001", "pid": "kitpid05", "uuid": "kituuid012345678",
                                             "type": 3, "protocolOpt": {}})
        self.assertEqual({"uuid": "kituuid012345678", "localKey": self.kit["localKey"], "secKey": self.kit["secKey"],
                          "sign": self.kit["sign"], "devId": self.kit["devId"]}, a["result"])
        self.assertEqual(16, len(a["result"]["localKey"]))
        self.assertFalse(self.ask(blucert.API_PREACTIVE, {"mac": "DC234D000002", "uuid": "kituuid012345678",
                                                          "type": 3})["success"])
        self.assertFalse(self.ask(blucert.API_PREACTIVE, {"mac": "DC234D000001", "uuid": "kituuid012345678",
                                                          "type": 3}, dev=None)["success"])

    def test_auth_keys(self):
        for name, ver, body, key in [
                (blucert.API_AUTH_KEY, "1.0", {"uuid": "kituuid012345678"}, "authKey"),
                (blucert.API_AUTH_KEY_V2, "2.0", {"uuid": "kituuid012345678"}, "authKey2"),
                (blucert.API_AUTH_KEY_V2, "2.0", {"mac": "dc234d000001"}, "authKey2")]:
            a = self.ask(name, body, ver=ver)
            self.assertTrue(a["success"], a)
            self.assertEqual({"encryptedAuthKey": self.kit[key], "random": self.kit["authRand"]}, a["result"])
        self.assertFalse(self.ask(blucert.API_AUTH_KEY, {"mac": "dc234d000001"})["success"])  # v1 takes the uuid
        self.assertFalse(self.ask(blucert.API_AUTH_KEY, {"uuid": "nosuchkit"})["success"])
        self.assertFalse(self.ask(blucert.API_AUTH_KEY, {"uuid": "kituuid012345678"}, ver="2.0")["success"])



class BleJoin(unittest.TestCase):
    """The bind of a kit device the cloud made: type "ble" of kora.device.ble.mesh.join."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.cloud = Cloud(os.path.join(self.tmp.name, "state.json"))
        with self.cloud.store.lock:
            self.cloud.store.data["devices"]["gwuuid"] = dict(GW)
        self.kit = blucert.kit(self.cloud, {"uuid": "kituuid012345678", "mac": "dc234d000001", "pid": "kitpid05"})

    def join(self, body, ver="2.0"):
        dev = self.cloud.store.device("gwuuid")
        return blejoin.answer(self.cloud, blejoin.API_JOIN, ver, dev, body)

    def test_binds_a_known_device_under_its_virtual_id(self):
        body = {"nodeId": "kituuid012345678", "productKey": "kitpid05", "uuid": "kituuid012345678", "ver": "1.2",
                "mac": "DC234D000001", "type": "ble", "isOnline": True, "options": "{}"}
        self.assertTrue(blejoin.claims(blejoin.API_JOIN, body))
        self.assertFalse(blejoin.claims(blejoin.API_JOIN, dict(body, type="sig")))
        a = self.join(body)
        self.assertTrue(a["success"], a)
        r = a["result"]
        self.assertEqual(("schkitpid05", "kitpid05", 0, self.kit["localKey"]),
                         (r["schemaId"], r["productId"], r["ability"], r["localKey"]))
        bound = self.cloud.store.device("gwuuid")["sub_bound"]["kituuid012345678"]
        self.assertEqual(("ble", "1.2", r["devId"]), (bound["type"], bound["softVer"], bound["devId"]))
        self.assertEqual(self.kit["devId"], r["devId"])  # the pre-bind's virtual id: the device pairs with it
        self.assertEqual(["kituuid012345678"], self.cloud.store.device("gwuuid")["sub_devices"])
        self.assertTrue(self.join(dict(body, mac=""))["success"])  # no MAC: known by its uuid
        for what, change, ver, code in [
                ("another MAC", {"mac": "dc234d000002"}, "2.0", "DEVICE_NOT_EXISTS"),
                ("an unknown uuid", {"nodeId": "other"}, "2.0", "DEVICE_NOT_EXISTS"),
                ("no version text", {"ver": 1}, "2.0", "PARAM_ILLEGAL"),
                ("version 1.0", {}, "1.0", "API_OR_API_VERSION_WRONG")]:
            with self.subTest(what):
                self.assertEqual(code, self.join(dict(body, **change), ver)["errorCode"])


if __name__ == "__main__":
    unittest.main()
