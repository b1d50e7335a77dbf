"""btgw.py on its own: answers of the Bluetooth gateway's calls over a store of its own."""

import os
import tempfile
import unittest

import btgw
import store as store_mod


class _Cloud:
    def __init__(self, path):
        self.store = store_mod.Store(path)


class BtGwTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cloud = _Cloud(os.path.join(self.tmp.name, "state.json"))
        self.dev = dict(self.cloud.store.register("u1", "a" * 32), uuid="u1")

    def tearDown(self):
        self.tmp.cleanup()

    def ask(self, name, body=None, ver="1.0"):
        dev = dict(self.cloud.store.device("u1"), uuid="u1")
        return btgw.answer(self.cloud, name, ver, dev, body)

    def test_key_and_node_made_once(self):
        k1 = self.ask(btgw.API_KEY)["result"]["appKey"]
        self.assertRegex(k1, r"^[0-9A-F]{32}$")
        self.assertEqual(k1, self.ask(btgw.API_KEY)["result"]["appKey"])
        n1 = self.ask(btgw.API_NODE)["result"]
        self.assertTrue(0x100 <= n1 <= 0x7EFF)
        self.assertEqual(n1, self.ask(btgw.API_NODE)["result"])

    def test_local_ids_rise(self):
        self.assertEqual("8000", self.ask(btgw.API_LOCAL_ID)["result"])
        self.assertEqual("8001", self.ask(btgw.API_LOCAL_ID)["result"])

    def test_bodies_checked(self):
        self.assertFalse(self.ask(btgw.API_GROUPS, "x")["success"])
        self.assertFalse(self.ask(btgw.API_GROUPS, {"nodeId": 1})["success"])
        self.assertEqual({"localIds": []}, self.ask(btgw.API_GROUPS, {"nodeId": "n"})["result"])
        self.assertFalse(self.ask(btgw.API_IR_SAVE, {"nodeId": "n", "localId": 5})["success"])
        self.assertTrue(self.ask(btgw.API_IR_SAVE, {"nodeId": "n", "localId": "8005"})["success"])
        self.assertEqual({"n": "8005"}, self.cloud.store.device("u1")["ir_relations"])
        self.assertFalse(self.ask(btgw.API_KEY, None, "2.0")["success"])

    def test_fittings_reported_then_checked(self):
        body = {"nodeId": "n1", "type": 5, "relation": {"mac": "c0c1c2c3c4c5", "s1": "ab0c", "group": 7}}
        self.assertFalse(self.ask(btgw.API_FIT_CHECK, body, "2.0")["success"])
        self.assertFalse(self.ask(btgw.API_FIT_REPORT, body, "1.0")["success"])
        self.assertTrue(self.ask(btgw.API_FIT_REPORT, body, "2.0")["success"])
        self.assertTrue(self.ask(btgw.API_FIT_REPORT, body, "2.0")["success"])  # kept once
        self.assertEqual(1, len(self.cloud.store.device("u1")["fittings"]["n1"]))
        self.assertTrue(self.ask(btgw.API_FIT_CHECK, body, "2.0")["success"])
        other = dict(body, relation=dict(body["relation"], group=8))
        self.assertEqual("FITTING_NOT_ACTIVE", self.ask(btgw.API_FIT_CHECK, other, "2.0")["errorCode"])
        # A beacon's remote controller (type 4) is kept beside the proxy's.
        beacon = {"nodeId": "b1", "type": 4, "relation": body["relation"]}
        self.assertTrue(self.ask(btgw.API_FIT_REPORT, beacon, "2.0")["success"])
        self.assertTrue(self.ask(btgw.API_FIT_CHECK, beacon, "2.0")["success"])
        for bad in ({"nodeId": "n1", "type": 3, "relation": body["relation"]},
                    {"nodeId": "n1", "type": True, "relation": body["relation"]},
                    {"nodeId": "n1", "type": 5, "relation": dict(body["relation"], mac="C0C1C2C3C4C5")},
                    {"nodeId": "n1", "type": 5, "relation": dict(body["relation"], group="7")}, "x"):
            self.assertEqual("PARAM_ILLEGAL", self.ask(btgw.API_FIT_REPORT, bad, "2.0")["errorCode"])


if __name__ == "__main__":
    unittest.main()
