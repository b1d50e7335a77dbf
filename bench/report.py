#!/usr/bin/env python3
"""Joins the JSON outputs of the benchmark programs into one table of figures beside their
baselines, printed and written as JSON.

Usage: report.py <folder with bench_*.json> <out.json>
"""
import json
import os
import sys

SIZES = (16, 256, 4096)
DURABLE = ("write", "rewrite", "delete")


def size_text(n):
    return "4 KiB" if n == 4096 else "%d B" % n


def rows():
    """(section, figure, benchmark, [(baseline figure, benchmark)]) or a text for a missing part."""
    r = [
        ("Envelope", '"2.3" pack, 200-byte body', "envelope_pack", [("AES-128-GCM encrypt, 200 B", "gcm_encrypt")]),
        ("Envelope", '"2.3" unpack, 200-byte body', "envelope_unpack", [("AES-128-GCM decrypt, 200 B", "gcm_decrypt")]),
        ("MQTT codec", "PUBLISH encode, 1 KiB payload", "mqtt_publish_encode", [("memcpy, same bytes", "memcpy_publish")]),
        ("MQTT codec", "PUBLISH decode, 1 KiB payload", "mqtt_publish_decode", [("memcpy, same bytes", "memcpy_publish")]),
    ]
    for store, label in (("kv", "key-value store"), ("rcd", "record database")):
        for op in ("write", "rewrite", "read", "delete"):
            for n in SIZES:
                bases = [("SQLite %s %s" % (op, size_text(n)), "@sqlite_")]
                if op in DURABLE:
                    bases.append(("write+fsync %s" % size_text(n), "@file_"))
                else:
                    bases.append(("pread %s" % size_text(n), "@file_"))
                r.append(("Stores", "%s %s %s" % (label, op, size_text(n)), "%s_%s/%d/manual_time" % (store, op, n), bases))
    for section, fig in (
        ("DP engine", "parse+dispatch of a protocol-5 command, 1 and 10 DPs"),
        ("DP engine", "report of 10 DPs"),
        ("DP engine", "rate-rule check"),
        ("End to end", "1000 protocol-5 commands, publish to report (median, p99)"),
        ("Memory", "peak resident memory (VmHWM), idle and with 128 bound devices"),
        ("Memory", "start-up to \"cloud online\" with 128 stored devices"),
    ):
        r.append((section, fig, None, "not built yet"))
    return r


def load(folder):
    """benchmark name -> entry (the median of repetitions when there are several)."""
    found = {}
    for f in sorted(os.listdir(folder)):
        if not (f.startswith("bench_") and f.endswith(".json")):
            continue
        with open(os.path.join(folder, f)) as fh:
            data = json.load(fh)
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    found[name] = b
            elif name not in found or found[name].get("run_type") != "aggregate":
                found[name] = b
    return found


def to_us(b):
    unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
    return b["real_time"] * unit


def figure(b, prefix=""):
    """Time and counters of a benchmark, or of the baseline whose counters it carries under prefix."""
    if b is None:
        return None
    if b.get("error_occurred"):
        return {"error": b.get("error_message", "error")}
    if prefix:
        if prefix + "us" not in b:
            return None
        f = {"time_us": b[prefix + "us"]}
    else:
        f = {"time_us": to_us(b)}
    for k in ("disk_B", "write_B", "dev_B", "fsyncs"):
        if prefix + k in b:
            f[k] = b[prefix + k]
    return f


def fmt_time(us):
    if us >= 1000:
        return "%.2f ms" % (us / 1000)
    if us >= 1:
        return "%.2f us" % us
    return "%.0f ns" % (us * 1000)


def fmt_num(v, digits=0):
    return "" if v is None else ("%.*f" % (digits, v))


def main():
    folder, out = sys.argv[1], sys.argv[2]
    found = load(folder)
    table = []
    missing_note = {"mqtt_publish_encode": "not built (the MQTT codec is not on this branch)",
                    "mqtt_publish_decode": "not built (the MQTT codec is not on this branch)"}
    for section, fig, name, bases in rows():
        if name is None:
            table.append({"section": section, "figure": fig, "status": bases})
            continue
        b = found.get(name)
        if b is None:
            table.append({"section": section, "figure": fig, "status": missing_note.get(name, "not run")})
            continue
        row = {"section": section, "figure": fig, "benchmark": name, "value": figure(b), "baselines": []}
        for bfig, bname in bases:
            if bname.startswith("@"):
                bb = figure(b, bname[1:])
                bname = name + " " + bname[1:] + "*"
            else:
                bb = figure(found.get(bname))
            ratio = None
            if bb and "time_us" in bb and "time_us" in row["value"] and bb["time_us"] > 0:
                ratio = row["value"]["time_us"] / bb["time_us"]
            row["baselines"].append({"figure": bfig, "benchmark": bname, "value": bb, "ratio": ratio})
        table.append(row)

    cols = (("time", 10), ("written", 8), ("pages", 7), ("device", 7), ("syncs", 5))

    def cells(v):
        return [fmt_time(v["time_us"]), fmt_num(v.get("write_B")), fmt_num(v.get("disk_B")),
                fmt_num(v.get("dev_B")), fmt_num(v.get("fsyncs"), 1) if "fsyncs" in v else ""]

    def line(c):
        return " ".join("%*s" % (w, t) for (_, w), t in zip(cols, c))

    fw, bw = 46, 28
    head = "%-*s %s  %-*s %s %6s" % (fw, "figure", line([n for n, _ in cols]), bw, "baseline", line([n for n, _ in cols]),
                                   "ratio")
    print(head)
    section = None
    for r in table:
        if r["section"] != section:
            section = r["section"]
            print("-- %s %s" % (section, "-" * (len(head) - len(section) - 4)))
        if "status" in r:
            print("%-*s %s" % (fw, r["figure"], r["status"]))
            continue
        v = r["value"]
        if "error" in v:
            print("%-*s error: %s" % (fw, r["figure"], v["error"]))
            continue
        left = "%-*s %s" % (fw, r["figure"], line(cells(v)))
        for i, bl in enumerate(r["baselines"]):
            bv = bl["value"]
            if bv is None or "error" in bv:
                right = "%-*s %s" % (bw, bl["figure"], "not run" if bv is None else "error")
            else:
                right = "%-*s %s %6s" % (bw, bl["figure"], line(cells(bv)),
                                         "%.2f" % bl["ratio"] if bl["ratio"] is not None else "")
            print("%s  %s" % (left if i == 0 else " " * len(left), right))
    print("time: median per operation; written: bytes handed to write calls; pages: page-cache bytes")
    print("dirtied (whole folios); device: bytes the disk wrote meanwhile (its file-system journal and")
    print("other programs included); syncs: fsync/fdatasync calls; ratio: time / baseline time.")
    with open(out, "w") as fh:
        json.dump({"rows": table}, fh, indent=1)
        fh.write("\n")


if __name__ == "__main__":
    main()
