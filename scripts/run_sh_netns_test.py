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
root refused, naming that root (the same gateway), as is a root on the simulator states of a running
run, the first run unharmed; a copy of a stopped root and a root whose pid file names a pid that is
gone, another program or a run.sh of another root start. And a master that ends at once: its starts
spaced out (1, 2, 4 ... s), the count begun again by a start that ran long enough, the run stopped
naming the last cause once the delays are used up, Ctrl-C during a wait. And no README command ends
a process by its name.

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
import unittest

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

    def test_a_paired_panel_in_engineering_mode_is_never_told_to_pair(self):
        """Paired, then ten presses: run.sh, `cloud state`, `cloud events` and `cloud pair` say
        what is true (paired; offline in engineering mode), `cloud pair` sends nothing, and Ctrl-C
        there reads as the master's own stop, at this run and at the next one on the root."""
        self.start_run_sh()
        dev, _ = self.pair_until_ready()
        self.press_ten_times()
        switched = self.wait_line(r"^master: ended to switch to engineering mode", 0, 60)
        self.wait_line(r"^master: in engineering mode", switched, 120)
        self.wait_line(r"^cloud: paired; offline in engineering mode", switched, 60)
        uuid = re.search(r"gateway uuid (\S+),", next(l for l in self.lines if l.startswith("cloud: gateway uuid"))).group(1)
        self.wait_for("the paired gateway's direct session in engineering mode",
                      lambda: json.loads(self.cli("cloud", "state", "--json"))["devices"][uuid]["engineering_offline"], 120)
        tokens = len([r for r in self.records("mqtt") if r.get("protocol") == 46])
        for args in ((), ("--uuid", uuid)):
            with self.subTest(pair=args):
                err = json.loads(self.cli("cloud", "pair", *args, check=False))["error"]
                self.assertIn("is paired; offline in engineering mode", err)
        self.assertEqual(tokens, len([r for r in self.records("mqtt") if r.get("protocol") == 46]), "a token was sent")
        self.assertIn("no: paired; offline in engineering mode", self.cli("cloud", "state", "--text"))
        evs = [e for e in self.events() if e["gateway"] == dev]
        paired = max(i for i, e in enumerate(evs) if e["kind"] == "paired")
        self.assertEqual([], [e for e in evs[paired:] if e["kind"] == "waiting"], evs)
        self.assertTrue(any(e["text"].startswith("paired; offline in engineering mode") for e in evs[paired:]), evs)
        self.assertNotIn("it goes online by itself", "\n".join(self.lines))
        self.ctrl_c_ends_everything()
        # The next run on the root starts in engineering mode: its first line says so.
        self.lines = []
        self.start_run_sh()
        self.wait_line(r"^cloud: gateway uuid \S+, device id \S+; paired; offline in engineering mode", 0, 120)
        self.wait_line(r"^master: in engineering mode", 0, 180)
        self.assertNotIn("it goes online by itself", "\n".join(self.lines))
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

    def events(self):
        """What the cloud saw of the gateways (`cloud events`), oldest first."""
        return json.loads(self.cli("cloud", "events"))["events"]

    def sims(self):
        """The pids of the simulators serving this test's states."""
        out = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().decode(errors="replace")
            except OSError:
                continue
            if "_sim.py\0--serve" in cmd and self.dir in cmd:
                out.append(int(pid))
        return sorted(out)

    def test_a_copy_of_a_running_root_is_refused_and_the_file_of_a_killed_run_is_no_run(self):
        self.start_run_sh()
        root = self.env["PANEL_ROOT"]
        self.wait_line(r"^master: Zigbee ready")  # the last line the run has to say
        # The gateway on its direct session at the cloud, waiting to be paired.
        self.wait_for("the gateway's session at the cloud", lambda: "waiting" in [e["kind"] for e in self.events()], 120)
        master = self.master_pid()
        with open(os.path.join(root, "run", "master.pid")) as f:
            self.assertEqual(master, f.read().strip(), "run.sh's pid file names its master")
        self.assertIn("master: root %s, pid %s (in %s/run/master.pid), log " % (root, master, root), "\n".join(self.lines))
        own = ("--no-cloud", "--no-ncp-sim", "--no-ble-ncp-sim")
        # A copy of the running root, its pid file with it (it names the run.sh of the other root):
        # the same gateway, refused with or without the cloud and the simulators. And a fresh root on
        # the simulator states the first run's simulators serve.
        copy = os.path.join(self.dir, "rootfs-copy")
        subprocess.run(["cp", "-a", root, copy], check=True, timeout=120)
        with open(os.path.join(copy, "run.sh.pid")) as f:
            self.assertEqual(str(self.proc.pid), f.read().strip())
        fresh = os.path.join(self.dir, "rootfs-fresh")
        said, sims = len(self.lines), self.sims()
        links = [os.readlink(os.path.join(root, "dev", t)) for t in ("ttyS1", "ttyS2")]
        self.assertEqual(2, len(sims), self.run_processes())
        run_sh = os.path.join(self.tree, "scripts", "run.sh")
        for where, args, refusal in (
                (copy, (), "already runs from the root %s (run.sh pid %d)"),
                (copy, own, "already runs from the root %s (run.sh pid %d)"),
                (fresh, ("--no-cloud",), "already serves the root %s (run.sh pid %d)")):
            with self.subTest(root=os.path.basename(where), args=args):
                p = subprocess.run(["bash", run_sh, *args], env=dict(self.env, PANEL_ROOT=where), stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, timeout=120)
                self.assertEqual(1, p.returncode, p.stdout)
                self.assertIn("run.sh: not started: ", p.stdout)
                self.assertIn(refusal % (root, self.proc.pid), p.stdout)
                self.assertEqual([], [l for l in p.stdout.splitlines() if not l.startswith("run.sh: ")], p.stdout)
        self.assertFalse(os.path.exists(os.path.join(fresh, "run.sh.pid")))
        # The first run unharmed: its master the same process, its simulators and lines, its cloud.
        self.assertEqual(master, self.master_pid())
        with open(os.path.join(root, "run", "master.pid")) as f:
            self.assertEqual(master, f.read().strip())
        self.assertEqual(sims, self.sims())
        self.assertEqual(links, [os.readlink(os.path.join(root, "dev", t)) for t in ("ttyS1", "ttyS2")])
        self.cli("cloud", "state")
        self.assertEqual(self.lines[said:], [], "the first run.sh said more")
        # A pid file that names the running run.sh, of another root, in a root of another gateway:
        # no run of that root.
        other = os.path.join(self.dir, "rootfs-other")
        os.makedirs(other)
        with open(os.path.join(other, "run.sh.pid"), "w") as f:
            f.write("%d\n" % self.proc.pid)
        rc, lines = self.run_sh(other, *own)
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertIn("master: root %s," % other, "\n".join(lines))
        self.assertEqual(master, self.master_pid(), "the first run's master untouched")
        # The running root itself is still refused.
        second = subprocess.run(["bash", run_sh, *own], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        self.assertEqual(1, second.returncode, second.stdout)
        self.assertIn("run.sh: already running (pid %d)" % self.proc.pid, second.stdout)
        self.assertEqual([], [e for e in self.events() if "took over" in e["text"]])
        self.assertEqual(master, self.master_pid())
        self.ctrl_c_ends_everything()
        self.assertFalse(os.path.exists(os.path.join(root, "run", "master.pid")))

        # The copy of a root that no longer runs starts (its pid file names the run.sh that ended).
        rc, lines = self.run_sh(copy, *own)
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertIn("master: root %s," % copy, "\n".join(lines))
        self.assertIn("master: stopped on Ctrl-C as it should", "\n".join(lines))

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


# A master that ends at once, each start as the root's "plan" says (one line a start: the seconds
# it runs, then how it ends: "reboot", a reboot the UI asked for; "switch", the key's mode switch;
# "job", a sub-device replacement job's step; no line: "0 reboot"). Each start appends its
# monotonic time to the root's "starts".
STAND_IN = r"""#!/bin/bash
root=$PANEL_ROOT
read -r up _ </proc/uptime
echo "$up" >>"$root/starts"
n=$(wc -l <"$root/starts")
read -r secs how < <(sed -n "${n}p" "$root/plan" 2>/dev/null; echo)
echo "stand-in master: start $n"
case ${how:-} in
  stop-*)
    # Its Ctrl-C stop: the stores' line (unless -nolog), then its process group, itself with it,
    # ended by the signal named.
    sig=${how#stop-}
    sig=${sig%-nolog}
    trap '[[ $how == *-nolog ]] || echo "[x] stores synced and closed: key-value store, 0 record databases"; kill -$sig 0' INT
    echo ready >"$root/ready"
    sleep "${secs:-600}" &
    wait $!
    exit 0 ;;
esac
sleep "${secs:-0}"
case ${how:-reboot} in
  reboot) echo "[x] system command [set_reboot] from ui2master"; mkdir -p "$root/pc"; echo reboot >>"$root/pc/commands.log" ;;
  switch) echo "[x] switch mode............" ;;
  job) echo "[x][dev_replace.cpp:79] enter reboot." ;;
esac
exit 0
"""


class RunShRestarts(RunShCase):
    """A master that ends at once and asks to be started again: the starts are spaced out (1, 2,
    4 ... s by default), a start that ran long enough begins the count again, the run stops after
    the delays are used up and names the last cause; Ctrl-C ends it during a wait."""
    OWN = ("--no-cloud", "--no-ncp-sim", "--no-ble-ncp-sim")

    def setUp(self):
        super().setUp()
        master = os.path.join(self.tree, "build", "master")
        os.remove(master)
        with open(master, "w") as f:
            f.write(STAND_IN)
        os.chmod(master, 0o755)
        os.makedirs(self.env["PANEL_ROOT"])

    def start_run_sh(self, plan=(), **env):
        with open(os.path.join(self.env["PANEL_ROOT"], "plan"), "w") as f:
            f.write("".join(l + "\n" for l in plan))
        self.env.update(env)
        super().start_run_sh(*self.OWN)

    def starts(self):
        try:
            with open(os.path.join(self.env["PANEL_ROOT"], "starts")) as f:
                return [float(l) for l in f]
        except OSError:
            return []

    def waits(self):
        """The delays run.sh announced, in seconds."""
        return [float(m.group(1)) for m in map(re.compile(r"^master: it ended .*: starting it again in ([0-9.]+) s "
                                                          r"\(Ctrl-C ends the run\)$").match, self.lines) if m]

    def test_the_default_delays_and_ctrl_c_in_a_wait(self):
        self.start_run_sh()
        self.wait_line(r"starting it again in 4 s \(Ctrl-C ends the run\)$", 0, 120)
        self.assertEqual([1, 2, 4], self.waits(), "\n".join(self.lines))
        starts = self.starts()
        self.assertEqual(3, len(starts), "\n".join(self.lines))
        # The starts at least the delays apart (no upper bound: a loaded machine is slower).
        self.assertGreaterEqual(starts[1] - starts[0], 1.0)
        self.assertGreaterEqual(starts[2] - starts[1], 2.0)
        self.assertRegex(self.lines[-2], r"^master: recorded a reboot \(reboot\) for a reboot the UI asked for; "
                                         r"starting it again, as the board would boot$")
        self.assertRegex(self.lines[-1], r"^master: it ended [0-9.]+ s after its start, a quick end \(within 5 s\), 3 in a row: ")
        self.assertEqual(0, self.ctrl_c())
        self.reader.join(10)
        self.assertIn("master: not started again: Ctrl-C came first", self.lines[-3:], "\n".join(self.lines))
        self.assertEqual(3, len(self.starts()))
        self.assertFalse(os.path.exists(os.path.join(self.env["PANEL_ROOT"], "run.sh.pid")))

    def test_ctrl_c_ends_a_long_wait(self):
        self.start_run_sh(PANEL_RESTART_BACKOFF="600")
        self.wait_line(r"starting it again in 600 s \(Ctrl-C ends the run\)$", 0, 120)
        self.assertEqual(0, self.ctrl_c(120))  # well before the 600 s
        self.reader.join(10)
        self.assertIn("master: not started again: Ctrl-C came first", self.lines[-3:], "\n".join(self.lines))
        self.assertEqual(1, len(self.starts()))

    def test_a_long_start_begins_the_count_again_and_the_run_stops_naming_the_last_cause(self):
        # Quick: within 5 s; the third start runs 6 s. Every kind of end that asks for a new start.
        plan = ["0 reboot", "0 switch", "6 reboot", "0 job", "0 reboot", "0 reboot", "0 switch"]
        self.start_run_sh(plan, PANEL_RESTART_BACKOFF="0.2 0.4 0.8", PANEL_RESTART_QUICK="5")
        rc = self.proc.wait(120)
        self.reader.join(10)
        said = "\n".join(self.lines)
        self.assertEqual(1, rc, said)
        self.assertEqual([0.2, 0.4, 0.2, 0.4, 0.8], self.waits(), said)
        self.assertEqual(7, len(self.starts()), said)
        self.assertEqual(7, sum(1 for l in self.lines if l.startswith("master: root ")), said)
        self.assertEqual(["master: not started again: it ended within 5 s of its start 4 times in a row, the last "
                          "time for a switch to engineering mode (ten presses of the key) (see its log %s/tmp/kora.log)"
                          % self.env["PANEL_ROOT"]], [l for l in self.lines if l.startswith("master: not started")], said)
        self.assertIn("master: ended for the sub-device replacement job: it ended the process", said)
        self.assertEqual([], [l for l in self.lines if not STATUS.match(l)], said)
        gaps = [b - a for a, b in zip(self.starts(), self.starts()[1:])]
        for gap, least in zip(gaps, [0.2, 0.4, 6, 0.2, 0.4, 0.8]):
            self.assertGreaterEqual(gap, least - 0.01, gaps)
        for name in ("run.sh.pid", "run/master.pid"):
            self.assertFalse(os.path.exists(os.path.join(self.env["PANEL_ROOT"], name)), name)
        deadline = time.monotonic() + 20
        while self.left_running() and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual([], self.left_running())

    def test_ctrl_c_reads_the_masters_own_stop_whichever_signal_ends_it(self):
        """The master's stop signals its group with SIGKILL or SIGTERM, by turns: either one after
        its "stores synced and closed" line is its own stop; without the line it is not."""
        root = self.env["PANEL_ROOT"]
        for sig, logged, want in [
                ("KILL", True, "master: stopped on Ctrl-C as it should"),
                ("TERM", True, "master: stopped on Ctrl-C as it should"),
                ("TERM", False, "master: ended by SIGTERM after Ctrl-C, not by its own stop"),
                ("KILL", False, "master: ended by SIGKILL after Ctrl-C, not by its own stop")]:
            with self.subTest(sig=sig, logged=logged):
                for f in ("starts", "ready", os.path.join("tmp", "kora.log")):
                    if os.path.exists(os.path.join(root, f)):
                        os.unlink(os.path.join(root, f))
                self.lines = []
                self.start_run_sh(["600 stop-%s%s" % (sig, "" if logged else "-nolog")])
                self.wait_for("the stand-in's stop set", lambda: os.path.exists(os.path.join(root, "ready")), 60)
                self.assertEqual(0, self.ctrl_c())
                self.reader.join(10)
                said = "\n".join(self.lines)
                ends = [l for l in self.lines if l.startswith("master: stopped") or l.startswith("master: ended")]
                self.assertEqual(1, len(ends), said)
                self.assertTrue(ends[0].startswith(want), said)

    def test_a_read_only_root_is_named_with_its_cause(self):
        """A root on a read-only file system (a read-only bind mount in a mount namespace of the
        run's own), and one that cannot be made below it: run.sh names the root and the cause and
        starts nothing."""
        root = self.env["PANEL_ROOT"]
        for what, run_root, want in [
                ("the root itself", root, "run.sh: not started: the root %s cannot be written: Read-only file system"),
                ("a root to be made in it", os.path.join(root, "below"),
                 "run.sh: not started: the root %s cannot be made: Read-only file system")]:
            with self.subTest(what):
                script = 'mount --bind -o ro "$1" "$1" && exec bash "$2" "${@:3}"'
                p = subprocess.run(["unshare", "-m", "--propagation", "private", "bash", "-c", script, "run", root,
                                    os.path.join(self.tree, "scripts", "run.sh"), *self.OWN],
                                   env=dict(self.env, PANEL_ROOT=run_root), stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, timeout=60)
                self.assertEqual(1, p.returncode, p.stdout)
                said = [l for l in p.stdout.splitlines() if l]
                self.assertEqual(1, len(said), p.stdout)
                self.assertTrue(said[0].startswith(want % run_root), p.stdout)
                self.assertEqual([], self.starts())

    def test_a_bad_setting_is_refused(self):
        for name, value in (("PANEL_RESTART_BACKOFF", "1 x"), ("PANEL_RESTART_QUICK", "-1")):
            with self.subTest(name):
                p = subprocess.run(["bash", os.path.join(self.tree, "scripts", "run.sh"), *self.OWN],
                                   env=dict(self.env, **{name: value}), stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, timeout=60)
                self.assertEqual(2, p.returncode, p.stdout)
                self.assertIn("run.sh: %s: " % name, p.stdout)
                self.assertEqual([], self.starts())


# What ends a process by its name in a command: pkill and killall, kill of what pgrep or pidof
# find. Text is taken with its line breaks and indentation folded, as a wrapped command reads.
BY_NAME = [re.compile(p) for p in (r"\b(pkill|killall)\b", r"\bkill\b[^`]{0,80}?[$`(]\(?\s*(pgrep|pidof)\b",
                                    r"\b(pgrep|pidof)\b[^`|]{0,80}\|\s*xargs\s+(\S+\s+)?kill\b")]


def kills_by_name(text):
    flat = re.sub(r"\s*\n\s*", " ", text)
    return [m.group(0) for r in BY_NAME for m in r.finditer(flat)]


class ReadmeCommands(unittest.TestCase):
    """No README command ends a process by its name: a PC may run other gateways beside this one,
    and a name matches their masters too. Commands end a process by its pid."""

    def test_the_check_itself(self):
        # The forms it must find, written with {_} inside each command's name so that no such command
        # stands in our sources.
        for form in ("`kill\n     -KILL $(p{_}grep -x master)`", "`p{_}kill -x master`", "kill{_}all master",
                     "`p{_}grep master | xargs kill`", "kill -9 `pid{_}of master`",
                     "`kill -INT $(pid{_}of -s master)`"):
            text = form.format(_="")
            with self.subTest(text):
                self.assertTrue(kills_by_name(text))
        for text in ("`kill -KILL $(cat build/rootfs/run/master.pid)`", "`lanns stop gwN` kills the master (SIGKILL)",
                     "`pgrep -a master` lists the masters", "a kill of the master; pgrep finds it"):
            with self.subTest(text):
                self.assertEqual([], kills_by_name(text))

    def test_no_readme_command_ends_a_process_by_its_name(self):
        found = []
        for top, dirs, files in os.walk(SOURCE):
            dirs[:] = [d for d in dirs if not d.startswith(("build", ".", "npm-peers")) and d != "node_modules"]
            for name in files:
                if name.upper().startswith("README"):
                    path = os.path.join(top, name)
                    with open(path, errors="replace") as f:
                        found += ["%s: %s" % (os.path.relpath(path, SOURCE), k) for k in kills_by_name(f.read())]
        self.assertEqual([], found)


if __name__ == "__main__":
    main()
