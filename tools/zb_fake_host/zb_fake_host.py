#!/usr/bin/python3
"""A stand-in for the Zigbee host on the loopback host link, for the gateway side's tests.

It binds one UDP socket on 127.0.0.1 (port 0: the kernel picks one, no address reuse), prints
"PORT <n>" and then serves line commands on stdin, answering each with "ok" (or "err <why>"):

  peer <port>              the gateway side's port: datagrams go there, only those from it count
  send <hex>               one host message: id and payload bytes, zero-padded to 1208 bytes
  sendraw <hex>            exactly these bytes as one datagram
  answer <id> <hex> [n]    when a message with this id arrives, send the message <hex> back
                           (as for "send"), leaving the first n such messages unanswered;
                           "answer <id> -" removes the answer
  quit

Every datagram from the gateway side is printed as "RECV <hex of all bytes>"; datagrams from any
other source are printed as "DROP <port>".

The module's helpers build the link's messages from the message tables: host_msg (1208 bytes:
uint32 id, 1200 payload bytes, uint32 post-send delay at 1204) and the 64-byte ZCL record.
"""

import socket
import struct
import sys
import threading

MSG_LEN = 1208
PAYLOAD_LEN = 1200
DELAY_OFS = 1204

# The 64-byte ZCL message record, little-endian, field by field.
ZCL_FIELDS = (
    ("eui64", "8s"), ("node_id", "H"), ("profile_id", "H"), ("cluster_id", "H"),
    ("group_id", "H"), ("data_len", "H"), ("manufacturer_code", "H"),
    ("src_endpoint", "B"), ("dst_endpoint", "B"), ("cmd_type", "B"), ("cmd_id", "B"),
    ("addr_mode", "B"), ("zcl_seq", "B"), ("want_default_rsp", "B"), ("dp_id", "B"),
    ("lqi", "B"), ("reserved0", "3s"), ("no_aps_retry", "I"), ("broadcast", "I"),
    ("reserved1", "I"), ("any_endpoint", "I"), ("refresh_flag", "I"), ("read_mode", "I"),
    ("trace_seq", "I"), ("trace_kind", "B"), ("reserved2", "3s"),
)
ZCL_FMT = "<" + "".join(f for _, f in ZCL_FIELDS)
assert struct.calcsize(ZCL_FMT) == 64


def host_msg(msg_id, payload=b"", delay=0):
    """A whole 1208-byte message."""
    if len(payload) > PAYLOAD_LEN:
        raise ValueError("payload over 1200 bytes")
    return struct.pack("<I", msg_id) + payload.ljust(PAYLOAD_LEN, b"\0") + struct.pack("<I", delay)


def parse_msg(data):
    """(id, payload, delay) of a received datagram."""
    msg_id = struct.unpack_from("<I", data, 0)[0] if len(data) >= 4 else None
    delay = struct.unpack_from("<I", data, DELAY_OFS)[0] if len(data) >= MSG_LEN else None
    return msg_id, data[4:DELAY_OFS], delay


def zcl_record(**fields):
    """A 64-byte ZCL record; absent fields are zero, eui64 as 8 bytes least significant first."""
    vals = []
    for name, f in ZCL_FIELDS:
        v = fields.pop(name, None)
        if v is None:
            v = b"" if f.endswith("s") else 0
        vals.append(v)
    if fields:
        raise KeyError("unknown fields: %s" % ", ".join(fields))
    return struct.pack(ZCL_FMT, *vals)


def parse_zcl(payload):
    """The record's fields as a dict, with the data behind it as "data"."""
    rec = dict(zip((n for n, _ in ZCL_FIELDS), struct.unpack_from(ZCL_FMT, payload, 0)))
    rec["data"] = bytes(payload[64:64 + rec["data_len"]])
    return rec


def eui_bytes(dev_id):
    """Device id text (most significant byte first) as record bytes (least significant first)."""
    return bytes.fromhex(dev_id)[::-1]


class FakeHost:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.peer = None
        self.answers = {}
        self.lock = threading.Lock()

    def out(self, line):
        with self.lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def send(self, data):
        if self.peer is None:
            raise RuntimeError("no peer")
        self.sock.sendto(data, ("127.0.0.1", self.peer))

    def serve(self):
        while True:
            data, (addr, port) = self.sock.recvfrom(4096)
            if addr != "127.0.0.1" or port != self.peer:
                self.out("DROP %d" % port)
                continue
            self.out("RECV " + data.hex())
            msg_id = parse_msg(data)[0]
            ans = None
            with self.lock:
                rule = self.answers.get(msg_id)
                if rule is not None:
                    if rule[1] > 0:
                        rule[1] -= 1
                    else:
                        ans = rule[0]
            if ans is not None:
                self.send(ans)

    def command(self, line):
        parts = line.split()
        if not parts:
            return "err empty"
        cmd, args = parts[0], parts[1:]
        if cmd == "peer" and len(args) == 1:
            self.peer = int(args[0], 0)
        elif cmd == "send" and len(args) == 1:
            raw = bytes.fromhex(args[0])
            self.send(raw.ljust(MSG_LEN, b"\0"))
        elif cmd == "sendraw" and len(args) == 1:
            self.send(bytes.fromhex(args[0]))
        elif cmd == "answer" and len(args) in (2, 3):
            with self.lock:
                if args[1] == "-":
                    self.answers.pop(int(args[0], 0), None)
                else:
                    skip = int(args[2], 0) if len(args) == 3 else 0
                    self.answers[int(args[0], 0)] = [bytes.fromhex(args[1]).ljust(MSG_LEN, b"\0"), skip]
        else:
            return "err bad command"
        return "ok"


def main():
    host = FakeHost()
    host.out("PORT %d" % host.port)
    threading.Thread(target=host.serve, daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if line == "quit":
            break
        try:
            host.out(host.command(line))
        except (ValueError, RuntimeError, OSError) as e:
            host.out("err %s" % e)


if __name__ == "__main__":
    main()
