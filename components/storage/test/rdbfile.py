#!/usr/bin/python3
"""Independent reader and writer of record database files (.rdb, .rdb_bak) and their key file.

Layout: a 64-byte header (crc32, version, wr_count, magic 0x55AA55AA, metadata_size, rawdata_max,
rcd_max, rcd_cnt, 32 reserved bytes), rcd_max entries of 52 bytes (crc32, offset, len, key[32],
valid u8, 7 reserved bytes), then the value area. All integers are u32 little-endian. The header
CRC-32 covers bytes 4 .. 64 + 52 * rcd_cnt; an entry's CRC-32 covers its stored value bytes.
Enciphered values are AES-128-ECB with PKCS#7 padding; the key file "qxRcdEncKey.rdb" holds the 16
key bytes with file byte i = key byte (5 i + 3) mod 16.

  rdbfile.py decode FILE [KEYFILE]    -> JSON description of FILE on stdout
  rdbfile.py write FILE [KEYFILE] < SPEC  writes FILE from a JSON spec:
      {"rcd_max": 64, "rawdata_max": 4096, "wr_count": 1, "encrypt": false,
       "records": [{"key": "a", "value_hex": "...", "valid": 1}, ...]}
  rdbfile.py key KEYFILE HEX          writes a key file holding the key HEX
"""
import json
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = 0x55AA55AA
HDR = struct.Struct("<8I32s")
ENT = struct.Struct("<3I32sB7s")
assert HDR.size == 64 and ENT.size == 52


def crc(b):
    return zlib.crc32(b) & 0xFFFFFFFF


def key_from_file(path):
    raw = open(path, "rb").read()
    if len(raw) != 16:
        raise SystemExit("key file must hold 16 bytes")
    key = bytearray(16)
    for i in range(16):
        key[(5 * i + 3) % 16] = raw[i]
    return bytes(key)


def key_to_file(path, key):
    raw = bytes(key[(5 * i + 3) % 16] for i in range(16))
    open(path, "wb").write(raw)


def aes(key, data, enc):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if enc else c.decryptor()
    return op.update(data) + op.finalize()


def pad(v):
    n = 16 - len(v) % 16
    return v + bytes([n]) * n


def unpad(v):
    if not v or len(v) % 16:
        return None
    n = v[-1]
    if n > 16 or n >= len(v):
        return None
    return v[:-n]


def decode(path, keyfile=None):
    data = open(path, "rb").read()
    out = {"file_size": len(data)}
    if len(data) < 64:
        out["error"] = "short header"
        return out
    (hcrc, version, wr_count, magic, msize, rawmax, rmax, rcnt, _res) = HDR.unpack_from(data, 0)
    out.update(crc32=hcrc, version=version, wr_count=wr_count, magic=magic, metadata_size=msize,
               rawdata_max=rawmax, rcd_max=rmax, rcd_cnt=rcnt)
    ok = magic == MAGIC and msize == 64 + 52 * rmax and rcnt <= rmax and len(data) >= msize
    if ok:
        ok = crc(data[4:64 + 52 * rcnt]) == hcrc
    out["header_ok"] = ok
    key = key_from_file(keyfile) if keyfile else None
    ents = []
    if ok:
        for i in range(rcnt):
            ecrc, off, ln, k, valid, _r = ENT.unpack_from(data, 64 + 52 * i)
            raw = data[off:off + ln]
            e = {"key": k.split(b"\0", 1)[0].decode("latin-1"), "offset": off, "len": ln,
                 "valid": valid, "crc_ok": len(raw) == ln and crc(raw) == ecrc,
                 "stored_hex": raw.hex()}
            if key is not None and len(raw) % 16 == 0 and raw:
                plain = unpad(aes(key, raw, False))
                e["plain_hex"] = plain.hex() if plain is not None else None
            ents.append(e)
    out["entries"] = ents
    return out


def write(path, spec, keyfile=None):
    rmax = spec.get("rcd_max", 64)
    recs = spec.get("records", [])
    key = key_from_file(keyfile) if spec.get("encrypt") else None
    msize = 64 + 52 * rmax
    table = bytearray(52 * rmax)
    values = bytearray()
    for i, r in enumerate(recs):
        v = bytes.fromhex(r["value_hex"])
        if key is not None:
            v = aes(key, pad(v), True)
        off = msize + len(values)
        kb = r.get("key", "").encode()
        ENT.pack_into(table, 52 * i, crc(v), off, len(v), kb, r.get("valid", 1), b"")
        values += v
    rcnt = len(recs)
    rest = struct.pack("<7I32s", 1, spec.get("wr_count", 1), MAGIC, msize, spec.get("rawdata_max", 4096),
                       rmax, rcnt, b"")
    body = rest + bytes(table)
    hcrc = crc(body[:60 + 52 * rcnt])
    open(path, "wb").write(struct.pack("<I", hcrc) + body + bytes(values))


def main():
    cmd = sys.argv[1]
    if cmd == "decode":
        print(json.dumps(decode(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)))
    elif cmd == "write":
        write(sys.argv[2], json.load(sys.stdin), sys.argv[3] if len(sys.argv) > 3 else None)
    elif cmd == "key":
        key_to_file(sys.argv[2], bytes.fromhex(sys.argv[3]))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
