#!/usr/bin/env python3
"""Bluetooth on the PC, as scripts/run.sh runs it, in a network namespace of its own
(scripts/netns-run): the master on the simulated Bluetooth NCP, a phone that finds the panel's
advertising, reads its device information, is refused with a wrong device id and for a replayed
frame, pairs, hands over a network without a token (stored, nothing activates), sends a DP command
(answered, at the panel's DP engine) and an unbind (answered; the panel restarts, pairs again), a
token too short for a pairing text (refused: the phone hears 0x0022 with 8 and nothing stops), and
then a pairing token from the local cloud alone (as a wired panel takes it): the panel activates,
goes online, tells the phone (0x0022, 0x001E), stops advertising and drops the phone; then an NCP
reset mid-run, after which the host boots the NCP and starts its provisioner again.
A kit BLE device made at the local cloud joins the paired panel through the Bluetooth join window
(protocol 200 of the BLE type): pre-bind keys, pairing, the bind as a BLE sub-device; its DP
change reaches the cloud as protocol 4, a cloud command reaches it as 0x0027 with the frame counter
0 first after a start, a DP broadcast is reported once; after Ctrl-C and a new start, and after the
reboot the UI asks for, it reconnects without a new pre-bind and obeys, and after an NCP reset (the
NCP then sending its connection-opened events in their 9-byte form) the next command still arrives.
A v2 beacon joins in the window and, reset, pairs anew; its request repeated after pairing and its
request from before that join sent again are answered as paired, without the cloud and without the
gateway losing it; a command to it is answered and a press reported; after a reboot the cloud orders
("dev_reboot", the recorded reboot) it still obeys.
A v1 beacon joins by its key exchange; its pairing sent three times more (as a user repeats a
request that seems unheard) and its first pairing packet replayed leave it paired, without the
cloud and without the gateway dropping it; it obeys; reset, it pairs anew (asked, bound and keyed
again) and obeys.

Usage (CTest): netns-run python3 ble_e2e_netns_test.py MASTER
"""
import json
import os
import re
import shutil
import signal
import time

from run_sh_harness import RunShCase, main

BEACON = {"name": "b2", "gen": "v2", "mac": "dc2300000b02", "key": "fedcba9876543210", "pid": "bcn2sim1"}
V1 = {"name": "b1", "gen": "v1", "mac": "dc2300000b01", "key": "0123456789abcdef", "pid": "bcn1sim1"}


class BleE2e(RunShCase):
    def setUp(self):
        super().setUp()
        keep = os.environ.get("PANEL_BLE_E2E_KEEP")  # a folder to copy the logs into, for a look after the test
        if keep:
            self.addCleanup(lambda: [shutil.copy(p, keep) for p in (
                os.path.join(self.env["PANEL_BLE_NCP_STATE"], "ble.log"),
                os.path.join(self.env["PANEL_ROOT"], "tmp", "kora.log"),
                os.path.join(self.env["PANEL_CLOUD_STATE"], "record.jsonl")) if os.path.exists(p)])

    def phone(self, *args):
        out = self.cli("ble", "phone", *args, check=False).strip()
        return json.loads(out) if out.startswith("{") else {"error": out}

    def failure_note(self):
        return "\nble log tail:\n" + self.ble_log(40)

    def api_calls(self, name):
        return [r for r in self.records("api") if r.get("api") == name]

    def kora_count(self, text):
        return self.kora_text().count(text)

    def start_paired(self, after=0):
        """run.sh started; on the first run the panel is paired and restarted for its schema; online,
        with its BLE side started (the BLE start follows the cloud session). However the test ends,
        run.sh is stopped as Ctrl-C stops it, so that nothing of it is left to the next test."""
        started = self.kora_count("ble master start success")
        self.start_run_sh()
        proc = self.proc

        def ctrl_c():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGINT)
                proc.wait(120)
        self.addCleanup(ctrl_c)
        self.wait_line(r"^cloud: gateway uuid \S+, device id (\S+);", after)
        line = next(l for l in self.lines[after:] if l.startswith("cloud: gateway uuid"))
        dev = re.search(r"device id (\S+);", line).group(1)
        self.wait_line(r"^master: root ", after)
        if after == 0:
            self.wait_for("the gateway waiting to be paired",
                          lambda: "error" not in json.loads(self.cli("cloud", "pair", check=False) or "{}"), 90)
            online = self.wait_line(r"^master: online", after)
            after = self.wait_line(r"^master: recorded a reboot .* for the gateway's schema after pairing", online)
            started = self.kora_count("ble master start success")
        self.up_again(after, started)
        return dev

    def up_again(self, after, started):
        """Online after run.sh's line `after`, with the BLE side started once more than `started`."""
        self.wait_line(r"^master: online", after)
        self.wait_for("the BLE side started", lambda: self.kora_count("ble master start success") > started, 120)

    def ctrl_c_restart(self):
        self.assertEqual(0, self.ctrl_c())
        self.reader.join(10)
        self.start_paired(len(self.lines))

    def ui_reboot_restart(self):
        started = self.kora_count("ble master start success")
        self.up_again(self.ui_reboot(), started)

    def reconnects_after(self, restart, dev, mac, uuid):
        """A restart of the master (`restart` ends it and waits for the new start): the panel stays
        activated, the bound kit device is connected again for the next command without a new
        pre-bind and obeys it, with the frame counter 0 of a new start; the new link's event 0x1006
        asks the device for its DPs."""
        queries = len(self.kit_rx(mac, "0003"))
        commands = len(self.kit_rx(mac, "0027"))
        links = self.kora_count("report status: 0x1006")
        before = len(self.ble_log(10 ** 6).splitlines())
        restart()
        self.assertTrue(self.activated())
        # Once the panel has heard the device again (a command to a device not seen since the start
        # is dropped), a command opens the link (a bound device is not connected on sight alone).
        self.wait_for("the kit advertising to the new scan", lambda: self.scanned_since(before, mac) >= 3, 60)
        self.cli("cloud", "send", "--dev", dev, "5", json.dumps({"cid": uuid, "dps": {"1": False}}))
        self.wait_for("the command after the restart", lambda: len(self.kit_rx(mac, "0027")) > commands, 120)
        self.assertEqual("00000000000101000100", self.kit_rx(mac, "0027")[commands])
        self.wait_for("the DP query on the new link", lambda: len(self.kit_rx(mac, "0003")) > queries, 60)
        self.wait_for("the new link's event 0x1006", lambda: self.kora_count("report status: 0x1006") > links, 30)
        self.assertEqual(1, len(self.api_calls("kora.device.blu.preactive")))

    def activated(self):
        devs = json.loads(self.cli("cloud", "state", "--json"))["devices"]
        return all(d.get("activated") for d in devs.values()) and bool(devs)

    def test_phone_pairs_and_configures_the_panel(self):
        self.start_run_sh()
        self.wait_line(r"^ble: simulated Bluetooth NCP on ")
        self.wait_line(r"^master: root ")
        # A fresh root's settings: the Bluetooth gateway with BLE, mesh and both beacon kinds, and
        # the translation engine for Zigbee.
        with open(os.path.join(self.env["PANEL_ROOT"], "appconfigs", "ble_ncp.json")) as f:
            self.assertEqual({"device": "/dev/ttyS2", "types": 15, "mode": 3, "enable_hb": 1, "ble_scan_to_tm": 60},
                             json.load(f))
        with open(os.path.join(self.env["PANEL_ROOT"], "appconfigs", "dp_trans.json")) as f:
            self.assertEqual({"sto_path": "/customer/dp_trans/", "sto_max": 50, "enable_zigbee": 1,
                              "enable_matter": 0}, json.load(f))

        # The advertisement, decoded.
        adv = self.wait_for("the panel's advertising", lambda: (lambda a: a if a.get("advertising") else None)(
            self.phone("scan")), 120)
        self.assertEqual(["0xA201"], adv["uuid16"])
        self.assertEqual("0xA201", adv["service_data_uuid"])
        self.assertEqual("0x07D0", adv["company"])
        self.assertFalse(adv["bound"])
        self.assertTrue(adv["dev_id_ok"], adv)
        self.assertTrue(adv["product_id"])

        info = self.phone("info")
        self.assertEqual((84, True, 0), (info.get("len"), info.get("proof_ok"), info.get("bound")), info)

        # A wrong device id: answered 1 and dropped.
        self.assertEqual({"result": 1, "mode": 2, "connected": False}, self.phone("pair", "--devid", "00" * 16))
        # A replayed frame: dropped without an answer and the link closed.
        self.wait_for("advertising again", lambda: self.phone("scan").get("advertising"), 30)
        self.assertEqual(84, self.phone("info").get("len"))
        replay = self.phone("replay")
        self.assertEqual({"connected": False, "answered": False}, replay)

        self.wait_for("advertising again", lambda: self.phone("scan").get("advertising"), 30)
        self.assertEqual(84, self.phone("info").get("len"))
        self.assertEqual(0, self.phone("pair").get("result"))

        # A network without a token: taken, nothing activates.
        self.assertEqual(0, self.phone("netcfg", "--ssid", "home", "--pwd", "secret-pw").get("result"))
        # The Wi-Fi link takes the network into the gateway's working state (the activation that
        # follows writes it to the store).
        self.wait_for("the network taken", lambda: "Netcfg Finish. type:0x10004, ssid:home" in self.kora_text(), 10)
        time.sleep(3)  # what the panel would start from it: nothing reaches the cloud
        self.assertFalse(self.activated())

        # A DP command from the paired phone: answered 0 and handed to the panel's DP engine. An
        # unbind: answered 0, then the panel resets its binding and restarts, advertising again.
        dps = self.kora_count("id:1 type:1 len:1")
        self.assertEqual({"result": 0, "connected": True}, self.phone("dp", "1", "bool", "true"))
        self.wait_for("the phone's DP at the panel", lambda: self.kora_count("id:1 type:1 len:1") > dps, 10)
        mark = len(self.lines)
        self.assertEqual(0, self.phone("unbind").get("result"))
        self.wait_line(r"^master: recorded a reboot .* for an unbind from the paired phone; starting it again",
                       mark, 60)
        self.wait_for("advertising after the restart", lambda: self.phone("scan").get("advertising"), 120)
        self.assertEqual(84, self.phone("info").get("len"))
        self.assertEqual(0, self.phone("pair").get("result"))

        # A token too short for region and token: answered, refused as a failed activation (0x0022
        # with 8), and nothing stops for it, so the same link takes the good token next.
        self.assertEqual(0, self.phone("netcfg", "--token", "A").get("result"))
        self.wait_for("the refusal at the phone",
                      lambda: "0008" in [f["data"] for f in self.phone("frames", "0022").get("frames", [])], 30)
        self.assertIn("token text too short", self.kora_text())
        self.assertTrue(self.phone("state").get("connected"))

        token = self.cli("cloud", "token").strip()
        self.assertRegex(token, r"^AY[0-9A-Za-z]{8}pro$")
        # The token alone: the wired panel activates with it.
        self.assertEqual(0, self.phone("netcfg", "--token", token).get("result"))
        self.wait_for("the panel activated with the phone's token", self.activated, 120)
        self.wait_line(r"^master: online")
        self.wait_for("0x0022 at the phone", lambda: self.phone("frames", "0022").get("frames"), 60)
        self.wait_for("the phone dropped", lambda: self.phone("state").get("dropped"), 60)
        # Before the drop the phone heard "cloud connected" (status 2) and the activation's outcome.
        self.assertIn("02", [f["data"] for f in self.phone("frames", "001E")["frames"]], self.ble_log(60))
        self.assertIn("0009", [f["data"] for f in self.phone("frames", "0022")["frames"]])  # activated
        self.wait_for("advertising stopped", lambda: not self.phone("scan").get("advertising"), 30)
        for log in (self.ble_log(100000), self.kora_text()):
            self.assertNotIn(token, log)
            self.assertNotIn("secret-pw", log)

        # An NCP reset mid-run: the host runs its boot and provisioner sequences again.
        before = len(self.ble_log(10 ** 6).splitlines())
        self.assertEqual("ok", self.cli("ble", "reset").strip())
        self.wait_for("the provisioner started again after the NCP reset",
                      lambda: any(l.endswith(" rx 20 00 15 00") for l in self.ble_log(10 ** 6).splitlines()[before:]),
                      60)

        self.assertEqual(0, self.ctrl_c())
        self.reader.join(10)
        self.assertIn("stopped the simulated Bluetooth NCP", "\n".join(self.lines[-8:]))

    def test_kit_device_joins_reports_obeys_and_reconnects(self):
        dev = self.start_paired()
        out = self.cli("ble", "kit", "add", "lamp", "--cloud-state", self.env["PANEL_CLOUD_STATE"]).split()
        self.assertEqual("ok", out[0])
        mac, uuid = out[1], out[2]
        self.cli("cloud", "send", "--dev", dev, "200", '{"type":2,"time":120}')
        self.wait_for("the Bluetooth join window", lambda: "bt dev join, permit:1" in self.kora_text(), 20)
        bound = lambda: next((d for d in json.loads(self.cli("cloud", "devices", "--json"))["devices"]  # noqa: E731
                              if d["id"] == uuid), None)
        self.wait_for("the kit device bound", bound, 120)
        self.assertEqual(1, len(self.api_calls("kora.device.blu.preactive")))
        # The cloud records an API call after it has answered it (and bound the device).
        joins = self.wait_for("the join call in the cloud's record", lambda: self.api_calls("kora.device.ble.mesh.join"), 30)
        self.assertEqual(["ble"], [json.loads(j["body"])["type"] for j in joins])
        self.assertIn(" kit %s pair ok" % mac, self.ble_log(10 ** 6))

        # A change at the device: protocol 4 with its cid.
        self.wait_for("the kit's session", lambda: json.loads(self.cli("ble", "kit", "list")[3:])[0]["session"], 60)
        self.cli("ble", "kit", "set", "lamp", "1", "true")
        self.wait_for("the report of DP 1", lambda: {"1": True} in self.reports(uuid), 60)
        # Cloud commands: 0x0027 {00, counter BE32, dp, type, len BE16, value}, counters 0 then 1.
        self.cli("cloud", "send", "--dev", dev, "5", json.dumps({"cid": uuid, "dps": {"1": False}}))
        self.wait_for("the first command at the kit", lambda: self.kit_rx(mac, "0027"), 60)
        self.cli("cloud", "send", "--dev", dev, "5", json.dumps({"cid": uuid, "dps": {"1": True}}))
        self.wait_for("the second command at the kit", lambda: len(self.kit_rx(mac, "0027")) >= 2, 60)
        self.assertEqual(["00000000000101000100", "00000000010101000101"], self.kit_rx(mac, "0027")[:2])

        # A DP broadcast, repeated by the device and once more by hand: reported once.
        self.cli("ble", "kit", "broadcast", "lamp", "2", "7")
        self.wait_for("the broadcast's report", lambda: {"2": 7} in self.reports(uuid), 60)
        self.cli("ble", "kit", "broadcast", "lamp", "again")
        time.sleep(3)
        self.assertEqual(1, self.reports(uuid).count({"2": 7}))

        # Ctrl-C and a new start, then the reboot the UI asks for: each time the bound device
        # reconnects without a new pre-bind and obeys.
        self.reconnects_after(self.ctrl_c_restart, dev, mac, uuid)
        self.reconnects_after(self.ui_reboot_restart, dev, mac, uuid)

        # An NCP reset: booted and provisioned again, the device reconnects, the next command arrives.
        # From here on the NCP's connection-opened events stop after the connection byte.
        self.assertEqual("ok", self.cli("ble", "opened", "9").strip())
        before = len(self.ble_log(10 ** 6).splitlines())
        commands = len(self.kit_rx(mac, "0027"))
        self.assertEqual("ok", self.cli("ble", "reset").strip())
        self.wait_for("the provisioner started again after the NCP reset",
                      lambda: any(l.endswith(" rx 20 00 15 00") for l in self.ble_log(10 ** 6).splitlines()[before:]),
                      60)
        self.cli("cloud", "send", "--dev", dev, "5", json.dumps({"cid": uuid, "dps": {"1": True}}))
        self.wait_for("the command after the NCP reset", lambda: len(self.kit_rx(mac, "0027")) > commands, 120)
        self.assertEqual("00000000010101000101", self.kit_rx(mac, "0027")[commands])
        self.assertIn(" tx A0 09 08 00 ", "\n".join(self.ble_log(10 ** 6).splitlines()[before:]))
        self.assertNotIn("shorter than its fields skipped", self.kora_text())
        self.cli("cloud", "send", "--dev", dev, "200", '{"type":2,"time":120}')
        # A device of advanced encryption: the certificate steps first, then pairing.
        out = self.cli("ble", "kit", "add", "lock", "advc", "1", "--cloud-state", self.env["PANEL_CLOUD_STATE"]).split()
        mac2, uuid2 = out[1], out[2]
        self.wait_for("the advanced-encryption device bound", lambda: any(
            d["id"] == uuid2 for d in json.loads(self.cli("cloud", "devices", "--json"))["devices"]), 120)
        log = self.ble_log(10 ** 6)
        for step in ("cert1 ok", "cert2 ok", "pair ok"):
            self.assertIn(" kit %s %s" % (mac2, step), log)
        self.assertLess(log.index(" kit %s cert2 ok" % mac2), log.index(" kit %s pair ok" % mac2))
        self.assertEqual(1, len(self.api_calls("kora.device.sec.devcert.ppk.validate")))
        self.assertEqual(0, self.ctrl_c())

    def beacon_command(self, dev, value):
        """DP 1 from the cloud reaches the beacon (its frames) and its report of the change the cloud."""
        want = "SUB 06 01 11 %02X" % value
        seen = self.beacon_frames(BEACON["name"]).upper().count(want)
        reported = self.published(4, '"dps":{"1":%s}' % ("true" if value else "false"))
        self.cli("cloud", "send", "--dev", dev, "5", json.dumps({"cid": BEACON["mac"], "dps": {"1": bool(value)}}))
        self.wait_for("DP 1 at the beacon", lambda: self.beacon_frames(BEACON["name"]).upper().count(want) > seen, 60)
        self.wait_for("the beacon's report of DP 1",
                      lambda: self.published(4, '"dps":{"1":%s}' % ("true" if value else "false")) > reported, 30)

    def test_beacon_stays_paired_when_its_requests_come_again(self):
        dev = self.start_paired()
        mac, name = BEACON["mac"], BEACON["name"]
        made = json.loads(self.cli("cloud", "beacon", "--gen", "v2", "--mac", mac, "--local-key", BEACON["key"],
                                   "--pid", BEACON["pid"]))
        self.assertEqual(mac, made["mac"])
        self.assertTrue(self.beacon("add", "v2", name, "mac=" + mac, "key=" + BEACON["key"],
                                    "pid=" + BEACON["pid"]).startswith("ok"))
        frames = lambda: self.beacon_frames(name)  # noqa: E731
        preactive = lambda: sum(mac in (r.get("body") or "") for r in self.api_calls("kora.device.blu.preactive"))  # noqa: E731
        joins = lambda: sum(mac in (r.get("body") or "") for r in self.api_calls("kora.device.ble.mesh.join"))  # noqa: E731

        # The join; then the device reset: a new random, paired anew (asked and bound again).
        self.open_bt_window(dev)
        self.pair_until(BEACON, lambda: frames().count("rx pair message node 0010") == 1)
        self.wait_for("the beacon bound", lambda: joins() == 1 and self.bound_device(mac), 60)
        self.beacon("reset", name)
        self.open_bt_window(dev)
        self.pair_until(BEACON, lambda: frames().count("rx pair message node 0010") == 2)
        self.wait_for("the beacon bound again", lambda: joins() == 2, 60)
        self.assertEqual(2, preactive())

        # Its request again after pairing, then its first request (before that join) as it was:
        # each answered with its pair message; nothing asked, nothing lost.
        self.open_bt_window(dev)
        for send in (("pair", name), ("replay", name, "request", "0")):
            answered = frames().count("rx pair message: paired node 0010")
            self.pair_until(BEACON, lambda: frames().count("rx pair message: paired node 0010") > answered, send)
        self.assertEqual((2, 2), (preactive(), joins()))
        self.assertNotIn("rx pair message ignored", frames())
        self.assertEqual(0, self.kora_count("kora_gw_beacon_send fail, no found dev"))
        self.assertIn("%s v2 %s 0010 1 " % (name, mac), self.beacon("list"))

        # A command answered, a press reported.
        self.beacon_command(dev, 1)
        self.beacon("press", name, "2", "value", "42")
        self.wait_for("the press at the cloud", lambda: self.published(4, '"dps":{"2":42}') == 1, 30)

        # The cloud's "dev_reboot": the recorded reboot; the beacon obeys after the new start.
        started = self.kora_count("ble master start success")
        self.up_again(self.cloud_reboot(dev), started)
        self.beacon_command(dev, 0)
        self.assertEqual((2, 2), (preactive(), joins()))
        self.assertEqual(0, self.ctrl_c())


    def test_v1_beacon_stays_paired_when_its_pairing_comes_again(self):
        dev = self.start_paired()
        b, mac, name = V1, V1["mac"], V1["name"]
        made = json.loads(self.cli("cloud", "beacon", "--gen", "v1", "--mac", mac, "--local-key", b["key"],
                                   "--pid", b["pid"]))
        self.assertEqual(mac, made["mac"])
        self.assertTrue(self.beacon("add", "v1", name, "mac=" + mac, "key=" + b["key"],
                                    "pid=" + b["pid"]).startswith("ok"))
        frames = lambda: self.beacon_frames(name)  # noqa: E731
        asked = lambda: sum(mac in (r.get("body") or "") for r in self.api_calls("kora.device.bind.authorize.get"))  # noqa: E731
        keyed = lambda: frames().count("rx unicast cmd 2 seq 0 ")  # noqa: E731

        def obeys(value):
            seen = frames().count("rx unicast cmd 7 ")
            self.cli("cloud", "send", "--dev", dev, "5", json.dumps({"cid": mac, "dps": {"1": bool(value)}}))
            self.wait_for("command 7 at the v1 beacon", lambda: frames().count("rx unicast cmd 7 ") > seen, 60)

        # The join: asked, bound, the key exchange (the join confirm is its last command 3).
        self.open_bt_window(dev)
        self.pair_until(b, lambda: asked() == 1)
        self.wait_for("the v1 beacon bound", lambda: self.bound_device(mac), 60)
        self.wait_for("the key exchange", lambda: frames().count("rx unicast cmd 3 ") >= 2, 30)
        self.assertIn("%s v1 %s 0000 1 " % (name, mac), self.beacon("list"))

        # Its pairing three times more, then its first pairing packet as it was: each heard by the
        # gateway as a pairing it took; nothing asked, nothing dropped, no key sent again.
        self.open_bt_window(dev)
        for send in [("pair", name)] * 3 + [("replay", name, "request", "0")]:
            heard = self.kora_count("pairing taken: kept paired")
            self.pair_until(b, lambda: self.kora_count("pairing taken: kept paired") > heard, send)
        self.assertEqual((1, 1), (asked(), keyed()))
        self.assertEqual(0, self.kora_count("join fail del it"))
        self.assertIsNotNone(self.bound_device(mac))
        self.assertIn("%s v1 %s 0000 1 " % (name, mac), self.beacon("list"))
        obeys(1)

        # Reset: a new pairing, asked and bound again, the key numbered from 0 again; it obeys.
        self.beacon("reset", name)
        self.open_bt_window(dev)
        self.pair_until(b, lambda: asked() == 2)
        self.wait_for("the key exchange again", lambda: keyed() == 2 and frames().count("rx unicast cmd 3 ") >= 4, 60)
        self.wait_for("the v1 beacon paired again", lambda: "%s v1 %s 0000 1 " % (name, mac) in self.beacon("list"), 30)
        self.assertIsNotNone(self.bound_device(mac))
        obeys(0)
        self.assertEqual(0, self.ctrl_c())


if __name__ == "__main__":
    main()
