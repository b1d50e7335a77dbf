#!/usr/bin/env python3
"""scripts/run.sh as a newcomer runs it, in a network namespace of its own (scripts/netns-run):
start, pair, the one restart after pairing, Zigbee ready, join the plug, command it, its report,
Ctrl-C, and nothing left running.

Usage (CTest): netns-run python3 run_sh_netns_test.py MASTER
The script runs from a copy of scripts/ beside the source tree's tools/, whose build/master is the
MASTER given and whose dependency and build steps do nothing (they are the ones a newcomer's first
run takes), on a root, cloud state and NCP state of the test's own.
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
PLUG = "00158d0000000003"


class RunSh(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("PANEL_TEST_NETNS"):
            self.skipTest("needs a network namespace of its own (scripts/netns-run)")
        base = os.environ.get("PANEL_TEST_TMP") or None
        self.dir = tempfile.mkdtemp(prefix="runsh-", dir=base)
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
                        PANEL_BLE_NCP_STATE=os.path.join(self.dir, "ble"),
                        # A sanitizer build's master: its recorded reboots end it with status 0, as
                        # run.sh expects of a board's reboot, without a leak report at its exit.
                        ASAN_OPTIONS="detect_leaks=0")
        self.lines = []

    def cli(self, tool, *args, check=True):
        path = {"cloud": "tools/cloud/cloud", "ncp": "tools/ncp_sim/ncp"}[tool]
        state = self.env["PANEL_CLOUD_STATE" if tool == "cloud" else "PANEL_NCP_STATE"]
        p = subprocess.run([sys.executable, os.path.join(SOURCE, path), "--state", state, *args],
                           capture_output=True, text=True, timeout=120)
        if check:
            self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        return p.stdout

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
        self.fail("%s within %d s; run.sh said:\n%s" % (what, timeout, "\n".join(self.lines)))

    def plug(self):
        out = json.loads(self.cli("cloud", "devices", "--json"))["devices"]
        return next((d for d in out if d["id"] == PLUG), None)

    def plug_frames(self):
        """The frames the plug received, oldest first ("profile cluster src/dst zcl")."""
        out = self.cli("ncp", "zoo", "frames", "plug").strip()
        if not out.startswith("ok"):
            return []
        return [f.strip() for f in out[2:].split(" | ") if f.strip()]

    def left_running(self):
        """Processes that name one of the test's folders in their command line or environment."""
        out = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            if int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read()
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read()
            except OSError:
                continue
            if self.dir.encode() in cmd or ("PANEL_ROOT=" + self.env["PANEL_ROOT"]).encode() in env.split(b"\0"):
                out.append("%s %s" % (pid, cmd.replace(b"\0", b" ").decode(errors="replace")))
        return out

    def test_start_pair_join_the_plug_command_it_and_ctrl_c(self):
        # Started as a terminal starts it: a process group of its own, which Ctrl-C signals whole.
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

        self.wait_line(r"^cloud: gateway uuid \S+, device id (\S+); pair it with")
        dev = re.search(r"device id (\S+);", next(l for l in self.lines if l.startswith("cloud: gateway uuid"))).group(1)
        self.wait_line(r"^master: root ")
        # The phone app's pairing, once the gateway waits on its direct session.
        self.wait_for("the gateway waiting to be paired",
                      lambda: "error" not in json.loads(self.cli("cloud", "pair", check=False) or "{}"), 90)
        online = self.wait_line(r"^master: online")
        reboot = self.wait_line(r"^master: recorded a reboot .* for the gateway's schema after pairing", online)
        ready = self.wait_line(r"^master: Zigbee ready", reboot)
        self.wait_line(r"^master: online", reboot)

        self.cli("cloud", "send", "--dev", dev, "200", '{"type":1,"time":300}')
        self.wait_for("joining open at the NCP",
                      lambda: self.cli("ncp", "zoo", "join", "plug", check=False).strip() == "ok", 60)
        bound = self.wait_for("the plug bound", self.plug)
        self.assertEqual(("sikoplug", "Metering plug"), (bound["product"], bound["name"]))

        # The On frame among those the plug received after the command (the gateway's own reads and
        # reporting set-up may reach it after the On frame, or before).
        before = len(self.plug_frames())
        self.cli("cloud", "send", "--dev", dev, "5", json.dumps({"cid": PLUG, "dps": {"1": True}}))
        self.wait_for("the On frame at the plug",
                      lambda: any(re.fullmatch(r"0x0104 0x0006 1/1 11..01", f) for f in self.plug_frames()[before:]))
        self.wait_for("the plug's report of on", lambda: (self.plug() or {}).get("values", {}).get("1") is True)
        self.cli("ncp", "zoo", "set", "plug", "1", "0x0006", "0", "0")
        self.wait_for("the plug's report of off", lambda: (self.plug() or {}).get("values", {}).get("1") is False)
        self.assertEqual(1, sum(1 for l in self.lines if l.startswith("master: recorded a reboot")),
                         "one restart in all, after pairing:\n" + "\n".join(self.lines))
        self.assertEqual(1, sum(1 for l in self.lines[ready:] if l.startswith("master: Zigbee ready")))

        os.killpg(self.proc.pid, signal.SIGINT)
        self.assertEqual(0, self.proc.wait(120))
        self.reader.join(10)
        tail = "\n".join(self.lines[-6:])
        self.assertIn("master: stopped normally on Ctrl-C", tail)
        for what in ("stopped the simulated NCP", "stopped the local cloud", "stopped the mosquitto broker"):
            self.assertIn(what, tail)
        deadline = time.monotonic() + 20
        while self.left_running() and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual([], self.left_running())


if __name__ == "__main__":
    MASTER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
