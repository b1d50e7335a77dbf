"""The cloud's answers for beacon devices, against the beacon devices of the simulated Bluetooth NCP
(written apart from this module): the v1 authorisation from the three pairing packets, the v2
pre-activation, and what a bind of a beacon answers."""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "ble_ncp_sim"))
import beacon  # noqa: E402
import beacons  # noqa: E402
from store import Store  # noqa: E402

GW = {"devId": "gwdev0123456789abcdefg", "uuid": "gwuuid"}


class Cloud:
    def __init__(self, path):
        self.store = Store(path)


class Air:
    """The radio the model sends into: the test keeps the advertisements."""

    def __init__(self):
        import random
        self.rand, self.address, self.out = random.Random(3), bytes(6), []

    def log(self, text):
        pass

    def event(self, cls, cid, payload):
        self.out.append(payload[11:11 + payload[10]])


class Beacons(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cloud = Cloud(os.path.join(self.tmp.name, "state.json"))
        self.air = Air()
        self.model = beacon.BeaconModel(self.air)

    def tearDown(self):
        self.tmp.cleanup()

    def ask(self, name, body, ver="1.0"):
        return beacons.answer(self.cloud, name, ver, GW, body)

    def made(self, gen, **kw):
        rec = beacons.factory(self.cloud.store, dict(gen=gen, **kw))
        dev = self.model.add(gen, gen, {"mac": rec["mac"], "key": rec["localKey"], "pid": rec["pid"], "ver": "1.3"})
        return rec, dev

    def test_v1_authorisation_from_the_pairing_packets(self):
        rec, dev = self.made("v1")
        dev.pair()
        packets = [el[2:].hex().upper() for el in self.air.out]
        body = {"resId": rec["mac"], "resType": "beacon", "options": {"encryptedData": json.dumps(packets)}}
        a = self.ask(beacons.API_AUTHORIZE, body)
        self.assertTrue(a["success"], a)
        self.assertEqual(a["result"], {"productKey": rec["pid"], "ver": "1.3", "uuid": rec["uuid"],
                                       "options": {"srand": "%08X" % dev.rand}})
        # another key, a packet out of order, a foreign MAC, not three packets, another version
        other = beacons.factory(self.cloud.store, {"gen": "v1"})
        for why, b, ver in (
                ("key", dict(body, resId=other["mac"]), "1.0"),
                ("order", dict(body, options={"encryptedData": json.dumps(packets[::-1])}), "1.0"),
                ("two", dict(body, options={"encryptedData": json.dumps(packets[:2])}), "1.0"),
                ("text", dict(body, options={"encryptedData": "[\"zz\"]"}), "1.0"),
                ("type", dict(body, resType="ble"), "1.0"),
                ("version", body, "2.0")):
            with self.subTest(why=why):
                self.assertFalse(self.ask(beacons.API_AUTHORIZE, b, ver)["success"])

    def test_v2_preactivation_and_bind(self):
        rec, dev = self.made("v2")
        dev.pair_request()
        frame = self.air.out[0][5:]
        opt = {"sv": "1.3", "flag": "00", "srand": frame[1:5].hex().upper(),
               "srandEncrypted": frame[21:25].hex().upper(), "beaconVer": "2"}
        body = {"mac": rec["mac"], "pid": rec["pid"], "type": 1, "protocolOpt": json.dumps(opt)}
        self.assertTrue(beacons.claims(beacons.API_PREACTIVE, body))
        self.assertFalse(beacons.claims(beacons.API_PREACTIVE, dict(body, type=3)))  # a kit device's
        a = self.ask(beacons.API_PREACTIVE, body)
        self.assertTrue(a["success"], a)
        self.assertEqual(a["result"], {"localKey": rec["localKey"], "beaconNodeId": "0010", "uuid": rec["uuid"]})
        self.assertEqual(self.ask(beacons.API_PREACTIVE, body)["result"]["beaconNodeId"], "0010")  # kept
        bad = dict(opt, srandEncrypted="00000000")
        self.assertEqual(self.ask(beacons.API_PREACTIVE, dict(body, protocolOpt=json.dumps(bad)))["errorCode"],
                         "DEVICE_AUTH_FAILED")
        self.assertFalse(self.ask(beacons.API_PREACTIVE, dict(body, protocolOpt="{"))["success"])
        extra = beacons.bind_extra(self.cloud.store.snapshot(), rec["mac"])
        self.assertEqual(extra, {"localKey": rec["localKey"], "beaconNodeId": "0010",
                                 "options": {"kind": 5, "flag": 0}})
        self.assertIsNone(beacons.bind_extra(self.cloud.store.snapshot(), "0011"))

    def test_factory_refuses_bad_records(self):
        for req in ({"gen": "v3"}, {"mac": "1234"}, {"localKey": "short"}, {"pid": "toolongpid"}, {"mac": "zz" * 6}):
            with self.subTest(req=req):
                with self.assertRaises(ValueError):
                    beacons.factory(self.cloud.store, req)


if __name__ == "__main__":
    unittest.main()
