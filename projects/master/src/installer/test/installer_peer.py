#!/usr/bin/python3
"""Test peers of the installer services, written from the wire formats alone.

  mkpkg KIND OUT [SIZE]      make an OTA package (or a damaged one) at OUT
  disc IP PORT HEX [WAIT N]  send one datagram from a fresh socket; print "REPLY <hex>" (or
                             "NONE"), then wait for N more datagrams ("FRAME <hex>" / "NONE")
  listen PORT SECONDS        print the first datagram that arrives on PORT ("FRAME <hex>" / "NONE")
  tftp IP SCRIPT             a raw TFTP client running SCRIPT (ops separated by ';'):
      wrq NAME               write request for NAME, mode octet, sent to port 69
      wrqhex HEX             raw packet to port 69
      data BLOCK LEN BYTE    DATA BLOCK with LEN bytes of value BYTE (hex) to the transfer port
      file PATH [SECONDS]    the blocks of a file, each sent after the previous one's ACK
                             (whose line is printed, as for recv)
      rawtid HEX             raw packet to the transfer port
      other BLOCK LEN BYTE   DATA from a second socket to the transfer port
      recv SECONDS           print the next packet: "ACK n", "ERR n" or "PKT <hex>"; "NONE" after
                             SECONDS. The first packet's source port is the transfer port.
"""
import gzip
import io
import os
import socket
import struct
import sys
import tarfile
import zlib


def tar_bytes(files):
    """A ustar archive of (name, data) files; data may be (type, link name) for a link or FIFO."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tf:
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            if isinstance(data, tuple):
                info.type, info.linkname = data
                tf.addfile(info)
            else:
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def gzip_member(raw, comment=b""):
    """One gzip member (RFC 1952), with an optional FCOMMENT field to pad its size."""
    flags = 0x10 if comment else 0
    head = b"\x1f\x8b\x08" + bytes([flags]) + b"\x00\x00\x00\x00" + b"\x00\xff"
    if comment:
        head += comment + b"\x00"
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = c.compress(raw) + c.flush()
    tail = struct.pack("<II", zlib.crc32(raw) & 0xFFFFFFFF, len(raw) & 0xFFFFFFFF)
    return head + body + tail


def exact_package(size):
    """A well-formed tar.gz of exactly size bytes (padded through the gzip comment)."""
    raw = tar_bytes([("fw/app.bin", b"panel firmware " * 8), ("fw/version", b"1.2.5\n")])
    base = len(gzip_member(raw, b"x")) - 1
    pad = size - base
    if pad < 1:
        raise SystemExit("package too small for %d bytes" % size)
    out = gzip_member(raw, b"p" * pad)
    assert len(out) == size
    return out


# Packages that name a file outside the archive's folder, or hold a kind of entry no package needs.
UNSAFE = {
    "traversal": ("fw/../../etc/passwd", b"x"),
    "absolute": ("/etc/passwd", b"x"),
    "symlink_out": ("fw/lib", (tarfile.SYMTYPE, "../../etc")),
    "symlink_abs": ("fw/lib", (tarfile.SYMTYPE, "/etc")),
    "hardlink_out": ("fw/h", (tarfile.LNKTYPE, "../etc/passwd")),
    "fifo": ("fw/pipe", (tarfile.FIFOTYPE, "")),
}


def mkpkg(kind, out, size):
    files = [("fw/app.bin", os.urandom(3000)), ("fw/version", b"1.2.5\n")]
    raw = tar_bytes(files)
    good = gzip_member(raw)
    if kind == "good":
        data = good
    elif kind == "exact":
        data = exact_package(size)
    elif kind == "plain_tar":
        data = raw
    elif kind == "not_tar":
        data = gzip_member(b"this is not a tar archive\n" * 100)
    elif kind == "empty_tar":
        data = gzip_member(b"\0" * 10240)
    elif kind == "truncated":
        data = good[: len(good) // 2]
    elif kind == "bad_crc":
        data = bytearray(good)
        data[-8] ^= 0xFF
    elif kind == "bad_isize":
        data = bytearray(good)
        data[-1] ^= 0x01
    elif kind == "trailing":
        data = good + b"garbage after the stream"
    elif kind == "two_members":
        half = len(raw) // 2
        data = gzip_member(raw[:half]) + gzip_member(raw[half:])
    elif kind == "bad_header":
        bad = bytearray(raw)
        bad[148:156] = b"0000000\0"  # header checksum field
        data = gzip_member(bytes(bad))
    elif kind == "double":
        data = gzip_member(good)
    elif kind == "inner_links":
        data = gzip_member(tar_bytes(files + [("fw/current", (tarfile.SYMTYPE, "app.bin")),
                                              ("fw/copy", (tarfile.LNKTYPE, "fw/app.bin"))]))
    elif kind in UNSAFE:
        data = gzip_member(tar_bytes(files[:1] + [UNSAFE[kind]]))
    elif kind == "huge_member":
        # A header claiming 1 TiB of data, none following: refused on the header alone.
        info = tarfile.TarInfo("fw/huge.bin")
        info.size = 1 << 40
        info.mtime = 0
        data = gzip_member(info.tobuf(tarfile.GNU_FORMAT) + bytes(1024))
    elif kind == "no_end":
        end = (len(raw.rstrip(b"\0")) + 511) // 512 * 512  # the entries whole, the end marker gone
        data = gzip_member(raw[:end])
    elif kind == "cut_entry":
        data = gzip_member(raw[: 512 + 1000])  # sound gzip, tar entry cut short
    elif kind == "bomb":
        # One entry of 600 MiB of zeros: a small file that unpacks past any sane bound.
        with open(out, "wb") as f:
            with gzip.GzipFile(fileobj=f, mode="wb", compresslevel=1, mtime=0) as gz:
                with tarfile.open(fileobj=gz, mode="w|", format=tarfile.USTAR_FORMAT) as tf:
                    info = tarfile.TarInfo("zeros")
                    info.size = 600 * 1024 * 1024

                    class Zeros:
                        left = info.size

                        def read(self, n=-1):
                            n = self.left if n < 0 else min(n, self.left)
                            self.left -= n
                            return bytes(n)

                    tf.addfile(info, Zeros())
        return
    else:
        raise SystemExit("unknown kind " + kind)
    with open(out, "wb") as f:
        f.write(bytes(data))


def disc(ip, port, payload, wait, more):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", 0))
    s.settimeout(wait)
    s.sendto(payload, (ip, port))
    for i in range(1 + more):
        try:
            data, _ = s.recvfrom(2048)
            print(("REPLY " if i == 0 else "FRAME ") + data.hex(), flush=True)
        except socket.timeout:
            print("NONE", flush=True)


def listen(port, wait):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    s.settimeout(wait)
    print("READY", flush=True)
    try:
        data, _ = s.recvfrom(2048)
        print("FRAME " + data.hex(), flush=True)
    except socket.timeout:
        print("NONE", flush=True)


def tftp(ip, script):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("0.0.0.0", 0))
    tid = None

    def recv(wait):
        nonlocal tid
        s.settimeout(wait)
        try:
            data, src = s.recvfrom(2048)
        except socket.timeout:
            return "NONE"
        if tid is None:
            tid = src[1]
        if len(data) == 4 and data[:2] == b"\x00\x04":
            return "ACK %d" % struct.unpack(">H", data[2:])[0]
        if len(data) >= 4 and data[:2] == b"\x00\x05":
            return "ERR %d" % struct.unpack(">H", data[2:4])[0]
        return "PKT " + data.hex()

    def data_pkt(block, length, byte):
        return struct.pack(">HH", 3, block) + bytes([byte]) * length

    for op in [o.strip() for o in script.split(";") if o.strip()]:
        w = op.split(" ")
        if w[0] == "wrq":
            s.sendto(b"\x00\x02" + w[1].encode() + b"\x00octet\x00", (ip, 69))
        elif w[0] == "wrqhex":
            s.sendto(bytes.fromhex(w[1] if len(w) > 1 else ""), (ip, 69))
        elif w[0] == "data":
            s.sendto(data_pkt(int(w[1]), int(w[2]), int(w[3], 16)), (ip, tid))
        elif w[0] == "other":
            other.sendto(data_pkt(int(w[1]), int(w[2]), int(w[3], 16)), (ip, tid))
        elif w[0] == "rawtid":
            s.sendto(bytes.fromhex(w[1] if len(w) > 1 else ""), (ip, tid))
        elif w[0] == "file":
            wait = float(w[2]) if len(w) > 2 else 5.0
            with open(w[1], "rb") as f:
                content = f.read()
            block = 1
            while True:
                chunk = content[(block - 1) * 512 : block * 512]
                s.sendto(struct.pack(">HH", 3, block & 0xFFFF) + chunk, (ip, tid))
                print(recv(wait), flush=True)
                if len(chunk) < 512:
                    break
                block += 1
        elif w[0] == "recv":
            print(recv(float(w[1])), flush=True)
        else:
            raise SystemExit("unknown op " + op)


def main():
    cmd = sys.argv[1]
    if cmd == "mkpkg":
        mkpkg(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    elif cmd == "disc":
        wait = float(sys.argv[5]) if len(sys.argv) > 5 else 2.0
        more = int(sys.argv[6]) if len(sys.argv) > 6 else 0
        disc(sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4]), wait, more)
    elif cmd == "listen":
        listen(int(sys.argv[2]), float(sys.argv[3]))
    elif cmd == "tftp":
        tftp(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
