#!/usr/bin/python3
"""Reads and makes gateway backup objects as the cloud stores them, from their description alone:
a 128-byte header (55 AA AA 55, format 1, 0, tar type, application version little-endian, zeros)
followed by the archive under AES-128-CBC with PKCS#7 padding (key: the first 16 characters of the
key text, IV: the 16-character IV text); the archive is a zlib stream (tar type 0) of a tar file.
A legacy object has no header: the whole object is a gzip-compressed tar under the same cipher.

  fr_backup_peer.py inspect OBJECT KEY IV TAR_OUT   -> JSON: header fields, entry names, dev_inf_extra
  fr_backup_peer.py craft KIND KEY IV OUT           -> writes an object: short, badpad, legacy,
                             legacy_hostile, nomagic, empty, hugesize, bomb, toolarge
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


# A whole network-information file as the Zigbee host writes it (its key lines in the plain form
# of older files): eleven lines, the coordinator's EUI64 on the sixth.
NET_INFO = (b"Node ID:0\nPan ID:0x4D2A\nRadio Channel:15\nRadio Power:3\n"
            b"Extended Pan Id: 1122334455667788\nEUI64: 04030201004b1200\n"
            b"Global Key: 5A 69 67 42 65 65 41 6C 6C 69 61 6E 63 65 30 39\nGlobal FC:0xFFFFFFFF\n"
            b"Network Key: 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF\nNetwork FC:0x00012345\n"
            b"Network Sequence Number:0x07\n")


def header_record(name, size_field):
    """An old-style tar header with the size field's 12 bytes as given."""
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    h[100:108] = b"0000664\0"
    h[108:116] = b"0000000\0"
    h[124:136] = size_field
    h[136:148] = b"00000000000\0"
    h[156] = ord("0")
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def craft(kind, key, iv, out):
    head = bytes([0x55, 0xAA, 0xAA, 0x55, 1, 0, 0, 1, 0]) + bytes(119)
    if kind == "short":
        data = b"\x55\xaa\xaa\x55" + bytes(46)
    elif kind == "badpad":
        # One block whose last plaintext byte is 0: no padding at all.
        data = head + encrypt(key, iv, bytes(16), pad=False)
    elif kind in ("legacy", "legacy_hostile"):
        # An older gateway's archive: the files under a folder of their own.
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w") as t:
            folder = tarfile.TarInfo("gw_rf_dir")
            folder.type = tarfile.DIRTYPE
            t.addfile(folder)
            for name, text in (("gw_rf_dir/devices.txt", b"legacy devices\r\nffffffff\r\n"),
                               ("gw_rf_dir/zigbeeNetInfo.txt", NET_INFO),
                               ("gw_rf_dir/zigbee_net_valid_flag", b"1"), ("gw_rf_dir/devflag.ini", b"[flag]\n"),
                               ("gw_rf_dir/dev_inf_extra", b'{"version":1,"devlist":[{"id":"00124b0000000009",'
                                                           b'"tp":3,"uddd":256,"uddd2":0,"lock_key":""}]}\0')):
                info = tarfile.TarInfo(name)
                info.size = len(text)
                t.addfile(info, io.BytesIO(text))
            if kind == "legacy_hostile":
                for name in ("../x", "/abs_x"):
                    info = tarfile.TarInfo(name)
                    info.size = 7
                    t.addfile(info, io.BytesIO(b"escaped"))
                link = tarfile.TarInfo("iaszone.txt")
                link.type = tarfile.SYMTYPE
                link.linkname = "/etc/passwd"
                t.addfile(link)
        data = encrypt(key, iv, gzip.compress(buf.getvalue()))
    elif kind == "nomagic":
        # No header magic (so taken for a legacy object): ciphertext that decrypts to junk.
        data = encrypt(key, iv, bytes(range(256)) * 8)
    elif kind in ("empty", "hugesize", "bomb"):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
            names = ("devflag.ini", "zigbee_net_valid_flag", "zigbeeNetInfo.txt", "dev_inf_extra")
            for name in names:
                info = tarfile.TarInfo(name)
                if kind == "bomb" and name == "devflag.ini":
                    info.size = 12 << 20  # zeros: a few kilobytes once deflated
                    t.addfile(info, io.BytesIO(bytes(info.size)))
                else:
                    t.addfile(info, io.BytesIO(b""))
        tar = buf.getvalue()
        if kind == "hugesize":
            # The first entry claims 8 GiB - 1 bytes in all twelve bytes of its size field.
            tar = header_record("devflag.ini", b"077777777777") + bytes(512) + tar
        data = head + encrypt(key, iv, zlib.compress(tar, 9))
    elif kind == "toolarge":
        # Larger than any backup (8 MiB of archive and a little): the bytes need not decrypt.
        data = head + bytes((9 << 20) // 16 * 16)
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
