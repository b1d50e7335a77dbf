"""The causes scripts/restart_cause.py names, for the log lines of one start (as run.sh and lanns
hand them over: CR LF line ends, other threads' lines between)."""
import os
import subprocess
import sys
import unittest

import restart_cause

HERE = os.path.dirname(os.path.abspath(__file__))
GW_SCHEMA = "[12-30 04:10:01:1 KORA N][0x1][schema.cpp:9] ********schema[000001lcschema] ver update. new ver[1.0]"
SUB_SCHEMA = ("[12-30 04:10:01:1 KORA N][0x1][schema.cpp:9] *******schema[schsikoplug] ver[1.0] update. "
              "new id[schsikoplug], new ver[1.1]")


def ask(what, lines):
    p = subprocess.run([sys.executable, os.path.join(HERE, "restart_cause.py"), what], input="".join(
        l + "\r\n" for l in lines), capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout.strip()


class RestartCause(unittest.TestCase):
    def test_reboot_causes(self):
        rows = [
            ("the UI", ["a", "[x] system command [set_reboot] from ui2master", "b"], "a reboot the UI asked for"),
            ("the last cause wins", ["start reset", "remote immediate reboot"], "a reboot the cloud ordered"),
            ("the gateway's schema", [GW_SCHEMA, "schema update complete, should reboot now"],
             "the gateway's schema after pairing (000001lcschema 1.0): it restarts once to load it, as the board does"),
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
