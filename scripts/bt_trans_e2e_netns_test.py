#!/usr/bin/env python3
"""Bluetooth beacons and a translated Zigbee device on the PC, as scripts/run.sh runs them, in a
network namespace of its own (scripts/netns-run): the master on a fresh root with the simulated
Bluetooth NCP, the simulated Zigbee NCP and the local cloud. The gateway is paired; its Bluetooth
gateway runs ("ble_mgr"); the cloud opens the BT window; in it a kit BLE device and a v2 beacon
join: the kit is bound as a BLE sub-device, reports a DP (protocol 4) and takes a cloud command as
0x0027, the beacon is bound with type 3, takes DP 1 as exactly the payload the beacon model computes
and reports a press; a v1 beacon joins by key exchange and takes command 7; the zoo's "trans" joins
by its translation file and obeys. After Ctrl-C and a start again, and after a reboot the UI asks
for (recorded, run.sh starts the master again), every device is still bound and obeying, the
translation file is loaded again without a download, the gateway's beacon numbers continue 100
above the stored one, a replayed beacon frame counts once; removal unbinds.

Usage (CTest): netns-run python3 bt_trans_e2e_netns_test.py MASTER
"""
import json
import os
import re
import shutil
import sys

from run_sh_harness import SOURCE, RunShCase, main

sys.path.insert(0, os.path.join(SOURCE, "tools", "ble_ncp_sim"))
import beacon as model  # noqa: E402  (the simulator's own beacon model: what a device computes)

V2 = {"name": "b2", "gen": "v2", "mac": "dc2300000b02", "key": "fedcba9876543210", "pid": "bcn2sim1"}
V1 = {"name": "b1", "gen": "v1", "mac": "dc2300000b01", "key": "0123456789abcdef", "pid": "bcn1sim1"}
TRANS = "00158d0000000020"
KIT = "lamp"
TRANS_FILE = "/files/sitrdim1_schsitrdim1_1.0.Z"
ONCE = ("kora.device.beacon.mesh.create", "kora.device.beacon.mesh.source.id.alloc", "kora.device.blu.preactive")
V2_HEAD = "1F 02 01 06 1B 03 "  # set advertising data: 31 bytes, flags, a 16-bit UUID list of 13


class BtTransE2e(RunShCase):
    def setUp(self):
        super().setUp()
        keep = os.environ.get("PANEL_BT_TRANS_KEEP")  # a folder to copy the logs into, for a look after the test
        if keep:
            self.addCleanup(lambda: [shutil.copy(p, keep) for p in (
                os.path.join(self.env["PANEL_BLE_NCP_STATE"], "ble.log"),
                os.path.join(self.env["PANEL_CLOUD_STATE"], "record.jsonl"),
                os.path.join(self.env["PANEL_ROOT"], "tmp", "kora.log")) if os.path.exists(p)])

    def failure_note(self):
        return "\nble log tail:\n" + self.ble_log(60)

    def master_threads(self):
        """The thread names of the running master (the one started from this test's tree)."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().split(b"\0")[0].decode(errors="replace")
            except OSError:
                continue
            if cmd == os.path.join(self.tree, "build", "master"):
                names = set()
                for t in os.listdir("/proc/%s/task" % pid):
                    try:
                        with open("/proc/%s/task/%s/comm" % (pid, t)) as f:
                            names.add(f.read().strip())
                    except OSError:
                        pass
                return names
        return set()

    def v2_payloads(self):
        """The v2 payloads the gateway handed the NCP to advertise, oldest first, as byte lists."""
        out = []
        for line in self.ble_log(10 ** 7).splitlines():
            at = line.find(V2_HEAD)
            if " rx " in line and at >= 0:
                b = bytes.fromhex(line[at + 3:at + 3 + 31 * 3].replace(" ", ""))
                if len(b) == 31:
                    out.append(b)
        return out

    def api_bodies(self, api):
        return [r.get("body") or "" for r in self.records() if r.get("kind") == "api" and r.get("api") == api
                and r.get("check") == "ok"]

    def gateway_beacon_key(self):
        """The gateway beacon key as the cloud answered it."""
        for r in reversed(self.records()):
            if r.get("kind") == "api" and r.get("api") == "kora.device.beacon.mesh.create":
                k = ((r.get("answer") or {}).get("result") or {}).get("appKey")
                if k:
                    return bytes.fromhex(k)
        self.fail("the cloud gave the gateway no beacon key")

    def send_dp(self, dev, cid, dps):
        self.cli("cloud", "send", "--dev", dev, "5", json.dumps({"cid": cid, "dps": dps}))

    def pair_v2(self):
        self.pair_until(V2, lambda: "rx pair message node" in self.beacon_frames(V2["name"]))
        self.wait_for("the v2 beacon bound", lambda: self.bound_device(V2["mac"]), 60)

    def press_counts_once(self, b, dev_value):
        """A press of DP 2, the same advertisement again, a press of the next value: the replayed
        frame reaches the cloud once (protocol 4)."""
        first = '"dps":{"2":%d}' % dev_value
        nxt = '"dps":{"2":%d}' % (dev_value + 1)
        self.beacon("press", b["name"], "2", "value", str(dev_value))
        self.wait_for("the press at the cloud", lambda: self.published(4, first) == 1, 30)
        self.beacon("replay", b["name"])
        self.beacon("press", b["name"], "2", "value", str(dev_value + 1))
        self.wait_for("the next press at the cloud", lambda: self.published(4, nxt) == 1, 30)
        self.assertEqual(1, self.published(4, first))

    def v2_command(self, dev, value):
        """DP 1 from the cloud; the one payload the gateway advertised for it."""
        want = "SUB 06 01 11 %02X 00" % value
        before = len(self.v2_payloads())
        seen = self.beacon_frames(V2["name"]).upper().count(want)
        self.send_dp(dev, V2["mac"], {"1": bool(value)})
        self.wait_for("DP 1 at the v2 beacon", lambda: self.beacon_frames(V2["name"]).upper().count(want) > seen, 30)
        sent = self.v2_payloads()[before:]
        self.assertEqual(1, len(sent), [model.hexs(p) for p in sent])
        return sent[0]

    def kit_command(self, dev, value):
        """A cloud DP 1 command (protocol 5) to the kit; the 0x0027 frame it received for it."""
        seen = len(self.kit_rx(self.kit_mac, "0027"))
        self.send_dp(dev, self.kit_uuid, {"1": value})
        self.wait_for("DP 1 at the kit", lambda: len(self.kit_rx(self.kit_mac, "0027")) > seen, 60)
        return self.kit_rx(self.kit_mac, "0027")[seen]

    def downloads(self):
        return sum(1 for r in self.records("http") if r.get("path") == TRANS_FILE)

    def restart(self, dev, how, presses, on):
        """The master started again, by Ctrl-C and run.sh anew or by a reboot the UI asks for (run.sh
        starts the master again); then every device is still bound and obeys, the translation file
        is loaded again without a download, and the gateway's beacon node id goes on with the number
        100 above the one it stored at the last start (the first number of that start)."""
        last_start = min(x[10] << 8 | x[11] for x in self.v2_payloads()[self.v2_start:] if x[5] >> 3 == model.V2_DATA)
        files = self.downloads()
        # What the gateway asked the cloud for once: its beacon key and node id, the kit's pre-bind.
        asked = [len(self.api_bodies(a)) for a in ONCE]
        ble_line = len(self.ble_log(10 ** 7).splitlines())
        if how == "ctrl-c":
            self.assertEqual(0, self.ctrl_c())
            self.reader.join(10)
            self.lines = []
            self.start_run_sh()
            after = 0
        else:
            after = self.ui_reboot()
        self.wait_line(r"^master: online", after)
        self.wait_line(r"^master: Zigbee ready", after)
        self.v2_start = len(self.v2_payloads())
        for node in (V2["mac"], V1["mac"], TRANS, self.kit_uuid):
            self.assertIsNotNone(self.bound_device(node), node)
        p = self.v2_command(dev, 0)
        self.assertEqual(((last_start + 100) & 0xFFFF, self.v2_src), (p[10] << 8 | p[11], p[6] << 8 | p[7]), how)
        # A v1 beacon is taken into the gateway's list again by its first frame after a start.
        self.press_counts_once(V1, presses)
        seen = self.beacon_frames(V1["name"]).count("rx unicast cmd 7 ")
        self.send_dp(dev, V1["mac"], {"1": False})
        self.wait_for("command 7 at the v1 beacon after the restart",
                      lambda: self.beacon_frames(V1["name"]).count("rx unicast cmd 7 ") > seen, 30)
        self.press_counts_once(V2, presses + 30)
        self.zigbee_command(dev, "trans", TRANS, {"1": on}, r"0x0104 0x0006 1/1 11..0%d" % on)
        self.assertEqual(files, self.downloads(), "the translation file downloaded again")
        self.assertEqual(asked, [len(self.api_bodies(a)) for a in ONCE], ONCE)
        # A command to a BLE device not heard since the start is dropped: once heard, a command
        # opens the link, the frame counter starting at 0 again.
        self.wait_for("the kit advertising to the new scan",
                      lambda: self.scanned_since(ble_line, self.kit_mac) >= 3, 60)
        self.assertEqual("000000000001010001%02x" % on, self.kit_command(dev, on))

    def test_beacons_and_a_translated_light_pair_obey_restart_and_leave(self):
        self.start_run_sh()
        self.wait_line(r"^cloud: gateway uuid ")
        for b in (V2, V1):
            made = json.loads(self.cli("cloud", "beacon", "--gen", b["gen"], "--mac", b["mac"], "--local-key", b["key"],
                                       "--pid", b["pid"]))
            self.assertEqual(b["mac"], made["mac"])
        self.wait_line(r"^ble: simulated Bluetooth NCP on ")
        for b in (V2, V1):
            self.assertTrue(self.beacon("add", b["gen"], b["name"], "mac=" + b["mac"], "key=" + b["key"],
                                        "pid=" + b["pid"]).startswith("ok"))
        dev, _ = self.pair_until_ready()
        self.wait_for("the Bluetooth gateway's manager thread", lambda: "ble_mgr" in self.master_threads(), 60)
        out = self.cli("ble", "kit", "add", KIT, "--cloud-state", self.env["PANEL_CLOUD_STATE"]).split()
        self.assertEqual("ok", out[0])
        self.kit_mac, self.kit_uuid = out[1], out[2]

        # One window: the kit device joins beside the v2 beacon (request, prebind, pair message,
        # provisioning result; bound with type 3).
        self.open_bt_window(dev)
        self.pair_v2()
        self.assertEqual(1, sum('"mac":"%s"' % V2["mac"] in b for b in self.api_bodies("kora.device.blu.preactive")))
        # Bound as a beacon of the second generation (the record's type 3).
        joins = [json.loads(b) for b in self.api_bodies("kora.device.ble.mesh.join") if V2["mac"] in b]
        self.assertEqual(1, len(joins), joins)
        self.assertEqual(("beacon", "2"), (joins[0]["type"], json.loads(joins[0]["options"])["beaconVer"]))
        self.assertIn("rx pair message node 0010", self.beacon_frames(V2["name"]))

        # The kit: bound as a BLE sub-device; a change at the device reaches the cloud as protocol 4;
        # a cloud command reaches it as 0x0027 {00, counter BE32, dp, type, len BE16, value}, 0 first.
        self.wait_for("the kit device bound", lambda: self.bound_device(self.kit_uuid), 120)
        joins = [json.loads(b) for b in self.api_bodies("kora.device.ble.mesh.join") if self.kit_uuid in b]
        self.assertEqual(["ble"], [j["type"] for j in joins])
        self.assertIn(" kit %s pair ok" % self.kit_mac, self.ble_log(10 ** 6))
        self.wait_for("the kit's session", lambda: json.loads(self.cli("ble", "kit", "list")[3:])[0]["session"], 60)
        self.cli("ble", "kit", "set", KIT, "1", "true")
        self.wait_for("the kit's report of DP 1", lambda: {"1": True} in self.reports(self.kit_uuid), 60)
        self.assertEqual("00000000000101000100", self.kit_command(dev, False))

        # DP 1 true: exactly the 31 bytes the model computes for it, repeated 11 times at steps 1.
        self.v2_start = 0
        p = self.v2_command(dev, 1)
        src, sn = p[6] << 8 | p[7], p[10] << 8 | p[11]
        self.v2_src = src
        self.assertEqual((0x0010, 0x06, 0x33), (p[8] << 8 | p[9], p[12], p[13]))
        key = self.gateway_beacon_key()
        body = bytes.fromhex("011101" + "00" * 13)
        self.assertEqual(model.hexs(model.v2_payload(model.v2_build(1, src, 0x0010, sn, 6, body, V2["key"].encode(),
                                                                    key))), model.hexs(p))
        self.wait_for("the repeat count 11 at steps 1",
                      lambda: "interval_min:32,interval_max:48,duration:36" in self.kora_text(), 10)
        self.wait_for("the v2 beacon's report of DP 1", lambda: self.published(4, '"dps":{"1":true}') >= 1, 30)
        self.press_counts_once(V2, 42)

        # The v1 beacon: three packets, key exchange; command 7 and a report.
        self.open_bt_window(dev)
        self.pair_until(V1, lambda: any(V1["mac"] in b for b in self.api_bodies("kora.device.bind.authorize.get")))
        self.wait_for("the v1 beacon bound", lambda: self.bound_device(V1["mac"]), 60)
        self.wait_for("the key exchange", lambda: self.beacon_frames(V1["name"]).count("rx unicast cmd 3 ") >= 2, 30)
        self.send_dp(dev, V1["mac"], {"1": True})
        self.wait_for("command 7 at the v1 beacon", lambda: "rx unicast cmd 7 " in self.beacon_frames(V1["name"]), 30)
        self.press_counts_once(V1, 7)

        # The translated Zigbee light: its product by maker and model, its file, a command.
        bound = self.zigbee_join(dev, "trans", TRANS)
        self.assertEqual("sitrdim1", bound["product"])
        self.wait_for("the translation file stored", lambda: os.path.exists(
            os.path.join(self.env["PANEL_ROOT"], "customer", "dp_trans", "sitrdim1_schsitrdim1_1.0.Z")), 60)
        self.zigbee_command(dev, "trans", TRANS, {"1": True}, r"0x0104 0x0006 1/1 11..01")

        self.assertEqual(1, self.downloads())

        # Ctrl-C and a start again, then a reboot the UI asks for: all still bound and obeying.
        self.restart(dev, "ctrl-c", 20, False)
        self.restart(dev, "reboot", 60, True)

        # Removal: each one unbound.
        for node in (V2["mac"], V1["mac"], TRANS, self.kit_uuid):
            self.cli("cloud", "send", "--dev", dev, "8", json.dumps({"cid": node}))
            self.wait_for("%s unbound" % node, lambda: self.bound_device(node) is None, 30)
        self.wait_for("the kit told of its removal",
                      lambda: " kit %s unbound" % self.kit_mac in self.ble_log(10 ** 6), 30)

        self.assertEqual(0, self.ctrl_c())
        self.reader.join(10)


if __name__ == "__main__":
    main()
