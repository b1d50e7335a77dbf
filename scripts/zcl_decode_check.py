#!/usr/bin/env python3
"""Independent decoding of the Zigbee codec case files' frames.

Runs the codec case binaries with PANEL_ZCL_FRAMES set, collects every frame they sent, and checks
each standard-cluster frame against its ZCL meaning (components/zigbee/test/zcl_meaning.tsv) with
Debian's python3-zigpy and, as a second reader, Debian's tshark (zbee_zcl over text2pcap, link type
230). Private clusters (0xE000 and up) and the tag-length-value frames of command type 3 are
listed as not decoded. Exits 77 (skipped) when a decoder is absent: scripts/install-deps.sh
installs both.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
BINARIES = ["gw_zigbee_onoff_codec_test", "gw_zigbee_plug_codec_test", "gw_zigbee_sensor_codec_test",
            "gw_zigbee_ias_codec_test", "gw_zigbee_light_codec_test",
            "gw_zigbee_dimswitch_codec_test", "gw_zigbee_zll_light_codec_test",
            "gw_zigbee_scene_sw_codec_test", "gw_zigbee_remote_sw_codec_test", "gw_zigbee_heat_cool_codec_test",
            "gw_zigbee_shade_codec_test", "gw_zigbee_ir_remote_codec_test",
            "gw_zigbee_thermostat_codec_test", "gw_zigbee_xm_thermo_codec_test",
            "gw_zigbee_join_interview_test", "gw_zigbee_z3_dp_query_test",
            "gw_dp_trans_transition_test"]


def load_meanings(path):
    m = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cl, tp, cmd, payload, meaning = line.rstrip("\n").split("\t")
            m[(cl, tp, cmd, payload)] = meaning
    return m


def collect_frames(src, bindir, tmp):
    """Every frame the codec case binaries sent, each binary run as CTest runs it: through
    scripts/ipcns-run, which gives it a temporary folder of its own and removes that folder, with
    what a fixture that lives as long as the process left in it, when the binary has ended."""
    out = os.path.join(tmp, "frames.tsv")
    env = dict(os.environ, PANEL_ZCL_FRAMES=out)
    for b in BINARIES:
        r = subprocess.run([os.path.join(src, "scripts", "ipcns-run"), os.path.join(bindir, "tests", b)], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            print("zcl_decode_check: %s failed (%d)" % (b, r.returncode))
            sys.exit(1)
    frames = set()
    with open(out) as f:
        for line in f:
            frames.add(tuple(line.rstrip("\n").split("\t")))
    return sorted(frames)


def zigpy_text(cl, tp, cmd, data):
    import zigpy.types as t
    import zigpy.zcl
    from zigpy.zcl import foundation

    if tp == 1:
        d = foundation.GENERAL_COMMANDS[foundation.GeneralCommand(cmd)]
        s, rest = d.schema.deserialize(data)
        if rest:
            raise ValueError("bytes left: %s" % rest.hex())
        if cmd == 0x00:
            return "read_attributes " + " ".join("0x%04x" % a for a in s.attribute_ids)
        if cmd == 0x02:
            return "write_attributes " + " ".join(
                "0x%04x 0x%02x %d" % (a.attrid, a.value.type, int(a.value.value)) for a in s.attributes)
        if cmd == 0x06:  # records: direction, attribute, type, intervals, change (analog types only)
            recs = []
            for r in s.config_records:
                t = "%d 0x%04x 0x%02x %d %d" % (int(r.direction), r.attrid, r.datatype, r.min_interval, r.max_interval)
                change = getattr(r, "reportable_change", None)
                recs.append(t if change is None else "%s %d" % (t, int(change)))
            return "configure_reporting " + " ".join(recs)
        raise ValueError("global command 0x%02x not in the table" % cmd)
    cls = zigpy.zcl.Cluster._registry[cl]
    d = cls.server_commands[cmd]
    s, rest = d.schema.deserialize(data)
    if rest:
        raise ValueError("bytes left: %s" % rest.hex())
    vals = []
    for f in s.fields:
        v = getattr(s, f.name)
        if v is None:  # an optional trailing field the frame does not carry
            continue
        if isinstance(v, str):  # a character string: its text, quoted
            vals.append('"%s"' % v)
            continue
        try:
            vals.append(str(int(v)))
        except TypeError:  # a packed structure (a bitmap of fields): its serialised value
            vals.append(str(int.from_bytes(v.serialize(), "little")))
    return " ".join([d.name] + vals)


def zzb_frame(cl, tp, cmd, data):
    """802.15.4 data frame (no FCS) carrying NWK, APS and the ZCL frame, for tshark."""
    mac = bytes([0x41, 0x88, 0x01, 0x34, 0x12, 0x00, 0x00, 0x01, 0x00])
    nwk = bytes([0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x1E, 0x01])
    aps = bytes([0x00, 0x01, cl & 0xFF, cl >> 8, 0x04, 0x01, 0x01, 0x01])
    zcl = bytes([0x11 if tp == 2 else 0x10, 0x01, cmd]) + data
    return mac + nwk + aps + zcl


def tshark_ok(cl, tp, cmd, data, tmp):
    txt = os.path.join(tmp, "f.txt")
    pcap = os.path.join(tmp, "f.pcap")
    frame = zzb_frame(cl, tp, cmd, data)
    with open(txt, "w") as f:
        f.write("0000 " + " ".join("%02x" % b for b in frame) + "\n")
    subprocess.run(["text2pcap", "-q", "-l", "230", txt, pcap], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    out = subprocess.run(["tshark", "-r", pcap, "-V"], capture_output=True,
                         text=True).stdout
    if "ZigBee Cluster Library" not in out:
        return False, "no ZCL layer"
    if "(0x%02x)" % cmd not in out.lower():
        return False, "command 0x%02x not shown" % cmd
    return True, ""


def main():
    src = os.environ.get("PANEL_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    bindir = os.environ.get("PANEL_BINARY_DIR", os.path.join(src, "build"))
    try:
        import zigpy.zcl  # noqa: F401
    except ImportError:
        print("zcl_decode_check: python3-zigpy is absent; skipped (scripts/install-deps.sh installs it)")
        return SKIP
    if not shutil.which("tshark") or not shutil.which("text2pcap"):
        print("zcl_decode_check: tshark/text2pcap absent; skipped (scripts/install-deps.sh installs tshark)")
        return SKIP
    meanings = load_meanings(os.path.join(src, "components/zigbee/test/zcl_meaning.tsv"))
    fails = 0
    private = set()
    with tempfile.TemporaryDirectory(prefix="zcl-decode-") as tmp:
        for cl_s, tp_s, cmd_s, payload in collect_frames(src, bindir, tmp):
            cl, tp, cmd = int(cl_s, 16), int(tp_s), int(cmd_s, 16)
            if cl >= 0xE000 or tp == 3:  # private clusters; the thermostats' tag-length-value frames
                private.add("%04X/%d/%02X" % (cl, tp, cmd))
                continue
            key = (cl_s, tp_s, cmd_s, payload)
            data = bytes.fromhex(payload.replace(" ", ""))
            if key not in meanings:
                print("FAIL %s: no ZCL meaning listed" % "/".join(key))
                fails += 1
                continue
            want = meanings[key]
            try:
                got = zigpy_text(cl, tp, cmd, data)
            except Exception as e:  # a decoder's refusal
                got = "! " + str(e)
            if want.startswith("!"):
                ok = got.startswith("!") or got != want
            else:
                ok = got == want
            if not ok:
                print("FAIL %s: zigpy '%s', meaning '%s'" % ("/".join(key), got, want))
                fails += 1
            if not want.startswith("!"):
                tok, why = tshark_ok(cl, tp, cmd, data, tmp)
                if not tok:
                    print("FAIL %s: tshark: %s" % ("/".join(key), why))
                    fails += 1
    for p in sorted(private):
        print("not decoded (private cluster): %s" % p)
    print("zcl_decode_check: %d failure(s)" % fails)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
