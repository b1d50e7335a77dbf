#!/usr/bin/python3
"""Envelope keys and ciphers of the phone app's side of the gateway's BLE service.

Written from the protocol's description (modes 0-5, K1 from the auth key and srand, MD5 mode keys,
16-byte fill of n bytes of value n, AES-128-CBC bodies) with python3-cryptography; shares nothing
with the gateway's own code.

As a program it answers one derivation per line on stdout, for the gateway's tests:
  ble_keys.py env MODE AUTH SRAND PAIR LOGIN IV BODY   -> envelope hex (or "refused")
  ble_keys.py key MODE AUTH SRAND PAIR LOGIN           -> key hex (or "refused")
  ble_keys.py regist AUTH SRAND                        -> ECB proof hex
  ble_keys.py md5cbc MATERIAL BLOCK                    -> CBC under key = IV = MD5(material)
  ble_keys.py hexecb KEY BYTES                         -> length byte and ECB of the hex text
  ble_keys.py devid UUID                               -> packed 16-byte device id
  ble_keys.py crc BYTES                                -> CRC-16/MODBUS, 4 hex digits
AUTH is text, every other argument hex ("-" for empty).
"""
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from crccheck.crc import Crc16Modbus


def cbc(key, iv, data, decrypt=False):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def ecb(key, data):
    op = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return op.update(data) + op.finalize()


def fill16(data):
    n = len(data) % 16
    return data if n == 0 else data + bytes([16 - n]) * (16 - n)


def k1(auth, srand):
    return cbc(auth[:16], bytes(16), auth + srand)[-16:]


def mode_key(mode, auth, srand, pair, login, user=bytes(6)):
    """The 16-byte key of a mode, None for mode 0, or raises ValueError when it cannot be made."""
    if mode == 0:
        return None
    if mode == 1:
        return k1(auth, srand)
    if mode in (2, 3, 5) and pair == bytes(6):
        raise ValueError("no pair rand")
    if mode == 2:
        return hashlib.md5(k1(auth, srand) + pair).digest()
    if mode == 3:
        if user == bytes(6):
            raise ValueError("no user rand")
        return hashlib.md5(k1(auth, srand) + pair + user).digest()
    if mode == 4:
        return hashlib.md5(login).digest()
    if mode == 5:
        return hashlib.md5(login + pair).digest()
    raise ValueError("mode")


def seal(mode, key, iv, body):
    """Envelope of a body: mode 0 plain, else mode, IV and the CBC of the filled body."""
    if mode == 0:
        return bytes([0]) + body
    return bytes([mode]) + iv + cbc(key, iv, fill16(body))


def open_env(env, auth, srand, pair, login):
    """(mode, plain with fill bytes, new srand) of an envelope from the gateway."""
    mode = env[0]
    if mode == 0:
        return 0, env[1:], srand
    iv = env[1:17]
    key = mode_key(mode, auth, srand, pair, login)
    return mode, cbc(key, iv, env[17:], decrypt=True), srand


def crc16(data):
    return Crc16Modbus.calc(data)


def pack_dev_id(uuid):
    """A 20-character uuid of digits and letters as 15 bytes of 6-bit groups, then 0xFF."""
    alpha = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    bits = "".join(format(alpha.index(ch), "06b") for ch in uuid)
    return int(bits, 2).to_bytes(15, "big") + b"\xff"


def _hex(a):
    return b"" if a == "-" else bytes.fromhex(a)


def main(argv):
    cmd = argv[0]
    if cmd in ("env", "key"):
        mode = int(argv[1])
        auth = argv[2].encode()
        srand, pair, login = _hex(argv[3]), _hex(argv[4]), _hex(argv[5])
        try:
            key = mode_key(mode, auth, srand, pair, login)
        except ValueError:
            print("refused")
            return 0
        if cmd == "key":
            print(key.hex() if key else "")
        else:
            print(seal(mode, key, _hex(argv[6]), _hex(argv[7])).hex())
    elif cmd == "regist":
        print(ecb(argv[1].encode()[:16], _hex(argv[2])).hex())
    elif cmd == "md5cbc":
        key = hashlib.md5(_hex(argv[1])).digest()
        print(cbc(key, key, _hex(argv[2])).hex())
    elif cmd == "hexecb":
        text = fill16(_hex(argv[2]).hex().encode() + b"\0")
        print((bytes([len(text)]) + ecb(_hex(argv[1]), text)).hex())
    elif cmd == "devid":
        print(pack_dev_id(argv[1]).hex())
    elif cmd == "crc":
        print("%04x" % crc16(_hex(argv[1])))
    else:
        print("unknown command", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
