"""dp_files.py on its own: the product id and translation-file answers over a store of its own,
the HMAC recomputed here from its definition (HMAC-SHA256 under the gateway's secret key over the
upper-case hex SHA-256 of the file)."""

import hashlib
import hmac
import json
import os
import tempfile
import unittest

import dp_files
import store as store_mod

NODE = "00158d0000000020"


class _Cloud:
    hosts = {"api": "api.local-cloud.test"}
    ports = {"https": 4443}

    def __init__(self, path):
        self.store = store_mod.Store(path)


class DpFilesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cloud = _Cloud(os.path.join(self.tmp.name, "state.json"))
        self.cloud.store.register("u1", "a" * 32)

    def tearDown(self):
        self.tmp.cleanup()

    def dev(self, bound=None):
        d = dict(self.cloud.store.device("u1"), uuid="u1")
        if bound:
            d["sub_bound"] = {NODE: {"devId": "vs1", "productKey": bound, "type": 3, "softVer": "1.0"}}
        return d

    def file_ask(self, dev, **body):
        b = dict({"nodeId": NODE, "type": 3, "engineVersion": "0.0.12", "options": "{}"}, **body)
        return dp_files.answer(self.cloud, "kora.device.file.pk.get", dev, b)

    def test_the_dimmer_s_product_id_and_no_other(self):
        ask = lambda key: dp_files.answer(self.cloud, "kora.device.manufacturer.pid.get", self.dev(), {"key": key})
        self.assertEqual({"productId": "sitrdim1"}, ask("SimTrans_tr-dimmer")["result"])
        # The zoo's other makers keep their own join paths: an error, no product id.
        for key in ("SimHome_onoff-light", "KORATEC-sikoplug_meter-plug", "simtrans_tr-dimmer", "SimTrans_"):
            with self.subTest(key=key):
                self.assertEqual("PRODUCT_NOT_EXISTS", ask(key)["errorCode"])
        self.cloud.store.update({"pids": {"Other_m1": "siother1"}})
        self.assertEqual("siother1", ask("Other_m1")["result"]["productId"])
        self.assertEqual("sitrdim1", ask("SimTrans_tr-dimmer")["result"]["productId"])

    def test_the_bound_dimmer_gets_its_file_with_its_hmac(self):
        dev = self.dev("sitrdim1")
        r = self.file_ask(dev)["result"]
        data = dp_files.file_bytes(self.cloud.store.snapshot(), "sitrdim1_schsitrdim1_1.0.Z")
        self.assertIsNotNone(data)
        digest = hashlib.sha256(data).hexdigest().upper()
        self.assertEqual(64, len(digest))
        want = hmac.new(dev["secKey"].encode(), digest.encode(), hashlib.sha256).hexdigest()
        self.assertEqual({"url": "https://api.local-cloud.test:4443/files/sitrdim1_schsitrdim1_1.0.Z", "type": 3,
                          "latestVersion": "1.0", "needUpgrade": True, "name": "sitrdim1_schsitrdim1_1.0.Z",
                          "hmac": want, "size": len(data), "tlsMode": 4}, r)
        self.assertFalse(self.file_ask(dev, version="1.0")["result"]["needUpgrade"])
        # The fault switch: the same file and size, an HMAC of other content.
        self.cloud.store.update({"dp_files_bad_hmac": True})
        bad = self.file_ask(dev)["result"]
        self.assertEqual((len(data), bad["name"]), (bad["size"], r["name"]))
        self.assertRegex(bad["hmac"], "^[0-9a-f]{64}$")
        self.assertNotEqual(want, bad["hmac"])

    def test_no_file_for_another_product_a_bridge_request_or_an_unbound_node(self):
        cases = [("another product", self.dev("sikoplug"), 3), ("a bridge file", self.dev("sitrdim1"), 2),
                 ("not bound", self.dev(), 3)]
        for name, dev, tp in cases:
            with self.subTest(name):
                self.assertEqual({"file_exists": False}, self.file_ask(dev, type=tp)["result"])
        # A test's own entry still comes first.
        self.cloud.store.update({"files": {"x_y_1.0.Z": {"hex": "7b7d"}}, "dp_files": {"*": {"file": "x_y_1.0.Z"}}})
        self.assertEqual("x_y_1.0.Z", self.file_ask(self.dev("sitrdim1"))["result"]["name"])

    def test_the_file_drives_dp_1_on_on_off_and_dp_2_on_level_control(self):
        f = json.loads(dp_files.PRODUCT_FILES["sitrdim1"]["data"])
        for key, kind in (("VID", int), ("MPID", int), ("KPID", str), ("FVer", str), ("PS", int), ("EVer", str)):
            self.assertIsInstance(f[key], kind, key)
        self.assertEqual("1.0", f["FVer"])
        rules = sorted((n["Direct"], n["DP"]["DPID"], n["Cluster"]["EPID"], n["Cluster"]["CID"]) for n in f["ClusterDP"])
        self.assertEqual([(1, 1, 1, 0x0006), (1, 2, 1, 0x0008), (2, 1, 1, 0x0006), (2, 2, 1, 0x0008)], rules)
        pro = json.loads(f["ProData"])
        self.assertEqual(["CTable", "EPs", "RTable", "WTable"], sorted(pro))
        self.assertEqual([1], [e["EPID"] for e in pro["EPs"]])
        for t in pro["RTable"]:
            self.assertEqual(t["Num"], len(t["AIDs"]))


if __name__ == "__main__":
    unittest.main()
