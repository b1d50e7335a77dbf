#!/usr/bin/env python3
"""scripts/test.sh's filter of a failed test's output: the product's log lines go, GoogleTest's
lines stay, also where a writer's line without its end (or a log line inside GoogleTest's own)
glued them together."""
import os
import select
import subprocess
import sys
import unittest

import quiet_log

LOG = b"[12-31 00:03:20 KORA D][7c76][kora_reliable_mcu.cpp:255] Zigbee Dev Mcu Update."


def run(*lines):
    return [l.rstrip(b"\n") for l in quiet_log.quiet([l + b"\n" for l in lines])]


class Filter(unittest.TestCase):
    def test_product_lines_go_and_others_stay(self):
        cases = [
            # (line, kept)
            (LOG, False),
            (LOG + b"\r", False),
            (b"\r", False),
            (b"[12-31 00:03:20:123 KORA W][0x7f01][m.c:3] ms", False),
            (b"[12-31 00:03:20 zigbee D][7c76][z.cpp:1] a module's own level", False),
            (b"[2026-12-27 23:24:24 QUARN] \x1b[33m[][quarn_log_file.cpp:196]\x1b[0m>>> path", False),
            (b"[2026/12/27 23:24:24 QUARN_E] quarn_log.cpp:12 (f) #  text\x1b[0m", False),
            (b"[process_utils.cpp:296 (wait_exit)] exit code 0 normal", False),
            (b"[com_key.cpp:65] elapsed = 3", False),
            (b"[ RUN      ] UpgradeCloud.Checked", True),
            (b"[       OK ] UpgradeCloud.Checked (1410 ms)", True),
            (b"[  FAILED  ] UpgradeCloud.Checked (20885 ms)", True),
            (b"[  SKIPPED ] Peer.Missing (0 ms)", True),
            (b"[==========] 2 tests from 1 test suite ran. (23876 ms total)", True),
            (b"../../../components/zigbee/test/transfer/z3_upgrade_cloud_test.cpp:141: Failure", True),
            (b"Expected equality of these values:", True),
            (b"  12", True),
            (b"    Which is: \"[12-31 00:03:20 KORA D] a log line the test compared\"", True),
            (b"==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010", True),
            (b"    #0 0x4f2c1a in ota_end kora_z3_ota.cpp:196", True),
            (b"Traceback (most recent call last):", True),
            (b" 01  02  03 ", True),
            (b"", True),
        ]
        for line, kept in cases:
            with self.subTest(line=line):
                self.assertEqual(run(line), [line] if kept else [])

    def test_glued_lines_are_taken_apart(self):
        cases = [
            # (lines in, lines out)
            # A framework line behind a log line or dump bytes left without their line end.
            ([LOG + b"[  FAILED  ] A.B (5 ms)"], [b"[  FAILED  ] A.B (5 ms)"]),
            ([b" 01  02 [  FAILED  ] A.B (5 ms)"], [b"[  FAILED  ] A.B (5 ms)"]),
            ([b" 01  02 ../../x_test.cpp:22: Failure"], [b"../../x_test.cpp:22: Failure"]),
            ([LOG + b"[==========] 1 test from 1 test suite ran. (3 ms total)"],
             [b"[==========] 1 test from 1 test suite ran. (3 ms total)"]),
            # A log line behind dump bytes goes with them.
            ([b" 01  02 " + LOG], []),
            ([b"0001 0002 [com_led.cpp:238 (set)] mode = 2"], []),
            # A log line written into a framework line: the line is joined again.
            ([b"[  FAILED  ] " + LOG, b"A.B (20 ms)"], [b"[  FAILED  ] A.B (20 ms)"]),
            ([b"[  FAILED  ] A.B" + LOG, b" (20 ms)"], [b"[  FAILED  ] A.B (20 ms)"]),
            ([b"[  FAILED  ] " + LOG + b"\r", LOG + b"\r", b"A.B (20 ms)"], [b"[  FAILED  ] A.B (20 ms)"]),
            ([b"[ RUN      ] " + LOG, b"A.B"], [b"[ RUN      ] A.B"]),
            # Someone else's text without its line end stays, on a line of its own.
            ([b"peer: listening" + LOG], [b"peer: listening" + LOG]),
            ([b"peer: listening[  FAILED  ] A.B (5 ms)"], [b"peer: listening", b"[  FAILED  ] A.B (5 ms)"]),
            ([LOG + b"[  FAILED  ] A.B (5 ms)", LOG, b"[       OK ] A.C (1 ms)"],
             [b"[  FAILED  ] A.B (5 ms)", b"[       OK ] A.C (1 ms)"]),
        ]
        for lines, out in cases:
            with self.subTest(lines=lines):
                self.assertEqual(run(*lines), out)

    def test_a_cut_line_at_the_end_is_not_lost(self):
        self.assertEqual(run(b"[  FAILED  ] " + LOG), [b"[  FAILED  ] "])

    def test_a_run_through_the_script_goes_a_line_at_a_time(self):
        # test.sh shows a parallel run as it goes: each line comes out before the next goes in.
        here = os.path.dirname(os.path.abspath(__file__))
        p = subprocess.Popen([sys.executable, os.path.join(here, "quiet_log.py")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(p.wait)
        self.addCleanup(p.stdout.close)
        for line, shown in [(LOG + b"\r\n", None),
                            (b"[ RUN      ] A.B\n", b"[ RUN      ] A.B\n"),
                            (b" 01 " + LOG + b"\r\n", None),
                            (b"[  FAILED  ] A.B (5 ms)\n", b"[  FAILED  ] A.B (5 ms)\n")]:
            p.stdin.write(line)
            p.stdin.flush()
            if shown is None:
                continue
            ready, _, _ = select.select([p.stdout], [], [], 60)
            self.assertTrue(ready, f"no output for {line!r}")
            self.assertEqual(p.stdout.readline(), shown)
        p.stdin.close()
        self.assertEqual(p.stdout.read(), b"")
        self.assertEqual(p.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main()
