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


if __name__ == "__main__":
    unittest.main()
