"""meshsync.py on its own: the IV index and category answers over a store of its own."""

import json
import os
import tempfile
import unittest

import meshsync
import store as store_mod


class _Cloud:
    def __init__(self, path):
        self.store = store_mod.Store(path)


class MeshSyncTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "state.json")
        self.cloud = _Cloud(self.path)
        self.cloud.store.register("u1", "a" * 32)

    def tearDown(self):
        self.tmp.cleanup()

    def ask(self, name, body=None, ver="1.0"):
        dev = dict(self.cloud.store.device("u1"), uuid="u1")
        return meshsync.answer(self.cloud, name, ver, dev, body)

    def state(self, **kw):
        with open(self.path) as f:
            s = json.load(f)
        s["meshsync"] = kw
        with open(self.path, "w") as f:
            json.dump(s, f)
        self.cloud = _Cloud(self.path)

    def test_iv_index_reported_then_answered(self):
        self.assertEqual(0, self.ask(meshsync.API_IV_GET)["result"])
        self.state(iv_index=5)
        self.assertEqual(5, self.ask(meshsync.API_IV_GET)["result"])
        self.assertTrue(self.ask(meshsync.API_IV_REPORT, {"ivIndex": 7})["result"])
        self.assertEqual(7, self.ask(meshsync.API_IV_GET)["result"])
        for bad in ({"ivIndex": "7"}, {"ivIndex": -1}, {"ivIndex": True}, {}, [1]):
            self.assertEqual("PARAM_ILLEGAL", self.ask(meshsync.API_IV_REPORT, bad)["errorCode"], bad)
        self.assertEqual("API_OR_API_VERSION_WRONG", self.ask(meshsync.API_IV_GET, ver="2.0")["errorCode"])

    def test_categories_in_order(self):
        self.state(meta={"0100": {"meshCategory": "1510", "meshCategoryExt": "0100"}})
        r = self.ask(meshsync.API_META, {"nodeIds": ["0100", "0200"]})["result"]
        self.assertEqual([{"nodeId": "0100", "meshCategory": "1510", "meshCategoryExt": "0100"},
                          {"nodeId": "0200", "meshCategory": "null", "meshCategoryExt": "null"}], r)
        self.assertEqual("PARAM_ILLEGAL", self.ask(meshsync.API_META, {"nodeIds": [1]})["errorCode"])


if __name__ == "__main__":
    unittest.main()
