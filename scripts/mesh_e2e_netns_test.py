#!/usr/bin/env python3
"""Bluetooth mesh on the PC, as scripts/run.sh runs it, in a network namespace of its own
(scripts/netns-run): the master on the simulated Bluetooth NCP with a SIG mesh light on its air;
the cloud opens the mesh join, the light is provisioned and bound, commanded from the cloud and
reports, is grouped, kept across a Ctrl-C and the UI's reboot, through an NCP reset and through the
NCP's process killed and started again (a command sent while its line is closed reaches the light
once the line is back; so does one in each of two outages of 15 s and 22 s, 5 s apart), removed,
and provisioned anew.

Usage (CTest): netns-run python3 mesh_e2e_netns_test.py MASTER
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from run_sh_harness import SOURCE, RunShCase, main

sys.path.insert(0, os.path.join(SOURCE, "tools", "ble_ncp_sim"))
import lepcap  # noqa: E402


class MeshE2e(RunShCase):
    def setUp(self):
        super().setUp()
        keep = os.environ.get("PANEL_MESH_E2E_KEEP")  # a folder to copy the logs into, for a look after the test
        if keep:
            self.addCleanup(lambda: [shutil.copy(p, keep) for p in (
                os.path.join(self.env["PANEL_BLE_NCP_STATE"], "ble.log"),
                os.path.join(self.env["PANEL_CLOUD_STATE"], "record.jsonl"),
                os.path.join(self.env["PANEL_ROOT"], "tmp", "kora.log")) if os.path.exists(p)])

    def failure_note(self):
        return "\nble log tail:\n" + self.ble_log(60)

    def mesh(self, *args):
        out = self.cli("ble", "mesh", *args, check=False).strip()
        return json.loads(out) if out[:1] in "[{" and out else {"error": out}

    def light(self):
        nodes = self.mesh("list")
        if isinstance(nodes, dict):
            nodes = nodes.get("nodes", [])
        return next((n for n in nodes if n.get("name") == "light"), None)

    def published(self, protocol, after=0):
        """The data of the gateway's messages of a protocol, from record index `after` on."""
        out = []
        for r in self.records()[after:]:
            if r.get("kind") == "mqtt" and r.get("dir") == "in" and r.get("protocol") == protocol:
                body = r.get("body")
                try:
                    body = json.loads(body) if isinstance(body, str) else body
                except ValueError:
                    continue
                out.append(body.get("data") if isinstance(body, dict) else None)
        return out

    def light_onoff(self):
        """The light's Generic OnOff state (hex) as the simulator recorded it."""
        with open(os.path.join(self.env["PANEL_BLE_NCP_STATE"], "mesh.json")) as f:
            state = json.load(f)["nodes"]["light"]["state"]
        return next((v for e, m, v in state if (e, m) == (0, 0x1000)), None)

    def node_frames(self):
        got = self.mesh("frames", "light")
        return got if isinstance(got, list) else got.get("frames", [])

    def test_join_command_report(self):
        self.start_run_sh()
        self.wait_line(r"^cloud: gateway uuid \S+, device id (\S+); pair it with")
        dev = re.search(r"device id (\S+);", next(l for l in self.lines if l.startswith("cloud: gateway uuid"))).group(1)
        self.wait_line(r"^master: root ")
        self.wait_for("the gateway waiting to be paired",
                      lambda: "error" not in json.loads(self.cli("cloud", "pair", check=False) or "{}"), 90)
        online = self.wait_line(r"^master: online")
        reboot = self.wait_line(r"^master: recorded a reboot .* for the gateway's schema after pairing", online)
        self.wait_line(r"^master: online", reboot)
        # The mesh side of this start has its network (the Bluetooth gateway starts once online).
        self.wait_for("the mesh network set at the NCP", lambda: self.kora_text().count("set mesh info success") >= 2, 90)

        # The join: the cloud opens it, the light beacons, is provisioned and bound as 0008.
        n = len(self.records())
        self.cli("cloud", "send", "--dev", dev, "200", '{"type":2,"time":120}')
        self.wait_for("201 for the mesh join", lambda: self.published(201, n), 30)
        self.cli("ble", "mesh", "add", "light")
        self.wait_for("the light provisioned", lambda: "[0x08]Provision Success" in self.kora_text(), 90)
        self.wait_for("0008 in cloud state", lambda: "0008" in self.cli("cloud", "state"), 90)

        # A command from the cloud: Generic OnOff Set (82 02, on, a TID), its status back (82 04
        # 01), reported as protocol 4.
        onoff = self.command(dev, {"1": True}, r"8202 01 ..", {"1": True})
        self.assertTrue(any(f[0] == "tx" and f[3] == "820401" for f in self.node_frames()), self.node_frames()[-6:])
        # Lightness 500 of 1000: Light Lightness Set 0x8000 (82 4c 00 80, a TID).
        self.command(dev, {"3": 500}, r"824c 0080 ..", None)
        # The light's own vendor report (0xCE) is acknowledged (0xCF) and reported.
        n = len(self.records())
        before = len(self.node_frames())
        self.cli("ble", "mesh", "set", "light", "1", "false")
        self.wait_for("0xCF at the light", lambda: any(f[0] == "rx" and f[3].startswith("cf")
                                                       for f in self.node_frames()[before:]), 30)
        self.wait_for("protocol 4 of off", lambda: self.dps_of("0008", n, {"1": False}), 30)

        # A group: five Subscription Adds (the light's five SIG servers) and 203 success; a group
        # command goes once, to the group address.
        n = len(self.records())
        before = len(self.node_frames())
        self.cli("cloud", "send", "--dev", dev, "202", json.dumps({"action": 0, "cids": ["0008"], "gid": "c001"}))
        (reply,) = self.wait_for("203 of the group", lambda: self.published(203, n), 60)
        self.assertEqual(([0], ["0008"], "c001"), (reply.get("rets"), reply.get("cids"), reply.get("gid")), reply)
        subs = lambda: [f for f in self.node_frames()[before:] if f[0] == "rx" and f[3].startswith("801b")]
        self.wait_for("five Subscription Adds", lambda: len(subs()) >= 5, 30)
        self.assertEqual(5, len(subs()), subs())
        self.assertEqual(["c001"], (self.light() or {}).get("subs"), self.light())
        # The light is on, so the group's Off shows in its state.
        self.command(dev, {"1": True}, r"8202 01 ..", {"1": True})
        self.assertEqual("01", self.light_onoff())
        before = len(self.node_frames())
        self.cli("cloud", "send", "--dev", dev, "5", json.dumps({"cid": "0008", "ctype": 2, "mbid": "c001",
                                                                  "dps": {"1": False}}))
        grp = lambda: [f for f in self.node_frames()[before:] if f[0] == "rx" and f[2] == 0xC001]
        self.wait_for("82 03 to 0xC001", lambda: any(f[3].startswith("820300") for f in grp()), 30)
        self.assertEqual(1, len(grp()), grp())
        self.assertEqual("00", self.light_onoff())

        # tshark reads the run's air with its keys: the configuration, the group and the TID.
        if shutil.which("tshark") and shutil.which("text2pcap"):
            pcap = self.cli("ble", "mesh", "frames").split()[1]
            with open(os.path.join(self.env["PANEL_BLE_NCP_STATE"], "mesh.json")) as f:
                ncp = json.load(f)["ncp"]
            net, app = bytes.fromhex(ncp["netkey"]), bytes.fromhex(ncp["appkey"])
            dev_key = bytes.fromhex(next(d[1] for d in ncp["ddb"] if d[2] == 0x0008))
            out = lepcap.tshark_mesh(pcap, os.path.join(self.dir, "home"), (net, app, ncp["iv_index"]),
                                     [(dev_key, 0x0008, net)])
            for text in ("Config AppKey Add", "Config Model App Bind", "Config Model Subscription Add",
                         "Config Network Transmit Set", "Generic OnOff Set"):
                self.assertIn(text, out)
            self.assertRegex(out, r"TID: %d\b" % int(onoff[3][6:8], 16))

        # Restart: Ctrl-C and run.sh again on the same root and states, then the reboot the UI
        # asks for. The mesh network is kept (no Create Network at the NCP), the light stays
        # provisioned, its IV index too, and it obeys at once.
        self.obeys_on_kept_network(dev, self.ctrl_c_restart, True)
        self.obeys_on_kept_network(dev, self.ui_reboot, False)

        # An NCP reset mid-run: the host boots it again and the next command arrives.
        ble_mark = len(self.ble_log(10 ** 6).splitlines())
        self.assertEqual("ok", self.cli("ble", "reset").strip())
        self.wait_for("the NCP booted again", lambda: any(" rx 20 00 15 00" in l or " rx 20 00 01 01" in l for l in
                                                         self.ble_log(10 ** 6).splitlines()[ble_mark:]), 60)
        self.command(dev, {"1": False}, r"8202 00 ..", {"1": False}, timeout=60)

        # The NCP's process killed and a new one started on the same line 5 s later: the master
        # opens its line again and starts the new NCP, which kept its network (the provisioner's
        # start, then the version read of the command state), in the same master process. A
        # command sent 0.5 s after the kill, while the line is closed, is held: the light gets it
        # once the line is back (within 60 s of the new start) and its status is what the cloud
        # hears; no report of the command's value comes before the light took it.
        master, starts = self.master_pids(), sum(l.startswith("master: root ") for l in self.lines)
        self.assertEqual(1, len(master), master)
        mark = self.kora_text().count("NCP serial line /dev/ttyS2 lost")
        held = self.kora_text().count("held until the NCP takes commands")
        ble_mark = len(self.ble_log(10 ** 6).splitlines())
        n = len(self.records())
        self.restart_ble_sim(5, lambda: self.cli("cloud", "send", "--dev", dev, "5",
                                                 json.dumps({"cid": "0008", "dps": {"1": True}})))
        started = time.monotonic()
        self.assertEqual([], [d for d in self.published(4, n) if isinstance(d, dict) and d.get("cid") == "0008"])
        self.wait_for("the new NCP started by the master", lambda: self.in_order(
            self.ble_log(10 ** 6).splitlines()[ble_mark:], " rx 20 00 15 00", " rx 20 02 FF 00 01 A0"), 60)
        # (The new NCP's air: its log, which the old one's lines precede.)
        held_set = re.compile(r" air tx 0008 820201[0-9a-f]{2}$")
        self.wait_for("the held 8202 01 to the light", lambda: [
            l for l in self.ble_log(10 ** 6).splitlines()[ble_mark:] if held_set.search(l)],
            max(1, 60 - (time.monotonic() - started)))
        self.wait_for("protocol 4 of the held command", lambda: self.dps_of("0008", n, {"1": True}), 30)
        self.assertEqual("01", self.light_onoff())
        text = self.kora_text()
        self.assertGreater(text.count("held until the NCP takes commands"), held)
        self.assertEqual(mark + 1, text.count("NCP serial line /dev/ttyS2 lost"))
        self.assertEqual(mark + 1, text.count("NCP serial line /dev/ttyS2 open again"))
        self.assertEqual((master, starts), (self.master_pids(), sum(l.startswith("master: root ") for l in self.lines)))

        self.two_outages(dev, master, starts)

        # Removal: Config Node Reset, and the light is a new, unprovisioned device again.
        before = len(self.node_frames())
        self.cli("cloud", "send", "--dev", dev, "8", json.dumps({"cid": "0008"}))
        self.wait_for("Config Node Reset at the light",
                      lambda: any(f[0] == "rx" and f[3] == "8049" for f in self.node_frames()[before:]), 60)
        self.wait_for("the light unprovisioned", lambda: (self.light() or {}).get("addr") is None, 30)
        # It beacons anew: once a join window opens, the NCP reports its unprovisioned beacon and
        # the gateway provisions and binds it again, at a new address, and it obeys there.
        uuid = self.light()["uuid"]
        ble_mark = len(self.ble_log(10 ** 6).splitlines())
        provisioned = self.kora_text().count("]Provision Success")
        joins = [r for r in self.records("api") if r.get("api") == "kora.device.ble.mesh.join"]
        n = len(self.records())
        self.cli("cloud", "send", "--dev", dev, "200", '{"type":2,"time":120}')
        self.wait_for("201 for the second mesh join", lambda: self.published(201, n), 30)
        self.wait_for("the reset light's beacon at the NCP",
                      lambda: self.beacons_of(uuid, self.ble_log(10 ** 6).splitlines()[ble_mark:]), 30)
        self.wait_for("the light provisioned again",
                      lambda: self.kora_text().count("]Provision Success") > provisioned, 90)
        self.wait_for("the light bound again", lambda: [r for r in self.records("api")
                                                        if r.get("api") == "kora.device.ble.mesh.join"][len(joins):], 90)
        addr = (self.light() or {}).get("addr")
        self.assertIsNotNone(addr, self.light())
        self.assertNotEqual("0008", addr, "a reset node's address is not given out again")
        self.command(dev, {"1": True}, r"8202 01 ..", {"1": True}, 60, addr)
        self.stop_run_sh()
        self.assertIn("stopped the simulated Bluetooth NCP", "\n".join(self.lines[-8:]))
        self.stop_ble_sim()
        deadline = time.monotonic() + 20
        while self.left_running() and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual([], self.left_running())

    def two_outages(self, dev, master, starts):
        """Two outages of the NCP's process, of 15 s and 22 s, the second 5 s after the first
        ended, with a command 0.5 s into each (off, then on). A command is held at most 30 s, so
        each reaches the light only when the master opens the line again soon after the NCP is
        back (outage after outage): each reaches it once, its status is reported, and no command
        failed for want of its NCP."""
        text = self.kora_text()
        lost, opened = text.count("NCP serial line /dev/ttyS2 lost"), text.count("NCP serial line /dev/ttyS2 open again")
        failed = text.count("not sent within")
        for closed, on, rest in ((15, False, 5), (22, True, 0)):
            value = "01" if on else "00"
            ble_mark, n = len(self.ble_log(10 ** 6).splitlines()), len(self.records())
            sent = []
            self.restart_ble_sim(closed, lambda: sent.append(time.monotonic()) or self.cli(
                "cloud", "send", "--dev", dev, "5", json.dumps({"cid": "0008", "dps": {"1": on}})))
            back = time.monotonic()
            # What the light heard of it, in the NCPs' log (the new one's lines follow the old one's).
            held_set = re.compile(r" air tx 0008 8202%s[0-9a-f]{2}$" % value)
            got = lambda: [l for l in self.ble_log(10 ** 6).splitlines()[ble_mark:] if held_set.search(l)]
            # A held command fails 30 s after its first try: the wait is a hang guard past that.
            self.wait_for("8202 %s at the light after the %d s outage" % (value, closed), got,
                          max(1, 35 - (time.monotonic() - sent[0])))
            self.wait_for("protocol 4 of the command held through the %d s outage" % closed,
                          lambda: self.dps_of("0008", n, {"1": on}), 30)
            self.assertEqual(1, len(got()), got())
            self.assertEqual(value, self.light_onoff())
            time.sleep(max(0, rest - (time.monotonic() - back)))
        text = self.kora_text()
        self.assertEqual(lost + 2, text.count("NCP serial line /dev/ttyS2 lost"))
        self.assertEqual(opened + 2, text.count("NCP serial line /dev/ttyS2 open again"))
        self.assertEqual(failed, text.count("not sent within"))
        self.assertEqual((master, starts), (self.master_pids(), sum(l.startswith("master: root ") for l in self.lines)))

    def obeys_on_kept_network(self, dev, restart, on):
        """A restart of the master (`restart` ends it and starts it again, and gives the index of
        run.sh's line after which the new start's lines come): online and its mesh side up again,
        the light obeys the next command; no Create Network reached the NCP, the light sent no
        unprovisioned beacon that the NCP reported, and the IV index stayed."""
        light = self.light() or {}
        starts = self.kora_text().count("set mesh info success")
        ble_mark = len(self.ble_log(10 ** 6).splitlines())
        self.wait_line(r"^master: online", restart())
        self.wait_for("the mesh network set at the NCP again",
                      lambda: self.kora_text().count("set mesh info success") > starts, 90)
        self.command(dev, {"1": on}, r"8202 %02x .." % on, {"1": on})
        since = self.ble_log(10 ** 6).splitlines()[ble_mark:]
        self.assertEqual([], [l for l in since if re.search(r" rx 20 [0-9A-F]{2} 15 03( |$)", l)])
        self.assertEqual([], self.beacons_of(light.get("uuid"), since))
        self.assertEqual(light.get("iv"), (self.light() or {}).get("iv"))

    @staticmethod
    def in_order(lines, *texts):
        """Whether the texts stand in lines in this order."""
        i = 0
        for l in lines:
            if i < len(texts) and texts[i] in l:
                i += 1
        return i == len(texts)

    def pids_of(self, name):
        """The processes of this test whose command line names `name`."""
        out = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.endswith(name.encode()) for a in cmd) and self.dir.encode() in b" ".join(cmd):
                out.append(int(pid))
        return out

    def master_pids(self):
        return self.pids_of("/build/master")

    def restart_ble_sim(self, gap, meanwhile=None):
        """Kills the simulated Bluetooth NCP (SIGKILL, as a crash) and starts a new one on the same
        state and line `gap` seconds later, as run.sh starts it; the new one ends with the test.
        `meanwhile` runs 0.5 s after the kill, while the line is closed."""
        (pid,) = self.pids_of("ble_ncp_sim.py")
        os.kill(pid, signal.SIGKILL)
        killed = time.monotonic()
        old = getattr(self, "ble_sim", None)
        if old and old.pid == pid:
            old.wait(20)  # an earlier restart's NCP: reaped
        if meanwhile:
            time.sleep(0.5)
            meanwhile()
        time.sleep(max(0, gap - (time.monotonic() - killed)))
        state, root = self.env["PANEL_BLE_NCP_STATE"], self.env["PANEL_ROOT"]
        out = open(os.path.join(state, "ble_again.out"), "w")
        self.ble_sim = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tools", "ble_ncp_sim", "ble_ncp_sim.py"), "--serve", "--state",
             state, "--link", os.path.join(root, "dev", "ttyS2"), "--log", os.path.join(state, "ble.log")],
            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        self.addCleanup(self.stop_ble_sim)
        self.wait_for("the new Bluetooth NCP's pty", lambda: "PTY " in open(os.path.join(state, "ble_again.out")).read(), 10)

    def stop_ble_sim(self):
        sim = getattr(self, "ble_sim", None)
        if sim and sim.poll() is None:
            sim.terminate()
            sim.wait(20)

    def beacons_of(self, uuid, lines):
        """The NCP's unprovisioned-beacon events (0x15/0x03) for a node's UUID among log lines."""
        tail = " ".join(uuid[i:i + 2] for i in range(0, len(uuid), 2)).upper()
        return [l for l in lines if re.search(r" tx A0 [0-9A-F]{2} 15 03 ", l) and l.endswith(tail)]

    def ctrl_c_restart(self):
        self.stop_run_sh()
        mark = len(self.lines)
        self.start_run_sh()
        return mark

    def stop_run_sh(self):
        self.assertEqual(0, self.ctrl_c())
        self.reader.join(10)

    def dps_of(self, cid, after, want):
        return any(isinstance(d, dict) and d.get("cid") == cid and all(d.get("dps", {}).get(k) == v for k, v in want.items())
                   for d in self.published(4, after))

    def command(self, dev, dps, access, report, timeout=30, cid="0008"):
        """A protocol 5 command to the light (bound as `cid`): the access message it hears (hex,
        its spaces left out) and the protocol 4 report it leads to."""
        n = len(self.records())
        before = len(self.node_frames())
        self.cli("cloud", "send", "--dev", dev, "5", json.dumps({"cid": cid, "dps": dps}))
        pat = re.compile(access.replace(" ", ""))
        got = self.wait_for("%s at the light" % access, lambda: [f for f in self.node_frames()[before:]
                                                                 if f[0] == "rx" and pat.fullmatch(f[3])], timeout)
        if report:
            self.wait_for("protocol 4 of %s" % report, lambda: self.dps_of(cid, n, report), 30)
        return got[0]


if __name__ == "__main__":
    main()
