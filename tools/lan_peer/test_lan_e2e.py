#!/usr/bin/env python3
"""Three gateways of one home on the LAN harness (tools/lan_peer/lanns), end to end: namespaces and
addresses, start and election with the cloud's node report and the key exchanges, the presence
broadcasts seen from the client namespace, the hostile-LAN rows, master failover and the old
master's return, and Ctrl-C ending it all. One start serves every case, in the order of their names.

Usage (CTest): netns-run python3 test_lan_e2e.py MASTER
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
RUN = {}  # the one start: build folder, process, its output lines, the test namespace's links

STATUS_TO = re.compile(r"cluster change status from (\d) to (\d)")
ROLE_OUT = re.compile(r"cluster change status cb new out st (\d) master \[([0-9A-Za-z_-]*)\]")
MASTER_OK, NORMAL = "1", "3"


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


def role(gw, since=0):
    """The gateway's last cluster state in its log after offset since ("1" master, "3" normal)."""
    found = STATUS_TO.findall(log_since(gw, since))
    return found[-1][1] if found else None


def master_seen(gw, since=0):
    """The master the gateway last told its cluster users of, after offset since ("" for none)."""
    found = ROLE_OUT.findall(log_since(gw, since))
    return found[-1][1] if found else None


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


def wait_for(what, fn, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = fn()
        if got:
            return got
        time.sleep(1)
    raise AssertionError("not within %d s: %s" % (timeout, what))


def in_ns(name, *cmd, timeout=60):
    return subprocess.run([PY, LANNS, "--build", RUN["build"], "exec", name, "--", *cmd], capture_output=True,
                          text=True, timeout=timeout)


def setUpModule():
    if not os.environ.get("PANEL_TEST_NETNS"):
        raise unittest.SkipTest("needs a network namespace of its own (scripts/netns-run)")
    RUN["build"] = tempfile.mkdtemp(prefix="lan-e2e-", dir=os.environ.get("PANEL_TEST_TMP"))
    RUN["links"] = links()
    RUN["lines"] = []
    RUN["proc"] = subprocess.Popen([PY, LANNS, "--build", RUN["build"], "up", "--master", MASTER],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))

    def read():
        for line in RUN["proc"].stdout:
            RUN["lines"].append(line.rstrip("\n"))
    threading.Thread(target=read, daemon=True).start()
    RUN["t0"] = time.monotonic()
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
    RUN["gws"] = st["gateways"]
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
        shutil.rmtree(RUN["build"], True)


def gw_of(dev_id):
    return next(g for g in RUN["gws"].values() if g["devId"] == dev_id)


class LanE2E(unittest.TestCase):
    maxDiff = None

    def test_1_namespaces_and_addresses(self):
        self.assertEqual(set(RUN["ns"]), {"hub", "cloud", "gw1", "gw2", "gw3", "client"})
        want = {"hub": "10.65.0.1/24", "gw1": "10.65.0.11/24", "gw2": "10.65.0.12/24", "gw3": "10.65.0.13/24",
                "client": "10.65.0.50/24"}
        for name, addr in want.items():
            with self.subTest(name=name):
                out = in_ns(name, "ip", "-4", "-o", "addr", "show").stdout
                self.assertIn("inet " + addr, out)
                self.assertIn("br0" if name == "hub" else "eth0", out.split("inet " + addr)[0].splitlines()[-1])
        # Each namespace its own: the test's own namespace kept its links.
        self.assertEqual(links(), RUN["links"])
        ping = in_ns("client", "ping", "-c", "1", "-W", "2", "10.65.0.1")
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)

    def test_2_start_and_election(self):
        master, members = RUN["order"][-1], RUN["order"][:-1]
        left = max(5, 120 - (time.monotonic() - RUN["t0"]))
        wait_for("%s master" % master, lambda: role(gw_of(master)) == MASTER_OK, left)
        for m in members:
            wait_for("%s normal" % m, lambda: role(gw_of(m)) == NORMAL, 60)
            self.assertEqual(master_seen(gw_of(m)), master)
        # The cloud's record: the master's node report with both members, both admitted.
        rep = wait_for("the node report", lambda: [r for r in node_reports(master) if r[0] == sorted(members)], 60)
        self.assertEqual(sorted(rep[-1][1]["success"]), sorted(members))
        self.assertEqual(rep[-1][1]["fail"], [])
        for m in members:
            wait_for("%s key exchange" % m, lambda: "key exch success" in log(gw_of(m)), 60)
        self.assertFalse("key exch success" in log(gw_of(master)), "the master ran a member's key exchange")

    def test_3_presence_broadcasts_from_the_client(self):
        out = in_ns("client", PY, os.path.join(HERE, "lan_peer.py"), "discover", "--timeout", "12", timeout=30).stdout
        seen = {}
        for line in out.splitlines():
            try:
                d = json.loads(line)
            except ValueError:
                continue
            seen[d.get("gwId")] = d
        for dev_id in RUN["order"]:
            with self.subTest(gw=dev_id):
                self.assertIn(dev_id, seen)
                self.assertIn("lan_cap", seen[dev_id])
                self.assertIn("lan_seq", seen[dev_id])
                self.assertEqual(seen[dev_id].get("lan_ablilty"), 3)

    def test_6_failover_and_return(self):
        master, second, third = RUN["order"][-1], RUN["order"][-2], RUN["order"][0]
        old, new, other = gw_of(master), gw_of(second), gw_of(third)
        wait_for("%s master" % master, lambda: role(old) == MASTER_OK, 120)
        marks = {g["devId"]: len(log(g)) for g in (new, other)}
        reports = len(node_reports(second))
        name = next(n for n, g in RUN["gws"].items() if g["devId"] == master)
        lanns("stop", name)
        wait_for("%s master after the kill" % second, lambda: role(new, marks[second]) == MASTER_OK, 90)
        wait_for("%s normal under %s" % (third, second), lambda: master_seen(other, marks[third]) == second, 90)
        rep = wait_for("the new master's node report",
                       lambda: [r for r in node_reports(second)[reports:] if third in r[0]], 90)
        self.assertIn(third, rep[-1][1]["success"])
        wait_for("%s key exchange with the new master" % third,
                 lambda: "key exch success" in log_since(other, marks[third]), 90)
        # The old master again: it takes its place back, the new one goes normal.
        mark_old, mark_new, mark_other = len(log(old)), len(log(new)), len(log(other))
        lanns("start", name)
        wait_for("%s master again" % master, lambda: role(old, mark_old) == MASTER_OK, 150)
        wait_for("%s normal again" % second, lambda: role(new, mark_new) == NORMAL, 60)
        wait_for("%s under %s again" % (third, master), lambda: master_seen(other, mark_other) == master, 90)

    def test_9_ctrl_c_ends_it_all(self):
        p = RUN["proc"]
        holders = [int(pid) for pid in set(RUN["ns"].values())]
        p.send_signal(signal.SIGINT)
        p.wait(90)
        self.assertEqual(p.returncode, 0, "\n".join(RUN["lines"][-20:]))
        time.sleep(0.5)
        for pid in holders:
            self.assertFalse(os.path.exists("/proc/%d" % pid), "namespace holder %d still runs" % pid)
        left = subprocess.run(["pgrep", "-f", RUN["build"]], capture_output=True, text=True).stdout.split()
        self.assertEqual(left, [], "processes of the run left")
        self.assertFalse(os.path.exists(os.path.join(RUN["build"], "lanns", "lanns.json")))
        self.assertEqual(links(), RUN["links"])


if __name__ == "__main__":
    MASTER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
