"""`cloud events` on two sessions the local cloud recorded, trimmed to the records it reads
(testdata/events-*: record.jsonl, the broker's log, the gateways' ids): scripts/run.sh with one
gateway (pairing, its restart for the schema, four Zigbee devices joined, one of them translated,
a sub-device OTA, a removal, a backup, the UI's reboot, the cloud's factory reset) and lanns with
three gateways and the spare (the election, the DP-sync example's light and door, a backup of gw2
and its replacement by the spare, which then becomes master)."""

import json
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import events  # noqa: E402

DATA = os.path.join(HERE, "testdata")


def session(name):
    d = os.path.join(DATA, name)
    with open(os.path.join(d, "devices.json")) as f:
        state = json.load(f)
    ids = {u[2:5]: v["devId"] for u, v in state["devices"].items()}  # "pcgw1..." -> "gw1"
    return events.collect(d, state), state, ids


class Events(unittest.TestCase):
    def lines(self, evs):
        return [(e["gateway"], e["kind"], e["text"]) for e in evs]

    def assert_in_order(self, want, evs):
        """Each wanted (gateway, kind, text) among the events, in that order."""
        got, at = self.lines(evs), 0
        for w in want:
            found = next((i for i in range(at, len(got)) if got[i] == w), None)
            self.assertIsNotNone(found, "%r not after event %d in:\n%s" % (w, at, "\n".join(map(repr, got))))
            at = found + 1

    def test_every_kind_the_readme_lists_comes_from_the_recorded_sessions(self):
        kinds = set()
        for name in ("events-run-sh", "events-lanns"):
            evs, _, _ = session(name)
            kinds |= {e["kind"] for e in evs}
            for e in evs:
                self.assertEqual({"time", "gateway", "kind", "text"}, set(e))
                self.assertIn(e["kind"], events.KINDS)
            seconds = [int(e["time"]) for e in evs]  # the broker's log has whole seconds
            self.assertEqual(sorted(seconds), seconds, "in time order")
        self.assertEqual(set(events.KINDS), kinds)
        with open(os.path.join(os.path.dirname(os.path.dirname(HERE)), "README.md")) as f:
            readme = f.read()
        listed = re.search(r"`cloud events` prints these kinds:\n((?:[- ] .*\n)+)", readme)
        self.assertIsNotNone(listed, "the README's list of the kinds")
        self.assertEqual(set(events.KINDS), set(re.findall(r"`([a-z ]+)`", listed.group(1))))

    def test_one_gateway_from_pairing_to_its_factory_reset(self):
        evs, state, _ = session("events-run-sh")
        gw = next(iter(state["devices"].values()))["devId"]
        self.assert_in_order([(gw, k, t) for k, t in [
            ("waiting", "waits to be paired on its direct session (`cloud pair`)"),
            ("paired", "paired: activated with the pairing token"),
            ("online", "online: its MQTT session is up"),
            ("offline", "offline: its connection closed (no MQTT disconnect)"),
            ("restart", "restarted: loading a newer schema (its own 000001lcschema 1.0)"),
            ("joining", "joining opened by the cloud for 250 s (Zigbee)"),
            ("joining", "joining open: the gateway took the opening (protocol 201)"),
            ("bound", "bound 00158d0000000003 (product sikoplug)"),
            ("first report", 'first report of 00158d0000000003: {"1":false}'),
            ("joined", "a device joined (key SimTrans_tr-dimmer): the gateway asks for its product"),
            ("bound", "bound 00158d0000000020 (product sitrdim1)"),
            ("ota", "upgrade of sub-device 00158d0000000019 (firmware type 3): its download begins (status 2)"),
            ("ota", "upgrade of 00158d0000000019: 98 %"),
            ("removed", "removed 00158d0000000003 by the cloud (protocol 8)"),
            ("backup", "backup stored: gw_fr.tar.gz"),
            # The UI's reboot: nothing of it reached the cloud before.
            ("restart", "restarted: a cause the cloud did not see (run.sh names it from the gateway's log)"),
            ("reset", 'the cloud ordered a reset (protocol 11 {"type":"reset_factory"})'),
            ("offline", "offline: it disconnected"),
            ("restart", "restarted, not activated: the reset the cloud ordered"),
            ("waiting", "waits to be paired on its direct session (`cloud pair`)")]], evs)
        # One report a device counts as its first; restarts only where the gateway started again.
        self.assertEqual(4, sum(1 for e in evs if e["kind"] == "first report"))
        self.assertEqual(3, sum(1 for e in evs if e["kind"] == "restart"))

    def test_three_gateways_elect_a_master_and_the_spare_takes_a_place(self):
        evs, _, gw = session("events-lanns")
        self.assert_in_order([
            (gw["gw4"], "cluster", "cluster role: alone (the master of a cluster of its own: no other gateway of its home)"),
            (gw["gw3"], "cluster", "cluster role: master of %s, %s" % (gw["gw2"], gw["gw1"])),
            (gw["gw2"], "cluster", "cluster role: member of %s" % gw["gw3"]),
            (gw["gw1"], "cluster", "cluster role: member of %s" % gw["gw3"]),
            (gw["gw1"], "bound", "bound 6565010000000001 (product sistdsw1)"),
            (gw["gw2"], "bound", "bound 6565020000000004 (product sikoratec0000003)"),
            (gw["gw2"], "backup", "backup stored: gw_fr.tar.gz"),
            (gw["gw2"], "offline", "offline: its connection closed (no MQTT disconnect)"),
            (gw["gw4"], "replacement", "replacement: the cloud sends restoreNotify (it takes the faulty gateway's "
                                      "place: stage 1)"),
            (gw["gw4"], "replacement", "replacement stage 1: downloads the backup it restores"),
            (gw["gw4"], "restart", "restarted: replacement stage 1 (the backup restored)"),
            (gw["gw4"], "replacement", "replacement: backup restored, reported (transferStatus 3, success); the cloud "
                                      "moves the sub-devices to it"),
            (gw["gw4"], "replacement", "replacement: the cloud sends initNotify (stage 2: its sub-devices and network)"),
            (gw["gw4"], "restart", "restarted: replacement stage 2 (the sub-devices, network and lock keys restored)"),
            (gw["gw4"], "replacement", "replacement done: final report (transferStatus 2, success, coordinator MAC "
                                      "6565040001020304)"),
            (gw["gw3"], "cluster", "cluster role: master of %s" % gw["gw1"]),
            (gw["gw2"], "cluster", "cluster role: out of the cluster of %s (its node report no longer lists it)" % gw["gw3"]),
            # The spare in gw2's place has the largest device id of the home: it is master now.
            (gw["gw4"], "cluster", "cluster role: master of %s, %s" % (gw["gw3"], gw["gw1"])),
            (gw["gw3"], "cluster", "cluster role: member of %s" % gw["gw4"])], evs)

    def test_one_gateway_only_and_a_broker_restart(self):
        evs, state, gw = session("events-lanns")
        mine = events.collect(os.path.join(DATA, "events-lanns"), state, gw["gw2"])
        self.assertEqual([e for e in evs if e["gateway"] == gw["gw2"]], mine)
        # A broker that stops, or starts again after a kill, has no sessions: each open one ends
        # there, once.
        import tempfile
        for end, why in (("101: mosquitto version 2.0.11 starting\n", "the broker restarted"),
                         ("101: mosquitto version 2.0.11 terminating\n"
                          "160: mosquitto version 2.0.11 starting\n", "the broker stopped")):
            with self.subTest(why), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "mosquitto.log"), "w") as f:
                    f.write("100: New client connected from 10.0.0.2:5 as %s (p1, c1, k60, u'x').\n%s"
                            "162: Client %s closed its connection.\n" % (gw["gw2"], end, gw["gw2"]))
                got = [(e["kind"], e["text"]) for e in events.collect(d, state)]
                self.assertEqual([("online", "online: its MQTT session is up"), ("offline", "offline: " + why)], got)

    def test_the_record_is_read_while_the_cloud_is_down(self):
        """`cloud events` with no cloud running reads the record and the broker's log it left, and
        names its gateways from the state it saved; with no record there it says so and fails."""
        import shutil
        import subprocess
        import tempfile
        evs, state, _ = session("events-run-sh")
        cli = [sys.executable, os.path.join(HERE, "cloud"), "events", "--state"]
        with tempfile.TemporaryDirectory() as d:
            for f in ("record.jsonl", "mosquitto.log"):
                shutil.copy(os.path.join(DATA, "events-run-sh", f), d)
            with open(os.path.join(d, "state.json"), "w") as f:
                json.dump(state, f)
            p = subprocess.run(cli + [d, "--json"], capture_output=True, text=True, timeout=60)
            self.assertEqual(0, p.returncode, p.stdout + p.stderr)
            self.assertEqual({"events": evs, "running": False}, json.loads(p.stdout))
            p = subprocess.run(cli + [d, "--text"], capture_output=True, text=True, timeout=60)
            self.assertEqual(0, p.returncode, p.stdout + p.stderr)
            lines = p.stdout.splitlines()
            self.assertIn("the local cloud is not running", lines[0])
            self.assertEqual([events.line(e) for e in evs], lines[1:])
            os.unlink(os.path.join(d, "record.jsonl"))
            p = subprocess.run(cli + [d, "--json"], capture_output=True, text=True, timeout=60)
            self.assertEqual(1, p.returncode)
            self.assertIn("no record there", json.loads(p.stdout)["error"])

    def test_a_removal_is_one_event(self):
        """The cloud's removal (protocol 8) and the gateway's unbind call that carries it out are one
        event; a removal of the gateway's own is one too, and so is a removal of a node bound again
        after the cloud removed it."""
        import tempfile
        state = {"devices": {"pcgw1": {"devId": "lcgw1"}}}
        bind = lambda t, n: {"kind": "api", "check": "ok", "api": "kora.device.sub.bind", "time": t,
                             "params": {"devId": "lcgw1"}, "body": json.dumps({"nodeId": n, "productKey": "pk"}),
                             "answer": {"success": True}}
        unbind = lambda t, n, ok=True: {"kind": "api", "check": "ok", "api": "kora.device.sub.unbind", "time": t,
                                        "params": {"devId": "lcgw1"}, "body": json.dumps({"nodeId": n}),
                                        "answer": {"success": ok}}
        order = lambda t, n: {"kind": "mqtt", "dir": "out", "devId": "lcgw1", "protocol": 8, "time": t,
                              "body": json.dumps({"protocol": 8, "t": int(t), "data": {"cid": n}})}
        by_cloud, by_gw = "removed %s by the cloud (protocol 8)", "removed %s: unbound by the gateway"
        for case, records, want in [
                ("the cloud's, the gateway's unbind taken", [bind(1, "a"), order(2, "a"), unbind(2.2, "a")],
                 [by_cloud % "a"]),
                ("the cloud's, the gateway's unbind refused", [bind(1, "a"), order(2, "a"), unbind(2.2, "a", False)],
                 [by_cloud % "a"]),
                ("the gateway's own", [bind(1, "a"), unbind(2, "a")], [by_gw % "a"]),
                ("the cloud's, then bound again and the gateway's own",
                 [bind(1, "a"), order(2, "a"), unbind(2.1, "a"), bind(3, "a"), unbind(4, "a")],
                 [by_cloud % "a", by_gw % "a"]),
                ("two nodes", [bind(1, "a"), bind(1, "b"), order(2, "a"), unbind(2.1, "b"), unbind(2.2, "a")],
                 [by_cloud % "a", by_gw % "b"])]:
            with self.subTest(case=case), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "record.jsonl"), "w") as f:
                    f.writelines(json.dumps(r) + "\n" for r in records)
                got = [e["text"] for e in events.collect(d, state) if e["kind"] == "removed"]
                self.assertEqual(want, got)

    def test_the_gateways_answer_to_a_joining_order_answers_the_last_order(self):
        import tempfile
        state = {"devices": {"pcgw1": {"devId": "lcgw1"}}}
        order = lambda t, secs: {"kind": "mqtt", "dir": "out", "devId": "lcgw1", "protocol": 200, "time": t,
                                 "body": json.dumps({"protocol": 200, "t": t, "data": {"type": 1, "time": secs}})}
        answer = lambda t, data: {"kind": "mqtt", "dir": "in", "devId": "lcgw1", "protocol": 201, "time": t,
                                  "json": {"protocol": 201, "t": t, "data": data}}
        opened, took = "joining opened by the cloud for 120 s (Zigbee)", "joining open: the gateway took the opening (protocol 201)"
        for case, records, want in [
                ("an opening taken", [order(1, 120), answer(2, {"type": "0"})], [opened, took]),
                ("a close taken", [order(1, 120), answer(2, {"type": "0"}), order(3, 0), answer(4, {"type": "0"})],
                 [opened, took, "joining closed by the cloud",
                  "joining closed: the gateway took the close (protocol 201)"]),
                ("an opening refused", [order(1, 120), answer(2, {"type": 0, "errorCode": 1})],
                 [opened, "joining refused (errorCode 1: at its most sub-devices)"]),
                ("an opening an armed gateway does not answer", [order(1, 120)], [opened])]:
            with self.subTest(case=case), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "record.jsonl"), "w") as f:
                    f.writelines(json.dumps(r) + "\n" for r in records)
                got = [e["text"] for e in events.collect(d, state) if e["kind"] == "joining"]
                self.assertEqual(want, got)

    def test_a_failed_restore_is_no_stage_of_a_restart(self):
        import tempfile
        state = {"devices": {"pcgw4": {"devId": "lcgw4"}}}
        inited = {"kind": "api", "check": "ok", "api": "kora.device.transfer.gw.inited", "time": 5,
                  "params": {"devId": "lcgw4"}, "answer": {"success": True},
                  "body": json.dumps({"transferStatus": 3, "message": json.dumps({"success": False, "errorCode": 4})})}
        start = {"kind": "api", "check": "ok", "api": events.START_API, "time": 9, "params": {"devId": "lcgw4"},
                 "body": json.dumps({"type": 1})}
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "record.jsonl"), "w") as f:
                f.writelines(json.dumps(r) + "\n" for r in (start, inited, dict(start, time=20)))
            got = [(e["kind"], e["text"]) for e in events.collect(d, state)]
        self.assertEqual([("replacement", "replacement: the restore failed, reported (transferStatus 3, failed, "
                                          "error 4); the gateway goes on without a restart"),
                          ("restart", "restarted: a cause the cloud did not see (run.sh names it from the "
                                      "gateway's log)")], got)


if __name__ == "__main__":
    unittest.main()
