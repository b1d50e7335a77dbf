#!/usr/bin/python3
"""Sub-packages of the phone app's side of the gateway's BLE service, written from the protocol's
description: number (7-bit groups, least significant first, bit 7 = more), then for number 0 the
total and (version << 4 | sequence), then payload. Shares nothing with the gateway's code.

  ble_mtp.py split SIZE VERSION SEQ MSG   -> one sub-package a line (hex)
  ble_mtp.py join SUB...                  -> "version seq msg" of sub-packages in order
"""
import sys


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def read_varint(b, pos):
    v = 0
    for i in range(4):
        v |= (b[pos + i] & 0x7F) << (7 * i)
        if not b[pos + i] & 0x80:
            return v, pos + i + 1
    raise ValueError("varint")


def split(size, version, seq, msg):
    subs, num, off = [], 0, 0
    while True:
        head = varint(num)
        if num == 0:
            head += varint(len(msg)) + bytes([(version << 4) | (seq & 0x0F)])
        take = min(size - len(head), len(msg) - off)
        subs.append(head + msg[off:off + take])
        off += take
        num += 1
        if off >= len(msg):
            return subs


def join(subs):
    msg, expect, total, ver, seq = b"", 0, 0, 0, 0
    for s in subs:
        num, pos = read_varint(s, 0)
        if num != expect:
            raise ValueError("number %d, expected %d" % (num, expect))
        if num == 0:
            total, pos = read_varint(s, pos)
            ver, seq = s[pos] >> 4, s[pos] & 0x0F
            pos += 1
        msg += s[pos:pos + total - len(msg)]
        expect += 1
    if len(msg) != total:
        raise ValueError("short")
    return ver, seq, msg


def main(argv):
    if argv[0] == "split":
        for s in split(int(argv[1]), int(argv[2]), int(argv[3]), bytes.fromhex(argv[4]) if argv[4] != "-" else b""):
            print(s.hex())
    elif argv[0] == "join":
        ver, seq, msg = join([bytes.fromhex(a) for a in argv[1:]])
        print("%d %d %s" % (ver, seq, msg.hex() or "-"))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
