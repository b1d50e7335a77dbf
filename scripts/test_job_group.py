#!/usr/bin/env python3
"""scripts/job-group.sh as scripts/test.sh runs ctest through it, on a small CTest project of its
own: ended by SIGINT, SIGTERM or SIGHUP, the run ends every process its tests started (one that
ignores SIGINT, a daemon in a session of its own, with and without a wrapper) and removes every test
folder; a test that its time-out ended leaves nothing either."""
import os
import shutil
import signal
import subprocess
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# Each test writes "<name> <pid> <folder>" lines into $MARKS/<name>: the processes it started
# and its test folder.
TESTS = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.16)
    project(fake NONE)
    enable_testing()
    set(mark "echo $0 $$ $PANEL_TEST_TMP >>$MARKS/$0")
    # Ended by SIGINT like any program.
    add_test(NAME plain COMMAND /bin/sh -c "${mark}; exec sleep 300" plain)
    # Ignores SIGINT: ended by SIGKILL after the grace.
    add_test(NAME stubborn COMMAND @HERE@/ipcns-run /bin/sh -c "trap '' INT; ${mark}; sleep 300" stubborn)
    # A daemon in a session of its own, which no signal to the run's group reaches: ended by the
    # sweep of the folder it inherited (the wrapper's, or the run's own for a test without one).
    add_test(NAME daemon COMMAND @HERE@/ipcns-run /bin/sh -c "setsid sleep 300 & echo daemon $! $PANEL_TEST_TMP >>$MARKS/daemon; touch $PANEL_TEST_TMP/x; ${mark}; sleep 300" daemon)
    add_test(NAME bare_daemon COMMAND /bin/sh -c "setsid sleep 300 & echo bare_daemon $! $PANEL_TEST_TMP >>$MARKS/bare_daemon; ${mark}; sleep 300" bare_daemon)
    set_tests_properties(plain stubborn daemon bare_daemon PROPERTIES ENVIRONMENT "MARKS=$ENV{MARKS}")
    """)

# A test ended by its time-out: ctest ends the wrapper, whose sweep never runs.
TIMED_OUT = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.16)
    project(fake NONE)
    enable_testing()
    add_test(NAME slow COMMAND @HERE@/ipcns-run /bin/sh -c "echo slow $$ $PANEL_TEST_TMP >>$MARKS/slow; setsid sleep 300 & echo slow $! $PANEL_TEST_TMP >>$MARKS/slow; sleep 300")
    add_test(NAME quick COMMAND @HERE@/ipcns-run /bin/true)
    set_tests_properties(slow quick PROPERTIES ENVIRONMENT "MARKS=$ENV{MARKS}")
    set_tests_properties(slow PROPERTIES TIMEOUT 2)
    """)

# What scripts/test.sh does around its ctest runs.
DRIVER = textwrap.dedent("""\
    set -euo pipefail
    . @HERE@/job-group.sh
    test_folders_start
    trap test_folders_sweep EXIT
    echo "run 0 $run_tmp" >"$MARKS/run"
    echo "list 0 $run_folders" >"$MARKS/list"
    ctest_run() { PANEL_TEST_TMP=$run_tmp ctest "$@"; }
    rc=0
    group_run ctest_run -j4 || rc=$?
    [ -z "$group_signal" ] || exit "$rc"
    exit "$rc"
    """)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@unittest.skipIf(not shutil.which("ctest") or not shutil.which("cmake"), "needs cmake and ctest")
class JobGroup(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="job_group_test.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, GROUP_GRACE="2")
        self.env.pop("PANEL_TEST_FOLDERS", None)
        self.new_run()

    def new_run(self):
        """A new source and build folder, and a new folder of marks."""
        for d in ("src", "build"):
            shutil.rmtree(os.path.join(self.dir, d), True)
        self.marks = tempfile.mkdtemp(prefix="marks.", dir=self.dir)
        self.env["MARKS"] = self.marks

    def project(self, text):
        src, build = os.path.join(self.dir, "src"), os.path.join(self.dir, "build")
        os.mkdir(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(text.replace("@HERE@", HERE))
        subprocess.run(["cmake", "-S", src, "-B", build], env=self.env, check=True, capture_output=True, timeout=60)
        with open(os.path.join(self.dir, "driver.sh"), "w") as f:
            f.write(DRIVER.replace("@HERE@", HERE))
        return build

    def marked(self, marks=None):
        """{test name: [(pid, folder)]} of what the tests wrote so far."""
        out = {}
        marks = marks or self.marks
        for n in os.listdir(marks):
            with open(os.path.join(marks, n)) as f:
                out[n] = [(int(w[1]), w[2] if len(w) > 2 else "") for w in (l.split() for l in f) if len(w) > 1]
        return out

    def start(self, build):
        p = subprocess.Popen(["bash", os.path.join(self.dir, "driver.sh")], cwd=build, env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.reap, p, self.marks)
        return p

    def reap(self, p, marks):
        # Whatever the test's outcome, nothing of the run stays behind it: every process that
        # inherited this test's MARKS, then the folders the run named.
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        want = ("MARKS=" + marks).encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if want in f.read().split(b"\0"):
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        for _, folder in sum(self.marked(marks).values(), []):
            if folder.startswith("/tmp/panel-test-"):
                shutil.rmtree(folder, True)
            elif folder.startswith("/tmp/panel-run-") and os.path.exists(folder):
                for left in open(folder).read().split():
                    if left.startswith("/tmp/panel-test-"):
                        shutil.rmtree(left, True)
                os.remove(folder)

    def wait_marked(self, names, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = self.marked()
            if all(len(m.get(n, [])) >= (2 if "daemon" in n else 1) for n in names):
                return m
            time.sleep(0.05)
        self.fail(f"the tests did not start: {self.marked()}")

    def assert_nothing_left(self, marks):
        self.assertFalse(os.path.exists(marks["list"][0][1]))
        for name, rows in marks.items():
            for pid, folder in rows:
                self.assertFalse(alive(pid), f"{name}: process {pid} still runs")
                if folder:
                    self.assertFalse(os.path.exists(folder), f"{name}: {folder} is still there")

    def test_a_signal_ends_every_process_and_removes_every_folder(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.new_run()
                p = self.start(self.project(TESTS))
                marks = self.wait_marked(["plain", "stubborn", "daemon", "bare_daemon", "run", "list"])
                t0 = time.monotonic()
                os.kill(p.pid, sig)
                self.assertEqual(128 + sig, p.wait(30))
                self.assertLess(time.monotonic() - t0, 20)
                self.assert_nothing_left(marks)
                # The tests with a wrapper had folders of their own, the others the run's folder.
                self.assertNotEqual(marks["daemon"][0][1], marks["bare_daemon"][0][1])
                self.assertEqual(marks["run"][0][1], marks["bare_daemon"][0][1])

    def test_a_test_ended_by_its_time_out_leaves_nothing(self):
        p = self.start(self.project(TIMED_OUT))
        self.assertEqual(8, p.wait(60))  # ctest's status for a failed test
        marks = self.marked()
        self.assertEqual(2, len(marks["slow"]))
        self.assert_nothing_left(marks)


if __name__ == "__main__":
    unittest.main()
