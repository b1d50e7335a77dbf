#!/usr/bin/python3
"""Reads and makes gateway backup objects as the cloud stores them, from their description alone:
a 128-byte header (55 AA AA 55, format 1, 0, tar type, application version little-endian, zeros)
followed by the archive under AES-128-CBC with PKCS#7 padding (key: the first 16 characters of the
key text, IV: the 16-character IV text); the archive is a zlib stream (tar type 0) of a tar file.
A legacy object has no header: the whole object is a gzip-compressed tar under the same cipher.

  fr_backup_peer.py inspect OBJECT KEY IV TAR_OUT   -> JSON: header fields, entry names, dev_inf_extra
  fr_backup_peer.py craft KIND KEY IV OUT           -> writes an object: short, badpad, legacy
"""

import gzip
import io
import json
import sys
import tarfile
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def cipher(key, iv):
    return Cipher(algorithms.AES(key.encode()[:16]), modes.CBC(iv.encode()[:16]))


def encrypt(key, iv, data, pad=True):
    if pad:
        p = padding.PKCS7(128).padder()
        data = p.update(data) + p.finalize()
    e = cipher(key, iv).encryptor()
    return e.update(data) + e.finalize()


def inspect(obj_path, key, iv, tar_out):
    obj = open(obj_path, "rb").read()
    head, body = obj[:128], obj[128:]
    d = cipher(key, iv).decryptor()
    plain = d.update(body) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    plain = u.update(plain) + u.finalize()
    tar = zlib.decompress(plain)
    with open(tar_out, "wb") as f:
        f.write(tar)
    names, extra = [], None
    with tarfile.open(fileobj=io.BytesIO(tar), mode="r:") as t:
        for m in t.getmembers():
            names.append(m.name)
            if m.name == "dev_inf_extra":
                extra = t.extractfile(m).read()
    print(json.dumps({
        "header_hex": head[:9].hex(), "rest_zero": head[9:] == bytes(119), "len": len(obj),
        "zlib_head": plain[:2].hex(), "names": names,
        "dev_inf_extra": extra.decode("latin-1") if extra is not None else None}))


def craft(kind, key, iv, out):
    head = bytes([0x55, 0xAA, 0xAA, 0x55, 1, 0, 0, 1, 0]) + bytes(119)
    if kind == "short":
        data = b"\x55\xaa\xaa\x55" + bytes(46)
    elif kind == "badpad":
        # One block whose last plaintext byte is 0: no padding at all.
        data = head + encrypt(key, iv, bytes(16), pad=False)
    elif kind == "legacy":
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w") as t:
            for name, text in (("devices.txt", b"legacy devices\r\nffffffff\r\n"),
                               ("zigbeeNetInfo.txt", b"EUI64: 04030201004b1200\n"),
                               ("zigbee_net_valid_flag", b"1"), ("devflag.ini", b"[flag]\n"),
                               ("../x", b"escaped"), ("/abs_x", b"absolute"),
                               ("dev_inf_extra", b'{"version":1,"devlist":[{"id":"00124b0000000009","tp":3,'
                                                 b'"uddd":256,"uddd2":0,"lock_key":""}]}\0')):
                info = tarfile.TarInfo(name)
                info.size = len(text)
                t.addfile(info, io.BytesIO(text))
            link = tarfile.TarInfo("iaszone.txt")
            link.type = tarfile.SYMTYPE
            link.linkname = "/etc/passwd"
            t.addfile(link)
        data = encrypt(key, iv, gzip.compress(buf.getvalue()))
    else:
        raise SystemExit("unknown kind %s" % kind)
    with open(out, "wb") as f:
        f.write(data)


def main(argv):
    if argv[0] == "inspect":
        inspect(*argv[1:5])
    elif argv[0] == "craft":
        craft(*argv[1:5])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
