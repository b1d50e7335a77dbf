#!/usr/bin/env python3
"""A reset to factory, on the PC as scripts/run.sh runs it, in a network namespace of its own
(scripts/netns-run): the gateway paired, the zoo's plug, a SIG mesh light and a v2 beacon joined
and bound.

The cloud's order (protocol 11 "reset_factory") ends in a recorded reboot and the master starts
again unactivated; `cloud devices` lists none of its sub-devices; paired again, the gateway gets
none of them back from the cloud; the plug and the light, reset on the device and joined again,
are bound again and take commands; run.sh started again on the paired root does not ask to pair
it.

The key held down (auto-repeats for more than 4 s) leaves the cloud with the same view: none of
the sub-devices of any radio (Zigbee, mesh, beacon) bound or listed as a mesh node, run.sh names
the key as the cause of the reboot, the kept coordinator install ("ncp_installed_ver") is gone, and
the gateway paired again gets none of them back.

Usage (CTest): netns-run python3 factory_reset_e2e_netns_test.py MASTER
"""
import json
import os
import re
import struct
import time

from run_sh_harness import RunShCase, main

PLUG = "00158d0000000003"
BEACON = {"name": "b2", "gen": "v2", "mac": "dc2300000b02", "key": "fedcba9876543210", "pid": "bcn2sim1"}


class FactoryReset(RunShCase):
    def failure_note(self):
        return "\nble log tail:\n" + self.ble_log(40)

    def bound(self, dev):
        return sorted(d["id"] for d in json.loads(self.cli("cloud", "devices", "--dev", dev, "--json"))["devices"])

    def light(self):
        nodes = json.loads(self.cli("ble", "mesh", "list"))
        return next((n for n in nodes if n.get("name") == "light"), None)

    def mesh_join(self, dev):
        """The mesh join opened by the cloud, the light beaconing, provisioned and bound: its address."""
        joins = len([r for r in self.records("api") if r.get("api") == "kora.device.ble.mesh.join"])
        self.bt_window(dev)
        self.wait_for("the light bound", lambda: [r for r in self.records("api") if r.get("api") ==
                                                  "kora.device.ble.mesh.join" and r.get("check") == "ok"][joins:], 120)
        addr = self.wait_for("the light's address", lambda: (self.light() or {}).get("addr"), 30)
        self.wait_for("the light at the cloud", lambda: addr in self.bound(dev), 60)
        return addr

    def bt_window(self, dev):
        """The Bluetooth join opened by the cloud and taken by the gateway (its 201), whatever else
        it publishes meanwhile."""
        n = len(self.records("mqtt"))
        self.cli("cloud", "send", "--dev", dev, "200", '{"type":2,"time":120}')
        self.wait_for("201 for the Bluetooth join", lambda: [
            r for r in self.records("mqtt")[n:] if r.get("dir") == "in" and r.get("protocol") == 201], 30)

    def light_obeys(self, dev, addr):
        n = len(json.loads(self.cli("ble", "mesh", "frames", "light")))
        self.cli("cloud", "send", "--dev", dev, "5", json.dumps({"cid": addr, "dps": {"1": True}}))
        pat = re.compile(r"820201..")
        self.wait_for("Generic OnOff Set at the light", lambda: [
            f for f in json.loads(self.cli("ble", "mesh", "frames", "light"))[n:] if f[0] == "rx" and pat.fullmatch(f[3])],
            60)

    def mesh_nodes(self, dev):
        """The mesh nodes (SIG lights and beacons) the cloud lists for the gateway."""
        st = json.loads(self.cli("cloud", "state", "--json"))
        d = next(d for d in st["devices"].values() if d.get("devId") == dev)
        return sorted((d.get("mesh") or {}).get("nodes") or {})

    def all_radios_bound(self):
        """run.sh started, the gateway paired, the plug, the light and the beacon bound: the
        gateway's device id and the light's address."""
        self.start_run_sh()
        self.wait_line(r"^cloud: gateway uuid ")
        b = BEACON
        self.cli("cloud", "beacon", "--gen", b["gen"], "--mac", b["mac"], "--local-key", b["key"], "--pid", b["pid"])
        self.wait_line(r"^ble: simulated Bluetooth NCP on ")
        self.assertTrue(self.beacon("add", b["gen"], b["name"], "mac=" + b["mac"], "key=" + b["key"],
                                    "pid=" + b["pid"]).startswith("ok"))
        dev, _ = self.pair_until_ready()
        self.wait_for("the mesh network set at the NCP", lambda: "set mesh info success" in self.kora_text(), 90)
        self.zigbee_join(dev, "plug", PLUG)
        self.cli("ble", "mesh", "add", "light")
        addr = self.mesh_join(dev)
        self.pair_until(b, lambda: "rx pair message node" in self.beacon_frames(b["name"]))
        self.wait_for("the beacon bound", lambda: b["mac"] in self.bound(dev), 60)
        self.assertEqual(sorted([PLUG, addr, b["mac"]]), self.bound(dev))
        self.assertTrue(self.mesh_nodes(dev))
        return dev, addr

    def key_event(self, value):
        """One key record (EV_KEY, this PC's 24-byte input_event) into the key's FIFO."""
        with open(os.path.join(self.env["PANEL_ROOT"], "dev", "input", "event1"), "wb") as f:
            f.write(struct.pack("qqHHi", 0, 0, 1, 28, value))

    def hold_key(self):
        """The key held down as a finger does: a press, then auto-repeats until the master starts
        its factory reset (a hold of more than 4 s), then the release."""
        self.key_event(1)
        deadline = time.monotonic() + 60
        while "LED_blink gw has been reset" not in self.kora_text():
            self.assertLess(time.monotonic(), deadline, "the key's hold never started a reset")
            self.key_event(2)
            time.sleep(0.25)
        self.key_event(0)

    def test_reset_to_factory_by_the_key(self):
        dev, _ = self.all_radios_bound()
        # A coordinator image installed before (its version and the NCP's after it): forgotten.
        installed = os.path.join(self.env["PANEL_ROOT"], "customer", "kora", "ncp_installed_ver")
        with open(installed, "w") as f:
            f.write("9.9.9\n6.10.3")
        mark, calls = len(self.lines), len(self.records("api"))
        self.hold_key()
        at = self.wait_line(r"^master: recorded a reboot ", mark, 120)
        self.assertIn("for a factory reset by the key", self.lines[at])
        self.assertFalse(os.path.exists(installed))
        # The cloud was told of a reset to factory: no sub-device of any radio stays with it.
        self.assertEqual([True], [json.loads(r.get("body") or "{}").get("resetFactory") for r in self.records("api")[calls:]
                                  if r.get("api") == "kora.device.reset"])
        self.assertEqual([], self.bound(dev))
        self.assertEqual([], self.mesh_nodes(dev))
        self.wait_for("the gateway waiting to be paired again",
                      lambda: "error" not in json.loads(self.cli("cloud", "pair", check=False) or "{}"), 120)
        self.wait_line(r"^master: online", mark, 120)
        self.wait_for("the list sync after pairing", lambda: any(
            r.get("api") == "kora.device.sub.list" for r in self.records("api")[calls:]), 240)
        self.assertEqual([], self.bound(dev))
        self.assertEqual([], self.mesh_nodes(dev))
        self.assertEqual(0, self.ctrl_c())

    def test_reset_to_factory_with_a_plug_and_a_mesh_light(self):
        dev, addr = self.all_radios_bound()

        # The cloud's order: a recorded reboot, a start again unactivated, no sub-device bound.
        mark, calls = len(self.lines), len(self.records("api"))
        self.cli("cloud", "send", "--dev", dev, "11", '{"type":"reset_factory"}')
        self.wait_line(r"^master: recorded a reboot .* for a factory reset the cloud ordered", mark, 120)
        self.assertEqual([], self.bound(dev))
        self.wait_for("the gateway waiting to be paired again",
                      lambda: "error" not in json.loads(self.cli("cloud", "pair", check=False) or "{}"), 120)
        online = self.wait_line(r"^master: online", mark, 120)
        self.wait_line(r"^master: Zigbee ready", online, 240)
        # Its list of sub-devices at the cloud is empty: nothing comes back by itself.
        self.wait_for("the list sync after pairing", lambda: any(
            r.get("api") == "kora.device.sub.list" for r in self.records("api")[calls:]), 120)
        self.assertEqual([], self.bound(dev))

        # Reset on the devices too and joined again: bound again, and they obey.
        self.cli("ncp", "zoo", "leave", "plug", check=False)
        self.zigbee_join(dev, "plug", PLUG)
        self.zigbee_command(dev, "plug", PLUG, {"1": True}, r"0x0104 0x0006 1/1 11..01")
        self.cli("ble", "mesh", "leave", "light")
        self.wait_for("the mesh network set at the NCP again",
                      lambda: self.kora_text().count("set mesh info success") >= 2, 120)
        addr = self.mesh_join(dev)
        self.light_obeys(dev, addr)
        self.assertEqual(sorted([PLUG, addr]), self.bound(dev))
        self.assertEqual(0, self.ctrl_c())
        # A start again of the paired root does not ask to pair it.
        self.reader.join(10)
        mark = len(self.lines)
        self.start_run_sh()
        at = self.wait_line(r"^cloud: gateway uuid \S+, device id %s; " % dev, mark)
        self.assertIn("paired (activated at the cloud)", self.lines[at])
        self.wait_line(r"^master: online", at)
        self.assertEqual(0, self.ctrl_c())


if __name__ == "__main__":
    main()
