"""`lan_peer.py engr-query` and `engr-discover` when they find nothing: the direct query of an
engineering agent (its heartbeat, type 9) against small stand-ins on loopback (an agent that
answers, a port nothing listens on, a listener that never answers a 3.x frame as LAN control in
normal mode does), and the plain message of a discovery that heard no broadcast."""

import contextlib
import io
import os
import socket
import struct
import sys
import threading
import unittest
import zlib
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lan_peer  # noqa: E402

HEAD3, TAIL3 = b"\x00\x00\x55\xaa", b"\x00\x00\xaa\x55"


def gateway_frame(seq, typ, ret, payload=b""):
    """A 3.x frame in the gateway's form: head, seq, type, length, return code, payload, CRC-32,
    tail (the length counts the return code, the payload, the CRC and the tail)."""
    body = struct.pack(">I", ret) + payload
    head = HEAD3 + struct.pack(">III", seq, typ, len(body) + 8)
    return head + body + struct.pack(">I", zlib.crc32(head + body)) + TAIL3


class Listener:
    """A TCP listener on loopback; answer(data) gives the bytes to send back (None: nothing)."""

    def __init__(self, answer):
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(2)
        self.port = self.srv.getsockname()[1]
        self.answer = answer
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.srv.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(5)
            data = b""
            try:
                while len(data) < 24:
                    got = conn.recv(4096)
                    if not got:
                        return
                    data += got
                out = self.answer(data)
                if out:
                    conn.sendall(out)
                conn.recv(1)  # held open until the tool closes it
            except OSError:
                pass

    def close(self):
        self.srv.close()
        self.thread.join(10)


def run(*argv):
    out = io.StringIO()
    with mock.patch.object(sys, "argv", ["lan_peer.py", *argv]), contextlib.redirect_stdout(out):
        rc = lan_peer.main()
    return rc, out.getvalue().strip()


class EngrQuery(unittest.TestCase):
    def test_the_agent_answers_its_heartbeat(self):
        def heartbeat(data):
            self.assertEqual(HEAD3, data[:4])
            seq, typ = struct.unpack(">II", data[4:12])
            self.assertEqual(9, typ)
            return gateway_frame(0, 9, 0)
        agent = Listener(heartbeat)
        self.addCleanup(agent.close)
        rc, out = run("engr-query", "127.0.0.1", "--port", str(agent.port))
        self.assertEqual(0, rc, out)
        self.assertIn('"answer": "heartbeat"', out)
        self.assertIn('"port": %d' % agent.port, out)

    def test_what_it_says_when_no_agent_answers(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        free_port = closed.getsockname()[1]
        closed.close()
        silent = Listener(lambda data: None)
        self.addCleanup(silent.close)
        other = Listener(lambda data: gateway_frame(0, 8, 0))
        self.addCleanup(other.close)
        for case, port, words in [
                ("nothing listens", free_port, ["no engineering agent at 127.0.0.1:%d" % free_port,
                                                "the connection failed", "only in engineering mode"]),
                ("no 3.x answer", silent.port, ["no engineering agent answered", "no 3.x answer",
                                                "in normal mode this port serves LAN control"]),
                ("another answer", other.port, ["it answered type 8, not the heartbeat"])]:
            with self.subTest(case=case):
                rc, out = run("engr-query", "127.0.0.1", "--port", str(port), "--timeout", "0.5")
                self.assertEqual(1, rc)
                for w in words:
                    self.assertIn(w, out)

    def test_a_discovery_that_heard_nothing_says_why_it_might_be(self):
        with mock.patch.object(lan_peer, "_datagrams", lambda timeout: iter(())):
            rc, out = run("engr-discover", "--timeout", "0.2")
        self.assertEqual(1, rc)
        self.assertTrue(out.startswith("no broadcast"), out)
        for w in ("within 0.2 s", "only in engineering mode", "never from a 127. address",
                  "lan_peer.py engr-query 127.0.0.1"):
            self.assertIn(w, out)

        def refused(timeout):
            raise OSError(98, "Address already in use")
            yield
        with mock.patch.object(lan_peer, "_datagrams", refused):
            rc, out = run("engr-discover", "--timeout", "0.2")
        self.assertEqual(1, rc)
        self.assertIn("UDP 6667 cannot be listened on here (Address already in use)", out)


if __name__ == "__main__":
    unittest.main()
