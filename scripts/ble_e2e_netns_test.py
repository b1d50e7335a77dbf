#!/usr/bin/env python3
"""Bluetooth on the PC, as scripts/run.sh runs it, in a network namespace of its own
(scripts/netns-run): the master on the simulated Bluetooth NCP, a phone that finds the panel's
advertising, reads its device information, is refused with a wrong device id and for a replayed
frame, pairs, hands over a network without a token (stored, nothing activates) and then one with a
pairing token from the local cloud (a wired panel takes it alone): the panel activates, goes online, tells the phone (0x0022,
0x001E), stops advertising and drops the phone.

Usage (CTest): netns-run python3 ble_e2e_netns_test.py MASTER
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
MASTER = None


class BleE2e(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("PANEL_TEST_NETNS"):
            self.skipTest("needs a network namespace of its own (scripts/netns-run)")
        base = os.environ.get("PANEL_TEST_TMP") or None
        self.dir = tempfile.mkdtemp(prefix="ble-e2e-", dir=base)
        self.addCleanup(shutil.rmtree, self.dir, True)
        tree = os.path.join(self.dir, "tree")
        os.makedirs(os.path.join(tree, "build"))
        shutil.copytree(HERE, os.path.join(tree, "scripts"))
        for step in ("install-deps.sh", "build.sh"):
            with open(os.path.join(tree, "scripts", step), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
        os.symlink(os.path.join(SOURCE, "tools"), os.path.join(tree, "tools"))
        os.symlink(MASTER, os.path.join(tree, "build", "master"))
        self.tree = tree
        self.env = dict(os.environ, PANEL_ROOT=os.path.join(self.dir, "rootfs"),
                        PANEL_CLOUD_STATE=os.path.join(self.dir, "cloud"), PANEL_NCP_STATE=os.path.join(self.dir, "ncp"),
                        PANEL_BLE_NCP_STATE=os.path.join(self.dir, "ble"), ASAN_OPTIONS="detect_leaks=0")
        self.lines = []
        keep = os.environ.get("PANEL_BLE_E2E_KEEP")  # a folder to copy the logs into, for a look after the test
        if keep:
            self.addCleanup(lambda: [shutil.copy(p, keep) for p in (
                os.path.join(self.env["PANEL_BLE_NCP_STATE"], "ble.log"),
                os.path.join(self.env["PANEL_ROOT"], "tmp", "kora.log")) if os.path.exists(p)])

    def cli(self, tool, *args, check=True):
        path = {"cloud": "tools/cloud/cloud", "ble": "tools/ble_ncp_sim/ble"}[tool]
        state = self.env["PANEL_CLOUD_STATE" if tool == "cloud" else "PANEL_BLE_NCP_STATE"]
        p = subprocess.run([sys.executable, os.path.join(SOURCE, path), "--state", state, *args],
                           capture_output=True, text=True, timeout=120)
        if check:
            self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        return p.stdout.strip()

    def phone(self, *args):
        out = self.cli("ble", "phone", *args, check=False)
        return json.loads(out) if out.startswith("{") else {"error": out}

    def wait_line(self, pattern, after=0, timeout=240):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for i, l in enumerate(self.lines[after:], after):
                if re.search(pattern, l):
                    return i
            if self.proc.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.2)
        self.fail("no line /%s/ from run.sh within %d s:\n%s" % (pattern, timeout, "\n".join(self.lines)))

    def wait_for(self, what, fn, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = fn()
            if got:
                return got
            time.sleep(0.5)
        self.fail("%s within %d s; run.sh said:\n%s\nble log tail:\n%s" % (what, timeout, "\n".join(self.lines),
                                                                         self.ble_log(40)))

    def ble_log(self, n):
        try:
            with open(os.path.join(self.env["PANEL_BLE_NCP_STATE"], "ble.log")) as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return ""

    def activated(self):
        devs = json.loads(self.cli("cloud", "state", "--json"))["devices"]
        return all(d.get("activated") for d in devs.values()) and bool(devs)

    def test_phone_pairs_and_configures_the_panel(self):
        self.proc = subprocess.Popen(["bash", os.path.join(self.tree, "scripts", "run.sh")], env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

        def read():
            for line in self.proc.stdout:
                self.lines.append(line.rstrip("\n"))
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()

        def stop():
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        self.addCleanup(stop)

        self.wait_line(r"^ble: simulated Bluetooth NCP on ")
        self.wait_line(r"^master: root ")
        with open(os.path.join(self.env["PANEL_ROOT"], "appconfigs", "ble_ncp.json")) as f:
            self.assertEqual({"device": "/dev/ttyS2"}, json.load(f))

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

        token = self.cli("cloud", "token")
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

        os.killpg(self.proc.pid, signal.SIGINT)
        self.assertEqual(0, self.proc.wait(120))
        self.reader.join(10)
        self.assertIn("stopped the simulated Bluetooth NCP", "\n".join(self.lines[-8:]))


if __name__ == "__main__":
    MASTER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
