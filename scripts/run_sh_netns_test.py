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
import signal
import time

from run_sh_harness import RunShCase, main

PLUG = "00158d0000000003"


class RunSh(RunShCase):
    def plug(self):
        out = json.loads(self.cli("cloud", "devices", "--json"))["devices"]
        return next((d for d in out if d["id"] == PLUG), None)

    def plug_frames(self):
        """The frames the plug received, oldest first ("profile cluster src/dst zcl")."""
        out = self.cli("ncp", "zoo", "frames", "plug").strip()
        if not out.startswith("ok"):
            return []
        return [f.strip() for f in out[2:].split(" | ") if f.strip()]

    def test_start_pair_join_the_plug_command_it_and_ctrl_c(self):
        self.start_run_sh()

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
    main()
