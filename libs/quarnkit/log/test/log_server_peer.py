#!/usr/bin/python3
"""A stand-in for the maker's log server, for tests on loopback.

Protocol: TLS over TCP. Every frame, both directions, is a 4-byte big-endian command, a 4-byte
big-endian body length and the body.
  32 login      panel -> server  "<product key>|<product secret>|<MAC>"
  33 heartbeat  panel -> server  logFlag (u32), logLevel (u32)
  34 log data   panel -> server  "<MAC>|" then 1..40960 log bytes
  35 reply      server -> panel  "Register successfully!" accepts the login,
                                 "Log file upload successfully!" acknowledges a log frame
  36 remote log server -> panel  u32 1 on / 0 off
  37 log level  server -> panel  u32 level
  38 reboot     server -> panel  no body

The peer checks every frame the panel sends and writes one JSON line per event to the events file:
  {"ev": "login", "conn": n, "ok": bool, "len": body length, "mac": ...}
  {"ev": "heart", "conn": n, "flag": u32, "level": u32, "len": body length}
  {"ev": "data", "conn": n, "len": log bytes, "mac": ..., "logged_in": bool}
  {"ev": "bad", "conn": n, "why": ...}           a frame that breaks the protocol (connection closed)
  {"ev": "handshake_failed", "err": ...}         the panel refused the TLS session
  {"ev": "open", "conn": n} / {"ev": "closed", "conn": n}
Log bytes of all data frames are appended, in order, to "<events>.data".

A plain TCP control port takes one command per line and answers "ok" (or "err ..."):
  send CMD VALUE     a frame with a 4-byte value body
  frame CMD          a frame with no body
  reply TEXT...      a 35 frame with the text
  raw HEX            bytes written as they are (inside TLS) in one write
  split HEX HEX...   several writes, 30 ms apart
  close              closes the current connection
  ack 0|1            acknowledge log frames or not
  login 0|1          accept logins or stay silent
"""

import argparse
import json
import os
import queue
import socket
import ssl
import struct
import sys
import threading
import time

LOGIN, HEART, DATA, REPLY = 32, 33, 34, 35
CHUNK = 40960
MAC_LEN = 17


class Peer:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.events = open(args.events, "a", buffering=1)
        self.data = open(args.events + ".data", "ab", buffering=0)
        self.ack = not args.no_ack
        self.accept_login = not args.no_login
        self.conn_count = 0
        self.current = None  # (conn number, action queue)

    def event(self, **ev):
        with self.lock:
            self.events.write(json.dumps(ev) + "\n")
            self.events.flush()

    # ---- TLS side

    def serve_tls(self, listener, ctx):
        while True:
            raw, _ = listener.accept()
            raw.settimeout(5)
            try:
                tls = ctx.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.event(ev="handshake_failed", err=str(e))
                raw.close()
                continue
            with self.lock:
                self.conn_count += 1
                n = self.conn_count
                actions = queue.Queue()
                self.current = (n, actions)
            self.event(ev="open", conn=n)
            threading.Thread(target=self.connection, args=(tls, n, actions), daemon=True).start()

    @staticmethod
    def frame(cmd, body=b""):
        return struct.pack(">II", cmd, len(body)) + body

    def check_mac(self, mac):
        if self.args.mac:
            return mac == self.args.mac
        if len(mac) != MAC_LEN:
            return False
        parts = mac.split(":")
        return len(parts) == 6 and all(len(p) == 2 and all(c in "0123456789ABCDEF" for c in p) for p in parts)

    def handle(self, tls, n, state, cmd, body):
        """Checks one frame of the panel. Returns False when the connection must end."""
        if cmd == LOGIN:
            parts = body.split(b"|")
            ok = (len(parts) == 3 and parts[0].decode(errors="replace") == self.args.key
                  and parts[1].decode(errors="replace") == self.args.secret
                  and self.check_mac(parts[2].decode(errors="replace")))
            mac = parts[2].decode(errors="replace") if len(parts) == 3 else ""
            self.event(ev="login", conn=n, ok=ok, len=len(body), mac=mac)
            if ok:
                state["logged_in"] = True
                if self.accept_login:
                    tls.sendall(self.frame(REPLY, b"Register successfully!"))
            else:
                tls.sendall(self.frame(REPLY, b"Register failed!"))
            return True
        if cmd == HEART:
            if len(body) != 8:
                self.event(ev="bad", conn=n, why="heartbeat length %d" % len(body))
                return False
            flag, level = struct.unpack(">II", body)
            self.event(ev="heart", conn=n, flag=flag, level=level, len=len(body))
            return True
        if cmd == DATA:
            bar = body.find(b"|")
            if bar < 0 or len(body) - bar - 1 < 1 or len(body) - bar - 1 > CHUNK:
                self.event(ev="bad", conn=n, why="data frame layout")
                return False
            mac = body[:bar].decode(errors="replace")
            log = body[bar + 1:]
            self.data.write(log)
            self.event(ev="data", conn=n, len=len(log), mac=mac, mac_ok=self.check_mac(mac),
                       logged_in=state["logged_in"])
            if self.ack:
                tls.sendall(self.frame(REPLY, b"Log file upload successfully!"))
            return True
        self.event(ev="bad", conn=n, why="command %d" % cmd)
        return False

    def run_action(self, tls, action):
        kind, arg = action
        if kind == "bytes":
            tls.sendall(arg)
        elif kind == "split":
            for piece in arg:
                tls.sendall(piece)
                time.sleep(0.03)
        elif kind == "close":
            return False
        return True

    def connection(self, tls, n, actions):
        state = {"logged_in": False}
        buf = b""
        tls.settimeout(0.03)
        alive = True
        while alive:
            while True:
                try:
                    action, done = actions.get_nowait()
                except queue.Empty:
                    break
                try:
                    alive = self.run_action(tls, action) and alive
                except OSError:
                    alive = False
                done.set()
            if not alive:
                break
            try:
                chunk = tls.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (ssl.SSLError, OSError):
                break
            if not chunk:
                break
            buf += chunk
            while len(buf) >= 8:
                cmd, length = struct.unpack(">II", buf[:8])
                if length > CHUNK + MAC_LEN + 1:
                    self.event(ev="bad", conn=n, why="length %d" % length)
                    alive = False
                    break
                if len(buf) < 8 + length:
                    break
                body, buf = buf[8:8 + length], buf[8 + length:]
                try:
                    if not self.handle(tls, n, state, cmd, body):
                        alive = False
                        break
                except OSError:
                    alive = False
                    break
        try:
            tls.close()
        except OSError:
            pass
        self.event(ev="closed", conn=n)
        # Actions queued for a gone connection are answered all the same.
        while True:
            try:
                _, done = actions.get_nowait()
            except queue.Empty:
                break
            done.set()

    # ---- control side

    def queue_action(self, action):
        with self.lock:
            cur = self.current
        if not cur:
            return "err no connection"
        done = threading.Event()
        cur[1].put((action, done))
        if not done.wait(5):
            return "err timeout"
        return "ok"

    def command(self, line):
        words = line.split(" ")
        op = words[0]
        try:
            if op == "send":
                return self.queue_action(("bytes", self.frame(int(words[1]), struct.pack(">I", int(words[2]) & 0xFFFFFFFF))))
            if op == "frame":
                return self.queue_action(("bytes", self.frame(int(words[1]))))
            if op == "reply":
                return self.queue_action(("bytes", self.frame(REPLY, " ".join(words[1:]).encode())))
            if op == "raw":
                return self.queue_action(("bytes", bytes.fromhex(words[1])))
            if op == "split":
                return self.queue_action(("split", [bytes.fromhex(w) for w in words[1:]]))
            if op == "close":
                return self.queue_action(("close", None))
            if op == "ack":
                self.ack = words[1] == "1"
                return "ok"
            if op == "login":
                self.accept_login = words[1] == "1"
                return "ok"
        except (IndexError, ValueError) as e:
            return "err %s" % e
        return "err unknown"

    def serve_control(self, listener):
        while True:
            c, _ = listener.accept()
            threading.Thread(target=self.control_client, args=(c,), daemon=True).start()

    def control_client(self, c):
        f = c.makefile("rwb", buffering=0)
        for raw in f:
            line = raw.decode().strip()
            if line:
                f.write((self.command(line) + "\n").encode())
        c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--keyfile", required=True)
    ap.add_argument("--ports", required=True, help="file that receives 'TLSPORT CTLPORT'")
    ap.add_argument("--events", required=True)
    ap.add_argument("--key", required=True, help="expected product key")
    ap.add_argument("--secret", required=True, help="expected product secret")
    ap.add_argument("--mac", default="", help="expected MAC text (default: any well-formed MAC)")
    ap.add_argument("--no-ack", action="store_true")
    ap.add_argument("--no-login", action="store_true")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.keyfile)
    tls_l = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tls_l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tls_l.bind(("127.0.0.1", 0))
    tls_l.listen(8)
    ctl_l = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ctl_l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ctl_l.bind(("127.0.0.1", 0))
    ctl_l.listen(8)

    peer = Peer(args)
    threading.Thread(target=peer.serve_tls, args=(tls_l, ctx), daemon=True).start()
    threading.Thread(target=peer.serve_control, args=(ctl_l,), daemon=True).start()
    tmp = args.ports + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (tls_l.getsockname()[1], ctl_l.getsockname()[1]))
    os.rename(tmp, args.ports)
    # Ends with the test (SIGTERM), or by itself after ten minutes.
    time.sleep(600)
    return 0


if __name__ == "__main__":
    sys.exit(main())
