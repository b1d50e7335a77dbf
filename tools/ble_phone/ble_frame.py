#!/usr/bin/python3
"""Plain frames of the phone app's side of the gateway's BLE service: sn u32, ack u32, command
u16, length u16, data and CRC-16/MODBUS (high byte first), all big-endian, inside the envelopes of
ble_keys. Written from the protocol's description; shares nothing with the gateway's code.

  ble_frame.py seal MODE AUTH SRAND PAIR LOGIN IV SN ACK CMD DATA -> envelope hex
  ble_frame.py open AUTH SRAND PAIR LOGIN ENV -> "mode sn ack cmd data" or "bad-crc"/"bad-len"
AUTH is text, numbers decimal, everything else hex ("-" for empty).
"""
import struct
import sys

import ble_keys


def plain_frame(sn, ack, cmd, data):
    head = struct.pack(">IIHH", sn, ack, cmd, len(data)) + data
    return head + struct.pack(">H", ble_keys.crc16(head))


def parse_plain(plain):
    """(sn, ack, cmd, data) or a string naming the fault; fill bytes after the CRC are ignored."""
    if len(plain) < 14:
        return "bad-len"
    sn, ack, cmd, n = struct.unpack(">IIHH", plain[:12])
    if 14 + n > len(plain):
        return "bad-len"
    if struct.unpack(">H", plain[12 + n:14 + n])[0] != ble_keys.crc16(plain[:12 + n]):
        return "bad-crc"
    return sn, ack, cmd, plain[12:12 + n]


def main(argv):
    h = ble_keys._hex
    if argv[0] == "seal":
        mode = int(argv[1])
        auth = argv[2].encode()
        key = ble_keys.mode_key(mode, auth, h(argv[3]), h(argv[4]), h(argv[5]))
        body = plain_frame(int(argv[7]), int(argv[8]), int(argv[9]), h(argv[10]))
        print(ble_keys.seal(mode, key, h(argv[6]), body).hex())
    elif argv[0] == "open":
        mode, plain, _ = ble_keys.open_env(h(argv[5]), argv[1].encode(), h(argv[2]), h(argv[3]), h(argv[4]))
        r = parse_plain(plain)
        if isinstance(r, str):
            print(r)
        else:
            print("%d %d %d %d %s" % (mode, r[0], r[1], r[2], r[3].hex() or "-"))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
