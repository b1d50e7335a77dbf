"""The causes scripts/restart_cause.py names, for the log lines of one start (as run.sh and lanns
hand them over: CR LF line ends, other threads' lines between). testdata/restart_cause/ holds real
starts of the master (run by run.sh and by lanns), cut to their first lines, the lines around
those that tell a cause, and their last lines."""
import os
import subprocess
import sys
import unittest

import restart_cause

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "testdata", "restart_cause")
GW_SCHEMA = "[12-30 04:10:01:1 KORA N][0x1][schema.cpp:9] ********schema[000001lcschema] ver update. new ver[1.0]"
SUB_SCHEMA = ("[12-30 04:10:01:1 KORA N][0x1][schema.cpp:9] *******schema[schsikoplug] ver[1.0] update. "
              "new id[schsikoplug], new ver[1.1]")


def ask(what, lines):
    return ask_raw(what, "".join(l + "\r\n" for l in lines).encode())


def ask_raw(what, raw):
    """restart_cause.py WHAT on these bytes of a start's log: its exit status and its answer."""
    p = subprocess.run([sys.executable, os.path.join(HERE, "restart_cause.py"), what], input=raw,
                       capture_output=True, timeout=30)
    return p.returncode, p.stdout.decode().strip()


def start_log(name):
    """A start's log as it is on disk, and its lines as lanns reads them."""
    with open(os.path.join(DATA, name), "rb") as f:
        raw = f.read()
    return raw, restart_cause.lines_of(raw.decode(errors="replace").splitlines())


RESTORE_1 = "the gateway replacement's restore, stage 1 (the backup restored): it restarts to enter stage 2"
RESTORE_2 = ("the gateway replacement's restore, stage 2 (its sub-devices, network and lock keys restored): it "
             "restarts for them to take effect")


class RestartCause(unittest.TestCase):
    def test_reboot_causes(self):
        rows = [
            ("the UI", ["a", "[x] system command [set_reboot] from ui2master", "b"], "a reboot the UI asked for"),
            ("the last cause wins", ["start reset", "remote immediate reboot"], "a reboot the cloud ordered"),
            ("the gateway's schema, no pairing in the start", [GW_SCHEMA, "schema update complete, should reboot now"],
             "a newer schema the cloud published for the gateway (000001lcschema 1.0)"),
            ("the gateway's schema found the same (by its version), a sub-device's new",
             [GW_SCHEMA, "[x][kora_svc_schema_upgrade.cpp:284] schema vers same:1.0", SUB_SCHEMA,
              "schema update complete, should reboot now"],
             "a newer schema the cloud published for sub-device products (schsikoplug 1.1)"),
            ("a sub-device product's schema", [SUB_SCHEMA, "schema update complete, should reboot now"],
             "a newer schema the cloud published for sub-device products (schsikoplug 1.1)"),
            ("a schema found the same again", [SUB_SCHEMA, "schema ver same:schsikoplug",
                                               "schema update complete, should reboot now"], "a schema update"),
            ("no cause", ["first", "the last one", "   "], "a cause its log does not name (its last line: the last one)"),
            ("nothing logged", [], "a cause its log does not name"),
        ]
        for what, lines, want in rows:
            with self.subTest(what):
                self.assertEqual(want, restart_cause.reboot_cause(lines))
                self.assertEqual((0, want), ask("reboot", lines))

    def test_reboot_causes_of_real_starts(self):
        pairing = ("the gateway's schema after pairing (000001lcschema 1.0): it restarts once to load it, as the "
                   "board does")
        rows = [  # (the start's log, what is done to it, the cause)
            ("schema_after_pairing.log", None, pairing),
            ("schema_after_pairing.log", "without its pairing lines",
             "the gateway's first schema since its activation (000001lcschema 1.0): it restarts once to load it"),
            ("schema_newer_at_the_cloud.log", None,
             "a newer schema the cloud published for the gateway (000001lcschema 1.1)"),
            # The first start after a restore: the gateway's schema is the same, its products' new to it.
            ("schema_after_a_restore.log", None,
             "the schemas of sub-device products it held no version of (schsikoratec0000 1.0, schsikoplug 1.0)"),
            ("ui_reboot.log", None, "a reboot the UI asked for"),
            # The key held: the start's log ends where its output moves to customer/log_factoryreset.
            ("key_factory_reset.log", None, "a factory reset by the key"),
            ("restore_stage_1.log", None, RESTORE_1),
            ("restore_stage_2.log", None, RESTORE_2),
            ("restore_stage_1.log", "as a self recovery",
             "a self recovery the cloud ordered, stage 1 (the backup restored): it restarts to enter stage 2"),
            ("restore_stage_2.log", "as a self recovery",
             "a self recovery the cloud ordered, done: it restarts for the restored configuration to take effect"),
        ]
        for name, change, want in rows:
            with self.subTest(name, change=change):
                raw, lines = start_log(name)
                if change == "without its pairing lines":
                    lines = [l for l in lines if not any(p in l for p in restart_cause.PAIRED)]
                    raw = "\n".join(lines).encode()
                elif change == "as a self recovery":
                    # The lines a self recovery adds: its start, or its end's step.
                    extra = ("[x][fault_replace_self_rc.cpp:40] Gateway sele recovery start" if "1" in name else
                             "[x][fault_replace_restore.cpp:260] =======self recovery step2=======")
                    lines = lines[:3] + [extra] + lines[3:]
                    raw = "\n".join(lines).encode()
                self.assertEqual(want, restart_cause.reboot_cause(lines))
                self.assertEqual((0, want), ask_raw("reboot", raw))

    def test_end_causes(self):
        job = "the sub-device replacement job: it ended the process, and goes on from its stored stage at the next start"
        rows = [
            ("a job's step", ["receive mqtt data.", "[x][dev_replace.cpp:79] enter reboot."], job),
            ("its clone stage 2", ["start clone stage 2.", "enter reboot."], job.replace("job:", "job (its clone stage 2):")),
            ("an end of another kind", ["switch mode............", "the last line"], None),
        ]
        for what, lines, want in rows:
            with self.subTest(what):
                self.assertEqual(want, restart_cause.end_cause(lines))
                self.assertEqual((0, want) if want else (1, ""), ask("end", lines))
        self.assertEqual(2, ask("neither", [])[0])

    def test_failure_causes(self):
        start_failed = ["[2026/12/31 00:30:34 QUARN_E] cloud.cpp:161 (Cloud) #   \x1b[31;1mkora-sdk \u542f\u52a8\u5931\u8d25!!\x1b[0m",
                        "../cloud.cpp:162: Cloud: Assertion `!\"kora-sdk start\"' failed."]
        bind = "[x][kora_gw_host_msg.cpp:127] host link: cannot bind UDP 127.0.0.1:%d (%s): the Zigbee host receives nothing"
        taken = "taken (Address already in use: another master runs in this network namespace?)"
        rows = [
            ("the gateway layer's start, no port named", start_failed, "its gateway layer did not start"),
            ("one port taken", [bind % (12121, "Address already in use")] + start_failed,
             "its gateway layer did not start: UDP 127.0.0.1:12121 of its Zigbee host link is " + taken),
            ("one port taken, another refused, one named twice",
             [bind % (12121, "Address already in use"), bind % (12122, "Permission denied"),
              bind % (12121, "Address already in use")] + start_failed,
             "its gateway layer did not start: UDP 127.0.0.1:12121 of its Zigbee host link is " + taken +
             "; UDP 127.0.0.1:12122 of its Zigbee host link could not be bound (Permission denied)"),
            ("another assertion", ["a", "src/x.cpp:12: f: Assertion `n < 4' failed.", "b"],
             "a failed assertion (n < 4) at src/x.cpp:12"),
            ("a sanitizer's report", ["==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020 at pc 0x1",
                                      "src/x.cpp:12: f: Assertion `n < 4' failed."],
             "AddressSanitizer: heap-use-after-free on address 0x6020 at pc 0x1"),
            ("a port taken, the start went on", [bind % (12121, "Address already in use"), "the last line"], None),
            ("nothing logged", [], None),
        ]
        for what, lines, want in rows:
            with self.subTest(what):
                self.assertEqual(want, restart_cause.failure_cause(lines))
                self.assertEqual((0, want) if want else (1, ""), ask("failure", lines))
        # A real start beside another master of the namespace: both ports of the host link taken.
        raw, lines = start_log("gateway_layer_start_failed.log")
        want = ("its gateway layer did not start: UDP 127.0.0.1:12121 and 127.0.0.1:12122 of its Zigbee host link "
                "are " + taken)
        self.assertEqual(want, restart_cause.failure_cause(lines))
        self.assertEqual((0, want), ask_raw("failure", raw))
        # A torn line of bytes that are no text does not stop it.
        self.assertEqual((0, want), ask_raw("failure", b"\xff\xfe torn\r\n" + raw))


if __name__ == "__main__":
    unittest.main()
