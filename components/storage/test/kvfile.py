#!/usr/bin/python3
"""Independent reader and writer of the gateway's key-value store files.

Written from the file layout, not from the store's code:
  data file "kora_user.db": header area, then value area; all integers little-endian.
    DATA_HD_S (28 bytes): crc32, version, wr_count, data_hd_size, magic 0x55AA55AA,
      mag_rec_max, mag_rec_cnt. crc32 = CRC-32 (zlib's) of the 24 bytes after it and the
      mag_rec_cnt records in use.
    mag_rec (56 bytes, at 28 + 56 i): valid u32, key 33 bytes NUL-padded, 3 padding bytes,
      size u32, start u32, datalen u16, 2 padding bytes, crc32 u32 (of the datalen stored bytes).
  version 2: stored value = AES-128-ECB(PKCS#7(value)) under the value key;
  versions 0 and 1: stored value = the plain value. Version 0 files have a 2048-byte header area
  and slot offsets relative to their own file.
  key file "kora_enckey.db": 16 bytes; stored byte i is key byte (7 i + 5) mod 16.
  journal "kora_user.db_jnl", either form:
    earlier: at offset 0 one entry: magic 0x4C4E4A4B, total length, piece count, then per piece
      (offset in the header area, length, bytes), then CRC-32 (zlib's) of all bytes before it;
      bytes after the entry are stale. Its pieces written over the data file's header area give
      the header area of the last change.
    now: a header (magic 0x474C4A4B, u32 20, u64 first sequence number, CRC-32 of those 16 bytes),
      then entries: magic 0x544E454B, total length, u64 sequence number, piece count, per piece
      (offset in the data file, length, bytes), CRC-32 of the entry's bytes before it. Entries
      with consecutive sequence numbers from the first one behind the header (the header's
      number or a later one), written over the data file in order, give the data file of the last
      change; the first bad entry ends them.
  second journal "kora_user.db_jnl2", of the current form: the two take turns. The data file holds
    every change numbered below the highest header number of the two; the entries from that
    number on are the journal's whose entries begin with it, then the other's when its entries
    carry on the sequence.
  a new slot's capacity for a first stored value of n bytes: ((n + 64) & ~3) + 4; slots follow
  one another in table order from the end of the header area.

Usage:
  kvfile.py decode DIR            -> JSON on stdout: header fields and the records in use with
                                     their plain values (hex), or {"error": "..."}
  kvfile.py write DIR VERSION     -> reads {"items": [[key, hex value], ...], "key": hex,
                                     "deleted": [key, ...]} from stdin and writes a data file of
                                     that layout version (and, for version 2, the key file)
"""
import json
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HD_FMT = "<7I"
REC_FMT = "<I33s3xIIH2xI"
MAGIC = 0x55AA55AA
HD_SIZE = 28700
HD_SIZE_V0 = 2048
JNL_MAGIC = 0x4C4E4A4B
JLOG_MAGIC = 0x474C4A4B
JLOG_ENTRY_MAGIC = 0x544E454B


def perm(i):
    return (i * 7 + 5) % 16


def key_file_bytes(key):
    return bytes(key[perm(i)] for i in range(16))


def key_from_file(data):
    key = bytearray(16)
    for i in range(16):
        key[perm(i)] = data[i]
    return bytes(key)


def aes(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def pkcs7(value):
    p = 16 - len(value) % 16
    return value + bytes([p]) * p


def slot_size(n):
    return ((n + 64) & ~3) + 4


def chain(j):
    """(header number, [(sequence number, entry bytes)]) of a journal of the current form, or None."""
    if len(j) < 20:
        return None
    magic, hlen, hseq, hcrc = struct.unpack_from("<IIQI", j, 0)
    if magic != JLOG_MAGIC or hlen != 20 or zlib.crc32(j[:16]) != hcrc:
        return None
    out = []
    pos = 20
    seq = None
    while pos + 24 <= len(j):
        magic, total, eseq, n = struct.unpack_from("<IIQI", j, pos)
        if seq is None:
            seq = eseq if eseq >= hseq else -1
        if magic != JLOG_ENTRY_MAGIC or eseq != seq or total < 24 or pos + total > len(j):
            break
        e = j[pos:pos + total]
        if zlib.crc32(e[:-4]) != struct.unpack_from("<I", e, total - 4)[0]:
            break
        out.append((eseq, e))
        pos += total
        seq += 1
    return hseq, out


def replay(journals, data):
    """The data file with the entries of the journals of the current form written over it, or None."""
    found = [c for c in (chain(j) for j in journals) if c is not None]
    if not found:
        return None
    hmax = max(h for h, _ in found)
    entries = []
    for h, es in found:
        if es and es[0][0] == hmax:
            entries = list(es)
            for h2, es2 in found:
                if es2 and es2[0][0] == hmax + len(es):
                    entries += es2
    if not entries:
        return None
    out = bytearray(data)
    for _, e in entries:
        n = struct.unpack_from("<I", e, 16)[0]
        p = 20
        for _ in range(n):
            off, ln = struct.unpack_from("<2I", e, p)
            p += 8
            if off + ln > len(out):
                out.extend(b"\0" * (off + ln - len(out)))
            out[off:off + ln] = e[p:p + ln]
            p += ln
    return bytes(out)


def with_journal(d, data):
    """The data file with the journal written over it, or None."""
    journals = []
    for name in ("kora_user.db_jnl", "kora_user.db_jnl2"):
        try:
            journals.append(open(os.path.join(d, name), "rb").read())
        except OSError:
            journals.append(b"")
    j = journals[0]
    if any(len(x) >= 20 and struct.unpack_from("<I", x, 0)[0] == JLOG_MAGIC for x in journals):
        return replay(journals, data)
    if len(j) < 16:
        return None
    magic, total, count = struct.unpack_from("<3I", j, 0)
    if magic != JNL_MAGIC or total < 16 or total > len(j):
        return None
    if zlib.crc32(j[:total - 4]) != struct.unpack_from("<I", j, total - 4)[0]:
        return None
    area = bytearray(data[:HD_SIZE].ljust(HD_SIZE, b"\0"))
    pos = 12
    for _ in range(count):
        if pos + 8 > total - 4:
            return None
        off, n = struct.unpack_from("<2I", j, pos)
        pos += 8
        if off + n > HD_SIZE or pos + n > total - 4:
            return None
        area[off:off + n] = j[pos:pos + n]
        pos += n
    return bytes(area) + data[HD_SIZE:]


def decode(d):
    data = open(os.path.join(d, "kora_user.db"), "rb").read()
    mended = with_journal(d, data)
    if mended is not None:
        out = decode_data(d, mended)
        if "error" not in out:
            out["journal"] = True
            return out
    return decode_data(d, data)


def decode_data(d, data):
    if len(data) < 28:
        return {"error": "short"}
    crc, version, wr_count, hd_size, magic, rec_max, cnt = struct.unpack_from(HD_FMT, data, 0)
    if magic != MAGIC:
        return {"error": "magic"}
    if cnt > rec_max or 28 + 56 * cnt > len(data):
        return {"error": "count"}
    if zlib.crc32(data[4:28 + 56 * cnt]) != crc:
        return {"error": "header crc"}
    key = None
    if version == 2:
        kf = open(os.path.join(d, "kora_enckey.db"), "rb").read()
        if len(kf) != 16:
            return {"error": "key file"}
        key = key_from_file(kf)
    out = {"version": version, "wr_count": wr_count, "data_hd_size": hd_size, "mag_rec_max": rec_max,
           "mag_rec_cnt": cnt, "file_len": len(data), "records": []}
    for i in range(cnt):
        valid, k, size, start, datalen, dcrc = struct.unpack_from(REC_FMT, data, 28 + 56 * i)
        name = k.split(b"\0", 1)[0].decode("latin-1")
        rec = {"index": i, "valid": valid, "key": name, "size": size, "start": start, "datalen": datalen}
        if valid:
            stored = data[start:start + datalen]
            if len(stored) != datalen or zlib.crc32(stored) != dcrc:
                return {"error": "value crc of " + name}
            if version == 2:
                plain = aes(key, stored, False)
                p = plain[-1]
                if p < 1 or p > 16 or plain[-p:] != bytes([p]) * p:
                    return {"error": "padding of " + name}
                plain = plain[:-p]
            else:
                plain = stored
            rec["value"] = plain.hex()
        out["records"].append(rec)
    return out


def write(d, version, plan):
    items = [(k, bytes.fromhex(v)) for k, v in plan["items"]]
    deleted = set(plan.get("deleted", []))
    key = bytes.fromhex(plan.get("key", "00112233445566778899aabbccddeeff"))
    hd_size = HD_SIZE_V0 if version == 0 else HD_SIZE
    rec_max = (hd_size - 28) // 56
    recs = []
    values = bytearray()
    # Offsets: version 0 counts from its own (2048-byte) header area.
    pos = hd_size
    for k, v in items:
        stored = aes(key, pkcs7(v), True) if version == 2 else v
        size = slot_size(len(stored))
        slot = stored + b"\0" * (size - len(stored))
        if k in deleted:
            slot = stored + b"\xee" * (size - len(stored))
        recs.append((0 if k in deleted else 1, k.encode(), size, pos, len(stored), zlib.crc32(stored)))
        values += slot
        pos += size
    body = bytearray(hd_size - 28)
    for i, r in enumerate(recs):
        struct.pack_into(REC_FMT, body, 56 * i, *r)
    cnt = len(recs)
    head_rest = struct.pack("<6I", version, 7, hd_size, MAGIC, rec_max, cnt)
    covered = head_rest + bytes(body[:56 * cnt])
    crc = zlib.crc32(covered)
    data = struct.pack("<I", crc) + head_rest + bytes(body) + bytes(values)
    open(os.path.join(d, "kora_user.db"), "wb").write(data)
    if version == 2:
        open(os.path.join(d, "kora_enckey.db"), "wb").write(key_file_bytes(key))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "decode":
        try:
            print(json.dumps(decode(sys.argv[2])))
        except OSError as e:
            print(json.dumps({"error": str(e)}))
        return 0
    if len(sys.argv) >= 4 and sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]), json.load(sys.stdin))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
