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
  join <id> <json>         a join record (message 0x1001, or 0x101B) built by join_record from
                           the JSON object's members
  leave <dev_id>           the leave report 0x1002 of that device
  zcl_answer <cluster> <status>
                           answer every ZCL frame (message 0x05) of the Groups (4) or Scenes (5)
                           cluster to one device with its response as a device report 0x1004:
                           the status byte, the group id and, for scenes, the scene id;
                           "zcl_answer <cluster> -" stops answering
  zcl_silent <dev_id> [ep] never answer that device's frames (those to endpoint ep only, when
                           given); "zcl_silent -" answers all again
  quit

Every datagram from the gateway side is printed as "RECV <hex of all bytes>"; datagrams from any
other source are printed as "DROP <port>".

The module's helpers build the link's messages from the message tables: host_msg (1208 bytes:
uint32 id, 1200 payload bytes, uint32 post-send delay at 1204) and the 64-byte ZCL record.
"""

import json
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


# The 1132-byte join record, little-endian: (offset, struct format) of each field the builder fills.
JOIN_LEN = 1132
JOIN_MAX_EP = 20
JOIN_FIELDS = {
    "eui": (0, "34s"), "ep_num": (155, "B"), "app_ver": (968, "B"), "manu": (969, "33s"),
    "model": (1002, "33s"), "power": (1052, "B"), "type": (1053, "B"), "type_valid": (1054, "B"),
    "retry": (1060, "B"), "node": (1062, "H"), "basic": (1064, "B"), "rejoin": (1066, "B"),
    "fast": (1067, "B"), "uddd": (1076, "I"), "uddd2": (1080, "I"), "pid": (1084, "17s"),
    "ver": (1101, "11s"), "reset_flag": (1112, "B"), "oem": (1116, "I"),
}


def join_record(eps=(), **fields):
    """A join record. eps: (endpoint, profile id, device id, [cluster ids]) per position; texts are
    cut to their fields (keeping the NUL); ep_num defaults to the number of eps given."""
    rec = bytearray(JOIN_LEN)
    eps = list(eps)
    for i, (num, profile, devid, clusters) in enumerate(eps[:JOIN_MAX_EP]):
        struct.pack_into("<H", rec, 34 + 2 * i, profile)
        struct.pack_into("<H", rec, 74 + 2 * i, devid)
        rec[114 + i] = num
        for j, c in enumerate(clusters[:20]):
            struct.pack_into("<H", rec, 156 + 2 * (20 * i + j), c)
    fields.setdefault("ep_num", len(eps))
    for name, value in fields.items():
        ofs, fmt = JOIN_FIELDS[name]
        if fmt.endswith("s"):
            size = int(fmt[:-1])
            value = value.encode()[:size - 1]
        struct.pack_into("<" + fmt, rec, ofs, value)
    return bytes(rec)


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
        self.zcl_answers = {}  # cluster -> status
        self.silent = set()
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
            if msg_id == 0x05:
                zans = self.zcl_answer(parse_msg(data)[1])
                if zans is not None:
                    self.send(zans)

    def zcl_answer(self, payload):
        """The device report answering a Groups or Scenes frame, or None."""
        req = parse_zcl(payload)
        eui = req["eui64"]
        with self.lock:
            status = self.zcl_answers.get(req["cluster_id"])
            dev = eui[::-1].hex()
            silent = dev in self.silent or (dev, req["dst_endpoint"]) in self.silent
        if status is None or silent or eui == b"\xff" * 8 or req["broadcast"] or len(req["data"]) < 2:
            return None
        body = bytes([status]) + req["data"][:2]
        if req["cluster_id"] == 5:
            body += req["data"][2:3]
        rec = zcl_record(eui64=eui, cluster_id=req["cluster_id"], cmd_type=2, cmd_id=req["cmd_id"],
                         src_endpoint=req["dst_endpoint"], dst_endpoint=1, data_len=len(body))
        return host_msg(0x1004, rec + body)

    def command(self, line):
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == "join":
            args = json.loads(parts[2])
            self.send(host_msg(int(parts[1], 0), join_record(**args)))
            return "ok"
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
        elif cmd == "leave" and len(args) == 1:
            self.send(host_msg(0x1002, eui_bytes(args[0]).ljust(64, b"\0")))
        elif cmd == "zcl_answer" and len(args) == 2:
            with self.lock:
                if args[1] == "-":
                    self.zcl_answers.pop(int(args[0], 0), None)
                else:
                    self.zcl_answers[int(args[0], 0)] = int(args[1], 0)
        elif cmd == "zcl_silent" and len(args) in (1, 2):
            with self.lock:
                if args[0] == "-":
                    self.silent.clear()
                elif len(args) == 2:
                    self.silent.add((args[0].lower(), int(args[1], 0)))
                else:
                    self.silent.add(args[0].lower())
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
        except (ValueError, RuntimeError, OSError, KeyError, TypeError) as e:
            host.out("err %s" % e)


if __name__ == "__main__":
    main()
