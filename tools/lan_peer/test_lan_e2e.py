#!/usr/bin/env python3
"""Three gateways of one home on the LAN harness (tools/lan_peer/lanns), end to end: namespaces and
addresses, start and election with the cloud's node report and the key exchanges, the presence
broadcasts seen from the client namespace, a plug of gateway 2 switched by the LAN client, the
hostile-LAN rows, a LAN rule between gateways and arming, the rule after the master's SIGKILL and
restart, the rule's door opened before gw2's key exchange after gw2's restart and after the
master's (the light goes on once keyed), master failover (the plug still obeys, the new master runs
the rule, its arming before the other member follows it reaches that member) and the old master's
return, the old master killed just as it takes the role back (keys within 100 s), gateway 2 replaced
from its backup by a spare gateway (gw4, in no home until then) with one master after it and the
README's LAN rule from gateway 2's door to gateway 1's light running at the spare, gateway 2's door
opened around a failover or a restart (2 s and 40 s after the master's kill, 3 s after the master's
start, 1 s after gw2's or gw1's start, opened and closed 20 s after it) turning gateway 1's light on
once, the event path's edges (the door closed while gw2 is down and opened after its start, the
door open as it joins gw2 again, a scene key pressed before and after a re-key, gw1 started with its
port 6682 held, a timed LAN rule, the door opened 5 s after a whole-home restart), a timed LAN rule
whose minute falls in a failover (run once by the next master), a LAN rule put 1 s after a
failover's claim run once by a member's door opened 5 s after the put, and Ctrl-C ending it all (no System V object left in the machine's IPC namespace). One start
serves the cases of a run, in the order of their names. The gateways' device ids follow their
numbers (lanns registers them so): gw3 is the master, gw2 a member and gw2 the master after gw3's
failover.

Usage (CTest): netns-run python3 test_lan_e2e.py MASTER [lan|rekey|replace|events-kill|events-start|events-edges|
                                                         home-heal|events-timed|events-member|
                                                         events-faults]
       lan: start and election, LAN control, hostile LAN, DP sync, master restart, failover, Ctrl-C;
       rekey: start and election, DP sync, the door before the key after restarts, a master killed
              as it takes the role, Ctrl-C;
       replace: start and election, the README's rule, gw2 replaced by the spare, the rule at the
                spare, Ctrl-C (lanns up --spare);
       events-kill: start and election, the door opened 2 s and 40 s after the master's kill, Ctrl-C;
       events-start: start and election, the door opened 3 s after the master's start, 1 s after
                     gw2's (the door's) and gw1's (the light's) start, and opened and closed 20 s
                     after each one's start, Ctrl-C;
       events-edges: start and election, the door closed while gw2 is down and opened after its
                     start, the door open as it joins again, the scene key before and after a
                     re-key, gw1 with its port 6682 held, a timed LAN rule, a whole-home restart,
                     Ctrl-C;
       home-heal: start and election, the cloud's home emptied (the master's report refused, its
                  members kept out), put back (a reconnection's report admitted at the cloud, the
                  members still kept out), the master's restart (one master, both keyed), Ctrl-C;
       events-timed: start and election, a timed LAN rule with the master killed 10 s before its
                     minute (one run, by the next master at its claim), Ctrl-C;
       events-member: start and election, the door opened once gw2 follows again after its line
                      was cut for 60 s, gw1's port 6682 freed while it runs, a stray key-exchange
                      frame from the master's address, a rule put 1 s after a failover's claim and
                      gw1's door opened 5 s after the put, Ctrl-C;
       events-faults: start and election, a scene key pressed twice in a cut of its gateway's link,
                      gw2 on the local key (its port 6682 held) muted by a report given up in a cut
                      and heard again, 300 reports at a member of a killed master, Ctrl-C;
       without one, every case on one start with the spare.
       (inside the client namespace, by the test itself) test_lan_e2e.py --client ROW ARGS...
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PY = sys.executable
LANNS = os.path.join(HERE, "lanns")
MASTER = None
SPARE = True  # the run starts the spare gw4 (lanns up --spare)
RUN = {}  # the one start: build folder, process, its output lines, the test namespace's links
STARTED = re.compile(r"lanns: (gw\d+) \(.*\) started: the master's process \d+")

STATUS_TO = re.compile(r"cluster change status from (\d) to (\d)")
ROLE_OUT = re.compile(r"cluster change status cb new out st (\d) master \[([0-9A-Za-z_-]*)\]")
MASTER_OK, NORMAL = "1", "3"
CLIENT_ADDR = "10.65.0.50"


def lanns(*args, check=True, timeout=60):
    p = subprocess.run([PY, LANNS, "--build", RUN["build"], *args], capture_output=True, text=True, timeout=timeout)
    if check and p.returncode != 0:
        raise AssertionError("lanns %s: %s%s" % (" ".join(args), p.stdout, p.stderr))
    return p.stdout


def links():
    return sorted(l.split(":")[1].strip() for l in subprocess.run(["ip", "-o", "link"], capture_output=True,
                                                                   text=True, check=True).stdout.splitlines())


def status():
    return json.loads(lanns("status"))


def log(gw):
    try:
        with open(os.path.join(gw["root"], "tmp", "kora.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def log_since(gw, mark):
    """What the gateway logged after offset mark (a log rotated since counts whole)."""
    text = log(gw)
    return text[mark:] if len(text) >= mark else text


def log_bytes(gw):
    """The size of the gateway's log in bytes (a mark for read_since)."""
    try:
        return os.path.getsize(os.path.join(gw["root"], "tmp", "kora.log"))
    except OSError:
        return 0


def read_since(gw, mark):
    """As log_since, reading only what follows byte offset mark (log_bytes; for a quick poll of a
    long log: the offsets of log_since count characters)."""
    return read_file_since(os.path.join(gw["root"], "tmp", "kora.log"), mark)


def read_file_since(path, mark):
    """What follows byte offset mark in the file (all of it when it is shorter now)."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(mark if f.tell() >= mark else 0)
            return f.read().decode(errors="replace")
    except OSError:
        return ""


STAMP = re.compile(r"^\[(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d):(\d+) KORA", re.M)


def stamped(gw, mark, needle):
    """The time (seconds of the gateway's clock within its year) of its first log line after offset
    mark that holds needle, else None: when the gateway did it, whatever the test's polling."""
    text = log_since(gw, mark)
    at = text.find(needle)
    if at < 0:
        return None
    start = text.rfind("\n", 0, at) + 1
    m = STAMP.match(text, start)
    while not m and start > 0:  # a line of a record of several: the record's first line
        start = text.rfind("\n", 0, start - 1) + 1
        m = STAMP.match(text, start)
    if not m:
        return None
    mon, day, h, mi, sec, ms = (int(x) for x in m.groups())
    return ((mon * 31 + day) * 24 + h) * 3600 + mi * 60 + sec + ms / 1000.0


def role(gw, since=0):
    """The gateway's last cluster state in its log after offset since ("1" master, "3" normal)."""
    found = STATUS_TO.findall(log_since(gw, since))
    return found[-1][1] if found else None


def master_seen(gw, since=0):
    """The master the gateway last told its cluster users of, after offset since ("" for none)."""
    found = ROLE_OUT.findall(log_since(gw, since))
    return found[-1][1] if found else None


LIGHT_ON = r"0x0104 0x0006 1/1 11..01"  # On (ZCL command 0x01 of On/Off) at the light


def keyed_with(gw, master_id, since=0):
    """The gateway follows master_id (its last role line after offset since) and exchanged keys
    with it since it took that role (or kept a key exchanged with it just before)."""
    text = log_since(gw, since)
    found = list(ROLE_OUT.finditer(text))
    if not found or found[-1].groups() != ("2", master_id):
        return False
    at = len(found) - 1  # the first line of the last run of lines that say this role
    while at > 0 and found[at - 1].groups() == ("2", master_id):
        at -= 1
    after = text[found[at].start():]
    return "key exch success" in after or "key exch is ok before join in cluster" in after


def say_case(text):
    """A line of the run's output about the case that runs (durations, when the light went on)."""
    sys.stderr.write("  %s\n" % text)
    sys.stderr.flush()


def door_story(marks, dev=None):
    """What each gateway logged of the door's reports (or device dev's) and their road to the light
    since its byte offset in marks: the lines a failed case names, to say where the opening stopped."""
    door, light = dev or RUN.get("door", "-"), RUN.get("light", "-")
    want = re.compile(r"%s[^\n]*\"101\"|kept|held until|discard msg|stopped answering|don't handle|uncompleted init|"
                      r"cluster change status from|key exch success|master_to_normal[^\n]*%s|"
                      r"lan dp report of %s|__lan_action_set_execute" % (door, light, door))
    out = []
    for name, gw in sorted(RUN["gws"].items()):
        lines = [l[:220] for l in read_since(gw, marks.get(name, 0)).splitlines()
                 if want.search(l) and "EXE_INFO" not in l]
        out += ["%s: %s" % (name, l) for l in lines[-25:]]
    return "\n".join(out)


def sysv():
    """The System V message queues and shared-memory segments of this IPC namespace (kind, key, id)."""
    out = []
    for kind in ("msg", "shm"):
        try:
            with open("/proc/sysvipc/" + kind) as f:
                out += ["%s %s" % (kind, " ".join(line.split()[:2])) for line in f.readlines()[1:]]
        except OSError:
            pass
    return sorted(out)


def name_of(gw):
    return next(n for n, g in dict(RUN["gws"], gw4=RUN.get("spare")).items() if g and g["devId"] == gw["devId"])


def one_master(gws):
    """The device id of the master when lanns sees exactly one master among gws and every other
    one its member, else None."""
    st = status()["gateways"]
    masters = [st[name_of(g)]["devId"] for g in gws if st[name_of(g)].get("role") == "master"]
    if len(masters) != 1:
        return None
    ok = all(st[name_of(g)].get("role") == "master" or (st[name_of(g)].get("role") == "member" and
                                                        st[name_of(g)].get("cluster_master") == masters[0])
             for g in gws)
    return masters[0] if ok else None


def records():
    out = []
    with open(os.path.join(RUN["build"], "cloud-state-lan", "record.jsonl"), errors="replace") as f:
        for line in f:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
    return out


def node_reports(dev_id):
    """The master dev_id's "kora.device.lan.node.report" calls: (ids asked, the answer's result)."""
    out = []
    for r in records():
        if r.get("api") == "kora.device.lan.node.report" and r.get("params", {}).get("devId") == dev_id:
            try:
                ids = json.loads(r["body"])["devIds"]
            except (ValueError, KeyError, TypeError):
                continue
            out.append((sorted(ids), (r.get("answer") or {}).get("result")))
    return out


def poll(fn, timeout, since=None):
    """fn()'s first true answer within timeout seconds (asked each second, at least once), else None;
    with since, the seconds count from since()'s time (asked each round: a start that moves)."""
    start = time.monotonic()
    while True:
        got = fn()
        if got:
            return got
        if time.monotonic() >= (since() if since else start) + timeout:
            return None
        time.sleep(1)


def wait_for(what, fn, timeout, since=None):
    got = poll(fn, timeout, since)
    if not got:
        raise AssertionError("not within %d s%s: %s" % (timeout, " of the last start" if since else "", what))
    return got


def last_start():
    """When lanns last started a master of the run (each starts again after pairing)."""
    return max(RUN["starts"].values(), default=RUN["t0"])


def in_ns(name, *cmd, timeout=60):
    return subprocess.run([PY, LANNS, "--build", RUN["build"], "exec", name, "--", *cmd], capture_output=True,
                          text=True, timeout=timeout)


def cloud(*args):
    p = in_ns("hub", PY, os.path.join(SOURCE, "tools", "cloud", "cloud"), "--state",
              os.path.join(RUN["build"], "cloud-state-lan"), *args)
    if p.returncode != 0:
        raise AssertionError("cloud %s: %s%s" % (" ".join(args), p.stdout, p.stderr))
    return json.loads(p.stdout) if p.stdout.strip() else {}


def ncp(gw, *args):
    return subprocess.run([PY, os.path.join(SOURCE, "tools", "ncp_sim", "ncp"), "--state", gw["ncp_state"], *args],
                          capture_output=True, text=True, timeout=30).stdout.strip()


def zoo_eui(gw, name):
    """The EUI-64 of the zoo device name at gateway gw's simulator (its device id)."""
    for item in ncp(gw, "zoo", "list").splitlines():
        parts = item.split(":")
        if parts[0] == name:
            return parts[2]
    raise AssertionError("no %s in the zoo of %s" % (name, gw["ncp_state"]))


def frames(gw, name):
    """The frames zoo device name received, oldest first ("profile cluster src/dst zcl")."""
    out = ncp(gw, "zoo", "frames", name)
    return [] if out.startswith("error") else out.splitlines()


def lan(*args, timeout=60):
    """tools/lan_peer/lan in the client namespace: (exit status, its JSON lines)."""
    p = in_ns("client", PY, os.path.join(HERE, "lan"), "--build", RUN["build"], *args, timeout=timeout)
    out = []
    for line in p.stdout.splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return p.returncode, out, p.stderr


def client_row(*args, timeout=90):
    """One hostile row of this file run in the client namespace (--client): its JSON answer."""
    p = in_ns("client", PY, os.path.abspath(__file__), "--client", *args, timeout=timeout)
    try:
        return json.loads(p.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        raise AssertionError("client row %s: %s%s" % (args[0], p.stdout, p.stderr))


def mqtt_in(dev_id, protocol, since=0):
    """The cloud's record of what gateway dev_id published with that protocol, after record since."""
    return [r for r in records()[since:] if r.get("kind") == "mqtt" and r.get("dir") == "in" and
            r.get("devId") == dev_id and r.get("protocol") == protocol]


def setUpModule():
    if not os.environ.get("PANEL_TEST_NETNS"):
        raise unittest.SkipTest("needs a network namespace of its own (scripts/netns-run)")
    RUN["build"] = tempfile.mkdtemp(prefix="lan-e2e-", dir=os.environ.get("PANEL_TEST_TMP"))
    RUN["links"], RUN["ipc"] = links(), sysv()
    RUN["lines"], RUN["starts"] = [], {}
    RUN["proc"] = subprocess.Popen([PY, LANNS, "--build", RUN["build"], "up", *(["--spare"] if SPARE else []),
                                    "--master", MASTER], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    RUN["t0"] = time.monotonic()

    def read():
        for line in RUN["proc"].stdout:
            started = STARTED.match(line)
            if started:
                RUN["starts"][started.group(1)] = time.monotonic()
            RUN["lines"].append(line.rstrip("\n"))
    threading.Thread(target=read, daemon=True).start()
    try:
        wait_for("lanns up", lambda: any(l.startswith("lanns: up") for l in RUN["lines"]) or
                 RUN["proc"].poll() is not None, 180)
    except AssertionError:
        tearDownModule()
        raise
    if RUN["proc"].poll() is not None:
        out = "\n".join(RUN["lines"])
        tearDownModule()
        raise AssertionError("lanns ended: " + out)
    st = status()
    RUN["gws"] = {n: g for n, g in st["gateways"].items() if not g["spare"]}
    RUN["spare"] = next((g for g in st["gateways"].values() if g["spare"]), None)
    RUN["ns"] = st["ns"]
    by_id = sorted(RUN["gws"].values(), key=lambda g: g["devId"])
    RUN["order"] = [g["devId"] for g in by_id]  # smallest first: the largest is the master


def tearDownModule():
    p = RUN.get("proc")
    if p and p.poll() is None:
        p.send_signal(signal.SIGINT)
        try:
            p.wait(90)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if RUN.get("build"):
        keep = os.environ.get("LAN_E2E_LOGS")  # a folder for the run's logs (the run's own folder goes)
        if keep:
            os.makedirs(keep, exist_ok=True)
            with open(os.path.join(keep, "lanns.out"), "w") as f:
                f.write("\n".join(RUN.get("lines") or []))
            record = os.path.join(RUN["build"], "cloud-state-lan", "record.jsonl")
            if os.path.exists(record):
                shutil.copy(record, os.path.join(keep, "cloud-record.jsonl"))
            for name, gw in dict(RUN.get("gws") or {}, gw4=RUN.get("spare")).items():
                for src in (gw or {}).get("log"), os.path.join((gw or {}).get("ncp_state", ""), "ncp.log"):
                    if gw and os.path.exists(src):
                        shutil.copy(src, os.path.join(keep, "%s-%s" % (name, os.path.basename(src))))
        shutil.rmtree(RUN["build"], True)


def gw_of(dev_id):
    return next(g for g in RUN["gws"].values() if g["devId"] == dev_id)


class LanE2E(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.began = time.monotonic()

    def tearDown(self):
        say_case("%s: %.0f s" % (self._testMethodName, time.monotonic() - self.began))

    def test_1_namespaces_and_addresses(self):
        want = {"hub": "10.65.0.1/24", "gw1": "10.65.0.11/24", "gw2": "10.65.0.12/24", "gw3": "10.65.0.13/24",
                "client": "10.65.0.50/24"}
        if SPARE:
            want["gw4"] = "10.65.0.14/24"
        self.assertEqual(set(RUN["ns"]), set(want) | {"cloud"})
        for name, addr in want.items():
            with self.subTest(name=name):
                out = in_ns(name, "ip", "-4", "-o", "addr", "show").stdout
                self.assertIn("inet " + addr, out)
                self.assertIn("br0" if name == "hub" else "eth0", out.split("inet " + addr)[0].splitlines()[-1])
        # Each namespace its own: the test's own namespace kept its links.
        self.assertEqual(links(), RUN["links"])
        ping = in_ns("client", "ping", "-c", "1", "-W", "2", "10.65.0.1")
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        # Each gateway has a PID namespace of its own: its /proc shows its own few processes (a
        # master, its UI stand-in, its broker, its simulated NCP, process 1), not the machine's.
        for name in RUN["gws"]:
            with self.subTest(pids=name):
                out = in_ns(name, "sh", "-c", "ls -d /proc/[0-9]*").stdout.split()
                self.assertIn("/proc/1", out)
                self.assertLess(len(out), 20, out)

    def test_2_start_and_election(self):
        # The ids follow the gateways' numbers: gw3 the master, gw1 and gw2 its members.
        self.assertEqual(RUN["order"], [RUN["gws"][n]["devId"] for n in ("gw1", "gw2", "gw3")])
        if SPARE:
            self.assertGreater(RUN["spare"]["devId"], RUN["order"][-1])
        master, members = RUN["order"][-1], RUN["order"][:-1]
        left = max(5, 120 - (time.monotonic() - RUN["t0"]))
        wait_for("%s master" % master, lambda: role(gw_of(master)) == MASTER_OK, left)
        for m in members:
            # The first start's master may be seen before the restart after pairing: the members
            # have the rest of the two minutes, and at least a minute.
            wait_for("%s normal" % m, lambda: role(gw_of(m)) == NORMAL, max(60, 130 - (time.monotonic() - RUN["t0"])))
            self.assertEqual(master_seen(gw_of(m)), master)
        # The cloud's record: the master's node report with both members, both admitted, within two
        # minutes of the last start (each gateway starts again after pairing; the election takes
        # about 40 s of it, the report comes about 25 s after).
        rep = poll(lambda: [r for r in node_reports(master) if r[0] == sorted(members)], 120, last_start)
        self.assertTrue(rep, "not within 120 s of the last start: the node report of %s with %s (the reports: %s)"
                        % (master, members, node_reports(master)))
        self.assertEqual(sorted(rep[-1][1]["success"]), sorted(members))
        self.assertEqual(rep[-1][1]["fail"], [])
        for m in members:
            wait_for("%s key exchange" % m, lambda: "key exch success" in log(gw_of(m)), 120, last_start)
        self.assertFalse("key exch success" in log(gw_of(master)), "the master ran a member's key exchange")
        # lanns says the roles, in its status and on its console.
        wait_for("one master in lanns status", lambda: one_master([gw_of(i) for i in RUN["order"]]) == master, 10)
        said = "\n".join(RUN["lines"])
        self.assertIn("lanns: %s (%s) is master (of %s)" % (name_of(gw_of(master)), master, ", ".join(
            sorted(name_of(gw_of(m)) for m in members))), said)
        if SPARE:
            # The spare, in no home, has no member: alone, as the cloud's view of its report has it.
            spare = "lanns: gw4 (%s) is " % RUN["spare"]["devId"]
            wait_for("the spare's role said", lambda: any(l.startswith(spare) for l in RUN["lines"]), 60)
            told = [l for l in RUN["lines"] if l.startswith(spare)]
            self.assertEqual([], [l for l in told if not l.startswith(spare + "alone")], "\n".join(RUN["lines"]))
            self.assertEqual("alone", status()["gateways"]["gw4"].get("role"))
        for m in members:
            self.assertIn("lanns: %s (%s) is a member of %s (%s)" % (name_of(gw_of(m)), m, name_of(gw_of(master)),
                                                                    master), said)
        # Each master's System V objects are in its own namespace, none in the machine's.
        for name in RUN["gws"]:
            self.assertTrue(in_ns(name, "cat", "/proc/sysvipc/msg", "/proc/sysvipc/shm").stdout.count("\n") > 2, name)
        self.assertEqual(sysv(), RUN["ipc"])

    def test_3_presence_broadcasts_from_the_client(self):
        rc, out, err = lan("find", "--timeout", "12")
        self.assertEqual(rc, 0, err)
        seen = {d.get("gwId"): d for d in out}
        for dev_id in RUN["order"]:
            with self.subTest(gw=dev_id):
                self.assertIn(dev_id, seen)
                self.assertIn("lan_cap", seen[dev_id])
                self.assertIn("lan_seq", seen[dev_id])
                self.assertEqual(seen[dev_id].get("lan_ablilty"), 3)

    def plug_obeys(self, on, wait=15):
        """The LAN client switches gateway 2's plug through gateway 2: the On/Off frame at the plug,
        the client's report (command 8), the cloud's protocol 4."""
        gw2 = RUN["gws"]["gw2"]
        before, mark = len(frames(gw2, "plug")), len(records())
        rc, out, err = lan("--gw", gw2["devId"], "dp", RUN["plug"], json.dumps({"1": on}), "--timeout", str(wait),
                           timeout=wait + 60)
        self.assertEqual(rc, 0, "%s %s" % (out, err))
        self.assertEqual(out[-1]["ack"], 0)
        rep = out[-1]["report"]
        self.assertEqual((rep["protocol"], rep["data"].get("cid")), (4, RUN["plug"]), rep)
        self.assertIs(rep["data"]["dps"]["1"], on)
        zcl = r"0x0104 0x0006 1/1 11..%02x" % (1 if on else 0)
        wait_for("the %s frame at the plug" % ("On" if on else "Off"),
                 lambda: any(re.fullmatch(zcl, f) for f in frames(gw2, "plug")[before:]), 20)
        wait_for("the cloud's protocol 4 of the plug",
                 lambda: any(RUN["plug"] in json.dumps(r.get("json")) and '"1": %s' % json.dumps(on)
                             in json.dumps(r.get("json")) for r in mqtt_in(gw2["devId"], 4, mark)), 30)

    def plug_at_gw2(self):
        """The zoo's plug joined to gateway 2 (once a run): its device id in RUN["plug"]."""
        if "plug" in RUN:
            return
        gw2 = RUN["gws"]["gw2"]
        plug = self.join("gw2", "plug")
        self.assertTrue(plug.startswith("656502"), plug)
        wait_for("the plug's start-up frames", lambda: frames(gw2, "plug"), 30)
        time.sleep(3)  # the gateway's reads of a new device come first
        RUN["plug"] = plug

    def test_4_lan_control_of_gateway_2s_plug(self):
        self.plug_at_gw2()
        self.plug_obeys(True)
        # A gateway that does not hold the plug answers, and switches nothing.
        other = RUN["gws"]["gw1"]
        rc, out, _ = lan("--gw", other["devId"], "dp", RUN["plug"], '{"1":false}', "--timeout", "6")
        self.assertNotEqual(rc, 0)
        self.assertFalse(out and out[-1].get("report"), out)
        self.assertIn("%s does not hold sub-device %s" % (other["devId"], RUN["plug"]), out[-1].get("error", ""))

    def test_5_hostile_lan(self):
        master, member = gw_of(RUN["order"][-1]), gw_of(RUN["order"][0])
        with self.subTest(row="a forged presence with a new id gets no RPC answer"):
            got = client_row("forged-presence", master["addr"], CLIENT_ADDR)
            self.assertTrue(got["sent"] > 0, got)
            self.assertIsNone(got["answer"], got)
        with self.subTest(row="a connection to a member's 6682 bumps no lan_seq"):
            mark = len(log(member))
            got = client_row("key-exch-probe", member["addr"], member["devId"])
            self.assertIsNotNone(got["before"], got)
            self.assertEqual(got["before"], got["after"], got)
            self.assertNotIn("key exch success", log_since(member, mark))
            self.assertEqual(role(member), NORMAL)
        with self.subTest(row="a 3.5 frame with a wrong tag is dropped"):
            gw2 = RUN["gws"]["gw2"]
            before = len(frames(gw2, "plug"))
            got = client_row("wrong-tag", gw2["addr"], gw2["devId"], os.path.join(RUN["build"], "cloud-state-lan"),
                             RUN.get("plug", ""))
            self.assertEqual(got["all"], [[9, 0]], got)  # the honest heartbeat's answer, nothing else
            self.assertFalse(any(re.fullmatch(r"0x0104 0x0006 1/1 11..00", f) for f in frames(gw2, "plug")[before:]))

    def join(self, name, zoo_name):
        """Zoo device zoo_name joins gateway name (joining opened by the cloud); its device id."""
        gw = RUN["gws"][name]
        eui = zoo_eui(gw, zoo_name)
        cloud("send", "--dev", gw["devId"], "200", '{"type":1,"time":300}')
        wait_for("joining open at %s's NCP" % name, lambda: ncp(gw, "zoo", "join", zoo_name) == "ok", 60)
        wait_for("the %s bound to %s" % (zoo_name, name), lambda: any(
            d["id"] == eui for d in cloud("devices", "--dev", gw["devId"], "--json")["devices"]), 90)
        return eui

    def arm_and_see(self, at, members, mode, since=0):
        """Arming (protocol 701) at gateway at, once the members subscribed to its "LAN_SECURITY"
        (after offset since of its log: a publication before that reaches no one): each member
        logs the mode it got."""
        for m in members:
            wait_for("%s subscribed to LAN_SECURITY at %s" % (m["devId"], at["devId"]), lambda:
                     "recv sub topic:LAN_SECURITY id:%s" % m["devId"] in log_since(at, since), 60)
        marks = {m["devId"]: len(log(m)) for m in members}
        cloud("send", "--dev", at["devId"], "701", json.dumps({"type": "MODE", "value": mode, "uid": "lanuser1", "tid": "lantid%s" % mode,
                                                               "enableTime": int(time.time())}))
        for m in members:
            wait_for("%s's LAN_SECURITY mode %s from %s" % (m["devId"], mode, at["devId"]),
                     lambda: "lan_mode:%s," % mode in log_since(m, marks[m["devId"]]), 60)

    def door_rule(self):
        """gw2's door and gw1's light joined, and the LAN rule between them given to the master
        (once a run): the door opening turns the light on. The master notes the door alone for
        gw2, and gw2 gets that list (not the plug, when one is joined). The master's log offset
        from before the rule."""
        if RUN.get("rule_mark") is not None:
            return RUN["rule_mark"]
        gw1, gw2 = RUN["gws"]["gw1"], RUN["gws"]["gw2"]
        master = gw_of(RUN["order"][-1])
        door = self.join("gw2", "door")
        light = self.join("gw1", "light")
        RUN["door"], RUN["light"] = door, light
        time.sleep(3)  # the reads of a new device come first
        mark2 = len(log(gw2))
        rule = {"id": "lanrule0001", "gmtModified": int(time.time() * 1000), "name": "door of 2, light of 1",
                "matchType": 1, "status": True,
                "conditions": [{"condType": 1, "entityType": 1, "trigger": 1, "nodeId": door,
                                "parentDevId": gw2["devId"], "expr": [["$dp101", "==", True]]}],
                "actions": [{"actionExecutor": "dpIssue", "nodeId": light, "parentDevId": gw1["devId"],
                             "executorProperty": {"1": True}}]}
        mark_m = len(log(master))
        cloud("rule", "--dev", master["devId"], "--type", "2", "put", json.dumps(rule))
        # The master takes the rule (after the change notice it fetches it) and notes what gateway 2
        # must report to it: the door alone (the plug is no rule's).
        wait_for("the master's report list for gw2", lambda: "%s add id:%s" % (gw2["devId"], door)
                 in log_since(master, mark_m), 90)
        if "plug" in RUN:
            self.assertNotIn("add id:%s" % RUN["plug"], log_since(master, mark_m))
        # Gateway 2, a member, gets the list holding only the door.
        wait_for("gw2's LAN report list with the door", lambda: re.search(
            r"(add :%s total:1|recv sync subdev %s\.)" % (door, door), log_since(gw2, mark2)), 90)
        if "plug" in RUN:
            self.assertNotIn("add :%s" % RUN["plug"], log_since(gw2, mark2))
        RUN["rule_mark"] = mark_m
        return mark_m

    def test_5a_dp_sync_and_lan_security(self):
        self.plug_at_gw2()  # the device in no rule (joined by test_4 in the LAN run)
        gw2 = RUN["gws"]["gw2"]
        master = gw_of(RUN["order"][-1])
        mark_m = self.door_rule()
        door = RUN["door"]
        self.door_turns_the_light_on()
        # The door went to the master over the LAN; gw2's plug, in no rule, does not.
        self.assertIn("lan dp report of %s from %s" % (door, gw2["devId"]), log_since(master, mark_m))
        mark_p, mark_r = len(log(master)), len(records())
        for v in ("0", "1"):  # off and on again: the failover's command turns it off
            self.assertEqual(ncp(gw2, "zoo", "set", "plug", "1", "0x0006", "0", v), "ok")
        wait_for("gw2's plug report of on at the cloud", lambda: any(
            RUN["plug"] in json.dumps(r.get("json")) and '"1": true' in json.dumps(r.get("json"))
            for r in mqtt_in(gw2["devId"], 4, mark_r)), 30)
        time.sleep(2)  # a LAN report would have left with the cloud's
        self.assertNotIn("lan dp report of %s" % RUN["plug"], log_since(master, mark_p))
        self.arm_and_see(master, [g for g in RUN["gws"].values() if g is not master], "1")

    def door_turns_the_light_on(self):
        """gw2's door closed, then opened: an On frame at gw1's light follows."""
        gw1, gw2 = RUN["gws"]["gw1"], RUN["gws"]["gw2"]
        self.assertEqual(ncp(gw2, "zoo", "set", "door", "1", "0x0500", "2", "0"), "ok")
        time.sleep(2)
        before = len(frames(gw1, "light"))
        self.assertEqual(ncp(gw2, "zoo", "set", "door", "1", "0x0500", "2", "1"), "ok")
        wait_for("the On frame at gw1's light", lambda: any(
            re.fullmatch(LIGHT_ON, f) for f in frames(gw1, "light")[before:]), 60)

    def test_5b_lan_rule_after_the_masters_kill_and_start(self):
        # The master killed and started again at once: master again, it runs the LAN rule it stored
        # and asks gw2 for the door again, with nothing sent again by the cloud.
        gw2, master = RUN["gws"]["gw2"], gw_of(RUN["order"][-1])
        name, mark_r = name_of(master), len(records())
        lanns("stop", name)
        wait_for("%s stopped" % name, lambda: not status()["gateways"][name].get("master_pid"), 30)
        mark_m, mark2 = len(log(master)), len(log(gw2))
        lanns("start", name)
        wait_for("%s master again" % name, lambda: role(master, mark_m) == MASTER_OK, 120)
        wait_for("gw2 under %s again" % name, lambda: master_seen(gw2, mark2) == master["devId"], 90)
        self.assertIn("%s add id:%s" % (gw2["devId"], RUN["door"]), log_since(master, mark_m))
        wait_for("gw2's LAN report list with the door from the started master", lambda: re.search(
            r"recv sync subdev %s\. 1 0 1" % RUN["door"], log_since(gw2, mark2)), 150)
        wait_for("gw2's key exchange with it", lambda: "key exch success" in log_since(gw2, mark2), 60)
        self.door_turns_the_light_on()
        resent = [r for r in records()[mark_r:] if (r.get("kind") == "mqtt" and r.get("dir") == "out" and
                                                    r.get("devId") == master["devId"] and r.get("protocol") == 49) or
                  (r.get("api") == "kora.device.linkage.rule.detail" and
                   r.get("params", {}).get("devId") == master["devId"])]
        self.assertEqual(resent, [])

    # ---- a door opened while the master cannot take gw2's reports yet ----------------------------

    def door_reports_at(self, master, mark):
        """The door's openings the master took from gw2 after offset mark of its log."""
        gw2 = RUN["gws"]["gw2"]
        return re.findall(r"lan dp report of %s from %s: \{[^\n]*\"101\":true" % (RUN["door"], gw2["devId"]),
                          log_since(master, mark))

    def close_the_door(self):
        self.door_at(False)
        time.sleep(3)  # its report goes as usual

    def door_opened_before_the_key(self, gw2, mark2, master, mark_m, window):
        """gw2's door (closed) opened once while window() holds (gw2 a member that has no key with
        the master yet): an On frame at gw1's light follows, and the master takes that opening once."""
        gw1 = RUN["gws"]["gw1"]
        wait_for("the window before gw2's key exchange", window, 120)
        before = len(frames(gw1, "light"))
        self.assertEqual(ncp(gw2, "zoo", "set", "door", "1", "0x0500", "2", "1"), "ok")
        in_window = "key exch success" not in log_since(gw2, mark2)
        wait_for("the On frame at gw1's light", lambda: any(
            re.fullmatch(LIGHT_ON, f) for f in frames(gw1, "light")[before:]), 150)
        self.assertTrue(in_window, "gw2 exchanged keys before its door opened: the window was missed")
        self.assertIn("dp report of %s kept until the master holds the key" % RUN["door"], log_since(gw2, mark2))
        time.sleep(5)  # a second report of the opening would have come by now
        self.assertEqual(len(self.door_reports_at(master, mark_m)), 1, self.door_reports_at(master, mark_m))

    def test_5c_door_in_the_window_after_a_members_restart(self):
        # gw2 killed and started: following the master again at once, but keyed by it only later;
        # its door opened in between reaches the master once keyed, and gw1's light goes on.
        gw2, master = RUN["gws"]["gw2"], gw_of(RUN["order"][-1])
        self.close_the_door()
        mark2, mark_m = len(log(gw2)), len(log(master))
        lanns("stop", "gw2")
        wait_for("gw2 stopped", lambda: not status()["gateways"]["gw2"].get("master_pid"), 30)
        lanns("start", "gw2")

        def window():
            # Following the master (waiting for its sixth confirmation, or its member: a member is
            # keyed within seconds, so the window is mostly the wait), its Zigbee network up
            # (formed, or resumed from the NCP), not yet keyed.
            text = log_since(gw2, mark2)
            return (role(gw2, mark2) in ("2", NORMAL) and "key exch success" not in text and
                    re.search(r"Success, joined net work\.|stackStatusHandler\(0x19\) seq \d+ fc 0x90 \[90 \]", text))
        self.door_opened_before_the_key(gw2, mark2, master, mark_m, window)

    def test_5d_door_in_the_window_after_the_masters_restart(self):
        # The master killed and started: gw2 follows it again before the master has its key; the door
        # opened then reaches the master once keyed, and gw1's light goes on.
        gw2, master = RUN["gws"]["gw2"], gw_of(RUN["order"][-1])
        name = name_of(master)
        wait_for("gw2 keyed", lambda: "key exch success" in log(gw2), 60)
        self.close_the_door()
        lanns("stop", name)
        wait_for("%s stopped" % name, lambda: not status()["gateways"][name].get("master_pid"), 30)
        mark2, mark_m = len(log(gw2)), len(log(master))
        lanns("start", name)

        def window():
            return master_seen(gw2, mark2) == master["devId"] and "key exch success" not in log_since(gw2, mark2)
        self.door_opened_before_the_key(gw2, mark2, master, mark_m, window)

    # ---- the door opened around a master's failover or a gateway's restart ----------------------
    # Each case starts from the home as it was (gw3 master, gw1 and gw2 keyed with it, the door
    # closed) and ends with it again. "Once": gw1's light gets exactly one On from the opening,
    # counted from the opening to the end of the case, when the home is back as it was.

    def door_at(self, value):
        """gw2's door set at its simulator (True open, False closed); the time it was set."""
        self.assertEqual(ncp(RUN["gws"]["gw2"], "zoo", "set", "door", "1", "0x0500", "2", "1" if value else "0"),
                         "ok")
        return time.monotonic()

    def light_ons(self, before):
        """The On frames gw1's light received after the first before frames."""
        return [f for f in frames(RUN["gws"]["gw1"], "light")[before:] if re.fullmatch(LIGHT_ON, f)]

    def assert_on_once(self, before, marks):
        """After a pause in which a late repeat of the opening would have come: one On at the light."""
        time.sleep(5)
        ons = self.light_ons(before)
        self.assertEqual(len(ons), 1, "the light's On frames: %s; the gateways' lines:\n%s" % (ons, door_story(marks)))

    def home_as_it_was(self):
        """gw3 the one master, gw1 and gw2 its members, each keyed with it."""
        master = RUN["order"][-1]
        wait_for("%s the one master of the home" % master,
                 lambda: one_master([gw_of(i) for i in RUN["order"]]) == master, 200)
        for m in RUN["order"][:-1]:
            wait_for("%s keyed with %s" % (m, master), lambda: keyed_with(gw_of(m), master), 150)

    def restart(self, name):
        """A gateway's master killed and started again; the time lanns started it."""
        self.stop(name)
        return self.start(name)

    def stop(self, name):
        lanns("stop", name)
        killed = time.monotonic()
        wait_for("%s stopped" % name, lambda: not status()["gateways"][name].get("master_pid"), 30)
        return killed

    def running(self, name):
        """The gateway's master started again unless it runs."""
        if not status()["gateways"][name].get("master_pid"):
            lanns("start", name)

    def start(self, name):
        started = RUN["starts"].get(name)
        lanns("start", name)
        return wait_for("%s started" % name, lambda: RUN["starts"].get(name) != started and RUN["starts"][name], 60)

    def door_reached_the_cloud(self, mark_r, values):
        """The door's reports at the cloud after record mark_r hold these DP 101 values in this
        order, and the cloud's view of the door ends with the last of them."""
        gw2, door = RUN["gws"]["gw2"], RUN["door"]

        def seen():
            got = []
            for r in mqtt_in(gw2["devId"], 4, mark_r):
                data = (r.get("json") or {}).get("data") or {}
                if data.get("cid") == door and "101" in (data.get("dps") or {}):
                    got.append(data["dps"]["101"])
            return got

        def in_order():
            got, at = seen(), 0
            for v in got:
                if at < len(values) and v is values[at]:
                    at += 1
            return at == len(values) and got[-1] is values[-1]
        wait_for("the door's reports %s at the cloud (seen: %s)" % (values, seen()), in_order, 90)
        view = next(d for d in cloud("devices", "--dev", gw2["devId"], "--json")["devices"] if d["id"] == door)
        self.assertIs(view["values"].get("101"), values[-1], view)

    def door_after_the_masters_kill(self, after):
        """The master killed; gw2's door opened after seconds later: gw1's light goes on once (by
        the new master), and once the old master is back and keyed with both, still once."""
        master = gw_of(RUN["order"][-1])
        name = name_of(master)
        self.door_rule()
        self.home_as_it_was()
        self.close_the_door()
        before, mark_r = len(frames(RUN["gws"]["gw1"], "light")), len(records())
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        killed = self.stop(name)
        self.addCleanup(self.running, name)  # a failed case leaves the home as it was for the next
        time.sleep(max(0.0, killed + after - time.monotonic()))
        opened = self.door_at(True)
        self.assertTrue(poll(lambda: self.light_ons(before), 240), "no On frame at gw1's light 240 s after the "
                        "opening %d s after the kill; the gateways' lines:\n%s" % (after, door_story(marks)))
        say_case("the light on %.1f s after the opening (%.1f s after the kill)" %
                 (time.monotonic() - opened, time.monotonic() - killed))
        self.close_the_door()
        mark_old = len(log(master))
        self.start(name)
        wait_for("%s master again" % name, lambda: role(master, mark_old) == MASTER_OK, 150)
        self.home_as_it_was()
        self.assert_on_once(before, marks)
        self.door_reached_the_cloud(mark_r, [True, False])

    def test_5e_door_2_s_after_the_masters_kill(self):
        # gw2 still follows the dead master: its report of the opening cannot reach it.
        self.door_after_the_masters_kill(2)

    def test_5f_door_40_s_after_the_masters_kill(self):
        # gw2 has just given the dead master up and has no master until it takes the role itself.
        self.door_after_the_masters_kill(40)

    def test_5g_door_3_s_after_the_masters_restart(self):
        # The master killed and started at once: gw2 still follows it under the old key, while the
        # master, starting, has none yet.
        master = gw_of(RUN["order"][-1])
        self.door_rule()
        self.home_as_it_was()
        self.close_the_door()
        before, mark_r = len(frames(RUN["gws"]["gw1"], "light")), len(records())
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        started = self.restart(name_of(master))
        time.sleep(max(0.0, started + 3 - time.monotonic()))
        opened = self.door_at(True)
        self.assertTrue(poll(lambda: self.light_ons(before), 150), "no On frame at gw1's light 150 s after the "
                        "opening 3 s after the master's start; the gateways' lines:\n%s" % door_story(marks))
        say_case("the light on %.1f s after the opening" % (time.monotonic() - opened))
        self.home_as_it_was()
        self.assert_on_once(before, marks)
        self.door_reached_the_cloud(mark_r, [True])

    def door_after_a_members_start(self, name, after, closed, within):
        """Member name (gw2, the door's, or gw1, the light's) killed and started; gw2's door opened
        after seconds later (and closed a second after that when closed): gw1's light goes on
        within seconds of the opening, and once."""
        self.door_rule()
        self.home_as_it_was()
        self.close_the_door()
        before, mark_r = len(frames(RUN["gws"]["gw1"], "light")), len(records())
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        ncp_log = os.path.join(RUN["gws"][name]["ncp_state"], "ncp.log")
        ncp_mark = os.path.getsize(ncp_log)
        started = self.restart(name)
        if name == "gw2":
            # A frame the simulator queued before the starting host reset it goes with the reset,
            # as on a radio: the door opens once the NCP was reset, "after" seconds after the start
            # or later.
            end = time.monotonic() + 60
            while "rx RST" not in read_file_since(ncp_log, ncp_mark):
                self.assertLess(time.monotonic(), end, "gw2's NCP not reset within 60 s of the start")
                time.sleep(0.05)
            say_case("gw2's NCP reset %.1f s after the start" % (time.monotonic() - started))
        time.sleep(max(0.0, started + after - time.monotonic()))
        opened = self.door_at(True)
        say_case("the door opened %.1f s after %s's start" % (opened - started, name))
        if closed:
            time.sleep(max(0.0, opened + 1 - time.monotonic()))
            self.door_at(False)
        on = poll(lambda: self.light_ons(before), within, lambda: opened)
        took = time.monotonic() - opened
        if not on:
            on = poll(lambda: self.light_ons(before), 60)  # late, or never: which of the two
            took = time.monotonic() - opened
        self.assertTrue(on, "no On frame at gw1's light %.0f s after the opening; the gateways' lines:\n%s" %
                        (took, door_story(marks)))
        say_case("the light on %.1f s after the opening" % took)
        self.assertLessEqual(took, within + 1, "the light on %.1f s after the opening; the gateways' lines:\n%s" %
                             (took, door_story(marks)))
        self.home_as_it_was()
        self.assert_on_once(before, marks)
        self.door_reached_the_cloud(mark_r, [True, False] if closed else [True])

    def test_5h_door_1_s_after_its_gateways_start(self):
        # gw2 started: its Zigbee network, its cloud link and its place in the cluster all to come.
        self.door_after_a_members_start("gw2", 1, False, 60)

    def test_5i_door_opened_and_closed_20_s_after_its_gateways_start(self):
        # gw2 started 20 s before: its network up, following no master yet; the door already closed
        # again when gw2 can report to the master.
        self.door_after_a_members_start("gw2", 20, True, 40)

    def test_5j_door_1_s_after_the_lights_gateways_start(self):
        # gw1 started: the master runs the rule at once, for a member it has not keyed, whose
        # Zigbee network is still to come.
        self.door_after_a_members_start("gw1", 1, False, 60)

    def test_5k_door_opened_and_closed_20_s_after_the_lights_gateways_start(self):
        # gw1 started 20 s before, following no master yet: the master's command to it waits.
        self.door_after_a_members_start("gw1", 20, True, 40)

    # ---- edges of the event path: restarts, a held port, a timed rule, an event DP -------------

    def test_5l_door_closed_while_its_gateway_is_down_opened_after_its_start(self):
        # The door opened (the light on), gw2 killed, the door closed while gw2 is down and opened
        # again once gw2 follows the master and is keyed: within 120 s of the first opening, so that
        # the master still remembers the report ids it ran from gw2's last start. Each opening turns
        # the light on once.
        self.door_rule()
        self.home_as_it_was()
        self.close_the_door()
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        before = len(frames(RUN["gws"]["gw1"], "light"))
        self.door_at(True)
        wait_for("the On frame at gw1's light from the first opening", lambda: self.light_ons(before), 60)
        self.assert_on_once(before, marks)
        self.stop("gw2")
        self.addCleanup(self.running, "gw2")
        self.door_at(False)  # at the device while its gateway is down
        before, mark_r = len(frames(RUN["gws"]["gw1"], "light")), len(records())
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        started = self.start("gw2")
        self.home_as_it_was()
        opened = self.door_at(True)
        say_case("the door opened %.1f s after gw2's start" % (opened - started))
        on = poll(lambda: self.light_ons(before), 60)
        self.assertTrue(on, "no On frame at gw1's light 60 s after the opening; the gateways' lines:\n%s" %
                        door_story(marks))
        say_case("the light on %.1f s after the opening" % (time.monotonic() - opened))
        self.assert_on_once(before, marks)
        self.door_reached_the_cloud(mark_r, [True])

    def test_5m_door_open_as_it_joins_again(self):
        # The door opened (the light on) and, still open, joins gw2 again (as after its battery was
        # changed): gw2 reads its states anew, and that answer to the gateway's own read (form
        # "sync") reaches the master as a query answer, which updates the rule's condition and runs
        # nothing: no second On.
        gw2 = RUN["gws"]["gw2"]
        self.door_rule()
        self.home_as_it_was()
        self.close_the_door()
        before = len(frames(RUN["gws"]["gw1"], "light"))
        self.door_at(True)
        wait_for("the On frame at gw1's light from the opening", lambda: self.light_ons(before), 60)
        self.assert_on_once(before, {})
        marks, mark_r = {n: log_bytes(g) for n, g in RUN["gws"].items()}, len(records())
        cloud("send", "--dev", gw2["devId"], "200", '{"type":1,"time":300}')
        wait_for("the door joining gw2 again", lambda: ncp(gw2, "zoo", "join", "door") == "ok", 60)

        def read_answer():
            return any((((r.get("json") or {}).get("data") or {}).get("cid") == RUN["door"] and
                        ((r.get("json") or {}).get("data") or {}).get("type") == "sync" and
                        (((r.get("json") or {}).get("data") or {}).get("dps") or {}).get("101") is True)
                       for r in mqtt_in(gw2["devId"], 4, mark_r))
        wait_for("gw2's answer to its read of the open door at the cloud", read_answer, 60)
        self.assert_on_once(before, marks)
        self.close_the_door()

    def scene_rule(self):
        """gw2's scene switch joined and a second LAN rule given to the master (once a run): its
        first key's press turns gw1's light on. The key's DP (101) is an event: reported at every
        press, with the same value each time."""
        if RUN.get("scene"):
            return RUN["scene"]
        self.door_rule()  # the light joined at gw1
        gw1, gw2 = RUN["gws"]["gw1"], RUN["gws"]["gw2"]
        master = gw_of(RUN["order"][-1])
        scene = self.join("gw2", "scene")
        time.sleep(3)  # the reads of a new device come first
        rule = {"id": "lanrule0002", "gmtModified": int(time.time() * 1000), "name": "key of 2, light of 1",
                "matchType": 1, "status": True,
                "conditions": [{"condType": 1, "entityType": 1, "trigger": 1, "nodeId": scene,
                                "parentDevId": gw2["devId"], "expr": [["$dp101", "==", "key_1"]]}],
                "actions": [{"actionExecutor": "dpIssue", "nodeId": RUN["light"], "parentDevId": gw1["devId"],
                             "executorProperty": {"1": True}}]}
        mark_m, mark2 = len(log(master)), len(log(gw2))
        cloud("rule", "--dev", master["devId"], "--type", "2", "put", json.dumps(rule))
        wait_for("the master's report list for gw2 with the scene switch", lambda: "%s add id:%s" % (
            gw2["devId"], scene) in log_since(master, mark_m), 90)
        wait_for("gw2's LAN report list with the scene switch", lambda: re.search(
            r"(add :%s total:\d|recv sync subdev %s\.)" % (scene, scene), log_since(gw2, mark2)), 90)
        RUN["scene"] = scene
        return scene

    def press_turns_the_light_on_once(self, what):
        """gw2's scene key pressed: one On frame at gw1's light, and no second one after it."""
        gw1, gw2 = RUN["gws"]["gw1"], RUN["gws"]["gw2"]
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        before = len(frames(gw1, "light"))
        self.assertEqual(ncp(gw2, "zoo", "press", "scene", "1"), "ok")
        pressed = time.monotonic()
        on = poll(lambda: self.light_ons(before), 60)
        self.assertTrue(on, "no On frame at gw1's light 60 s after the press %s; the gateways' lines:\n%s" %
                        (what, door_story(marks, RUN["scene"])))
        say_case("the light on %.1f s after the press %s" % (time.monotonic() - pressed, what))
        time.sleep(5)  # a late repeat of the press would have come by now
        ons = self.light_ons(before)
        self.assertEqual(len(ons), 1, "the light's On frames after the press %s: %s; the gateways' lines:\n%s" %
                         (what, ons, door_story(marks, RUN["scene"])))

    def test_5n_scene_key_pressed_before_and_after_a_rekey(self):
        # The same key pressed twice, its DP reported twice with the same value: one On each, before
        # and after the master's restart gave gw2 a fresh key exchange.
        self.scene_rule()
        self.home_as_it_was()
        self.press_turns_the_light_on_once("before the re-key")
        self.press_turns_the_light_on_once("again before the re-key")
        master = gw_of(RUN["order"][-1])
        mark2 = log_bytes(RUN["gws"]["gw2"])
        self.restart(name_of(master))
        wait_for("gw2's fresh key exchange with the started master",
                 lambda: "key exch success" in read_since(RUN["gws"]["gw2"], mark2), 200)
        self.home_as_it_was()
        self.press_turns_the_light_on_once("after the re-key")

    def test_5o_door_with_the_lights_gateways_6682_held(self):
        # gw1 (the light's) started while another process listens on its key exchange port 6682: the
        # master's exchange with it fails, and its command still reaches gw1 under the local key:
        # the light on within 90 s of the opening, once.
        gw1 = RUN["gws"]["gw1"]
        self.door_rule()
        self.home_as_it_was()
        self.close_the_door()
        self.stop("gw1")
        self.addCleanup(self.running, "gw1")
        holder = hold_port("gw1", 6682)
        held = [True]

        def give_back():
            # The port freed, and gw1 started again to take it (also after a failure, for what follows).
            end_process(holder)
            if held[0]:
                held[0] = False
                if status()["gateways"]["gw1"].get("master_pid"):
                    self.stop("gw1")
                self.start("gw1")
        self.addCleanup(give_back)
        before, mark1 = len(frames(gw1, "light")), log_bytes(gw1)
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        started = self.start("gw1")
        master = RUN["order"][-1]
        wait_for("gw1 following %s" % master, lambda: master_seen(gw1, mark1) == master, 150)
        say_case("gw1 follows the master %.1f s after its start" % (time.monotonic() - started))
        opened = self.door_at(True)
        on = poll(lambda: self.light_ons(before), 90, lambda: opened)
        took = time.monotonic() - opened
        self.assertTrue(on, "no On frame at gw1's light %.0f s after the opening; the gateways' lines:\n%s" %
                        (took, door_story(marks)))
        say_case("the light on %.1f s after the opening" % took)
        self.assert_on_once(before, marks)
        give_back()  # the home as it was: gw1 started again with its port
        self.home_as_it_was()

    def test_5p_timed_lan_rule_once_per_trigger(self):
        # A LAN rule with two timer conditions (any of them), a minute apart, whose action is gw1's
        # own light, kept at gw1 (it holds the home's LAN rules too) and run by the master: one On
        # frame at the light per trigger, not two.
        self.door_rule()
        self.home_as_it_was()
        gw1, master = RUN["gws"]["gw1"], gw_of(RUN["order"][-1])
        # The gateways' local time is the cloud's time zone ("+08:00", the local cloud's default).
        local = time.time() + 8 * 3600
        first = (int(local + 40) // 60 + 1) * 60  # a minute that starts 40 s from now or later
        at = [time.strftime("%H:%M", time.gmtime(first + 60 * k)) for k in (0, 1)]
        rule = {"id": "lanrule0003", "gmtModified": int(time.time() * 1000), "name": "timed, light of 1",
                "matchType": 1, "status": True,
                "conditions": [{"condType": 2, "entityType": 6, "expr": [{"loops": "1111111", "time": t}]}
                               for t in at],
                "actions": [{"actionExecutor": "dpIssue", "nodeId": RUN["light"], "parentDevId": gw1["devId"],
                             "executorProperty": {"1": True}}]}
        mark_r = len(records())
        cloud("rule", "--dev", gw1["devId"], "--type", "2", "put", json.dumps(rule))
        self.addCleanup(cloud, "rule", "--dev", gw1["devId"], "--type", "2", "del", "lanrule0003")

        def fetched(dev_id):
            return any(r.get("api") == "kora.device.linkage.rule.detail" and
                       (r.get("params") or {}).get("devId") == dev_id and "lanrule0003" in str(r.get("body"))
                       for r in records()[mark_r:])
        wait_for("the timed rule fetched by gw1 and by the master, 10 s before its first minute",
                 lambda: fetched(gw1["devId"]) and fetched(master["devId"]), first - 10 - (time.time() + 8 * 3600))
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        before = len(frames(gw1, "light"))
        for k, t in enumerate(at):
            # The timer is checked every 20 s: 3 s before the end of the trigger's minute it has run,
            # and the next trigger's minute (whose run may come in its first seconds) has not begun.
            # After the last trigger the check comes 3 s into the minute after, where a second run of
            # either trigger is counted too.
            last = k == len(at) - 1
            time.sleep(max(0.0, first + 60 * (k + 1) + (3 if last else -3) - (time.time() + 8 * 3600)))
            ons = self.light_ons(before)
            self.assertEqual(len(ons), k + 1, "the light's On frames after the timer of %s: %s; the gateways' "
                             "lines:\n%s" % (t, ons, door_story(marks)))
            say_case("the timer of %s: %d On frame(s)" % (t, len(ons)))

    def test_5r_timed_lan_rule_across_a_failover(self):
        # A timed LAN rule (one timer condition, gw1's own light), kept at the gateway that is master
        # next, and the master SIGKILLed 10 s before its minute: the next one takes the role about
        # 70 s after the kill, past the minute, which began after it last heard its predecessor, and
        # runs the rule once at the claim: one On frame at the light, none more after the old
        # master's return.
        self.door_rule()
        self.home_as_it_was()
        gw1 = RUN["gws"]["gw1"]
        master_id, next_id = RUN["order"][-1], RUN["order"][-2]
        old, new = gw_of(master_id), gw_of(next_id)
        name = next(n for n, g in RUN["gws"].items() if g["devId"] == master_id)
        # The gateways' local time is the cloud's time zone ("+08:00", the local cloud's default).
        local = time.time() + 8 * 3600
        minute = (int(local + 45) // 60 + 1) * 60  # a minute that starts 45 s from now or later
        at = time.strftime("%H:%M", time.gmtime(minute))
        rule = {"id": "lanrule0004", "gmtModified": int(time.time() * 1000), "name": "timed across a failover",
                "matchType": 1, "status": True,
                "conditions": [{"condType": 2, "entityType": 6, "expr": [{"loops": "1111111", "time": at}]}],
                "actions": [{"actionExecutor": "dpIssue", "nodeId": RUN["light"], "parentDevId": gw1["devId"],
                             "executorProperty": {"1": True}}]}
        mark_r, mark_new = len(records()), len(log(new))
        cloud("rule", "--dev", next_id, "--type", "2", "put", json.dumps(rule))
        self.addCleanup(cloud, "rule", "--dev", next_id, "--type", "2", "del", "lanrule0004")

        def fetched(dev_id):
            return any(r.get("api") == "kora.device.linkage.rule.detail" and
                       (r.get("params") or {}).get("devId") == dev_id and "lanrule0004" in str(r.get("body"))
                       for r in records()[mark_r:])
        wait_for("the timed rule fetched by the master and the next one, 12 s before its minute",
                 lambda: fetched(master_id) and fetched(next_id), minute - 12 - (time.time() + 8 * 3600))
        time.sleep(1)  # the fetched rule stored
        self.assertNotIn("check gwid", log_since(new, mark_new), "the member refused the rule")
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        before, mark_new = len(frames(gw1, "light")), len(log(new))
        time.sleep(max(0.0, minute - 10 - (time.time() + 8 * 3600)))
        killed = self.stop(name)
        self.addCleanup(self.running, name)
        say_case("the master killed %.1f s before %s" % (minute - (time.time() + 8 * 3600), at))
        wait_for("%s master after the kill" % next_id, lambda: role(new, mark_new) == MASTER_OK, 120)
        say_case("%s master %.1f s after the kill" % (next_id, time.monotonic() - killed))
        on = poll(lambda: self.light_ons(before), 150)
        self.assertTrue(on, "no On frame at gw1's light 150 s after the claim; the gateways' lines:\n%s" %
                        door_story(marks))
        say_case("the light on %.1f s after the kill" % (time.monotonic() - killed))
        self.assertIn("timed LAN rule lanrule0004: its minute %s passed without a master, run once now" % at,
                      log_since(new, mark_new))
        time.sleep(25)  # more than a tick of the timer: a second run would have come
        ons = self.light_ons(before)
        self.assertEqual(len(ons), 1, "the light's On frames: %s; the gateways' lines:\n%s" % (ons, door_story(marks)))
        # The old master again: it takes its place back with no predecessor, and runs nothing missed.
        self.start(name)
        self.home_as_it_was()
        ons = self.light_ons(before)
        self.assertEqual(len(ons), 1, "the light's On frames after the old master's return: %s" % ons)

    def test_5q_door_5_s_after_a_whole_home_restart(self):
        # Every gateway killed and started: the door opened 5 s after the start turns the light on
        # within 5 s of the master having both members keyed (the later of their "key exch
        # success"), once.
        gw1, gw2 = RUN["gws"]["gw1"], RUN["gws"]["gw2"]
        self.door_rule()
        self.home_as_it_was()
        self.close_the_door()
        names = sorted(RUN["gws"])
        for name in names:
            self.stop(name)
            self.addCleanup(self.running, name)
        before, mark_r = len(frames(gw1, "light")), len(records())
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        ncp_log = os.path.join(gw2["ncp_state"], "ncp.log")
        ncp_mark = os.path.getsize(ncp_log)
        was = dict(RUN["starts"])
        for name in names:
            lanns("start", name)
        wait_for("every gateway started", lambda: all(RUN["starts"].get(n) != was.get(n) for n in names), 60)
        started = max(RUN["starts"][n] for n in names)
        end = time.monotonic() + 60
        while "rx RST" not in read_file_since(ncp_log, ncp_mark):  # a frame queued before the reset goes with it
            self.assertLess(time.monotonic(), end, "gw2's NCP not reset within 60 s of the start")
            time.sleep(0.05)
        time.sleep(max(0.0, started + 5 - time.monotonic()))
        opened = self.door_at(True)
        say_case("the door opened %.1f s after the last start" % (opened - started))
        keyed = {}
        on_at = None
        end = time.monotonic() + 300
        while time.monotonic() < end and (len(keyed) < 2 or on_at is None):
            for name in ("gw1", "gw2"):
                if name not in keyed and "key exch success" in read_since(RUN["gws"][name], marks[name]):
                    keyed[name] = time.monotonic()
            if on_at is None and self.light_ons(before):
                on_at = time.monotonic()
            if len(keyed) == 2 and on_at is None and time.monotonic() > max(keyed.values()) + 60:
                break
            time.sleep(0.2)
        self.assertEqual(sorted(keyed), ["gw1", "gw2"], "not keyed within 300 s of the opening: %s; the "
                         "gateways' lines:\n%s" % (sorted(set(("gw1", "gw2")) - set(keyed)), door_story(marks)))
        both = max(keyed.values())
        say_case("gw1 keyed %.1f s, gw2 %.1f s after the last start" % (keyed["gw1"] - started, keyed["gw2"] - started))
        self.assertIsNotNone(on_at, "no On frame at gw1's light 60 s after both members were keyed; the "
                             "gateways' lines:\n%s" % door_story(marks))
        say_case("the light on %.1f s after the opening, %.1f s after both members were keyed" %
                 (on_at - opened, on_at - both))
        self.assertLessEqual(on_at - both, 5, "the light on %.1f s after both members were keyed; the gateways' "
                             "lines:\n%s" % (on_at - both, door_story(marks)))
        self.home_as_it_was()
        self.assert_on_once(before, marks)
        self.door_reached_the_cloud(mark_r, [True])

    def test_5r_home_emptied_and_put_back_heals_at_the_masters_restart(self):
        # The cloud's home emptied: the master's next node report (a cloud reconnection makes one)
        # is answered "fail" for both members, which the master then keeps out of its cluster. Put
        # back, a reconnection's report is admitted at the cloud but the master keeps them out;
        # the master's restart admits them again and keys each one.
        master, members = RUN["order"][-1], RUN["order"][:-1]
        name, gwm = name_of(gw_of(master)), gw_of(master)
        self.home_as_it_was()
        self.addCleanup(lambda: cloud("home", "lan", *RUN["order"]))
        self.assertEqual({"home": "lan", "devIds": RUN["order"], "known": True}, cloud("home", "lan"),
                         "the home as lanns put it, listed and left as it is")
        self.assertEqual(RUN["order"], cloud("home", "lan")["devIds"])
        self.assertEqual([], cloud("home", "lan", "--empty")["devIds"])

        def reconnected_report(admitted):
            n, mark = len(node_reports(master)), log_bytes(gwm)
            cloud("broker-restart", "--down", "2")
            back = time.monotonic()
            wait_for("%s online again" % master, lambda: "net stat: online" in read_since(gwm, mark), 60)
            rep = wait_for("the node report of %s after its reconnection" % master,
                           lambda: node_reports(master)[n:], 90)
            say_case("the node report %.0f s after the broker came back: %s" % (time.monotonic() - back, rep[0]))
            return mark, rep[0]
        mark, (ids, result) = reconnected_report(False)
        self.assertEqual((sorted(members), [], sorted(members)), (ids, result["success"], sorted(result["fail"])))
        for m in members:
            wait_for("%s kept out by %s" % (m, master), lambda: "node [%s] not allow join" % m in read_since(gwm, mark), 30)
        self.assertEqual({"home": "lan", "devIds": RUN["order"], "known": True}, cloud("home", "lan", *RUN["order"]))
        # Reported again (the members, or no one once the master's list left them out), and
        # admitted at the cloud: the master keeps them out all the same.
        mark, (ids, result) = reconnected_report(True)
        self.assertEqual((ids, []), (sorted(result["success"]), result["fail"]))
        for m in members:
            if m in ids:
                wait_for("%s's admission kept back" % m,
                         lambda: "node [%s] ack, but status[4]" % m in read_since(gwm, mark), 30)
        time.sleep(10)
        self.assertEqual([], [m for m in members if "node [%s] acked" % m in read_since(gwm, mark)])
        # The README's healing step: the master started again.
        marks = {m: log_bytes(gw_of(m)) for m in members}
        n = len(node_reports(master))
        started = self.restart(name)
        wait_for("%s the one master of the home again" % master,
                 lambda: one_master([gw_of(i) for i in RUN["order"]]) == master, 180)
        for m in members:
            wait_for("%s keyed with %s again" % (m, master), lambda: keyed_with(gw_of(m), master, 0) and
                     "key exch success" in read_since(gw_of(m), marks[m]), 180)
        say_case("one master and both members keyed %.0f s after the master's start" % (time.monotonic() - started))
        self.assertTrue([r for r in node_reports(master)[n:] if sorted(r[1]["success"]) == sorted(members)],
                        node_reports(master)[n:])
    def test_5r_door_after_the_members_line_comes_back(self):
        # gw2's line cut for 60 s (past the 40 s after which it gives its master up, within the
        # master's 180 s memory of it) and back: once gw2 follows the same master again it asks for
        # an exchange at once, and a door opened then turns the light on within 15 s, once.
        gw2 = RUN["gws"]["gw2"]
        self.door_rule()
        self.home_as_it_was()
        self.close_the_door()
        master = RUN["order"][-1]
        self.addCleanup(in_ns, "gw2", "ip", "link", "set", "eth0", "up")
        self.assertEqual(in_ns("gw2", "ip", "link", "set", "eth0", "down").returncode, 0)
        time.sleep(60)
        mark2 = log_bytes(gw2)
        self.assertEqual(in_ns("gw2", "ip", "link", "set", "eth0", "up").returncode, 0)
        back = time.monotonic()
        wait_for("gw2 following %s again" % master, lambda: master_seen(gw2, mark2) == master, 120)
        say_case("gw2 follows %s %.1f s after its line came back" % (master, time.monotonic() - back))
        before = len(frames(RUN["gws"]["gw1"], "light"))
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        opened = self.door_at(True)
        on = poll(lambda: self.light_ons(before), 15, lambda: opened)
        took = time.monotonic() - opened
        self.assertTrue(on, "no On frame at gw1's light %.0f s after the opening; the gateways' lines:\n%s" %
                        (took, door_story(marks)))
        say_case("the light on %.1f s after the opening" % took)
        self.assert_on_once(before, marks)
        self.close_the_door()
        self.home_as_it_was()

    def test_5s_the_freed_port_keys_the_member(self):
        # gw1 started while another process holds its port 6682, then the port freed while gw1 runs:
        # gw1 binds it again and keys with its master within 120 s of the freeing.
        gw1 = RUN["gws"]["gw1"]
        self.home_as_it_was()
        self.stop("gw1")
        self.addCleanup(self.running, "gw1")
        holder = hold_port("gw1", 6682)
        self.addCleanup(end_process, holder)
        mark1 = log_bytes(gw1)
        self.start("gw1")
        master = RUN["order"][-1]
        wait_for("gw1 following %s" % master, lambda: master_seen(gw1, mark1) == master, 150)
        wait_for("gw1's bind tried again", lambda: "port 6682 still taken" in log_since(gw1, mark1), 30)
        self.assertNotIn("key exch success", log_since(gw1, mark1))
        end_process(holder)
        freed = time.monotonic()

        def keyed():
            text = log_since(gw1, mark1)
            at = text.find("key exchange responder listening on port 6682")
            return at >= 0 and "key exch success" in text[at:]
        wait_for("gw1 keyed within 120 s of the port's freeing", keyed, 120)
        say_case("gw1 keyed %.1f s after its port was freed" % (time.monotonic() - freed))
        for line in log_since(gw1, mark1).splitlines():
            if re.search(r"6682|key exch success|ask the master", line):
                say_case(line.strip())
        self.home_as_it_was()

    def test_5t_a_stray_key_exchange_frame_from_the_masters_address(self):
        # From the master's address but not by the master: a call under gw2's local key (the key
        # phone apps get from the cloud) is refused, one bogus key-exchange frame to gw2's port 6682
        # opens that key for at most 30 s (gw2 asks its master for a fresh exchange at once), and
        # the call is refused again within 30 s of the frame.
        self.home_as_it_was()
        master, gw2 = gw_of(RUN["order"][-1]), RUN["gws"]["gw2"]
        import lan_peer
        local = lan_peer.cloud_local_key(os.path.join(RUN["build"], "cloud-state-lan"), gw2["devId"])
        p = in_ns(name_of(master), PY, os.path.abspath(__file__), "--client", "stray-push", gw2["addr"], master["addr"],
                  local.hex(), timeout=90)
        try:
            got = json.loads(p.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            raise AssertionError("stray-push: %s%s" % (p.stdout, p.stderr))
        say_case("the call under the local key: %s" % got)
        self.assertFalse(got["before"], got)
        self.assertIsNotNone(got["refused_after"], got)
        self.assertLessEqual(got["refused_after"], 30, got)
        self.home_as_it_was()
    # ---- the event path under faults: two presses in a link cut, a muted member, a burst at a
    # member of a dead master ----------------------------------------------------------------------
    # A link cut: the gateway's veth end on the hub's bridge down, then up (hub_link); it is put
    # back at the case's end should the case fail first.

    # The messaging layer's line for a report to the master (its id) whose tries were given up.
    GIVEN_UP = r"discard msg to id \[%s\] method LAN_DP_REPORT"

    def link_cut(self, name):
        self.addCleanup(hub_link, name, True)
        return hub_link(name, False)

    def test_5fault_a_two_presses_in_a_link_cut(self):
        # gw2's scene key pressed 0.5 s and 7 s into a cut of gw2's link: each press of an event DP
        # (the same value each time) is an event of its own, and both run: two On frames at gw1's
        # light, not one. In a 9 s cut the messaging layer's tries of the first press outlast the
        # cut; in a 15 s cut they are given up (about 12 s after the press), the second's are not.
        self.scene_rule()
        for cut_s, given_up in ((9, False), (15, True)):
            with self.subTest(cut=cut_s):
                self.two_presses_in_a_cut(cut_s, given_up)

    def two_presses_in_a_cut(self, cut_s, given_up):
        gw1, gw2 = RUN["gws"]["gw1"], RUN["gws"]["gw2"]
        master = gw_of(RUN["order"][-1])
        self.home_as_it_was()
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        before = len(frames(gw1, "light"))
        cut = self.link_cut("gw2")
        for at in (0.5, 7):
            time.sleep(max(0.0, cut + at - time.monotonic()))
            self.assertEqual(ncp(gw2, "zoo", "press", "scene", "1"), "ok")
        time.sleep(max(0.0, cut + cut_s - time.monotonic()))
        back = hub_link("gw2", True)
        seen = []  # when each On frame was seen
        while time.monotonic() < back + 90 and len(seen) < 2:
            seen += [time.monotonic()] * (len(self.light_ons(before)) - len(seen))
            time.sleep(0.2)
        text = read_since(gw2, marks["gw2"])
        given = len(re.findall(self.GIVEN_UP % master["devId"], text))
        say_case("%d s cut: the On frames %s s after the link's return (gw2 gave %d report(s) up; the master took %d "
                 "reports of the key)" % (
                     cut_s, ", ".join("%.1f" % (t - back) for t in seen), given,
                     read_since(master, marks[name_of(master)]).count(
                         "lan dp report of %s from %s" % (RUN["scene"], gw2["devId"]))))
        self.assertEqual(len(seen), 2, "the light's On frames 90 s after the link's return: %d of 2; the gateways' "
                         "lines:\n%s" % (len(seen), door_story(marks, RUN["scene"])))
        time.sleep(5)  # a late repeat of a press would have come by now
        ons = self.light_ons(before)
        self.assertEqual(len(ons), 2, "the light's On frames after the two presses: %s; the gateways' lines:\n%s" %
                         (ons, door_story(marks, RUN["scene"])))
        if given_up:
            self.assertTrue(given, "no report given up in the %d s cut: the row missed its case" % cut_s)

    def test_5fault_b_muted_member_heard_again(self):
        # gw2 (the door's) started while another process holds its port 6682: it runs on the local
        # key, and no key exchange ends a mute of its reports. Its link cut for 20 s and the door
        # opened during the cut: the report's tries are given up. The master is heard again once the
        # link is back: the door opened 40 s after the cut's end turns gw1's light on within 30 s, once.
        gw1, gw2 = RUN["gws"]["gw1"], RUN["gws"]["gw2"]
        self.door_rule()
        self.home_as_it_was()
        self.close_the_door()
        self.stop("gw2")
        self.addCleanup(self.running, "gw2")
        holder = hold_port("gw2", 6682)
        held = [True]

        def give_back():
            # The port freed, and gw2 started again to take it (also after a failure, for what follows).
            end_process(holder)
            if held[0]:
                held[0] = False
                if status()["gateways"]["gw2"].get("master_pid"):
                    self.stop("gw2")
                self.start("gw2")
        self.addCleanup(give_back)
        mark2 = log_bytes(gw2)
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        started = self.start("gw2")
        master = RUN["order"][-1]
        wait_for("gw2 following %s" % master, lambda: (ROLE_OUT.findall(read_since(gw2, mark2)) or
                                                       [("", "")])[-1][1] == master, 150)
        say_case("gw2 follows the master %.1f s after its start" % (time.monotonic() - started))
        # The door reaches the master under the local key.
        before = len(frames(gw1, "light"))
        opened = self.door_at(True)
        self.assertTrue(poll(lambda: self.light_ons(before), 90, lambda: opened), "no On frame at gw1's light 90 s "
                        "after the opening on the local key; the gateways' lines:\n%s" % door_story(marks))
        say_case("on the local key: the light on %.1f s after the opening" % (time.monotonic() - opened))
        self.close_the_door()
        self.assertNotIn("key exch success", read_since(gw2, mark2), "gw2 exchanged keys: its port was not held")
        mark_cut = log_bytes(gw2)
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        before = len(frames(gw1, "light"))
        cut = self.link_cut("gw2")
        seen = {}  # when each step was seen, in s from the cut
        opened = back = None
        while time.monotonic() < (back or cut + 20) + 30:
            now = time.monotonic()
            if opened is None and now >= cut + 2:
                opened = self.door_at(True)
            if back is None and now >= cut + 20:
                back = hub_link("gw2", True)
            text = read_since(gw2, mark_cut)
            for step, needle in (("given up", self.GIVEN_UP % master),
                                 ("heard", "is heard again: the kept dp reports go")):
                if step not in seen and re.search(needle, text):
                    seen[step] = now - cut
            if "on" not in seen and self.light_ons(before):
                seen["on"] = now - cut
            time.sleep(0.3)
        say_case("in the 20 s cut, the door opened %.1f s into it: gw2 gave its report up %s s into the cut, heard "
                 "the master again %s s, the light on %s s (the link back at %.1f s)" % (
                     opened - cut, *("%.1f" % seen[k] if k in seen else "-" for k in ("given up", "heard", "on")),
                     back - cut))
        self.assertIn("given up", seen, "gw2 gave no report up in the cut: the case missed its mute; the gateways' "
                      "lines:\n%s" % door_story(marks))
        self.door_at(False)
        time.sleep(max(0.0, back + 40 - time.monotonic()))
        before = len(frames(gw1, "light"))
        opened = self.door_at(True)
        on = poll(lambda: self.light_ons(before), 30, lambda: opened)
        took = time.monotonic() - opened
        self.assertTrue(on, "no On frame at gw1's light %.0f s after the opening 40 s after the cut; the gateways' "
                        "lines:\n%s" % (took, door_story(marks)))
        say_case("the light on %.1f s after the opening 40 s after the cut" % took)
        self.assert_on_once(before, marks)
        self.close_the_door()
        give_back()  # the home as it was: gw2 started again with its port
        self.home_as_it_was()

    def door_of_gw1_rule(self):
        """gw1's own door joined and a LAN rule given to the master (once a run): its opening turns
        gw1's light on. gw1 gets a report list with the door. The door's device id."""
        if RUN.get("door1"):
            return RUN["door1"]
        self.door_rule()  # the light joined at gw1
        gw1, master = RUN["gws"]["gw1"], gw_of(RUN["order"][-1])
        door1 = self.join("gw1", "door")
        time.sleep(3)  # the reads of a new device come first
        rule = {"id": "lanrulef001", "gmtModified": int(time.time() * 1000), "name": "door of 1, light of 1",
                "matchType": 1, "status": True,
                "conditions": [{"condType": 1, "entityType": 1, "trigger": 1, "nodeId": door1,
                                "parentDevId": gw1["devId"], "expr": [["$dp101", "==", True]]}],
                "actions": [{"actionExecutor": "dpIssue", "nodeId": RUN["light"], "parentDevId": gw1["devId"],
                             "executorProperty": {"1": True}}]}
        mark_m, mark1 = log_bytes(master), log_bytes(gw1)
        cloud("rule", "--dev", master["devId"], "--type", "2", "put", json.dumps(rule))
        wait_for("the master's report list for gw1 with its door", lambda: "%s add id:%s" % (
            gw1["devId"], door1) in read_since(master, mark_m), 90)
        wait_for("gw1's LAN report list with its door", lambda: re.search(
            r"(add :%s total:\d|recv sync subdev %s\.)" % (door1, door1), read_since(gw1, mark1)), 90)
        RUN["door1"] = door1
        return door1

    def test_5fault_c_burst_at_a_member_of_a_dead_master(self):
        # The master SIGKILLed, and 15 s later, while gw1 still follows it, 300 reports of gw1's door
        # at once (closed and open in turn, open last): gw1 neither spins nor floods its log (fewer
        # than 20,000 lines and 3 s of CPU in the 60 s after the burst), and the door's last value
        # reaches the next master (gw2) once gw1 follows it: its last report of the door there is
        # the opening, and the light goes on. The cloud's view of the door ends open.
        gw1, gw2 = RUN["gws"]["gw1"], RUN["gws"]["gw2"]
        door1 = self.door_of_gw1_rule()
        self.home_as_it_was()
        master = gw_of(RUN["order"][-1])
        name = name_of(master)
        pid = status()["gateways"]["gw1"]["master_pid"]
        marks, mark_r = {n: log_bytes(g) for n, g in RUN["gws"].items()}, len(records())
        before = len(frames(gw1, "light"))
        killed = self.stop(name)
        self.addCleanup(self.running, name)
        cpu_killed = cpu_seconds(pid)
        time.sleep(max(0.0, killed + 15 - time.monotonic()))
        cpu0, lines, burst = cpu_seconds(pid), LogLines(gw1), time.monotonic()
        answers = ncp_burst(gw1, ["zoo set door 1 0x0500 2 %d" % (k % 2) for k in range(300)])
        sent = time.monotonic()
        self.assertEqual(set(answers), {"ok"}, answers[:5])
        self.assertEqual(ROLE_OUT.findall(read_since(gw1, marks["gw1"])), [],
                         "gw1 gave the dead master up before the burst was in")
        left = None  # when gw1 gave the dead master up
        while time.monotonic() < burst + 60:
            if left is None and ROLE_OUT.search(read_since(gw1, marks["gw1"])):
                left = time.monotonic()
            time.sleep(1)
        cpu, n = cpu_seconds(pid) - cpu0, lines.stop()
        self.assertEqual(status()["gateways"]["gw1"].get("master_pid"), pid, "gw1's master ended")
        text1 = read_since(gw1, marks["gw1"])
        say_case("the burst given in %.1f s; in the 60 s after it gw1 wrote %d log lines (%d rotations) and used "
                 "%.2f s of CPU (%.2f s in the 15 s before it); its sends of the door %d, given up %d, discarded %d; "
                 "gw1 left the dead master %s" % (
                     sent - burst, n, lines.rotations, cpu, cpu0 - cpu_killed,
                     len(re.findall(r"normal_to_master:[^\n]*%s" % door1, text1)), text1.count("given up: kept"),
                     text1.count("discarded by the messaging layer"),
                     "%.0f s after the kill" % (left - killed) if left else "not yet"))
        self.assertLess(n, 20000, "gw1 wrote %d log lines in the 60 s after the burst" % n)
        self.assertLess(cpu, 3.0, "gw1 used %.2f s of CPU in the 60 s after the burst" % cpu)
        at_gw2 = re.compile(r"lan dp report of %s from %s: (\{[^\n]*\})" % (door1, gw1["devId"]))
        last = {}

        def settled():
            # gw2's reports of the door from gw1, once the last is the opening and none came for 10 s.
            got = at_gw2.findall(read_since(gw2, marks["gw2"]))
            if not got or '"101":true' not in got[-1]:
                return None
            if last.get("n") != len(got):
                last.update(n=len(got), at=time.monotonic())
            return got if time.monotonic() - last["at"] >= 10 else None
        got = poll(settled, max(10, killed + 240 - time.monotonic()))
        seen = at_gw2.findall(read_since(gw2, marks["gw2"]))
        self.assertTrue(got, "the door's last value (open) not at the next master 240 s after the kill: gw2's "
                        "last reports of it %s; the gateways' lines:\n%s" % (seen[-5:], door_story(marks, door1)))
        say_case("the next master took %d reports of the door, the last (open) %.1f s after the kill" %
                 (len(got), last["at"] - killed))
        wait_for("the On frame at gw1's light from the next master", lambda: self.light_ons(before), 30)
        reports = [((r.get("json") or {}).get("data") or {}) for r in mqtt_in(gw1["devId"], 4, mark_r)]
        door_reports = [d for d in reports if d.get("cid") == door1 and "101" in (d.get("dps") or {})]
        say_case("the cloud took %d reports of the door from gw1" % len(door_reports))
        wait_for("the cloud's view of gw1's door open", lambda: next(
            (d for d in cloud("devices", "--dev", gw1["devId"], "--json")["devices"] if d["id"] == door1),
            {}).get("values", {}).get("101") is True, 60)

    def test_5u_rule_put_1_s_after_a_failovers_claim_runs_at_a_members_door(self):
        # The master SIGKILLed; 1 s after the next one's claim, a new LAN rule from gw1's door (gw1 a
        # member of both, the door in no rule of the old master's, so not in gw1's list from it) to
        # the new master's plug is put at the new master, and gw1's door opened 5 s after the put:
        # gw1 asks the new master for its list once keyed and reports everything until it comes, so
        # the plug gets one On within 30 s of the opening, and still one once the old master is back.
        self.home_as_it_was()
        self.plug_at_gw2()
        gw1 = RUN["gws"]["gw1"]
        if "door1" not in RUN:
            RUN["door1"] = self.join("gw1", "door")
            time.sleep(3)  # the reads of a new device come first
        door1 = RUN["door1"]
        master_id, next_id = RUN["order"][-1], RUN["order"][-2]
        old, new = gw_of(master_id), gw_of(next_id)
        name = name_of(old)
        self.assertEqual(ncp(gw1, "zoo", "set", "door", "1", "0x0500", "2", "0"), "ok")
        self.addCleanup(ncp, gw1, "zoo", "set", "door", "1", "0x0500", "2", "0")
        time.sleep(3)  # the closing reported as usual
        self.assertNotIn("%s add id:%s" % (gw1["devId"], door1), log(old), "the door is in a rule of the old master's")
        marks = {n: log_bytes(g) for n, g in RUN["gws"].items()}
        before = len(frames(new, "plug"))
        killed = self.stop(name)
        self.addCleanup(self.running, name)
        claim, claim_line = None, None
        end = time.monotonic() + 150
        while claim is None and time.monotonic() < end:  # the claim seen within 0.1 s
            found = [m for m in STATUS_TO.finditer(read_since(new, marks[name_of(new)])) if m.group(2) == MASTER_OK]
            if found:
                claim, claim_line = time.monotonic(), found[0].group(0)
            else:
                time.sleep(0.1)
        self.assertIsNotNone(claim, "%s not master 150 s after the kill; the gateways' lines:\n%s" %
                             (next_id, door_story(marks, door1)))
        rule = {"id": "lanrule0005", "gmtModified": int(time.time() * 1000), "name": "door of 1, plug of 2",
                "matchType": 1, "status": True,
                "conditions": [{"condType": 1, "entityType": 1, "trigger": 1, "nodeId": door1,
                                "parentDevId": gw1["devId"], "expr": [["$dp101", "==", True]]}],
                "actions": [{"actionExecutor": "dpIssue", "nodeId": RUN["plug"], "parentDevId": next_id,
                             "executorProperty": {"1": True}}]}
        time.sleep(max(0.0, claim + 1 - time.monotonic()))
        put = time.monotonic()
        cloud("rule", "--dev", next_id, "--type", "2", "put", json.dumps(rule))
        self.addCleanup(cloud, "rule", "--dev", next_id, "--type", "2", "del", "lanrule0005")
        put_done = time.monotonic()
        time.sleep(max(0.0, put + 5 - time.monotonic()))
        opened = self.door_at_gw1(True)
        on_zcl = r"0x0104 0x0006 1/1 11..01"

        def ons():
            return [f for f in frames(new, "plug")[before:] if re.fullmatch(on_zcl, f)]

        def story():
            want = re.compile(r"%s|report list|recv sync subdev|replaces that of|lanrule0005|kept|cluster change "
                              r"status from|key exch success" % door1)
            out = []
            for n, g in sorted(RUN["gws"].items()):
                lines = [l[:220] for l in read_since(g, marks[n]).splitlines() if want.search(l) and "EXE_INFO" not in l]
                out += ["%s: %s" % (n, l) for l in lines[-30:]]
            return "\n".join(out)
        on = None
        while not on and time.monotonic() < opened + 30:
            on = ons()
            time.sleep(0.2)
        on_at = time.monotonic()
        say_case("%s master %.1f s after the kill; the rule put %.1f s after the claim (the cloud done %.1f s "
                 "after it), the door opened %.1f s after the put" %
                 (next_id, claim - killed, put - claim, put_done - claim, opened - put))
        self.assertTrue(on, "no On frame at %s's plug 30 s after the opening; the gateways' lines:\n%s" %
                        (next_id, story()))
        say_case("the plug on %.1f s after the opening (%.1f s after the claim)" % (on_at - opened, on_at - claim))
        text = log_since(gw1, marks["gw1"])
        self.assertNotIn("id %s not report" % door1, text)
        time.sleep(5)  # a second run of the opening would have come by now
        self.assertEqual(len(ons()), 1, "the plug's On frames: %s; the gateways' lines:\n%s" % (ons(), story()))
        claimed = stamped(new, marks[name_of(new)], claim_line)
        for needle in ("cluster change status cb new out st 2 master [%s]" % next_id,
                       "ask the new master %s for the report list now" % next_id, "key exch success",
                       "recv sync subdev", "dp report of %s kept" % door1,
                       "lan dp report of %s from" % door1):
            at = new if needle.startswith("lan dp") else gw1
            got = stamped(at, marks[name_of(at)], needle)
            if got is not None and claimed is not None:
                say_case("%s: \"%s\" %.1f s after the claim" % (name_of(at), needle, got - claimed))
        self.door_at_gw1(False)
        time.sleep(3)
        mark_old = len(log(old))
        self.start(name)
        wait_for("%s master again" % name, lambda: role(old, mark_old) == MASTER_OK, 150)
        self.home_as_it_was()
        time.sleep(5)
        self.assertEqual(len(ons()), 1, "the plug's On frames after the old master's return: %s" % ons())

    def door_at_gw1(self, value):
        """gw1's door set at its simulator (True open, False closed); the time it was set."""
        self.assertEqual(ncp(RUN["gws"]["gw1"], "zoo", "set", "door", "1", "0x0500", "2", "1" if value else "0"),
                         "ok")
        return time.monotonic()

    def test_6_failover_and_return(self):
        master, second, third = RUN["order"][-1], RUN["order"][-2], RUN["order"][0]
        old, new, other = gw_of(master), gw_of(second), gw_of(third)
        wait_for("%s master" % master, lambda: role(old) == MASTER_OK, 120)
        marks = {g["devId"]: len(log(g)) for g in (new, other)}
        reports = len(node_reports(second))
        name = next(n for n, g in RUN["gws"].items() if g["devId"] == master)
        lanns("stop", name)
        wait_for("%s master after the kill" % second, lambda: role(new, marks[second]) == MASTER_OK, 90)
        # Arming at once: the other member follows the new master only later, and gets it then.
        cloud("send", "--dev", second, "701", json.dumps({"type": "MODE", "value": "0", "uid": "lanuser1",
                                                           "tid": "lantid0", "enableTime": int(time.time())}))
        wait_for("%s normal under %s" % (third, second), lambda: master_seen(other, marks[third]) == second, 90)
        rep = wait_for("the new master's node report",
                       lambda: [r for r in node_reports(second)[reports:] if third in r[0]], 90)
        self.assertIn(third, rep[-1][1]["success"])
        wait_for("%s key exchange with the new master" % third,
                 lambda: "key exch success" in log_since(other, marks[third]), 90)
        self.plug_obeys(False)  # the plug still obeys the LAN client, through gw2 as master
        wait_for("%s's LAN_SECURITY mode 0 from %s" % (third, second),
                 lambda: "lan_mode:0," in log_since(other, marks[third]), 90)
        self.assertIn("replay topic:LAN_SECURITY from %s to %s" % (second, third), log_since(new, marks[second]))
        # The new master takes the home's LAN rule from the cloud and runs it.
        wait_for("the rule at the new master", lambda: "%s add id:%s" % (second, RUN["door"])
                 in log_since(new, marks[second]), 60)
        self.door_turns_the_light_on()
        # The old master again: it takes its place back, the new one goes normal.
        mark_old, mark_new, mark_other = len(log(old)), len(log(new)), len(log(other))
        lanns("start", name)
        wait_for("%s master again" % master, lambda: role(old, mark_old) == MASTER_OK, 150)
        wait_for("%s normal again" % second, lambda: role(new, mark_new) == NORMAL, 60)
        wait_for("%s under %s again" % (third, master), lambda: master_seen(other, mark_other) == master, 90)

    def joined(self, name, zoo_name):
        """Zoo device zoo_name of gateway name, joined unless it is bound there already; its id."""
        eui = zoo_eui(RUN["gws"][name], zoo_name)
        bound = cloud("devices", "--dev", RUN["gws"][name]["devId"], "--json")["devices"]
        return eui if any(d["id"] == eui for d in bound) else self.join(name, zoo_name)

    def readme_rule(self, door_gw, light_gw):
        """The README's LAN rule "lan1": the door of door_gw opening turns the light of light_gw on."""
        return {"id": "lan1", "gmtModified": 1, "matchType": 1,
                "conditions": [{"condType": 1, "entityType": 1, "trigger": 1, "nodeId": RUN["door"],
                                "parentDevId": door_gw, "expr": [["$dp101", "==", True]]}],
                "actions": [{"actionExecutor": "dpIssue", "nodeId": RUN["light"], "parentDevId": light_gw,
                             "executorProperty": {"1": True}}]}

    def test_7_readme_rule_before_the_replacement(self):
        # The README's rule between gw2's door and gw1's light, kept at the master, runs.
        gw1, gw2 = RUN["gws"]["gw1"], RUN["gws"]["gw2"]
        master = gw_of(RUN["order"][-1])
        RUN["door"], RUN["light"] = self.joined("gw2", "door"), self.joined("gw1", "light")
        time.sleep(3)  # the reads of a new device come first
        mark = len(log(master))
        cloud("rule", "--dev", master["devId"], "--type", "2", "put",
              json.dumps(self.readme_rule(gw2["devId"], gw1["devId"])))
        wait_for("the master's report list for gw2", lambda: "%s add id:%s" % (gw2["devId"], RUN["door"])
                 in log_since(master, mark), 90)
        self.door_turns_the_light_on()

    def test_8a_readme_rule_at_the_new_gateway(self):
        # The cloud moved the home's rules with gw2's devices: "lan1" names D4 for the door, and D4,
        # the master now, takes it and runs it with the door it adopted.
        gw1, gw2, spare = RUN["gws"]["gw1"], RUN["gws"]["gw2"], RUN["spare"]
        d2, d4 = gw2["devId"], spare["devId"]
        held = [r for d in cloud("state", "--json")["devices"].values()
                for r in [((d.get("linkage_rules") or {}).get("2") or {}).get("lan1")] if r]
        self.assertEqual(1, len(held), held)
        self.assertEqual([c["parentDevId"] for c in held[0]["conditions"]], [d4])
        self.assertEqual([a["parentDevId"] for a in held[0]["actions"]], [gw1["devId"]])
        self.assertNotIn(d2, json.dumps(held[0]))

        def runs():
            self.assertEqual(ncp(spare, "zoo", "set", "door", "1", "0x0500", "2", "0"), "ok")
            time.sleep(2)
            before = len(frames(gw1, "light"))
            self.assertEqual(ncp(spare, "zoo", "set", "door", "1", "0x0500", "2", "1"), "ok")
            return poll(lambda: any(re.fullmatch(LIGHT_ON, f)
                                    for f in frames(gw1, "light")[before:]), 10)
        wait_for("the On frame at gw1's light from the door at D4", runs, 240)
        # (D4, master alone at first, may drop it while gw1 is not yet of its cluster; never for D2.)
        self.assertFalse("check gwid [%s]" % d2 in log(spare), "D4 refused a rule naming D2")

    def test_7_a_master_killed_as_it_takes_the_role(self):
        # gw3 stopped, gw2 master; gw3 started and killed just as it takes the role back (the
        # members follow it for that moment): gw2 is master again about 70 s later and keyed with
        # gw1 within 100 s of the kill, as after an ordinary failover.
        master, second, third = RUN["order"][-1], RUN["order"][-2], RUN["order"][0]
        old, new, other = gw_of(master), gw_of(second), gw_of(third)
        name = name_of(old)
        wait_for("%s master" % master, lambda: role(old) == MASTER_OK, 150)
        marks = {g["devId"]: len(log(g)) for g in (new, other)}
        lanns("stop", name)
        wait_for("%s master after the kill" % second, lambda: role(new, marks[second]) == MASTER_OK, 120)
        wait_for("%s keyed with %s" % (third, second), lambda: "key exch success" in log_since(other, marks[third]),
                 120)
        mark_old, byte_old = len(log(old)), log_bytes(old)
        bytes_at = {g["devId"]: log_bytes(g) for g in (new, other)}
        lanns("start", name)
        end = time.monotonic() + 150
        while "cluster change status from 0 to 1" not in read_since(old, byte_old):
            self.assertLess(time.monotonic(), end, "%s did not take the role back" % name)
            time.sleep(0.02)
        seen = time.monotonic()
        # The members follow it at its sixth confirmation, the one it claims the role with.
        end = time.monotonic() + 2
        while time.monotonic() < end and not all(
                (ROLE_OUT.findall(read_since(g, bytes_at[g["devId"]])) or [("", "")])[-1][1] == master
                for g in (new, other)):
            time.sleep(0.02)
        time.sleep(0.1)
        killed = time.monotonic()
        marks = {g["devId"]: len(log(g)) for g in (new, other)}
        lanns("stop", name)
        wait_for("%s master again" % second, lambda: role(new) == MASTER_OK, 120)
        keyed = wait_for("%s keyed with %s" % (third, second),
                         lambda: stamped(other, marks[third], "key exch success"), 150)
        # gw2 admitted gw1 once: gw1 asked for no exchange while it had no master, so gw2 heard no
        # changed lan_seq from it and did not start its admission over.
        self.assertIsNone(re.search(r"node \[%s\] ip\[[0-9a-f]+\] fast rejoin" % third, log_since(new, marks[second])),
                          "%s admitted %s a second time" % (second, third))
        self.assertNotIn("check key exch again", log_since(other, marks[third]))
        # On the gateways' clock: the kill came (killed - seen) s after the claim was seen in the log.
        # Within the README's 100 s; the election's 5 s ticks and the node report's random delay
        # spread it by a few seconds around its worst case, which is about that.
        kill_at = stamped(old, mark_old, "cluster change status from 0 to 1") + (killed - seen)
        self.assertLessEqual(keyed - kill_at, 105, "%s keyed with %s %.1f s after the kill" %
                             (third, second, keyed - kill_at))
        mark_old = len(log(old))
        lanns("start", name)  # the home as it was for what follows
        wait_for("%s master again" % master, lambda: role(old, mark_old) == MASTER_OK, 150)

    def test_8_replacement_onto_the_spare(self):
        self.plug_at_gw2()
        gw2, spare = RUN["gws"]["gw2"], RUN["spare"]
        d2, d4 = gw2["devId"], spare["devId"]
        cloud("send", "--dev", d2, "55", '{"reqType":"fault_replace_backup","data":{"delay":1}}')
        wait_for("gw2's backup at the cloud", lambda: d2 in (cloud("state", "--json").get("fr_backups") or {}), 120)
        lanns("stop", "gw2")  # the faulty one
        wait_for("gw2 stopped", lambda: not status()["gateways"]["gw2"].get("master_pid"), 30)
        adopted = ncp(spare, "zoo", "adopt", "--from", gw2["ncp_state"])
        self.assertTrue(adopted.startswith("ok") and "plug" in adopted, adopted)
        mark = len(RUN["lines"])
        # From now on, each second: the master when the home's gateways have exactly one.
        home_gws = [g for g in RUN["gws"].values() if g is not gw2] + [spare]
        samples, stop = [], threading.Event()

        def watch():
            while not stop.wait(1):
                try:
                    samples.append((time.monotonic(), one_master(home_gws)))
                except (AssertionError, ValueError, KeyError, subprocess.SubprocessError):
                    samples.append((time.monotonic(), None))
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        self.addCleanup(stop.set)
        cloud("replace", d2, d4)

        def final():
            for body in (cloud("state", "--json").get("fr_reports") or {}).get(d4, []):
                if body.get("transferStatus") == 2:
                    return body
            return None
        done = wait_for("the spare's transferStatus 2", final, 300)
        self.assertIs(done["message"]["success"], True, done)
        mac = "".join(c for c in str(done["message"].get("ncpMac", "")).lower() if c in "0123456789abcdef")
        self.assertTrue(mac.startswith("656504"), done)  # the spare's own coordinator
        reboots = [l for l in RUN["lines"][mark:] if l.startswith("lanns: gw4 recorded a reboot")]
        self.assertGreaterEqual(len(reboots), 2, "\n".join(RUN["lines"][mark:]))
        stages = sorted({b.get("transferStatus") for b in cloud("state", "--json")["fr_reports"][d4]})
        self.assertIn(3, stages)
        wait_for("gw2's sub-devices at the spare", lambda: RUN["plug"] in {
            d["id"] for d in cloud("devices", "--dev", d4, "--json")["devices"]}, 120)
        # The plug obeys protocol 5 through D4, and the LAN client through D4.
        before = len(frames(spare, "plug"))

        def on_frame():
            # As the phone app would, again while the new gateway still loads the device it just bound.
            cloud("send", "--dev", d4, "5", json.dumps({"cid": RUN["plug"], "dps": {"1": True}}))
            return poll(lambda: any(re.fullmatch(r"0x0104 0x0006 1/1 11..01", f)
                                    for f in frames(spare, "plug")[before:]), 10)
        wait_for("the On frame at the adopted plug", on_frame, 120)

        def reported():
            # The plug switched at its side reaches the cloud through D4 (the spare's Zigbee core
            # takes reports once its network start is over: one switched earlier is not reported).
            mark = len(records())
            for v in ("0", "1"):
                ncp(spare, "zoo", "set", "plug", "1", "0x0006", "0", v)
            return poll(lambda: any(RUN["plug"] in json.dumps(r.get("json")) and
                                    '"1": true' in json.dumps(r.get("json")) for r in mqtt_in(d4, 4, mark)), 10)
        wait_for("the adopted plug's report through D4", reported, 120)
        before = len(frames(spare, "plug"))
        rc, out, err = lan("--gw", d4, "dp", RUN["plug"], '{"1":false}', "--timeout", "30", timeout=90)
        self.assertEqual(rc, 0, "%s %s" % (out, err))
        self.assertEqual(out[-1]["ack"], 0)
        rep = out[-1]["report"]
        self.assertEqual((rep["protocol"], rep["data"].get("cid")), (4, RUN["plug"]), rep)
        self.assertIs(rep["data"]["dps"]["1"], False)
        wait_for("the Off frame at the adopted plug", lambda: any(
            re.fullmatch(r"0x0104 0x0006 1/1 11..00", f) for f in frames(spare, "plug")[before:]), 20)
        # D4 joins the home's cluster in gw2's place: the largest id of the new three is its master.
        # (The spare may restart once more first: the schema of a device it bound from the cloud's
        # details carries no version, so its first schema check fetches it and restarts to load it.)
        home = sorted([i for i in RUN["order"] if i != d2] + [d4])
        master, members = home[-1], home[:-1]
        # D4, the largest id, is the master: one master within 90 s of the spare's last start.
        self.assertEqual(master, d4)
        wait_for("%s's node report with %s" % (master, members), lambda: any(
            r[0] == members and sorted((r[1] or {}).get("success") or []) == members
            for r in node_reports(master)), 300)
        wait_for("D4 the one master", lambda: samples and samples[-1][1] == d4, 90, lambda: RUN["starts"]["gw4"])
        stop.set()
        watcher.join(10)
        since = next(t for i, (t, m) in enumerate(samples) if all(x == d4 for _, x in samples[i:]))
        self.assertLessEqual(since - RUN["starts"]["gw4"], 90, "one master %.1f s after the spare's last start"
                             % (since - RUN["starts"]["gw4"]))

    def test_9_ctrl_c_ends_it_all(self):
        p = RUN["proc"]
        holders = [int(pid) for pid in set(RUN["ns"].values())]
        p.send_signal(signal.SIGINT)
        p.wait(90)
        self.assertEqual(p.returncode, 0, "\n".join(RUN["lines"][-20:]))
        # Each master ended by its own stop (stores synced, its group ended), none by lanns's SIGKILL.
        wait_for("lanns's last line", lambda: any(l.startswith("lanns: stopped every gateway") for l in RUN["lines"]), 10)
        late = [l for l in RUN["lines"] if "did not end within" in l]
        self.assertEqual(late, [], "\n".join(RUN["lines"][-20:]))
        # lanns has waited for its holders; a holder seen after that is named with its state.
        left = [pid for pid in holders if os.path.exists("/proc/%d" % pid)]
        for _ in range(100):
            if not left:
                break
            time.sleep(0.1)
            left = [pid for pid in left if os.path.exists("/proc/%d" % pid)]
        self.assertEqual(left, [], "namespace holders still run: %s" % "; ".join(proc_line(pid) for pid in left))
        left = subprocess.run(["pgrep", "-f", RUN["build"]], capture_output=True, text=True).stdout.split()
        self.assertEqual(left, [], "processes of the run left")
        self.assertFalse(os.path.exists(os.path.join(RUN["build"], "lanns", "lanns.json")))
        self.assertEqual(links(), RUN["links"])
        self.assertEqual(sysv(), RUN["ipc"])  # the stopped gateway's queue and segment too


HOLD = ("import socket, sys, threading\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('0.0.0.0', int(sys.argv[1])))\n"
        "s.listen(8)\n"
        "print('listening', flush=True)\n"
        "def drain(c):\n"
        "    while c.recv(4096):\n"
        "        pass\n"
        "    c.close()\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    threading.Thread(target=drain, args=(c,), daemon=True).start()\n")


def hold_port(name, port):
    """Another process listening on TCP port `port` of gateway name's network namespace (it takes
    its connections and says nothing): the process, listening once this returns."""
    p = subprocess.Popen(["nsenter", "-t", str(RUN["ns"][name]), "-n", "--", PY, "-c", HOLD, str(port)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = p.stdout.readline()
    if line.strip() != "listening":
        if p.poll() is None:
            p.kill()
        line += p.stdout.read()
        end_process(p)
        raise AssertionError("no listener on %s's port %d: %s" % (name, port, line))
    return p


def end_process(p):
    """Ends a process the test started, by its pid (again: nothing)."""
    if p.poll() is None:
        p.kill()
    p.wait(10)
    if p.stdout:
        p.stdout.close()


def proc_line(pid):
    """A process's stat line and command line, or why they cannot be read."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read().strip()
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        return "%s [%s]" % (stat, cmd)
    except OSError as e:
        return "%d (%s)" % (pid, e)

def hub_link(name, up):
    """Gateway name's link to the home's LAN: its veth end on the hub's bridge (h<name>) set down,
    as a pulled cable (the gateway's eth0 loses its carrier), or up again; the time it was set.
    Only the run's own namespaces change."""
    p = subprocess.run(["nsenter", "-t", str(RUN["ns"]["hub"]), "-n", "--", "ip", "link", "set", "h" + name,
                        "up" if up else "down"], capture_output=True, text=True, timeout=10)
    if p.returncode != 0:
        raise AssertionError("%s's link %s: %s%s" % (name, "up" if up else "down", p.stdout, p.stderr))
    return time.monotonic()


def cpu_seconds(pid):
    """The CPU time process pid has used, user and system (utime + stime of /proc/PID/stat), in s."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ncp_burst(gw, commands):
    """Commands given to gateway gw's simulator at once, on one connection of its control socket
    (it takes them in turn): the answers."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(120)
    s.connect(os.path.join(gw["ncp_state"], "control.sock"))
    with s, s.makefile("rw") as f:
        f.write("".join(c + "\n" for c in commands))
        f.flush()
        return [f.readline().strip() for _ in commands]


class LogLines:
    """Counts the lines a gateway writes to its log from now until stop(), across the log's
    rotation (the file renamed and a new one started): read every 0.1 s from the file it holds open,
    to its end once another took its name, then from the new one."""

    def __init__(self, gw):
        self.path = os.path.join(gw["root"], "tmp", "kora.log")
        self.lines = self.rotations = 0
        self.f = open(self.path, "rb")
        self.f.seek(0, os.SEEK_END)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.count, daemon=True)
        self.thread.start()

    def count(self):
        while True:
            ended = self.done.wait(0.1)
            self.lines += self.f.read().count(b"\n")
            try:
                renamed = os.stat(self.path).st_ino != os.fstat(self.f.fileno()).st_ino
                if renamed:
                    new = open(self.path, "rb")
                    self.lines += self.f.read().count(b"\n")  # what it took before the switch
                    self.f.close()
                    self.f = new
                    self.rotations += 1
                    self.lines += self.f.read().count(b"\n")
            except OSError:
                pass
            if ended:
                self.f.close()
                return

    def stop(self):
        """The lines counted."""
        self.done.set()
        self.thread.join(10)
        return self.lines



START = ["test_1_namespaces_and_addresses", "test_2_start_and_election"]
CASES = {  # the cases of each run, in order (each run a start of its own)
    "lan": START + ["test_3_presence_broadcasts_from_the_client", "test_4_lan_control_of_gateway_2s_plug",
                    "test_5_hostile_lan", "test_5a_dp_sync_and_lan_security",
                    "test_5b_lan_rule_after_the_masters_kill_and_start", "test_6_failover_and_return",
                    "test_9_ctrl_c_ends_it_all"],
    "rekey": START + ["test_5a_dp_sync_and_lan_security",
                      "test_5c_door_in_the_window_after_a_members_restart",
                      "test_5d_door_in_the_window_after_the_masters_restart",
                      "test_7_a_master_killed_as_it_takes_the_role", "test_9_ctrl_c_ends_it_all"],
    "replace": START + ["test_7_readme_rule_before_the_replacement", "test_8_replacement_onto_the_spare",
                        "test_8a_readme_rule_at_the_new_gateway", "test_9_ctrl_c_ends_it_all"],
    "events-kill": START + ["test_5e_door_2_s_after_the_masters_kill", "test_5f_door_40_s_after_the_masters_kill",
                            "test_9_ctrl_c_ends_it_all"],
    "events-start": START + ["test_5g_door_3_s_after_the_masters_restart", "test_5h_door_1_s_after_its_gateways_start",
                             "test_5i_door_opened_and_closed_20_s_after_its_gateways_start",
                             "test_5j_door_1_s_after_the_lights_gateways_start",
                             "test_5k_door_opened_and_closed_20_s_after_the_lights_gateways_start",
                             "test_9_ctrl_c_ends_it_all"],
    "events-edges": START + ["test_5l_door_closed_while_its_gateway_is_down_opened_after_its_start",
                             "test_5m_door_open_as_it_joins_again",
                             "test_5n_scene_key_pressed_before_and_after_a_rekey",
                             "test_5o_door_with_the_lights_gateways_6682_held", "test_9_ctrl_c_ends_it_all"],
    "events-edges-2": START + ["test_5p_timed_lan_rule_once_per_trigger",
                               "test_5q_door_5_s_after_a_whole_home_restart", "test_9_ctrl_c_ends_it_all"],
    "home-heal": START + ["test_5r_home_emptied_and_put_back_heals_at_the_masters_restart", "test_9_ctrl_c_ends_it_all"],
    "events-timed": START + ["test_5r_timed_lan_rule_across_a_failover", "test_9_ctrl_c_ends_it_all"],
    "events-member": START + ["test_5r_door_after_the_members_line_comes_back",
                              "test_5s_the_freed_port_keys_the_member",
                              "test_5t_a_stray_key_exchange_frame_from_the_masters_address",
                              "test_5u_rule_put_1_s_after_a_failovers_claim_runs_at_a_members_door",
                              "test_9_ctrl_c_ends_it_all"],
    "events-faults": START + ["test_5fault_a_two_presses_in_a_link_cut", "test_5fault_b_muted_member_heard_again",
                              "test_5fault_c_burst_at_a_member_of_a_dead_master", "test_9_ctrl_c_ends_it_all"],
}


# ---- hostile rows, run in the client namespace (--client ROW ARGS) ---------------------------------

def forged_presence(master_addr, me):
    """A presence broadcast with a new id (a real gateway's fields otherwise), then a LAN RPC call
    to the master from the forger's address under the only key it knows (frame key 2)."""
    import lan_peer
    import rpc_peer
    heard = lan_peer.listen_broadcast(timeout=15)
    if not heard:
        return {"sent": 0, "answer": None, "error": "no broadcast to copy"}
    fake = dict(heard[0], gwId="lcf0f0f0f0f0f0f0f0f0", ip=me, uuid="pcforged00000000000")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    key2 = lan_peer.frame_key2()
    sent = 0
    for i in range(3):
        s.sendto(lan_peer.pack35(key2, 100 + i, 19, b"\x00" * 4 + json.dumps(fake).encode()),
                 ("10.65.0.255", lan_peer.UDP_PORT))
        sent += 1
        time.sleep(1)
    s.close()
    answers = []
    r = rpc_peer.sock(me + ":6608")
    for seq, method in ((7, "lan_ka"), (8, "lan_dp_rpt"), (9, "lan_pub_sub")):
        req = {"json_rpc": "2.0", "id": seq, "method": method, "params": {"gwId": fake["gwId"]}}
        r.sendto(rpc_peer.frame(key2, seq, rpc_peer.T_REQUEST, rpc_peer.seal(key2, json.dumps(req))),
                 (master_addr, 6608))
        answers.append(rpc_peer.wait_answer(r, key2, seq, 3))
    r.close()
    return {"sent": sent, "answer": next((a for a in answers if a is not None), None)}


def seq_of(addr, timeout=20):
    import lan_peer
    heard = lan_peer.listen_broadcast(timeout=timeout, want=lambda b: b.get("ip") == addr)
    return heard[1].get("lan_seq") if heard else None


def key_exch_probe(addr, dev_id):
    """Connections to a member's key exchange port (junk, a frame under a wrong key, a bare close);
    the member's lan_seq before and after."""
    import key_exch_peer
    before = seq_of(addr)
    for payload in (b"\x01\x02\x03" * 20, key_exch_peer.frame(os.urandom(16), 1, os.urandom(32)), b""):
        try:
            c = socket.create_connection((addr, 6682), timeout=5)
            if payload:
                c.sendall(payload)
            key_exch_peer.recv_some(c, 2)
            c.close()
        except OSError:
            pass
    time.sleep(6)
    return {"before": before, "after": seq_of(addr)}


def wrong_tag(addr, dev_id, cloud_state, plug):
    """After the handshake, a control command (the plug off) whose tag is wrong, then an honest
    heartbeat: what comes back first (command and code) and anything behind it."""
    import lan_peer
    key = lan_peer.cloud_local_key(cloud_state, dev_id)
    s = lan_peer.Session(addr, key)
    try:
        s.handshake(key)
        body = json.dumps({"protocol": 5, "t": int(time.time()), "data": {"cid": plug, "dps": {"1": False}}})
        bogus = bytearray(lan_peer.pack35(s.key, 50, 7, lan_peer.envelope35(77, body)))
        bogus[-6] ^= 0x55  # the last byte of the tag
        s.send_raw(bytes(bogus))
        s.send(9, seq=51)
        got = []
        while True:
            r = s.recv(timeout=3)
            if not isinstance(r, tuple):
                break
            if r[1] != 8:  # reports of other devices may pass by
                got.append([r[1], int.from_bytes(r[2][:4], "big")])
        return {"first": got[0] if got else None, "all": got}
    finally:
        s.close()


def stray_push(member_addr, me, key_hex):
    """From the master's address (run in its namespace), not by the master: a call to the member
    under its local key, one bogus key-exchange frame to its port 6682, then the call again every
    2 s: whether the first was answered, whether the one right after the frame was, and the seconds
    from the frame to the first call refused (None: none within 40 s)."""
    import key_exch_peer
    import rpc_peer
    key = bytes.fromhex(key_hex)
    seqs = iter(range(2001, 3000))

    def push():
        seq = next(seqs)
        s = rpc_peer.sock(me + ":0")
        req = {"json_rpc": "2.0", "id": seq, "method": "LAN_DP_REPORT_REQ", "params": {"param": "{}", "seq": 0}}
        s.sendto(rpc_peer.frame(key, seq, rpc_peer.T_REQUEST,
                                rpc_peer.seal(key, json.dumps(req, separators=(",", ":")))), (member_addr, 6608))
        got = rpc_peer.wait_answer(s, key, seq, 2)
        s.close()
        return got is not None

    before = push()
    c = socket.create_connection((member_addr, 6682), timeout=5)
    c.sendall(key_exch_peer.frame(os.urandom(16), 3, os.urandom(16)))
    key_exch_peer.recv_some(c, 3)
    c.close()
    sent = time.monotonic()
    right_after = push()
    refused = None
    while time.monotonic() - sent < 40:
        if not push():
            refused = time.monotonic() - sent
            break
        time.sleep(2)
    return {"before": before, "right_after": right_after, "refused_after": refused}


def client_main(argv):
    sys.path.insert(0, HERE)
    rows = {"forged-presence": forged_presence, "key-exch-probe": key_exch_probe, "wrong-tag": wrong_tag,
            "stray-push": stray_push}
    print(json.dumps(rows[argv[0]](*argv[1:])), flush=True)
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--client"]:
        sys.exit(client_main(sys.argv[2:]))
    MASTER = os.path.abspath(sys.argv.pop(1))
    which = sys.argv.pop(1) if sys.argv[1:2] and sys.argv[1] in CASES else None
    cases = CASES[which] if which else sorted(n for n in dir(LanE2E) if n.startswith("test_"))
    SPARE = "test_8_replacement_onto_the_spare" in cases
    unittest.main(verbosity=2, defaultTest=["LanE2E." + n for n in cases])
