#!/usr/bin/env python3
"""Bluetooth on the PC, as scripts/run.sh runs it, in a network namespace of its own
(scripts/netns-run): the master on the simulated Bluetooth NCP, a phone that finds the panel's
advertising, reads its device information, is refused with a wrong device id and for a replayed
frame, pairs, hands over a network without a token (stored, nothing activates) and then a pairing
token from the local cloud alone (as a wired panel takes it): the panel activates, goes online,
tells the phone (0x0022, 0x001E), stops advertising and drops the phone; then an NCP reset
mid-run, after which the host boots the NCP and starts its provisioner again.

Usage (CTest): netns-run python3 ble_e2e_netns_test.py MASTER
"""
import json
import os
import shutil
import signal
import time

from run_sh_harness import RunShCase, main


class BleE2e(RunShCase):
    def setUp(self):
        super().setUp()
        keep = os.environ.get("PANEL_BLE_E2E_KEEP")  # a folder to copy the logs into, for a look after the test
        if keep:
            self.addCleanup(lambda: [shutil.copy(p, keep) for p in (
                os.path.join(self.env["PANEL_BLE_NCP_STATE"], "ble.log"),
                os.path.join(self.env["PANEL_ROOT"], "tmp", "kora.log")) if os.path.exists(p)])

    def phone(self, *args):
        out = self.cli("ble", "phone", *args, check=False).strip()
        return json.loads(out) if out.startswith("{") else {"error": out}

    def failure_note(self):
        return "\nble log tail:\n" + self.ble_log(40)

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
        time.sleep(3)  # what the panel would start from it: nothing reaches the cloud
        self.assertFalse(self.activated())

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
        log = self.ble_log(100000)
        self.assertNotIn(token, log)
        self.assertNotIn("secret-pw", log)

        # An NCP reset mid-run: the host runs its boot and provisioner sequences again.
        before = len(self.ble_log(10 ** 6).splitlines())
        self.assertEqual("ok", self.cli("ble", "reset").strip())
        self.wait_for("the provisioner started again after the NCP reset",
                      lambda: any(l.endswith(" rx 20 00 15 00") for l in self.ble_log(10 ** 6).splitlines()[before:]),
                      60)

        os.killpg(self.proc.pid, signal.SIGINT)
        self.assertEqual(0, self.proc.wait(120))
        self.reader.join(10)
        self.assertIn("stopped the simulated Bluetooth NCP", "\n".join(self.lines[-8:]))


if __name__ == "__main__":
    main()
