"""mesh.py on its own: the SIG mesh network, node addresses, the join, pair keys and recovery over
a store of its own (the join's binding is the cloud's sub-device bind)."""

import json
import os
import tempfile
import unittest

import mesh
import server
import store as store_mod


class _Cloud:
    product_schema = staticmethod(server.Cloud.product_schema)
    sub_device_answer = server.Cloud.sub_device_answer

    def __init__(self, path):
        self.store = store_mod.Store(path)


SIG = {"nodeId": "0008", "productKey": "simlight", "uuid": "1d00101500000000", "ver": "1.0",
       "mac": "dc234d000008", "type": "sig", "isOnline": True, "options": '{"otaChannel":1}'}


class MeshTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cloud = _Cloud(os.path.join(self.tmp.name, "state.json"))
        self.cloud.store.register("u1", "a" * 32)

    def tearDown(self):
        self.tmp.cleanup()

    def dev(self):
        return dict(self.cloud.store.device("u1"), uuid="u1")

    def ask(self, name, body=None, ver=None):
        return mesh.answer(self.cloud, name, ver or mesh.APIS[name], self.dev(), body)

    def test_network_made_once_and_the_source_is_the_gateway(self):
        net = self.ask(mesh.API_CREATE)["result"]
        self.assertRegex(net["netKey"], r"^[0-9A-F]{32}$")
        self.assertRegex(net["appKey"], r"^[0-9A-F]{32}$")
        self.assertNotEqual(net["netKey"], net["appKey"])
        self.assertEqual("0001", net["nodeId"])
        self.assertEqual(net, self.ask(mesh.API_CREATE)["result"])
        self.assertEqual(1, self.ask(mesh.API_SOURCE)["result"])
        view = json.dumps(mesh.state_view(self.dev()))  # what `cloud state` shows: no key
        self.assertIn('"nodeId": "0001"', view)
        self.assertNotIn(net["netKey"], view)
        self.assertNotIn(net["appKey"], view)
        self.assertEqual("API_OR_API_VERSION_WRONG", self.ask(mesh.API_CREATE, ver="2.0")["errorCode"])

    def test_node_addresses_in_steps_of_eight_never_twice(self):
        self.assertEqual([0x0008], self.ask(mesh.API_NODES, {"num": 1})["result"])
        self.assertEqual([0x0010, 0x0018, 0x0020], self.ask(mesh.API_NODES, {"num": 3})["result"])
        keys = self.ask(mesh.API_PAIR_KEYS, {"number": 1, "data": json.dumps(
            [{"mac": "dc234d000001", "deviceRandom": "0a0b0c0d", "encryptValue": "01020304"}])})["result"]
        self.assertEqual([0x0028], keys["nodeIds"])
        for bad in ({"num": 0}, {"num": 33}, {"num": "1"}, {"num": True}, {}, [1]):
            self.assertEqual("PARAM_ILLEGAL", self.ask(mesh.API_NODES, bad)["errorCode"], bad)
        st = self.dev()["mesh"]
        st["next_node"] = 0x7FF8
        self.cloud.store.set_device("u1", mesh=st)
        self.assertEqual([0x7FF8], self.ask(mesh.API_NODES, {"num": 1})["result"])
        self.assertEqual("NODE_ADDRESS_EXHAUSTED", self.ask(mesh.API_NODES, {"num": 1})["errorCode"])

    def test_sig_join_binds_a_mesh_node(self):
        ans = self.ask(mesh.API_JOIN, SIG)
        self.assertTrue(ans["success"], ans)
        res = ans["result"]
        self.assertEqual(0x8000, res["ability"])
        self.assertEqual(("schsimlight", "simlight"), (res["schemaId"], res["productId"]))
        self.assertIn("schema", res)
        dev = self.dev()
        self.assertEqual(1, dev["sub_bound"]["0008"]["type"])
        self.assertEqual({"type": "sig", "mac": "dc234d000008", "uuid": SIG["uuid"], "productKey": "simlight"},
                         dev["mesh"]["nodes"]["0008"])
        again = self.ask(mesh.API_JOIN, SIG)["result"]
        self.assertEqual(res["devId"], again["devId"])  # the node keeps its virtual id
        listed = server.Cloud.sub_device_answer(self.cloud, "kora.device.sub.list", "3.0", self.dev(), None)
        # The gateway's own node, not one "under local mesh" (which the gateway would delete).
        self.assertEqual([{"node": "0008", "type": 1}], listed["result"])
        self.assertEqual(0x200000, self.ask(mesh.API_JOIN, dict(SIG, nodeId="dc234d0000aa", type="beacon"))["result"]["ability"])
        for bad in (dict(SIG, type="zigbee"), dict(SIG, type="ble"), dict(SIG, nodeId="8"), dict(SIG, nodeId="00G8"), dict(SIG, isOnline=1),
                    dict(SIG, options="{"), dict(SIG, options={"otaChannel": 1}), {k: v for k, v in SIG.items() if k != "mac"}):
            self.assertEqual("PARAM_ILLEGAL", self.ask(mesh.API_JOIN, bad)["errorCode"], bad)
        self.assertEqual("API_OR_API_VERSION_WRONG", self.ask(mesh.API_JOIN, SIG, ver="1.0")["errorCode"])

    def test_pair_keys_kept_per_mac_and_recovery_kept(self):
        item = {"mac": "dc234d000001", "deviceRandom": "0a0b0c0d", "encryptValue": "01020304"}
        a = self.ask(mesh.API_PAIR_KEYS, {"number": 0, "data": json.dumps([item])})["result"]
        self.assertNotIn("nodeIds", a)
        (one,) = a["pairKeyBatchVOList"]
        self.assertEqual(("dc234d000001", True), (one["mac"], one["success"]))
        self.assertRegex(one["pairKey"], r"^[0-9a-f]{32}$")
        b = self.ask(mesh.API_PAIR_KEYS, {"number": 1, "data": json.dumps([item])})["result"]
        self.assertEqual(one["pairKey"], b["pairKeyBatchVOList"][0]["pairKey"])
        for bad in ({"number": 2, "data": "[]"}, {"number": 0, "data": "[]"}, {"number": 0, "data": [item]},
                    {"number": 0, "data": json.dumps([dict(item, mac="DC234D000001")])},
                    {"number": 0, "data": json.dumps([dict(item, deviceRandom="0a0b")])}):
            self.assertEqual("PARAM_ILLEGAL", self.ask(mesh.API_PAIR_KEYS, bad)["errorCode"], bad)
        self.assertNotIn(one["pairKey"], json.dumps(mesh.state_view(self.dev())))
        self.assertTrue(self.ask(mesh.API_RECOVER, {"nodeId": "0010"})["result"])
        self.assertEqual(["0010"], self.dev()["mesh"]["recovered"])
        self.assertEqual("PARAM_ILLEGAL", self.ask(mesh.API_RECOVER, {"nodeId": 16})["errorCode"])

    def test_unknown_gateway_refused(self):
        self.assertEqual("GATEWAY_NOT_EXISTS", mesh.answer(self.cloud, mesh.API_CREATE, "1.0", None, None)["errorCode"])


if __name__ == "__main__":
    unittest.main()
