#!/usr/bin/env python3
"""Test peer of the tar reader tests: writes tar archives with Python's tarfile (and a few it can't
write, by patching its headers).
Usage: tar_peer.py KIND OUT
"""
import io
import sys
import tarfile

DATA = bytes(range(256)) * 5 + b"tail"  # 1284 bytes: not a whole record


def member(name, kind=tarfile.REGTYPE, data=b"", link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    info.linkname = link
    info.mtime = 1700000000
    info.mode = 0o640
    return info, io.BytesIO(data) if kind == tarfile.REGTYPE else None


def archive(members, fmt=tarfile.USTAR_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tf:
        for m in members:
            tf.addfile(*m)
    return bytearray(buf.getvalue())


def rechecksum(raw, at=0):
    h = raw[at:at + 512]
    h[148:156] = b" " * 8
    raw[at + 148:at + 156] = b"%06o\0 " % sum(h)


def v7(raw):
    """The old header form: no magic, version, owner names or prefix."""
    raw[257:512] = bytes(255)
    rechecksum(raw)
    return raw


def base256(raw):
    """The first entry's size in GNU base-256."""
    size = int(raw[124:136].rstrip(b"\0 ") or b"0", 8)
    raw[124:136] = b"\x80" + size.to_bytes(11, "big")
    rechecksum(raw)
    return raw


LONG = "deep/" + "d" * 120 + "/file.bin"

KINDS = {
    "ustar": lambda: archive([member("./"), member("fw/", tarfile.DIRTYPE), member("fw/app.bin", data=DATA),
                              member("fw/empty"), member("fw/cur", tarfile.SYMTYPE, link="app.bin"),
                              member("fw/up", tarfile.SYMTYPE, link="../fw/app.bin"),
                              member("fw/hard", tarfile.LNKTYPE, link="fw/app.bin")]),
    "gnu_long": lambda: archive([member(LONG, data=DATA), member("l", tarfile.SYMTYPE, link="x/" * 60 + "y")],
                                tarfile.GNU_FORMAT),
    "pax_long": lambda: archive([member(LONG, data=DATA), member("l", tarfile.SYMTYPE, link="x/" * 60 + "y")],
                                tarfile.PAX_FORMAT),
    "ustar_prefix": lambda: archive([member(LONG, data=DATA)]),
    "v7": lambda: v7(archive([member("old/file", data=DATA)])),
    "base256": lambda: base256(archive([member("big", data=DATA)], tarfile.GNU_FORMAT)),
    # Refused.
    "absolute": lambda: archive([member("/etc/passwd", data=b"x")]),
    "dotdot": lambda: archive([member("fw/../../etc/passwd", data=b"x")]),
    "dotdot_dir": lambda: archive([member("..", tarfile.DIRTYPE)]),
    "file_dot": lambda: archive([member("fw/.", data=b"x")]),
    "link_abs": lambda: archive([member("fw/l", tarfile.SYMTYPE, link="/etc/passwd")]),
    "link_out": lambda: archive([member("fw/l", tarfile.SYMTYPE, link="../../etc")]),
    "link_empty": lambda: archive([member("fw/l", tarfile.SYMTYPE, link="")]),
    "hard_out": lambda: archive([member("fw/h", tarfile.LNKTYPE, link="../etc/passwd")]),
    "fifo": lambda: archive([member("fw/pipe", tarfile.FIFOTYPE)]),
    "chardev": lambda: archive([member("dev/null", tarfile.CHRTYPE)]),
    "pax_abs": lambda: archive([member("/" + LONG, data=b"x")], tarfile.PAX_FORMAT),
    "bad_checksum": lambda: (lambda r: (r.__setitem__(slice(148, 156), b"0000000\0"), r)[1])(
        archive([member("a", data=DATA)])),
    "bad_size": lambda: (lambda r: (r.__setitem__(slice(124, 136), b"00000000x00\0"), rechecksum(r), r)[2])(
        archive([member("a", data=DATA)])),
    "cut_data": lambda: archive([member("a", data=DATA)])[:512 + 700],
    "cut_header": lambda: archive([member("a", data=DATA)])[:300],
    "no_end": lambda: archive([member("a", data=DATA)])[:512 + 1536],
    "pax_then_end": lambda: archive([member(LONG, data=DATA)], tarfile.PAX_FORMAT)[:1024] + bytes(1024),
}


def main():
    kind, out = sys.argv[1], sys.argv[2]
    with open(out, "wb") as f:
        f.write(bytes(KINDS[kind]()))


if __name__ == "__main__":
    main()
