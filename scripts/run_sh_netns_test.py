#!/usr/bin/env python3
"""scripts/run.sh as a newcomer runs it, in a network namespace of its own (scripts/netns-run):
start on a fresh root, pair, the one restart after pairing, Zigbee ready, join the plug, command it,
its report, every thread of the master named (the main thread "master", no name twice), Ctrl-C,
nothing left running, and a console of status lines only.

Usage (CTest): netns-run python3 run_sh_netns_test.py MASTER
The script runs from a copy of scripts/ beside the source tree's tools/, whose build/master is the
MASTER given and whose dependency and build steps do nothing (they are the ones a newcomer's first
run takes), on a root, cloud state and NCP state of the test's own.
"""
import json
import os
import re
import time

from run_sh_harness import RunShCase, main

PLUG = "00158d0000000003"
# The lines run.sh writes on its console: its own and those it writes for the broker, the cloud,
# the simulators and the master.
STATUS = re.compile(r"^(run\.sh|cloud|ncp|ble|master): ")


class RunSh(RunShCase):
    def plug(self):
        return self.bound_device(PLUG)

    def test_start_pair_join_the_plug_command_it_and_ctrl_c(self):
        self.start_run_sh()

        dev, ready = self.pair_until_ready()
        bound = self.zigbee_join(dev, "plug", PLUG)
        self.assertEqual(("sikoplug", "Metering plug"), (bound["product"], bound["name"]))

        # The On frame among those the plug received after the command.
        self.zigbee_command(dev, "plug", PLUG, {"1": True}, r"0x0104 0x0006 1/1 11..01")
        self.wait_for("the plug's report of on", lambda: (self.plug() or {}).get("values", {}).get("1") is True)
        self.cli("ncp", "zoo", "set", "plug", "1", "0x0006", "0", "0")
        self.wait_for("the plug's report of off", lambda: (self.plug() or {}).get("values", {}).get("1") is False)
        self.assertEqual(1, sum(1 for l in self.lines if l.startswith("master: recorded a reboot")),
                         "one restart in all, after pairing:\n" + "\n".join(self.lines))
        self.assertEqual(1, sum(1 for l in self.lines[ready:] if l.startswith("master: Zigbee ready")))
        # Every thread but the main one carries a name of its own (a thread left unnamed shows the
        # name of the thread that started it).
        names = self.master_threads()
        self.assertIn("zb_host_thrd", names)
        self.assertEqual("master", names[0], names)
        self.assertEqual([], sorted({n for n in names if names.count(n) > 1}), names)

        self.assertEqual(0, self.ctrl_c())
        self.reader.join(10)
        tail = "\n".join(self.lines[-6:])
        self.assertIn("master: stopped on Ctrl-C as it should", tail)
        # The console holds the status lines of run.sh and of what it started, nothing of the
        # master's own log (it is in the log file) and no error of a log not written yet.
        console = "\n".join(self.lines)
        self.assertNotIn("No such file", console)
        self.assertEqual([], [l for l in self.lines if not STATUS.match(l)], console)
        self.assertIn("Uplog Info Not Exist!", self.kora_text(), "the master's first lines are in its log")
        for what in ("stopped the simulated NCP", "stopped the local cloud", "stopped the mosquitto broker"):
            self.assertIn(what, tail)
        deadline = time.monotonic() + 20
        while self.left_running() and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual([], self.left_running())


if __name__ == "__main__":
    main()
