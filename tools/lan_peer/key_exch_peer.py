#!/usr/bin/env python3
"""Key exchange peer of the LAN cluster (TCP 6682), both roles.

Frame: 55 AA, 00, type, length = n + 34 (u32 big-endian), ret (u32 big-endian), the n payload
bytes as AES-128-ECB under the responder's 16-character local key (the cipher's PKCS#7 block not
sent), HMAC-SHA256 (same key) of those n ciphertext bytes, AA 55. Type 3 randA (16 bytes), type 4
randB + HMAC(key, randA), type 5 HMAC(key, randB). Both derive AES-128-ECB(key, randA xor randB).

  key_exch_peer.py initiate HOST KEY [--port P] [--wrong-proof] [--split]
  key_exch_peer.py respond KEY [--host A] [--port P] [--wrong-proof]
  key_exch_peer.py silent --host A [--port P]   accepts and never answers ("ACCEPTED" a line)

Each prints one JSON line with what it saw and the key it derived.
"""
import argparse
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PORT = 6682


def ecb(key, data, decrypt=False):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def mac(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def rand16():
    return bytes(b % 255 for b in os.urandom(16))


def frame(key, typ, plain):
    n = len(plain)
    pad = 16 - n % 16
    ct = ecb(key, plain + bytes([pad]) * pad)[:n]
    return b"\x55\xaa\x00" + bytes([typ]) + struct.pack(">II", n + 34, 0) + ct + mac(key, ct) + b"\xaa\x55"


def parse(key, data):
    """(type, length field, plaintext or None when the frame does not check)."""
    if len(data) < 46 or data[:2] != b"\x55\xaa":
        return None, None, None
    typ = data[3]
    flen = struct.unpack(">I", data[4:8])[0]
    n = flen - 34
    if n < 0 or len(data) < flen + 12 or data[flen + 10:flen + 12] != b"\xaa\x55":
        return typ, flen, None
    ct = data[12:12 + n]
    if not hmac.compare_digest(mac(key, ct), data[12 + n:12 + n + 32]) or n % 16:
        return typ, flen, None
    return typ, flen, ecb(key, ct, decrypt=True)


def recv_some(s, timeout=10.0):
    s.settimeout(timeout)
    try:
        return s.recv(4096)
    except (socket.timeout, ConnectionError):
        return b""


def initiate(a):
    key = a.key.encode()
    out = {"sizes": []}
    s = socket.create_connection((a.host, a.port), timeout=10)
    ra = rand16()
    f3 = frame(key, 3, ra)
    out["sent3"] = len(f3)
    if a.split:
        s.sendall(f3[:20])
        time.sleep(0.3)
        s.sendall(f3[20:])
    else:
        s.sendall(f3)
    d = recv_some(s)
    out["sizes"].append(len(d))
    typ, flen, plain = parse(key, d)
    out["len4"] = flen
    if typ != 4 or plain is None or len(plain) != 48 or not hmac.compare_digest(plain[16:], mac(key, ra)):
        out["ok"] = False
        print(json.dumps(out))
        return 0
    rb = plain[:16]
    proof = mac(key, rb if not a.wrong_proof else bytes(16))
    f5 = frame(key, 5, proof)
    out["sent5"] = len(f5)
    s.sendall(f5)
    d = recv_some(s)
    out["after5"] = len(d)
    if d:
        out["after5_len_field"] = struct.unpack(">I", d[4:8])[0]
    out["ok"] = not d
    out["key"] = ecb(key, bytes(x ^ y for x, y in zip(ra, rb))).hex()
    s.close()
    print(json.dumps(out))
    return 0


def silent(a):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((a.host, a.port))
    ls.listen(8)
    print("LISTENING", flush=True)
    held = []
    while True:
        c, _ = ls.accept()
        held.append(c)
        print("ACCEPTED", flush=True)


def respond(a):
    key = a.key.encode()
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((a.host, a.port))
    ls.listen(1)
    print("LISTENING", flush=True)
    ls.settimeout(20)
    c, _ = ls.accept()
    out = {"sizes": []}
    d = recv_some(c)
    out["sizes"].append(len(d))
    typ, flen, plain = parse(key, d)
    out["len3"] = flen
    if typ != 3 or plain is None:
        out["ok"] = False
        print(json.dumps(out))
        return 0
    ra = plain[:16]
    rb = rand16()
    f4 = frame(key, 4, rb + mac(key, ra))
    out["sent4"] = len(f4)
    c.sendall(f4)
    d = recv_some(c)
    out["sizes"].append(len(d))
    typ, flen, plain = parse(key, d)
    out["len5"] = flen
    good = typ == 5 and plain is not None and hmac.compare_digest(plain[:32], mac(key, rb))
    if good and not a.wrong_proof:
        out["ok"] = True
        out["key"] = ecb(key, bytes(x ^ y for x, y in zip(ra, rb))).hex()
    else:
        c.sendall(frame(key, 4, b"\x20"))
        out["ok"] = False
    c.close()
    ls.close()
    print(json.dumps(out), flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    p = sub.add_parser("initiate")
    p.add_argument("host")
    p.add_argument("key")
    p.add_argument("--port", type=int, default=PORT)
    p.add_argument("--wrong-proof", action="store_true")
    p.add_argument("--split", action="store_true")
    p = sub.add_parser("respond")
    p.add_argument("key")
    p.add_argument("--host", default="0.0.0.0")
    p.add_argument("--port", type=int, default=PORT)
    p.add_argument("--wrong-proof", action="store_true")
    p = sub.add_parser("silent")
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, default=PORT)
    a = ap.parse_args()
    if a.what == "silent":
        return silent(a)
    return initiate(a) if a.what == "initiate" else respond(a)


if __name__ == "__main__":
    sys.exit(main())
