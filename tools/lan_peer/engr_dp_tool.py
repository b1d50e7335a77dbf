#!/usr/bin/env python3
"""The installer's tool on the engineering DP path, written from the LAN frame descriptions: a DP
command goes out as LAN command 7 whose payload is a "3.3" frame, the gateway's status reports
come back as LAN command 8 frames carrying a "3.3" frame.

"3.3" frame: the ASCII "3.3", a 4-byte CRC slot (0), the 32-bit big-endian sequence number, the
32-bit big-endian source word (1), then the JSON text encrypted with AES-128-ECB and PKCS#7
padding under the gateway's 16-character local key.

  engr_dp_tool.py run --host H --local-key K --cid C --pid P
  engr_dp_tool.py system --host H --local-key K --gw-pid G --cid C --pid P

"system" is the tool's part of a whole gateway's engineering period: the user bind with a product
list naming the gateway's and the plug's products, joining opened (LAN 14, {"type","time"}) while
the test's simulator joins the plug, the bind notice (LAN 243), no notice for a device whose
product the list lacks, a DP command and its report, and the cloud configuration (LAN 245). It
asks the test that hosts the gateway for what only that side can do, one line out ("ACTIVE",
"ZIGBEE", "JOIN", "JOIN_OTHER", "ON_FRAME"), one answer line back ("OK ..."), and ends with the
line "DONE".

At the end the cloud configuration goes out as LAN 245. First the user bind (LAN 240, under the fixed app key 3 of an unactivated gateway) hands over the
product list "sub_dev.config" naming the plug's product; the gateway answers under its local key.

prints "PASS <name> <detail>" or "FAIL <name> <detail>" for each check and exits 0 when all pass.
"""
import argparse
import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lan_peer import Driver, Tool, app_key3, ecb_decrypt, ecb_encrypt  # noqa: E402

CMD_DP = 7
CMD_REPORT = 8
CMD_USER_BIND = 240
CMD_SUB_BOUND = 243
CMD_EXT_STREAM = 64
CMD_PERMIT_JOIN = 14
CMD_CLOUD_CONFIG = 245
CLOUD_CONFIG = {"homeId": 77, "rooms": [{"name": "hall", "devices": []}], "scenes": []}


def frame33(key, seq, obj):
    text = json.dumps(obj, separators=(",", ":")).encode()
    return b"3.3" + b"\x00" * 4 + struct.pack(">II", seq, 1) + ecb_encrypt(key, text)


def open33(key, data):
    """(sequence, JSON object) of a "3.3" frame."""
    if len(data) < 15 or data[:3] != b"3.3" or data[3:7] != b"\x00" * 4:
        raise ValueError("not a 3.3 frame: %r" % data[:15])
    seq, src = struct.unpack(">II", data[7:15])
    if src != 1:
        raise ValueError("source word %d" % src)
    plain = ecb_decrypt(key, data[15:])
    return seq, json.loads(plain[:plain.rfind(b"}") + 1])


class Frames:
    """Frames of one connection, kept until asked for by type."""

    def __init__(self, tool):
        self.tool = tool
        self.held = []

    def next(self, typ, timeout=5.0):
        end = time.monotonic() + timeout
        while True:
            for i, f in enumerate(self.held):
                if f[1] == typ:
                    return self.held.pop(i)
            left = end - time.monotonic()
            if left <= 0:
                return None
            r = self.tool.recv(timeout=left)
            if not isinstance(r, tuple):
                return None
            self.held.append(r)


def run(args):
    key = args.local_key.encode()
    results = []

    def check(name, ok, detail=""):
        results.append(ok)
        print("%s %s %s" % ("PASS" if ok else "FAIL", name, detail), flush=True)

    t = Tool(args.host)
    frames = Frames(t)
    products = {"products": [{"pid": args.pid, "schemaId": "s1", "schema": "[]", "deviceKey": "dk0123456789abcd",
                              "localKey": "lk0123456789abcd", "ability": 0, "kind": 1}]}
    t.send(9, CMD_USER_BIND, ecb_encrypt(app_key3(), json.dumps(products).encode()))
    r = frames.next(CMD_USER_BIND)
    ok = isinstance(r, tuple) and r[2] == 0
    got = json.loads(ecb_decrypt(key, r[3])) if ok else None
    check("user_bind_answered_under_the_local_key", ok and isinstance(got, dict) and "channel" in got,
          "%r %r" % (r and r[:3], got))

    # The plug bound from its product object: LAN 243 names it (under the key of the moment).
    r = frames.next(CMD_SUB_BOUND)
    body = None
    if isinstance(r, tuple):
        for k in (key, app_key3()):
            try:
                body = json.loads(ecb_decrypt(k, r[3]))
                break
            except ValueError:
                continue
    check("sub_device_bound_as_lan_243", body == {"products": [{"cid": args.cid, "pid": args.pid}]},
          repr(body if body is not None else r))

    cmd = {"cid": args.cid, "dps": {"1": True}}

    t.send(1, CMD_DP, frame33(key, 1, cmd))
    r = frames.next(CMD_DP)
    check("dp_command_accepted", isinstance(r, tuple) and r[2] == 0, repr(r and r[:3]))
    r = frames.next(CMD_REPORT)
    first = None
    if isinstance(r, tuple):
        first, body = open33(key, r[3])
        ok = body.get("dps") == {"1": True} and body.get("cid") == args.cid and "type" not in body
        ok = ok and isinstance(body.get("t"), int) and len(str(body["t"])) == 10
        check("device_report_as_lan_8", ok, json.dumps(body))
    else:
        check("device_report_as_lan_8", False, "no report")

    # The gateways of the home as the LAN cluster knows them (LAN 64).
    r = frames.next(CMD_EXT_STREAM)
    nodes = json.loads(ecb_decrypt(key, r[3])) if isinstance(r, tuple) else None
    check("gateway_nodes_as_lan_64", nodes == {"reqType": "eng_lan_gw_node",
                                             "data": {"num": 2, "slaver_node": ["gwnode0000000001", "gwnode0000000002"]}},
          repr(nodes))

    # The same value again: answered at once as type "query"; the device's unchanged report is
    # not sent a second time.
    t.send(2, CMD_DP, frame33(key, 2, cmd))
    r = frames.next(CMD_DP)
    check("same_command_accepted", isinstance(r, tuple) and r[2] == 0, repr(r and r[:3]))
    r = frames.next(CMD_REPORT)
    if isinstance(r, tuple):
        seq, body = open33(key, r[3])
        ok = body.get("type") == "query" and body.get("dps") == {"1": True} and body.get("cid") == args.cid
        check("unchanged_value_answered_as_query", ok, json.dumps(body))
        check("report_numbers_follow", first is not None and seq == first + 1, "%r then %r" % (first, seq))
    else:
        check("unchanged_value_answered_as_query", False, "no answer")
    extra = frames.next(CMD_REPORT, timeout=1.0)
    check("no_second_report_of_an_unchanged_value", extra is None, repr(extra and extra[:3]))

    # A payload that does not decrypt under the local key.
    t.send(3, CMD_DP, b"3.3" + b"\x00" * 12 + b"\x01" * 16)
    r = frames.next(CMD_DP)
    ok = isinstance(r, tuple) and r[2] == 1 and ecb_decrypt(key, r[3]) == b"parse data error"
    check("undecryptable_command_refused", ok, repr(r and r[:3]))
    # The end of the installer's work: the cloud configuration for the normal start.
    t.send(4, CMD_CLOUD_CONFIG, ecb_encrypt(key, json.dumps(CLOUD_CONFIG).encode()))
    r = frames.next(CMD_CLOUD_CONFIG)
    check("cloud_config_delivered", isinstance(r, tuple) and r[2] == 0, repr(r and r[:3]))
    t.close()
    return 0 if all(results) else 1


def product(pid, schema_id, dps):
    """A product object of the user bind's list: its DPs as the cloud's schema text."""
    return {"pid": pid, "schemaId": schema_id, "schema": json.dumps(dps, separators=(",", ":")),
            "deviceKey": "dk" + schema_id.ljust(14, "0")[:14], "localKey": "lk" + schema_id.ljust(14, "0")[:14],
            "ability": 0, "kind": 1}


BOOL_DP = {"id": 1, "mode": "rw", "type": "obj", "property": {"type": "bool"}}


def system(args):
    d = Driver()
    key = args.local_key.encode()
    t = Tool(args.host)
    frames = Frames(t)

    def opened(r):
        """The JSON of a frame's payload under the local key; None."""
        try:
            return json.loads(ecb_decrypt(key, r[3]))
        except ValueError:
            return None

    # The user bind: the gateway's product and the plug's; answered under the local key.
    products = {"products": [product(args.gw_pid, "gwschema01", [BOOL_DP]), product(args.pid, "plugschema", [BOOL_DP])]}
    t.send(1, CMD_USER_BIND, ecb_encrypt(app_key3(), json.dumps(products).encode()))
    r = frames.next(CMD_USER_BIND, timeout=10.0)
    got = opened(r) if isinstance(r, tuple) and r[2] == 0 else None
    d.result("user_bind_answered_under_the_local_key", isinstance(got, dict) and "channel" in got,
             repr(r and r[:3]) + " " + repr(got))
    d.result("gateway_activated_locally", d.ask("ACTIVE") == "2 absent", "")

    # Joining opened for Zigbee (type 0 is the first radio kind), the plug joined at the simulator,
    # bound from its product object and named in LAN 243.
    d.result("zigbee_network_up", d.ask("ZIGBEE") == "1", "")
    t.send(2, CMD_PERMIT_JOIN, ecb_encrypt(key, json.dumps({"type": 0, "time": 120}).encode()))
    r = frames.next(CMD_PERMIT_JOIN)
    d.result("joining_opened", isinstance(r, tuple) and r[2] == 0, repr(r and r[:3]))
    d.ask("JOIN")
    r = frames.next(CMD_SUB_BOUND, timeout=40.0)
    body = opened(r) if isinstance(r, tuple) else None
    d.result("plug_bound_as_lan_243", body == {"products": [{"cid": args.cid, "pid": args.pid}]},
             repr(body if body is not None else r))

    # A device whose product the list does not name joins too: it stays unbound.
    d.result("other_device_left_unbound", d.ask("JOIN_OTHER") == "1", "")
    r = frames.next(CMD_SUB_BOUND, timeout=1.0)
    d.result("no_bind_notice_for_it", r is None, repr(r and r[:3]))

    # Every report of the plug, in order: the gateway numbers its 3.3 frames one after another.
    seqs = []

    def report_with(pred, timeout):
        end = time.monotonic() + timeout
        while True:
            r = frames.next(CMD_REPORT, timeout=max(0.0, end - time.monotonic()))
            if not isinstance(r, tuple):
                return None
            seq, body = open33(key, r[3])
            seqs.append(seq)
            if pred(body):
                return body

    # The DP command as LAN 7 reaches the device as its On frame; its report comes back as LAN 8
    # (the status reads of the bind may come first).
    cmd = {"cid": args.cid, "dps": {"1": True}}
    t.send(3, CMD_DP, frame33(key, 1, cmd))
    r = frames.next(CMD_DP)
    d.result("dp_command_accepted", isinstance(r, tuple) and r[2] == 0, repr(r and r[:3]))
    d.result("on_frame_at_the_device", d.ask("ON_FRAME") == "1", "")
    body = report_with(lambda b: b.get("dps", {}).get("1") is True, 15.0)
    ok = body is not None and body.get("cid") == args.cid and "type" not in body
    ok = ok and isinstance(body.get("t"), int) and len(str(body["t"])) == 10
    d.result("device_report_as_lan_8", ok, json.dumps(body))
    # The same value again: answered at once as type "query".
    t.send(4, CMD_DP, frame33(key, 2, cmd))
    r = frames.next(CMD_DP)
    d.result("same_command_accepted", isinstance(r, tuple) and r[2] == 0, repr(r and r[:3]))
    body = report_with(lambda b: b.get("type") == "query", 5.0)
    d.result("unchanged_value_answered_as_query",
             body is not None and body.get("dps") == {"1": True} and body.get("cid") == args.cid, json.dumps(body))
    d.result("report_numbers_follow", len(seqs) >= 2 and all(b == a + 1 for a, b in zip(seqs, seqs[1:])),
             repr(seqs))

    # The end of the installer's work: the cloud configuration, kept for the normal start.
    text = json.dumps(CLOUD_CONFIG)
    t.send(5, CMD_CLOUD_CONFIG, ecb_encrypt(key, text.encode()))
    r = frames.next(CMD_CLOUD_CONFIG)
    d.result("cloud_config_delivered", isinstance(r, tuple) and r[2] == 0, repr(r and r[:3]))
    t.close()
    d.ask("DONE")
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="what", required=True)
    r = sub.add_parser("run")
    r.add_argument("--host", required=True)
    r.add_argument("--local-key", required=True)
    r.add_argument("--cid", required=True)
    r.add_argument("--pid", required=True)
    s = sub.add_parser("system")
    s.add_argument("--host", required=True)
    s.add_argument("--local-key", required=True)
    s.add_argument("--gw-pid", required=True)
    s.add_argument("--cid", required=True)
    s.add_argument("--pid", required=True)
    a = p.parse_args()
    sys.exit(run(a) if a.what == "run" else system(a))


if __name__ == "__main__":
    main()
