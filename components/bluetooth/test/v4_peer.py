#!/usr/bin/env python3
"""A kit device's view of V4 frames, for the central's codec tests: CRC-16/MODBUS (crccheck),
MD5 key modes, AES-128-CBC (python3-cryptography) and the pairing payload layouts.

One request a line on standard input, one answer a line on standard output; byte strings in hex.
  crc <frame>                                   -> ok | bad
  open <mode> <sec...> <encrypted frame>        -> plain frame (header + data + CRC) | err
  seal <key> <iv> <mode> <plain frame>          -> encrypted frame (padded by the device's rule)
  pair <layout> <uuid> <login> <virt> <beacon|-> <sec|-> <sign|->  -> payload
  ccm <key material> <frame control> <counter> <dp>  -> ciphertext and 4-byte MIC (broadcast DPs)
  iddec <key material> <block>                  -> the advertised id opened (key MD5, IV = key)
  ident <dev key> <dev id> <sec key|-> <use sec>  -> the 8-byte broadcast identity of a bound device
  hexcbc <key> <bytes>                          -> their hex text and zero, padded, AES-CBC decrypted (zero IV)
  cbcmac <32-byte block> <16 characters>        -> last AES-CBC block of both (zero IV, key the block's first 16)
sec... is: conn_key conn_iv info_key dev_rand login_key login_key_16 proto_ver sec_key secret_key_11
"""
import hashlib
import sys

from crccheck.crc import Crc16Modbus
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM


def md5(*parts):
    return hashlib.md5(b"".join(parts)).digest()


def cbc(key, iv, data, enc):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if enc else c.decryptor()
    return op.update(data) + op.finalize()


def device_key(mode, s):
    login = s["login_key"][:16 if s["login_key_16"] else 6]
    if mode == 1:
        return s["conn_key"]
    if mode == 2:
        k = s["conn_key"] if s["proto_ver"] > 0x0302 else md5(s["info_key"])
        return md5(k, s["dev_rand"])
    if mode == 4:
        return md5(login)
    if mode == 5:
        return md5(login, s["dev_rand"])
    if mode == 11:
        return s["secret_key_11"]
    if mode == 12:
        return md5(s["secret_key_11"], s["dev_rand"])
    if mode == 14:
        return md5(s["login_key"][:16], s["sec_key"])
    if mode == 15:
        return md5(s["login_key"][:16], s["sec_key"], s["dev_rand"])
    raise ValueError(mode)


def crc_ok(frame):
    return len(frame) >= 14 and Crc16Modbus.calc(frame[:-2]) == int.from_bytes(frame[-2:], "big")


def answer(words):
    op = words[0]
    if op == "crc":
        return "ok" if crc_ok(bytes.fromhex(words[1])) else "bad"
    if op == "open":
        mode = int(words[1])
        names = ["conn_key", "conn_iv", "info_key", "dev_rand", "login_key", "login_key_16", "proto_ver",
                 "sec_key", "secret_key_11"]
        s = {}
        for n, w in zip(names, words[2:11]):
            s[n] = int(w, 0) if n in ("login_key_16", "proto_ver") else bytes.fromhex(w)
        enc = bytes.fromhex(words[11])
        if enc[0] != mode:
            return "err"
        plain = cbc(device_key(mode, s), enc[1:17], enc[17:], False)
        frame = plain[:int.from_bytes(plain[10:12], "big") + 14]
        return frame.hex() if crc_ok(frame) else "err"
    if op == "seal":
        key, iv, mode, frame = bytes.fromhex(words[1]), bytes.fromhex(words[2]), int(words[3]), bytes.fromhex(words[4])
        if len(frame) % 16:
            n = 16 - len(frame) % 16
            frame += bytes([n]) * n
        return (bytes([mode]) + iv + cbc(key, iv, frame, True)).hex()
    if op == "pair":
        layout = words[1]
        uuid, login, virt = (bytes.fromhex(w) for w in words[2:5])
        beacon, sec, sign = (None if w == "-" else bytes.fromhex(w) for w in words[5:8])
        out = uuid + login[:6] + virt
        if layout in ("bk", "sec_bk"):
            out += bytes([16]) + beacon if beacon else b"\x00"
        if layout == "sec_bk":
            out += b"\x02"
        if layout in ("sec", "sec_bk"):
            out += login[:16] + sec + sign
        return out.hex()
    if op == "ccm":
        key = md5(bytes.fromhex(words[1]))
        head = int(words[2], 0).to_bytes(2, "big") + int(words[3], 0).to_bytes(4, "big")
        return AESCCM(key, tag_length=4).encrypt(head + head, bytes.fromhex(words[4]), None).hex()
    if op == "iddec":
        key = md5(bytes.fromhex(words[1]))
        return cbc(key, key, bytes.fromhex(words[2]), False).hex()
    if op == "ident":
        dev_key, dev_id, sec = words[1].encode(), words[2].encode(), words[3]
        tail = dev_id[5:21]
        key = md5(sec.encode()[:16]) if words[4] == "1" else dev_key[:6] + tail[:10]
        text = tail.hex().encode() + b"\0"
        n = 16 - len(text) % 16
        text += bytes([n]) * n
        c = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        return (c.update(text) + c.finalize())[:8].hex()
    if op == "hexcbc":
        text = bytes.fromhex(words[2]).hex().encode() + b"\0"
        if len(text) % 16:
            n = 16 - len(text) % 16
            text += bytes([n]) * n
        return cbc(bytes.fromhex(words[1]), bytes(16), text, False).hex()
    if op == "cbcmac":
        block = bytes.fromhex(words[1])
        return cbc(block[:16], bytes(16), block + bytes.fromhex(words[2]), True)[-16:].hex()
    return "err"


for line in sys.stdin:
    w = line.split()
    if w:
        print(answer(w), flush=True)
