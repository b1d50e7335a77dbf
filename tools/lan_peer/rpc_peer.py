#!/usr/bin/env python3
"""LAN RPC peer: another gateway of the home calling a gateway's LAN RPC on UDP 6608.

Frame (big-endian): 55 AA, version 0, u32 length (23 + L), u16 sequence, u8 type (0 request,
1 answer, 2 notify), 20 zero bytes, L body bytes, HMAC-SHA256 under the 16-byte key over the bytes
before it, u16 sum of those same bytes. The body is JSON-RPC text ("json_rpc": "2.0") encrypted with
AES-128-ECB under the same key after PKCS#7 padding.

  rpc_peer.py call --bind IP:PORT --to IP:PORT --key HEX --method M [--params JSON] [--id N]
                   [--timeout S] [--answer-key HEX]
      sends one request and prints one JSON line: {"answer": <decrypted JSON-RPC answer>} or
      {"answer": null} when nothing (or nothing valid) came back in time.
  rpc_peer.py replay --bind IP:PORT --to IP:PORT --key HEX --hex FRAME [--timeout S]
      sends a frame as it was captured and prints {"request": <its decrypted JSON-RPC request>,
      "answer": <the decrypted answer of its sequence, or null>}.
  rpc_peer.py serve --bind IP:PORT --key HEX [--count N] [--timeout S]
      answers every request with {"result": {"code": 0, "method": M}} and prints each as a line.
  rpc_peer.py vectors
      checks HMAC-SHA256 (RFC 4231 case 2) and AES-128 (FIPS-197 C.1) before a run relies on them.
"""
import argparse
import hashlib
import hmac
import json
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = b"\x55\xaa"
HEAD = 30
EXTRA = 64
T_REQUEST, T_ANSWER, T_NOTIFY = 0, 1, 2


def ecb(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def seal(key, text):
    raw = text.encode()
    pad = 16 - len(raw) % 16
    return ecb(key, raw + bytes([pad]) * pad, True)


def open_body(key, body):
    if not body or len(body) % 16:
        raise ValueError("body length")
    raw = ecb(key, body, False)
    pad = raw[-1]
    if not 1 <= pad <= 16 or raw[-pad:] != bytes([pad]) * pad:
        raise ValueError("padding")
    return raw[:-pad].decode()


def frame(key, seq, typ, body):
    head = MAGIC + b"\x00" + struct.pack(">IHB", 23 + len(body), seq, typ) + b"\x00" * 20
    covered = head + body
    mac = hmac.new(key, covered, hashlib.sha256).digest()
    return covered + mac + struct.pack(">H", sum(covered) & 0xFFFF)


def unframe(key, data):
    """(seq, type, body) of a valid frame under key, else None."""
    if len(data) < EXTRA or data[:2] != MAGIC or data[2] != 0:
        return None
    length, seq, typ = struct.unpack(">IHB", data[3:10])
    if typ > 5 or length + 41 != len(data):
        return None
    covered = data[:length + 7]
    if struct.unpack(">H", data[-2:])[0] != sum(covered) & 0xFFFF:
        return None
    mac = data[length + 7:length + 39]
    if not hmac.compare_digest(mac, hmac.new(key, covered, hashlib.sha256).digest()):
        return None
    return seq, typ, data[HEAD:length + 7]


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def sock(bind):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(addr(bind))
    return s


def call(args):
    key = bytes.fromhex(args.key)
    answer_key = bytes.fromhex(args.answer_key) if args.answer_key else key
    req = {"json_rpc": "2.0", "id": args.id, "method": args.method}
    if args.params:
        req["params"] = json.loads(args.params)
    s = sock(args.bind)
    seq = args.seq
    s.sendto(frame(key, seq, T_REQUEST, seal(key, json.dumps(req, separators=(",", ":")))), addr(args.to))
    print(json.dumps({"answer": wait_answer(s, answer_key, seq, args.timeout)}), flush=True)
    return 0


def wait_answer(s, key, seq, timeout):
    """The decrypted answer of sequence seq that comes back in time, else None."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        s.settimeout(left)
        try:
            data, _ = s.recvfrom(8192)
        except socket.timeout:
            return None
        got = unframe(key, data)
        if got is None or got[0] != seq or got[1] != T_ANSWER:
            continue
        try:
            return json.loads(open_body(key, got[2]))
        except ValueError:
            continue


def replay(args):
    key = bytes.fromhex(args.key)
    data = bytes.fromhex(args.hex)
    got = unframe(key, data)
    if got is None:
        print(json.dumps({"request": None, "answer": None}), flush=True)
        return 1
    s = sock(args.bind)
    s.sendto(data, addr(args.to))
    answer = wait_answer(s, key, got[0], args.timeout)
    print(json.dumps({"request": json.loads(open_body(key, got[2])), "answer": answer}), flush=True)
    return 0


def serve(args):
    key = bytes.fromhex(args.key)
    s = sock(args.bind)
    s.settimeout(args.timeout)
    print(json.dumps({"ready": args.bind}), flush=True)
    served = 0
    while served < args.count:
        try:
            data, peer = s.recvfrom(8192)
        except socket.timeout:
            break
        got = unframe(key, data)
        if got is None or got[1] != T_REQUEST:
            print(json.dumps({"refused": len(data)}), flush=True)
            continue
        try:
            req = json.loads(open_body(key, got[2]))
        except ValueError:
            print(json.dumps({"refused": len(data)}), flush=True)
            continue
        print(json.dumps({"request": req}), flush=True)
        ans = {"json_rpc": "2.0", "id": req.get("id", 0), "result": {"code": 0, "method": req.get("method")}}
        s.sendto(frame(key, got[0], T_ANSWER, seal(key, json.dumps(ans, separators=(",", ":")))), peer)
        served += 1
    return 0


def vectors():
    mac = hmac.new(b"Jefe", b"what do ya want for nothing?", hashlib.sha256).hexdigest()
    assert mac == "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", mac
    ct = ecb(bytes(range(16)), bytes.fromhex("00112233445566778899aabbccddeeff"), True).hex()
    assert ct == "69c4e0d86a7b0430d8cdb78070b4c55a", ct
    print(json.dumps({"vectors": "ok"}))
    return 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("call")
    c.add_argument("--bind", required=True)
    c.add_argument("--to", required=True)
    c.add_argument("--key", required=True)
    c.add_argument("--answer-key")
    c.add_argument("--method", required=True)
    c.add_argument("--params")
    c.add_argument("--id", type=int, default=1)
    c.add_argument("--seq", type=int, default=1)
    c.add_argument("--timeout", type=float, default=1.5)
    r = sub.add_parser("replay")
    r.add_argument("--bind", required=True)
    r.add_argument("--to", required=True)
    r.add_argument("--key", required=True)
    r.add_argument("--hex", required=True)
    r.add_argument("--timeout", type=float, default=1.5)
    v = sub.add_parser("serve")
    v.add_argument("--bind", required=True)
    v.add_argument("--key", required=True)
    v.add_argument("--count", type=int, default=1)
    v.add_argument("--timeout", type=float, default=5.0)
    sub.add_parser("vectors")
    args = ap.parse_args()
    if args.cmd == "call":
        return call(args)
    if args.cmd == "serve":
        return serve(args)
    if args.cmd == "replay":
        return replay(args)
    return vectors()


if __name__ == "__main__":
    sys.exit(main())
