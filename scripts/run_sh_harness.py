"""scripts/run.sh run as a newcomer runs it, for the tests that drive it: a copy of scripts/ beside
the source tree's tools/, whose build/master is the MASTER given and whose dependency and build
steps do nothing, on a root, cloud state and NCP states of the test's own, in the network
namespace of scripts/netns-run."""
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
TOOLS = {"cloud": ("tools/cloud/cloud", "PANEL_CLOUD_STATE"), "ncp": ("tools/ncp_sim/ncp", "PANEL_NCP_STATE"),
         "ble": ("tools/ble_ncp_sim/ble", "PANEL_BLE_NCP_STATE")}


class RunShCase(unittest.TestCase):
    MASTER = None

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
        os.symlink(self.MASTER, os.path.join(tree, "build", "master"))
        self.tree = tree
        self.env = dict(os.environ, PANEL_ROOT=os.path.join(self.dir, "rootfs"),
                        PANEL_CLOUD_STATE=os.path.join(self.dir, "cloud"), PANEL_NCP_STATE=os.path.join(self.dir, "ncp"),
                        PANEL_BLE_NCP_STATE=os.path.join(self.dir, "ble"),
                        # A sanitizer build's master: its recorded reboots end it with status 0, as
                        # run.sh expects of a board's reboot, without a leak report at its exit.
                        ASAN_OPTIONS="detect_leaks=0")
        self.lines = []

    def cli(self, tool, *args, check=True):
        path, state = TOOLS[tool]
        p = subprocess.run([sys.executable, os.path.join(SOURCE, path), "--state", self.env[state], *args],
                           capture_output=True, text=True, timeout=120)
        if check:
            self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        return p.stdout

    def start_run_sh(self, *args):
        """run.sh (with these arguments) started as a terminal starts it: a process group of its own,
        which Ctrl-C signals whole; its lines collect in self.lines."""
        self.proc = subprocess.Popen(["bash", os.path.join(self.tree, "scripts", "run.sh"), *args], env=self.env,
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
            # A test that failed left run.sh's master, simulators and cloud in sessions of their
            # own: they go too, so that the next test of the namespace finds its ports free.
            for line in self.left_running():
                try:
                    os.kill(int(line.split()[0]), signal.SIGKILL)
                except OSError:
                    pass
        self.addCleanup(stop)

    def failure_note(self):
        """More to show when a wait fails."""
        return ""

    def ble_log(self, n):
        """The last n lines of the simulated Bluetooth NCP's log."""
        try:
            with open(os.path.join(self.env["PANEL_BLE_NCP_STATE"], "ble.log")) as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return ""

    def kora_text(self):
        """The master's log."""
        try:
            with open(os.path.join(self.env["PANEL_ROOT"], "tmp", "kora.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def reports(self, cid):
        """The DP reports (protocol 4) of a sub-device the cloud received, oldest first."""
        out = []
        for r in self.records("mqtt"):
            j = r.get("json") or {}
            d = j.get("data") if isinstance(j.get("data"), dict) else {}
            if r.get("dir") == "in" and j.get("protocol") == 4 and d.get("cid") == cid:
                out.append(d.get("dps"))
        return out

    def kit_rx(self, mac, cmd):
        """The session frames of one command a kit device logged, as hex."""
        pat = re.compile(r" kit %s session-rx %s (\S*)$" % (mac, cmd))
        return [m.group(1) for m in map(pat.search, self.ble_log(10 ** 6).splitlines()) if m]

    def scanned_since(self, line, mac):
        """A kit's advertising reports since the NCP's last scan start after that line of its log."""
        addr = " ".join(reversed([mac[i:i + 2].upper() for i in range(0, 12, 2)]))
        lines = self.ble_log(10 ** 6).splitlines()[line:]
        start = max([i for i, l in enumerate(lines) if " rx 20 02 03 18 " in l] or [len(lines)])
        return sum(1 for l in lines[start:] if " tx A0 " in l and " 03 00 " in l and addr in l)

    def bound_device(self, node):
        """The cloud's view of a bound sub-device (its id, product, name, values), or None."""
        out = json.loads(self.cli("cloud", "devices", "--json"))["devices"]
        return next((d for d in out if d["id"] == node), None)

    def zoo_frames(self, name):
        """The frames a zoo device received, oldest first ("profile cluster src/dst zcl")."""
        return self.cli("ncp", "zoo", "frames", name).splitlines()

    def records(self, kind=None):
        """What the local cloud recorded (of one kind: "api", "mqtt", ...), oldest first."""
        out = []
        try:
            with open(os.path.join(self.env["PANEL_CLOUD_STATE"], "record.jsonl")) as f:
                for line in f:
                    try:
                        r = json.loads(line)
                    except ValueError:
                        continue
                    if kind is None or r.get("kind") == kind:
                        out.append(r)
        except OSError:
            pass
        return out

    def pair_until_ready(self):
        """run.sh started: the phone app's pairing, the gateway's one restart for its schema, and
        its cloud session and Zigbee services up again; the gateway's device id."""
        self.wait_line(r"^cloud: gateway uuid \S+, device id (\S+); pair it with")
        dev = re.search(r"device id (\S+);", next(l for l in self.lines if l.startswith("cloud: gateway uuid"))).group(1)
        self.wait_line(r"^master: root ")
        self.wait_for("the gateway waiting to be paired",
                      lambda: "error" not in json.loads(self.cli("cloud", "pair", check=False) or "{}"), 90)
        online = self.wait_line(r"^master: online")
        reboot = self.wait_line(r"^master: recorded a reboot .* for the gateway's schema after pairing", online)
        ready = self.wait_line(r"^master: Zigbee ready", reboot)
        self.wait_line(r"^master: online", reboot)
        return dev, ready

    def zigbee_join(self, dev, name, node):
        """Joining opened from the cloud, the zoo device joined; its bound record."""
        self.cli("cloud", "send", "--dev", dev, "200", '{"type":1,"time":300}')
        self.wait_for("joining open at the NCP",
                      lambda: self.cli("ncp", "zoo", "join", name, check=False).strip() == "ok", 60)
        return self.wait_for("%s bound" % name, lambda: self.bound_device(node))

    def zigbee_command(self, dev, name, node, dps, pattern):
        """A cloud DP command to a zoo device; waits for a frame matching the pattern among those it
        received after it (the gateway's own reads may come before or after)."""
        before = len(self.zoo_frames(name))
        self.cli("cloud", "send", "--dev", dev, "5", json.dumps({"cid": node, "dps": dps}))
        self.wait_for("%s at %s" % (pattern, name),
                      lambda: any(re.fullmatch(pattern, f) for f in self.zoo_frames(name)[before:]))

    def ui_reboot(self):
        """The reboot a user of the panel asks for: the UI's "set_reboot" on the run's broker. The
        master records it and ends; run.sh names the cause and starts it again. The index of that
        line of run.sh."""
        mark = len(self.lines)
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-t", "ui2master", "-m",
                        '{"name":"wr","items_dat":[{"set_reboot":1}]}'], check=True, timeout=30)
        return self.wait_line(r"^master: recorded a reboot \(.*\) for a reboot the UI asked for; starting it again",
                              mark, 120)

    def cloud_reboot(self, dev):
        """A reboot the cloud orders: "dev_reboot" (protocol 22), answered on protocol 23 with
        retCode 0; the master records the reboot and ends, run.sh names the cause and starts it
        again. The index of that line of run.sh."""
        mark = len(self.lines)
        req = {"reqType": "dev_reboot", "data": {"rebootType": "immediate", "rId": "e2e1"}}
        out = json.loads(self.cli("cloud", "send", "--dev", dev, "--wait", "5", "22", json.dumps(req)))
        answers = [json.loads(a["body"]) for a in out.get("answers", []) if a.get("protocol") == 23]
        self.assertEqual([{"reqType": "dev_reboot", "data": {"rebootType": "immediate", "rId": "e2e1", "retCode": 0}}],
                         [a.get("data") for a in answers], out)
        return self.wait_line(r"^master: recorded a reboot \(.*\) for a reboot the cloud ordered; starting it again",
                              mark, 120)

    # -- beacons of the simulated Bluetooth NCP --------------------------------------------------
    def beacon(self, *args):
        return self.cli("ble", "beacon", *args).strip()

    def beacon_frames(self, name):
        return self.beacon("frames", name)

    def published(self, protocol, text):
        """How many messages of the protocol the gateway published whose body holds the text."""
        return sum(1 for r in self.records() if r.get("kind") == "mqtt" and r.get("dir") == "in"
                   and r.get("protocol") == protocol and text in (r.get("body") or ""))

    def open_bt_window(self, dev):
        out = json.loads(self.cli("cloud", "send", "--dev", dev, "--wait", "5", "200", '{"type":2,"time":120}'))
        self.assertIn(201, [a.get("protocol") for a in out.get("answers", [])], out)

    def pair_until(self, b, taken, send=None):
        """The device sends its pairing traffic (or the beacon line `send`) again until `taken` holds
        (the window passes through its mesh, beacon and BLE phases), 3 s apart, as a user does."""
        for _ in range(40):
            self.beacon(*(send or ("pair", b["name"])))
            deadline = time.monotonic() + 3
            while not taken() and time.monotonic() < deadline:
                time.sleep(0.2)
            if taken():
                return
        self.fail("the gateway never took up the pairing of %s" % b["name"] + self.failure_note())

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
        self.fail("%s within %d s; run.sh said:\n%s%s" % (what, timeout, "\n".join(self.lines), self.failure_note()))

    def master_pid(self):
        """The pid of the running master of this test's root, or None."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/comm" % pid) as f:
                    comm = f.read().strip()
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read()
            except OSError:
                continue
            if comm == "master" and ("PANEL_ROOT=" + self.env["PANEL_ROOT"]).encode() in env.split(b"\0"):
                return pid
        return None

    def master_threads(self):
        """The names of the running master's threads (/proc/PID/task/*/comm), its main thread first."""
        pid = self.master_pid()
        if pid is None:
            return []
        names = []
        # The main thread's id is the process's; the others' ids need not be larger (they wrap
        # around at pid_max).
        for tid in sorted(os.listdir("/proc/%s/task" % pid), key=lambda t: (t != pid, int(t))):
            try:
                with open("/proc/%s/task/%s/comm" % (pid, tid)) as f:
                    names.append(f.read().strip())
            except OSError:
                pass  # ended meanwhile
        return names

    def run_processes(self):
        """What is left of the run, one line each (pid, parent, state, the kernel function it sleeps
        in, command): run.sh and every process under it, and every other one that names the test's
        folder or runs on its root (the local cloud and its broker, a master's group)."""
        procs = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                try:
                    with open("/proc/%s/wchan" % pid) as f:
                        wchan = f.read().strip() or "-"
                except OSError:
                    wchan = "?"
                try:
                    with open("/proc/%s/environ" % pid, "rb") as f:
                        env = f.read().split(b"\0")
                except OSError:
                    env = []
            except (OSError, IndexError):
                continue
            procs[int(pid)] = (int(fields[1]), fields[0], wchan, cmd, env)
        root = ("PANEL_ROOT=" + self.env["PANEL_ROOT"]).encode()

        def under_run_sh(pid):
            while pid > 1 and pid in procs:
                if pid == self.proc.pid:
                    return True
                pid = procs[pid][0]
            return False
        out = []
        for pid in sorted(procs):
            ppid, state, wchan, cmd, env = procs[pid]
            if pid != os.getpid() and (under_run_sh(pid) or self.dir in cmd or root in env):
                out.append("%d %d %s %s %s" % (pid, ppid, state, wchan, cmd or "[%s]" % state))
        return out

    def ctrl_c(self, timeout=120):
        """Ctrl-C to run.sh's process group; run.sh's exit status. When it has not ended in time,
        the failure shows what is left of the run (run.sh's children and theirs, with their state),
        where the master's threads are (gdb, when the machine has it) and the end of its log."""
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            left = self.run_processes()
            pid, stacks = self.master_pid(), ""
            if pid and shutil.which("gdb"):
                stacks = subprocess.run(["gdb", "-batch", "-nx", "-p", pid, "-ex", "thread apply all bt"],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        timeout=120).stdout
            tail = "\n".join(self.kora_text().splitlines()[-60:])
            self.fail("run.sh did not end within %d s of Ctrl-C (master pid %s); run.sh said:\n%s\n"
                      "left of the run (pid ppid state wchan command):\n%s\n"
                      "the master's log ends:\n%s\nits threads:\n%s"
                      % (timeout, pid, "\n".join(self.lines), "\n".join(left), tail, stacks))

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


def main():
    RunShCase.MASTER = os.path.abspath(sys.argv.pop(1))
    unittest.main(module="__main__")
