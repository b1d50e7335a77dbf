#!/usr/bin/env python3
"""scripts/run.sh as a newcomer runs it, in a network namespace of its own (scripts/netns-run):
start on a fresh root, pair, the one restart after pairing, Zigbee ready, join the plug, command it,
its report, every thread of the master named (the main thread "master", no name twice), a
sub-device's place moved to the light (its last step ends the master, run.sh starts it again and
it comes online), Ctrl-C, nothing left running, and a console of status lines only. Beside it:
eight starts of a gateway not yet activated on a root of the earlier runs whose wired link is
loopback, each with LAN control on 127.0.0.1:6668 (a LAN client's heartbeat under the preset key
answered) and the SoftAP server on an address of its own; a second run.sh on the running root
refused, the first one unharmed. And the work modes: ten presses of the key, run.sh starts the
master again in engineering mode, its agent answers, Ctrl-C ends everything; the next run starts
in engineering mode and ten presses switch back. And the claim of a root: a copy of a running
root and a root whose pid file names a pid that is gone, or another program, start.

Usage (CTest): netns-run python3 run_sh_netns_test.py MASTER
The script runs from a copy of scripts/ beside the source tree's tools/, whose build/master is the
MASTER given and whose dependency and build steps do nothing (they are the ones a newcomer's first
run takes), on a root, cloud state and NCP state of the test's own.
"""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

from run_sh_harness import SOURCE, RunShCase, main

sys.path.insert(0, os.path.join(SOURCE, "tools", "lan_peer"))
import lan_peer  # noqa: E402

PLUG = "00158d0000000003"
LIGHT = "00158d0000000001"  # a zoo device with the Groups cluster
SOFTAP = "127.0.176.1"  # the SoftAP server's own address on a PC
# The lines run.sh writes on its console: its own and those it writes for the broker, the cloud,
# the simulators and the master.
STATUS = re.compile(r"^(run\.sh|cloud|ncp|ble|master): ")


class RunSh(RunShCase):
    def plug(self):
        return self.bound_device(PLUG)

    def lan_heartbeat(self, host):
        """A LAN client's heartbeat (command 9) to TCP 6668 of host under the preset key of the
        root's identity, as a phone sends it before activation: True once LAN control answers it
        (a TLS server there would not)."""
        with open(os.path.join(self.env["PANEL_ROOT"], "appconfigs", "gw_identity.json")) as f:
            ident = json.load(f)
        try:
            s = lan_peer.Session(host, lan_peer.preset_key(ident["uuid"], ident["authkey"]), timeout=3)
        except OSError:
            return False
        try:
            s.send(9)
            r = s.recv(timeout=3)
        except (OSError, lan_peer.FrameError, ValueError):
            return False
        finally:
            s.close()
        return isinstance(r, tuple) and r[1] == 9 and r[2] == b"\x00" * 4

    def log_since(self, mark):
        text = self.kora_text()
        return text[mark:] if len(text) >= mark else text

    def test_unactivated_starts_lan_control_on_6668_and_a_second_run_refused(self):
        # A root of the earlier runs whose wired link is loopback: LAN control binds 127.0.0.1:6668
        # before activation, where the SoftAP server of "softap_interface": "lo" bound too.
        conf = os.path.join(self.env["PANEL_ROOT"], "appconfigs")
        os.makedirs(conf)
        with open(os.path.join(conf, "wired.json"), "w") as f:
            f.write('{"interface": "lo", "mac": "02:00:00:aa:bb:02"}\n')
        with open(os.path.join(conf, "netcfg.json"), "w") as f:
            f.write('{"softap_interface":"lo"}\n')
        lan = "127.0.0.1"
        self.start_run_sh()
        self.wait_line(r"^master: root ")
        mark = 0
        for start in range(8):
            with self.subTest(start=start):
                self.wait_for("start %d: LAN control answering on %s:6668" % (start, lan),
                              lambda: self.lan_heartbeat(lan), 120)
                since = self.wait_for("start %d: the SoftAP server up" % start, lambda: (lambda t: t if (
                    "Waiting for a remote connection" in t) else None)(self.log_since(mark)), 60)
                self.assertIn("ap netcfg server ip:%s" % SOFTAP, since)
                self.assertIn("Not actived, use linkage addr[%s]" % lan, since)
                self.assertNotIn("bind socket fail", since)
            if start == 3:
                # A second run.sh on this root: refused, and nothing of the first one touched.
                master, said = self.master_pid(), len(self.lines)
                link = os.readlink(os.path.join(self.env["PANEL_ROOT"], "dev", "ttyS1"))
                second = subprocess.run(["bash", os.path.join(self.tree, "scripts", "run.sh")], env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
                self.assertEqual(1, second.returncode, second.stdout)
                self.assertIn("run.sh: already running (pid %d)" % self.proc.pid, second.stdout)
                self.assertNotIn("master:", second.stdout)
                self.assertEqual(master, self.master_pid())
                self.assertEqual(link, os.readlink(os.path.join(self.env["PANEL_ROOT"], "dev", "ttyS1")))
                self.assertTrue(self.lan_heartbeat(lan))
                self.cli("cloud", "state")  # the first run's cloud still answers
                self.assertEqual(self.lines[said:], [], "the first run.sh said more")
            if start < 7:
                mark = len(self.kora_text())
                self.ui_reboot()
        self.assertEqual(7, sum(1 for l in self.lines if l.startswith("master: recorded a reboot")))
        with open(os.path.join(conf, "netcfg.json")) as f:
            self.assertEqual({"softap_interface": "lo", "softap_address": SOFTAP}, json.load(f))
        self.assertEqual(0, self.ctrl_c())
        self.reader.join(10)
        self.assertIn("master: stopped on Ctrl-C as it should", "\n".join(self.lines[-6:]))
        self.assertFalse(os.path.exists(os.path.join(self.env["PANEL_ROOT"], "run.sh.pid")))
        deadline = time.monotonic() + 20
        while self.left_running() and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual([], self.left_running())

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

        # The README's move of a sub-device's place on one gateway, to the light (it has groups):
        # its first step adds the light to groups 1 and 2 and reports eventResult "0"; the last one
        # ends the master, and run.sh starts it again, which comes online.
        self.zigbee_join(dev, "light", LIGHT)
        before = len(self.zoo_frames("light"))
        self.cli("cloud", "send", "--dev", dev, "22", json.dumps({
            "reqType": "zigbee_same_gateway", "event": "d_zigbee_same_gateway_save_local_data", "jobId": 7,
            "gwId": dev, "newSubDevMac": LIGHT, "message": {"action": 0, "groupIds": "1,2"}}))

        def reported():
            out = []
            for r in self.records("api"):
                if r.get("api") == "kora.device.transfer.sub.device.report":
                    try:
                        out.append(json.loads(r["body"]))
                    except (ValueError, KeyError, TypeError):
                        pass
            return [{k: b.get(k) for k in ("jobId", "event", "eventResult")} for b in out if b.get("jobId") == "7"]
        self.assertEqual([{"jobId": "7", "event": "d_zigbee_same_gateway_save_local_data", "eventResult": "0"}],
                         self.wait_for("the report of job 7", reported, 120))
        # Add Group (command 0x00) for groups 1 and 2 at the light.
        adds = [f for f in self.zoo_frames("light")[before:] if re.fullmatch(r"0x0104 0x0004 \S+ [0-9a-f]{4}00(0100|0200)\S*", f, re.I)]
        self.assertEqual(2, len(adds), self.zoo_frames("light")[before:])
        mark = len(self.lines)
        self.cli("cloud", "send", "--dev", dev, "22", json.dumps({
            "reqType": "zigbee_same_gateway", "event": "d_zigbee_same_gateway_transfer_success", "jobId": 7}))
        ended = self.wait_line(r"^master: ended for the sub-device replacement job.*; starting it again", mark, 120)
        self.wait_line(r"^master: online", ended, 180)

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


KEY_PRESS = struct.pack("qqHHi", 0, 0, 1, 28, 1) + struct.pack("qqHHi", 0, 0, 1, 28, 0)


class RunShModes(RunShCase):
    """Engineering mode on a PC: ten presses of the key switch the mode, run.sh starts the master
    again in it, and Ctrl-C ends the run in either mode. And the claim of a root: a copy of a running
    root, or a root whose run.sh was killed, is no run of its own."""

    def setUp(self):
        super().setUp()
        # What the run's programs make of temporary files and folders, to see that none stays.
        self.tmp = os.path.join(self.dir, "tmp")
        os.makedirs(self.tmp)
        self.env["TMPDIR"] = self.tmp

    def press_ten_times(self):
        """Ten short presses into the key FIFO, 0.3 s apart, once the master reads it (a FIFO opens
        for writing without waiting only while a reader has it open)."""
        fifo = os.path.join(self.env["PANEL_ROOT"], "dev", "input", "event1")

        def writer():
            try:
                return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return None
        fd = self.wait_for("the master reading its key", writer, 120)
        try:
            for _ in range(10):
                os.write(fd, KEY_PRESS)
                time.sleep(0.3)
        finally:
            os.close(fd)

    def agent_heartbeat(self):
        """A heartbeat (type 9) to the engineering agent on TCP 6668 of the namespace's eth0:
        True once it answers with its own (return code 0)."""
        frame = struct.pack(">IIII", 0x55AA, 1, 9, 8) + struct.pack(">II", 0, 0xAA55)
        try:
            with socket.create_connection(("10.77.0.2", 6668), timeout=3) as s:
                s.sendall(frame)
                got = b""
                while len(got) < 28:
                    b = s.recv(64)
                    if not b:
                        return False
                    got += b
        except OSError:
            return False
        head, _seq, typ, length, ret = struct.unpack(">IIIII", got[:20])
        return (head, typ, length, ret) == (0x55AA, 9, 12, 0)

    def ctrl_c_ends_everything(self):
        root = self.env["PANEL_ROOT"]
        self.wait_for("the master set for its Ctrl-C stop", lambda: self.stops_on_sigint(root), 120)
        rc = self.ctrl_c()
        self.reader.join(10)
        self.assertEqual(0, rc, "\n".join(self.lines))
        self.assertIn("master: stopped on Ctrl-C as it should", "\n".join(self.lines[-6:]), "\n".join(self.lines))
        self.assertNotIn("the stop has taken", "\n".join(self.lines))
        self.assertFalse(os.path.exists(os.path.join(self.env["PANEL_ROOT"], "run.sh.pid")))
        deadline = time.monotonic() + 20
        while self.left_running() and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual([], self.left_running())
        self.assertEqual([], os.listdir(self.tmp))

    def test_ten_presses_engineering_mode_its_agent_ctrl_c_and_back(self):
        self.start_run_sh()
        self.wait_line(r"^master: root ")
        self.press_ten_times()
        switched = self.wait_line(r"^master: ended to switch to engineering mode \(ten presses of the key\); "
                                  r"starting it again", 0, 60)
        self.wait_line(r"^master: root ", switched, 30)
        self.wait_line(r"^master: in engineering mode", switched, 120)
        self.wait_for("the engineering agent answering a heartbeat", self.agent_heartbeat, 60)
        # Ctrl-C in engineering mode, as in normal mode.
        self.ctrl_c_ends_everything()

        # The stored mode holds at the next run; ten presses switch back to normal mode.
        self.lines = []
        self.start_run_sh()
        self.wait_line(r"^master: in engineering mode", 0, 180)
        self.press_ten_times()
        back = self.wait_line(r"^master: ended to switch to normal mode \(ten presses of the key\); "
                              r"starting it again", 0, 60)
        self.wait_line(r"^master: root ", back, 30)
        self.press_ten_times()  # read again: the normal start is up to its key
        self.wait_line(r"^master: ended to switch to engineering mode", back, 60)
        self.ctrl_c_ends_everything()
        self.assertEqual([], [l for l in self.lines if not STATUS.match(l)], "\n".join(self.lines))

    @staticmethod
    def stops_on_sigint(root):
        """True once a master of the root catches SIGINT (its stop is set up)."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if f.read().strip() != "master":
                        continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if ("PANEL_ROOT=" + root).encode() not in f.read().split(b"\0"):
                        continue
                with open("/proc/%s/status" % pid) as f:
                    caught = next(l for l in f if l.startswith("SigCgt:")).split()[1]
            except (OSError, StopIteration):
                continue
            if int(caught, 16) & (1 << (signal.SIGINT - 1)):
                return True
        return False

    def run_sh(self, root, *args):
        """A second run.sh (on another root) with its lines; ended by Ctrl-C once its master started."""
        env = dict(self.env, PANEL_ROOT=root)
        p = subprocess.Popen(["bash", os.path.join(self.tree, "scripts", "run.sh"), *args], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.addCleanup(lambda: p.poll() is None and (os.killpg(p.pid, signal.SIGKILL), p.wait(10)))
        lines = []
        for line in p.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("master: root "):
                self.wait_for("the master of %s set for its Ctrl-C stop" % root, lambda: self.stops_on_sigint(root), 120)
                os.killpg(p.pid, signal.SIGINT)
        p.wait(120)
        return p.returncode, lines

    def test_a_copy_of_a_running_root_and_the_file_of_a_killed_run_are_no_run(self):
        self.start_run_sh()
        self.wait_line(r"^master: root ")
        master = self.master_pid()
        own = ("--no-cloud", "--no-ncp-sim", "--no-ble-ncp-sim")
        # A copy of the running root, its pid file with it: the pid is a run.sh, of the other root.
        copy = os.path.join(self.dir, "rootfs-copy")
        subprocess.run(["cp", "-a", self.env["PANEL_ROOT"], copy], check=True, timeout=120)
        with open(os.path.join(copy, "run.sh.pid")) as f:
            self.assertEqual(str(self.proc.pid), f.read().strip())
        rc, lines = self.run_sh(copy, *own)
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertFalse([l for l in lines if "already running" in l], "\n".join(lines))
        self.assertIn("master: root %s," % copy, "\n".join(lines))
        self.assertEqual(master, self.master_pid(), "the first run's master untouched")
        # The running root itself is still refused.
        second = subprocess.run(["bash", os.path.join(self.tree, "scripts", "run.sh"), *own], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        self.assertEqual(1, second.returncode, second.stdout)
        self.assertIn("run.sh: already running (pid %d)" % self.proc.pid, second.stdout)
        self.ctrl_c_ends_everything()

        # The pid file of a run.sh killed by SIGKILL: its pid is gone, or another program's now.
        gone = subprocess.Popen(["true"])
        gone.wait()
        for pid, what in ((gone.pid, "a pid that is gone"), (os.getpid(), "a pid of another program")):
            with self.subTest(what):
                stale = os.path.join(self.dir, "rootfs-stale-%d" % pid)
                os.makedirs(stale)
                with open(os.path.join(stale, "run.sh.pid"), "w") as f:
                    f.write("%d\n" % pid)
                rc, lines = self.run_sh(stale, *own)
                said = "\n".join(lines)
                self.assertEqual(0, rc, said)
                self.assertNotIn("already running", said)
                self.assertNotIn("No such file", said)
                self.assertEqual([], [l for l in lines if not STATUS.match(l)], said)
                self.assertIn("master: stopped on Ctrl-C as it should", said)
                self.assertFalse(os.path.exists(os.path.join(stale, "run.sh.pid")))


if __name__ == "__main__":
    main()
