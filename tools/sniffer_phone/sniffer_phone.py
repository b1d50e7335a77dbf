#!/usr/bin/env python3
"""The phone side of the two sniffed smart-config encodings, written from their published layout.

EZ multicast: every symbol is the low three bytes of a multicast group MAC 01:00:5E:D3:D4:D5.
  header  (0x78|s, tag[2s+1], tag[2s]) for s in 0..2, tag "QXST01";
  fields  name 0x40, password 0x00 (AES-128-CBC, zero IV, zero padding), token 0x20:
          index 0 (L, 0), 1 (crc bits 8-15, bits 0-7), 2 (bits 24-31, bits 16-23),
          i >= 3 (byte 2(i-3)+1, byte 2(i-3)); CRC-32 of zlib over the plain field.
Broadcast length coding: each value v is a datagram length above a base B.
  start   x, x+2, x+5, x+9 with B = x - 1;
  length  0x10|hi(L), 0x20|lo(L), 0x30|hi(C), 0x40|lo(C), C = CRC-8/MAXIM-DOW of L;
  crc     0x10|hi(A), 0x20|lo(A), 0x30|hi(c(A)), 0x40|lo(c(A)), 0x50|hi(K), 0x60|lo(K), A = L;
  data    0x80|c, 0x80|g, 0x100|d[4g..4g+3], c = CRC-8(g, d[4g..4g+3]) & 0x7F;
  payload P, password, T, token, name.

Usage:
  sniffer_phone.py ez SSID PASSWORD TOKEN KEY    -> one "d3 d4 d5" line per symbol (hex)
  sniffer_phone.py len SSID PASSWORD TOKEN BASE  -> one length per line (B + v)
  sniffer_phone.py crc8 HEX                      -> the CRC-8 of the bytes (crccheck)
"""
import sys
import zlib

from crccheck.crc import Crc8Maxim
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def crc8(data):
    return Crc8Maxim.calc(bytes(data))


assert crc8(b"123456789") == 0xA1


def ez_field(code, data):
    crc = zlib.crc32(data) & 0xFFFFFFFF
    syms = [(code | 0, len(data), 0), (code | 1, (crc >> 8) & 0xFF, crc & 0xFF),
            (code | 2, (crc >> 24) & 0xFF, (crc >> 16) & 0xFF)]
    padded = data + (b"\0" if len(data) % 2 else b"")
    for i in range(0, len(padded), 2):
        syms.append((code | (3 + i // 2), padded[i + 1], padded[i]))
    return syms, crc


def ez_symbols(ssid, passwd, token, key):
    tag = b"QXST01"
    syms = [(0x78 | s, tag[2 * s + 1], tag[2 * s]) for s in range(3)]
    name, _ = ez_field(0x40, ssid)
    tok, _ = ez_field(0x20, token)
    if passwd:
        n = (len(passwd) + 15) // 16 * 16
        enc = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).encryptor()
        ct = enc.update(passwd + b"\0" * (n - len(passwd))) + enc.finalize()
        pw, _ = ez_field(0x00, ct)
        # The CRC of a password covers the plain text, not the ciphertext.
        crc = zlib.crc32(passwd) & 0xFFFFFFFF
        pw[1] = (0x01, (crc >> 8) & 0xFF, crc & 0xFF)
        pw[2] = (0x02, (crc >> 24) & 0xFF, (crc >> 16) & 0xFF)
    else:
        pw = [(0x00, 0, 0), (0x01, 0, 0), (0x02, 0, 0)]
    return syms + name + pw + tok


def nib(tag, b):
    return [tag | (b >> 4), (tag + 0x10) | (b & 0x0F)]


def len_values(ssid, passwd, token):
    payload = bytes([len(passwd)]) + passwd + bytes([len(token)]) + token + ssid
    L = len(payload)
    vals = [1, 3, 6, 10]  # x = 1: the decoder learns B = x - 1, the given base
    vals += nib(0x10, L) + nib(0x30, crc8([L]))
    # A only proves the group intact; it repeats L, since the group's first half reads as a
    # total-length group too.
    a = L
    vals += nib(0x10, a) + nib(0x30, crc8([a])) + nib(0x50, crc8(payload))
    groups = (L + 3) // 4
    padded = payload + b"\0" * (groups * 4 - L)
    for g in range(groups):
        d = padded[4 * g:4 * g + 4]
        vals += [0x80 | (crc8(bytes([g]) + d) & 0x7F), 0x80 | g] + [0x100 | x for x in d]
    return vals


def main():
    if len(sys.argv) >= 6 and sys.argv[1] == "ez":
        ssid, pw, tok, key = (a.encode() for a in sys.argv[2:6])
        for s in ez_symbols(ssid, pw, tok, key):
            print("%02x %02x %02x" % s)
    elif len(sys.argv) >= 6 and sys.argv[1] == "len":
        ssid, pw, tok = (a.encode() for a in sys.argv[2:5])
        base = int(sys.argv[5])
        vals = len_values(ssid, pw, tok)
        # The start pattern twice, as the app repeats it.
        for v in vals[:4] + vals:
            print(base + v)
    elif len(sys.argv) == 3 and sys.argv[1] == "crc8":
        print("%02x" % crc8(bytes.fromhex(sys.argv[2])))
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
