"""The bench table's verdicts: each row against the goal beside it, and --check's exit status."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def bench(name, ns, **counters):
    return dict({"name": name, "run_name": name, "run_type": "iteration", "real_time": ns, "time_unit": "ns"},
                **counters)


class Verdicts(unittest.TestCase):
    def run_report(self, benchmarks, *flags):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "bench_x.json"), "w") as f:
                json.dump({"benchmarks": benchmarks}, f)
            out = os.path.join(d, "out.json")
            p = subprocess.run([sys.executable, os.path.join(HERE, "report.py"), *flags, d, out],
                               capture_output=True, text=True)
            with open(out) as f:
                rows = {r["figure"]: r for r in json.load(f)["rows"]}
            return p, rows

    def test_each_row_gets_its_verdict_and_check_fails_on_a_miss_only(self):
        cases = [  # (pack ns, gcm ns, verdict)
            (140, 100, "ok"), (200, 100, "miss"), (100, 100, "below")]
        for pack, gcm, want in cases:
            with self.subTest(pack=pack):
                data = [bench("envelope_pack", pack), bench("gcm_encrypt", gcm)]
                p, rows = self.run_report(data)
                row = rows['"2.3" pack, 200-byte body']
                self.assertEqual(want, row["verdict"])
                self.assertEqual(0, p.returncode, "without --check the table never fails")
                p, _ = self.run_report(data, "--check")
                self.assertEqual(1 if want == "miss" else 0, p.returncode, p.stdout)
                self.assertIn("verdict: %d rows meet their goal, %d miss it" % (want != "miss", want == "miss"),
                              p.stdout)

    def test_a_figure_goal_and_rows_that_did_not_run(self):
        # 16 MB of peak memory for the master with 128 lights: 20 MiB misses it.
        data = [bench("master_zigbee_restart/3000/128/iterations:1/manual_time", 1e9, mem_kB=20 * 1024)]
        p, rows = self.run_report(data, "--check")
        self.assertEqual("miss", rows["master: VmHWM, 128 joined lights, Zigbee up"]["verdict"])
        self.assertEqual(1, p.returncode)
        self.assertNotIn("verdict", rows['"2.3" pack, 200-byte body'])  # not run: no verdict
        self.assertIn("MISS (<= 15625 us/KiB)", p.stdout)

    def test_a_share_is_the_difference_of_two_peaks(self):
        rows_of = {  # the row, its two benchmarks (with, without)
            "  the mesh share (the same less the root's, <= 1 MiB)":
                ("master_mesh_memory/5000/128/1/iterations:1/manual_time",
                 "master_mesh_memory/5000/128/0/iterations:1/manual_time"),
            "  the Bluetooth share (the same less the root's, < 1 MiB)":
                ("master_bt_kits_memory/5000/20/1/iterations:1/manual_time",
                 "master_bt_kits_memory/5000/20/0/iterations:1/manual_time")}
        cases = [  # (KiB with, KiB without, verdict)
            (60 * 1024, 59 * 1024 + 100, "ok"), (60 * 1024, 59 * 1024, "ok"), (60 * 1024, 59 * 1024 - 1, "miss")]
        for name, (with_, without) in rows_of.items():
            for mesh, bare, want in cases:
                with self.subTest(row=name, mesh=mesh, bare=bare):
                    data = [bench(with_, 1e9, mem_kB=mesh), bench(without, 1e9, mem_kB=bare)]
                    p, rows = self.run_report(data)
                    row = rows[name]
                    self.assertEqual(mesh - bare, row["value"]["mem_kB"])
                    self.assertEqual(want, row["verdict"], p.stdout)
                    self.assertEqual("%s (<= 1024 us/KiB)" % ("ok" if want == "ok" else "MISS"), row["goals"][0])
            # Without the baseline there is no share to judge.
            p, rows = self.run_report([bench(with_, 1e9, mem_kB=1)])
            self.assertNotIn("verdict", rows[name])

    def test_the_idle_row_has_its_goal_and_a_row_per_thread_name(self):
        name = "master_zb_idle_switches/60000/128/1/iterations:1/manual_time"
        counters = {"switches_per_s": 240, "echo_us": 0, "thr_panel_tick": 100, "thr_led_blink": 100,
                    "thr_host_task": 40, "thr_gw_pool_tmp0": 0, "thrn_panel_tick": 1, "thrn_host_task": 1,
                    "thrn_led_blink": 1, "thrn_gw_pool_tmp0": 3}
        p, rows = self.run_report([bench(name, 240e3, **counters)], "--check")
        self.assertEqual("miss", rows["every radio on, 128 lights: switches/s (<= 230)"]["verdict"])
        self.assertEqual(1, p.returncode)
        shares = [(f.strip(), r["value"]["rate"]) for f, r in rows.items() if r.get("benchmark") == name and
                  r.get("measure", "").startswith("thr_")]
        # The busiest first (ties by name), a name several threads carry with their count; no verdict.
        self.assertEqual([("led_blink", 100), ("panel_tick", 100), ("host_task", 40), ("gw_pool_tmp0 (3 threads)", 0)],
                         shares)
        self.assertNotIn("verdict", rows["  host_task"])
        # Without the run there are no thread rows, and nothing fails.
        p, rows = self.run_report([])
        self.assertFalse([f for f in rows if f.startswith("  host_task")])
        self.assertEqual(0, p.returncode)

if __name__ == "__main__":
    unittest.main()
