"""`lan dp` against a small gateway of its own on loopback: the LAN handshake, the device query
(command 10), the control command (7) with its "3.5" envelope, the replay check of the envelope's
message number (per source, for as long as the gateway runs), the acknowledgement's return code
(little-endian) and the report (8): of the changed values, or of every commanded value ("type":
"query") when none changes."""

import contextlib
import hashlib
import hmac
import importlib.machinery
import importlib.util
import io
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lan_peer  # noqa: E402

_loader = importlib.machinery.SourceFileLoader("lan_tool", os.path.join(HERE, "lan"))
_spec = importlib.util.spec_from_loader("lan_tool", _loader)
lan = importlib.util.module_from_spec(_spec)
_loader.exec_module(lan)

GW, CID, LOCAL_KEY = "lcgwtool000000000001", "00158d0000000077", "lk0123456789abcd"


class Gateway:
    """The gateway's side of LAN sessions: one device (CID) with its values, the replay ring of the
    envelope's (source, message number), and an optional refusal of every command. A command is
    reported as the gateway does: the values that change, or, when none does, every commanded
    value as a "query" report, which comes before the acknowledgement when query_first is set;
    silent sends no report."""

    def __init__(self, dps):
        self.dps = dict(dps)
        self.last = {}      # source -> last message number taken
        self.numbers = []   # the message numbers of the commands, in order
        self.refuse = None  # the reply text of a refusal of every command
        self.query_first = False
        self.silent = False
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(4)
        self.port = self.srv.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def close(self):
        self.stop = True
        self.srv.close()
        self.thread.join(10)

    def serve(self):
        self.srv.settimeout(0.2)
        while not self.stop:
            try:
                sock, _ = self.srv.accept()
            except OSError:
                continue
            with sock:
                self.session(sock)

    def session(self, sock):
        conn = type("Conn", (), {})()
        conn.sock, conn.buf = sock, b""
        local, key, seq = LOCAL_KEY.encode(), LOCAL_KEY.encode(), [0]
        rand_a = rand_b = None

        def send(cmd, rc, data=b""):
            seq[0] += 1
            sock.sendall(lan_peer.pack35(key, seq[0], cmd, struct.pack("<I", rc) + data))
        while not self.stop:
            f = lan_peer.next_frame(conn, lan_peer.HEAD35, 14, 22, 5.0)
            if not isinstance(f, bytes):
                return
            _, cmd, plain = lan_peer.unpack35(key, f)
            if cmd == 3:
                rand_a, rand_b = plain[:16], b"0123456789abcdef"
                send(4, 0, rand_b + hmac.new(local, rand_a, hashlib.sha256).digest())
            elif cmd == 5:
                key = lan_peer.session_key(local, rand_a, rand_b)
            elif cmd == 10:
                want = json.loads(plain.decode()).get("cid")
                if want == CID:
                    send(10, 0, json.dumps({"devId": CID, "dps": self.dps}).encode())
                else:
                    send(10, 1, b"devid not found")
            elif cmd == 7:
                number, source = struct.unpack(">II", plain[7:15])
                self.numbers.append(number)
                if self.refuse or number <= self.last.get(source, -1):
                    send(7, 1, (self.refuse or "parse data error").encode())
                    continue
                self.last[source] = number
                data = json.loads(plain[15:].rstrip(b"\x00").decode())["data"]
                changed = {k: v for k, v in data["dps"].items() if self.dps.get(k) != v}
                report = {"cid": CID, "dps": changed} if changed else {"cid": CID, "dps": data["dps"], "type": "query"}
                body = json.dumps({"protocol": 4, "t": int(time.time()), "data": report})
                if self.query_first and not changed and not self.silent:
                    send(8, 0, lan_peer.envelope35(1, body))
                send(7, 0)
                self.dps.update(changed)
                if (changed or not self.query_first) and not self.silent:
                    send(8, 0, lan_peer.envelope35(1, body))


class LanDp(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        with open(os.path.join(self.dir.name, "state.json"), "w") as f:
            json.dump({"devices": {"uuid1": {"devId": GW, "localKey": LOCAL_KEY, "sub_bound": {CID: {}}}}}, f)
        self.gw = Gateway({"1": False})
        self.addCleanup(self.gw.close)
        port = self.gw.port
        real = lan_peer.Session
        self.patch(lan_peer, "Session", lambda host, key: real(host, key, port=port))
        self.patch(lan, "gateways", lambda timeout, want=None: {GW: {"ip": "127.0.0.1"}})

    def patch(self, obj, name, value):
        old = getattr(obj, name)
        setattr(obj, name, value)
        self.addCleanup(setattr, obj, name, old)

    def dp(self, dps, timeout=60):
        """`lan dp` of the values: its exit code, its JSON line, its standard error."""
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            rc = lan.main(["--cloud-state", self.dir.name, "--gw", GW, "dp", CID, json.dumps(dps),
                           "--timeout", str(timeout)])
        return rc, json.loads(out.getvalue().splitlines()[-1]), err.getvalue()

    def test_the_cases_of_a_command(self):
        # (case, the device's values before, the gateway's way, the values sent, the tool's --timeout,
        #  exit code, ack, the report's DPs and "type", error)
        for case, before, way, dps, wait, code, ack, report, error in [
                ("a change is acknowledged and reported", {"1": False}, {}, {"1": True}, 60, 0, 0,
                 ({"1": True}, None), None),
                ("the value the device has: acknowledged and reported back", {"1": True}, {}, {"1": True}, 60,
                 0, 0, ({"1": True}, "query"), None),
                ("that report before the acknowledgement", {"1": True}, {"query_first": True}, {"1": True}, 60,
                 0, 0, ({"1": True}, "query"), None),
                ("one of two values changes", {"1": True, "2": 5}, {}, {"1": True, "2": 6}, 60, 0, 0,
                 ({"2": 6}, None), None),
                ("no report within the wait", {"1": True}, {"silent": True}, {"1": True}, 0.5, 1, 0, None,
                 "acknowledged, but no report of %s with those data points within 0.5 s" % CID),
                ("a refusal: its return code 1 and its text", {"1": False}, {"refuse": "device is upgrading..."},
                 {"1": True}, 60, 1, 1, None, "device is upgrading...")]:
            with self.subTest(case=case):
                self.gw.dps = dict(before)
                self.gw.refuse = way.get("refuse")
                self.gw.query_first, self.gw.silent = way.get("query_first", False), way.get("silent", False)
                rc, out, _ = self.dp(dps, timeout=wait)
                data = (out["report"] or {}).get("data") or {}
                got = (rc, out["ack"], (data["dps"], data.get("type")) if out["report"] else None, out.get("error"))
                if report is None and error is None:
                    self.fail("case without an outcome")
                self.assertEqual((code, ack, report, error), got, out)
                self.assertNotIn("note", out, "the line tells what came, not why")

    def test_two_commands_within_one_second_are_both_taken(self):
        clock = iter([1798500000.25, 1798500000.75])
        now = next(clock)
        shim = type("Clock", (), {"time": staticmethod(lambda: now), "monotonic": staticmethod(time.monotonic),
                                  "sleep": staticmethod(time.sleep)})
        self.patch(lan, "time", shim)
        self.assertEqual(0, self.dp({"1": True})[0])
        now = next(clock)
        rc, out, err = self.dp({"1": False})
        self.assertEqual((0, 0), (rc, out["ack"]), (out, err))
        self.assertEqual(2, len(self.gw.numbers))
        self.assertLess(self.gw.numbers[0], self.gw.numbers[1])

    def test_message_numbers_grow_with_the_time(self):
        t = 1798500000.0
        times = [t, t + 0.004, t + 0.5, t + 0.999, t + 1, t + 3600.1]
        numbers = [lan_peer.msg_number(x) for x in times]
        self.assertEqual(sorted(set(numbers)), numbers)
        self.assertTrue(all(0 <= n < 2 ** 32 for n in numbers))
        # Above the numbers of the older form (the seconds' low 24 bits) of the same time.
        self.assertGreater(numbers[0], int(t) & 0xFFFFFF)
        # Within one process, two of one instant still differ.
        self.assertLess(lan_peer.msg_number(t + 7200), lan_peer.msg_number(t + 7200))

    def test_return_codes_are_little_endian(self):
        for head, code in ((b"\x00\x00\x00\x00", 0), (b"\x01\x00\x00\x00", 1), (b"\x00\x00\x00\x01", 1 << 24)):
            with self.subTest(head=head.hex()):
                self.assertEqual(code, lan_peer.return_code(head + b"text"))


if __name__ == "__main__":
    unittest.main()
