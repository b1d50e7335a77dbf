#!/usr/bin/env python3
"""Simulated Bluetooth NCP: BGAPI in the NCP role on an openpty() pair.

Written from the BGAPI packet layout and the kit's serial framing alone:
- host to NCP: bare BGAPI packets (4-byte header: 0x20 | length bits 8-10, length bits 0-7,
  class, id; then the payload);
- NCP to host: every packet framed as 55 AA, big-endian length, the packet, CRC-16/MODBUS of the
  packet (big-endian).
Responses echo the command's header (type 0x20) and start with a 16-bit result; events have type 0xA0.

Standard input takes one command a line, each answered "ok" (or "error <reason>"; a command that
misses a word "error usage: <its synopses>", from this description and the modules'):
  version X.Y.Z            firmware version the 0xA0 user message reports (default 3.21.8)
  boot                     send the system boot event now
  reset                    the NCP restarts now (links dropped, boot event)
  event CLS ID HEX         send an event (class and id in hex, payload as hex bytes)
  raw HEX                  write bytes onto the line as they are (no framing)
  frame HEX                write one framed packet
  scan ADDR TYPE RSSI HEX  send a scan report (address aa:bb:..., packet type, rssi, advertising data)
  connect ADDR MASTER      a peer connects (master 1: the gateway opened it), connection 1
  opened 9|11              length of the connection-opened events from now on: 9 (address, address
                           type, master, connection) or 11 (then bonding and advertiser; the default)
  peer write HEX           the peer writes to the gateway's write characteristic 0x2B11
  peer subscribe           the peer enables notifications of the gateway's 0x2B10
  peer notify HEX          the peer's notify characteristic sends a value to the gateway
  mtu N                    the connection's MTU is exchanged as N
  timer HANDLE             a soft timer the host armed expires now
  fault silence N          answer none of the next N commands (0: stop; -1: until told)
  fault result CODE N [CLS ID]  answer the next N commands (of that class and id) with result CODE
  fault reset              the next command gets no response: the NCP restarts (boot event)
  fault bytewise on|off    write every byte on its own, a millisecond apart
  fault garbage N          put N garbage bytes before each of the next frames (once)
  quit
Modules: the module files beside this one (mesh.py, kit.py, beacon.py, phone.py) are imported when present; its install(sim) adds
command handlers (sim.handle) and user-message handlers (sim.user) and may send events (sim.event).
"""

import argparse
import collections
import importlib
import os
import random
import re
import select
import struct
import sys
import threading
import time
import tty

# The control lines that _control takes itself (the modules add theirs as control_<word>).
CORE_COMMANDS = ("version", "boot", "reset", "event", "raw", "frame", "scan", "connect", "opened", "mtu", "peer",
                 "timer", "fault")

LOG_MAX = 4 * 1024 * 1024
LINES_KEPT = 20000

# Results the NCP may answer.
OK = 0x0000
NO_MORE_MEMORY = 0x0182
WRONG_STATE = 0x0181  # unused here; the fault commands send any code
INVALID_CONN = 0x0209 # a fault command code, named for readability

GATT_SERVICE = 0x1910
CHAR_WRITE = 0x2B11
CHAR_NOTIFY = 0x2B10


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(packet):
    """The kit's framing of one packet towards the host."""
    return b"\x55\xAA" + struct.pack(">H", len(packet)) + packet + struct.pack(">H", crc16_modbus(packet))


def packet(kind, cls, cid, payload=b""):
    n = len(payload)
    return bytes((kind | ((n >> 8) & 7), n & 0xFF, cls, cid)) + payload


def hexs(b):
    return " ".join("%02X" % x for x in b)


def log_stamp(t=None):
    t = time.time() if t is None else t
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % (int(t * 1000) % 1000)


class Gatt:
    """The peer's GATT database as the gateway discovers it: one service with two characteristics
    (write 0x2B11, notify 0x2B10) and the notify characteristic's CCCD."""

    def __init__(self):
        self.service = (0x0010, 0x0018, GATT_SERVICE)       # start, end, 16-bit UUID
        self.chars = [(0x0012, CHAR_WRITE, 0x0C), (0x0015, CHAR_NOTIFY, 0x10)]  # handle, uuid, props
        self.cccd = 0x0016
        self.writes = []  # (handle, bytes)


class BleNcpSim:
    def __init__(self, log_path=None, seed=1, log_max=LOG_MAX):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.pty = os.ttyname(self.slave)
        self.log_file = open(log_path, "a", buffering=1) if log_path else None
        self.log_path, self.log_max = log_path, log_max
        self.frame_times = None  # "<epoch seconds> 0x<class> 0x<id> <payload hex>", a line per command read
        self.rx_time = 0.0       # when the bytes that completed the last command arrived
        self.lines = collections.deque(maxlen=LINES_KEPT)
        self.lock = threading.RLock()
        self.rand = random.Random(seed)
        self.rx = bytearray()
        self.version = (3, 21, 8)
        self.address = bytes((0x11, 0x22, 0x33, 0x44, 0x55, 0x66))  # least significant first
        self.dfu = False
        self.image = bytearray()
        self.gatt = Gatt()
        self.conn = None      # (handle, peer address, master flag)
        self.opened_len = 11  # payload bytes of a connection-opened event: 9 or 11
        self.mtu = 23
        self.silence = 0
        self.results = []     # [code, count, cls or None, id or None]
        self.reset_next = False
        self.bytewise = False
        self.garbage = 0
        self.stop_flag = False
        self.handlers = {}    # (cls, id) -> fn(sim, payload) -> response payload or None
        self.users = {}       # first byte -> fn(sim, data) -> (result, reply bytes)
        self.link = None
        self.timers = {}      # soft timer handle -> threading.Timer
        self._install_core()
        self.synopses = synopses(__doc__)
        for name in ("mesh", "kit", "beacon", "phone"):
            try:
                mod = importlib.import_module(name)
            except ModuleNotFoundError as e:
                if e.name != name:
                    raise
                continue
            mod.install(self)
        for name in ("mesh", "mesh_air", "kit", "beacon", "phone"):
            if name in sys.modules:
                self.synopses += synopses(sys.modules[name].__doc__)
        # only those of commands there are (the descriptions indent other lines too)
        self.synopses = [s for s in self.synopses if s.split()[0] in CORE_COMMANDS or
                         hasattr(self, "control_" + s.split()[0])]
        self.thread = threading.Thread(target=self._run, daemon=True)

    # -- hooks for modules ------------------------------------------------------------------
    def handle(self, cls, cid, fn):
        """Registers the handler of one command: fn(sim, payload) returns the response payload
        (bytes, starting with the result) or None for no response."""
        self.handlers[(cls, cid)] = fn

    def user(self, first, fn):
        """Registers a user-message request: fn(sim, data) returns (result, reply bytes)."""
        self.users[first] = fn

    def event(self, cls, cid, payload=b""):
        self.send(packet(0xA0, cls, cid, payload))

    # -- log ----------------------------------------------------------------------------
    def log(self, text):
        line = f"{log_stamp()} {text}"
        self.lines.append(line)
        if self.log_file:
            self.log_file.write(line + "\n")
            if self.log_max and self.log_file.tell() > self.log_max:
                self.log_file.close()
                os.replace(self.log_path, self.log_path + ".1")
                self.log_file = open(self.log_path, "a", buffering=1)

    # -- line ---------------------------------------------------------------------------
    def write(self, data):
        if self.bytewise:
            for b in data:
                os.write(self.master, bytes((b,)))
                time.sleep(0.001)
        else:
            os.write(self.master, data)

    def send(self, pkt):
        with self.lock:
            out = frame(pkt)
            if self.garbage:
                junk = bytes(self.rand.choice((0x00, 0x13, 0x55, 0x7F, 0xA0, 0xFE)) for _ in range(self.garbage))
                self.log(f"garbage {hexs(junk)}")
                out = junk + out
                self.garbage = 0
            self.log(f"tx {hexs(pkt)}")
            self.write(out)

    def make_link(self):
        if self.link:
            os.makedirs(os.path.dirname(self.link) or ".", exist_ok=True)
            if os.path.lexists(self.link):
                os.unlink(self.link)
            os.symlink(self.pty, self.link)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        for t in list(self.timers.values()):
            t.cancel()
        self.stop_flag = True
        self.thread.join(2)

    def _run(self):
        while not self.stop_flag:
            r, _, _ = select.select([self.master], [], [], 0.02)
            if not r:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                continue
            with self.lock:
                self.rx_time = time.time()
                self.rx += data
                self._parse()

    def _parse(self):
        while len(self.rx) >= 4:
            if self.rx[0] & 0xF8 != 0x20:
                self.log(f"rx junk {self.rx[0]:02X}")
                del self.rx[0]
                continue
            n = ((self.rx[0] & 7) << 8) | self.rx[1]
            if len(self.rx) < 4 + n:
                return
            pkt = bytes(self.rx[:4 + n])
            del self.rx[:4 + n]
            self.log(f"rx {hexs(pkt)}")
            if self.frame_times:
                self.frame_times.write("%.6f 0x%02x 0x%02x %s\n" % (self.rx_time, pkt[2], pkt[3], pkt[4:].hex() or "-"))
            self._command(pkt)

    def _command(self, pkt):
        cls, cid, payload = pkt[2], pkt[3], pkt[4:]
        if self.silence:
            self.silence -= 1 if self.silence > 0 else 0
            self.log(f"silent {cls:02X}/{cid:02X}")
            return
        if self.reset_next:
            self.reset_next = False
            self.log(f"reset during {cls:02X}/{cid:02X}")
            self.boot()
            return
        for f in self.results:
            if f[1] and (f[2] is None or (f[2], f[3]) == (cls, cid)):
                f[1] -= 1
                self.send(packet(0x20, cls, cid, struct.pack("<H", f[0])))
                self.results = [x for x in self.results if x[1]]
                return
        fn = self.handlers.get((cls, cid))
        if fn is None:
            self.log(f"unknown command {cls:02X}/{cid:02X}")
            rsp = struct.pack("<H", 0x0F01)  # "unknown command" as the firmware answers it
        else:
            rsp = fn(self, payload)
        if rsp is not None:
            self.send(packet(0x20, cls, cid, rsp))
        after = getattr(self, "_after", None)
        if after:
            self._after = None
            after()

    def later(self, fn):
        """Runs fn once the current command's response is out (events that follow a response)."""
        self._after = fn

    # -- the NCP's own behaviour -----------------------------------------------------------
    def boot(self):
        self.dfu = False
        self.conn = None
        major, minor, patch = self.version
        # system boot: major, minor, patch, build u16; bootloader u32; hw u16; hash u32
        self.event(0x01, 0x00, struct.pack("<HHHHIHI", major, minor, patch, 1, 0, 1, 0))

    def dfu_boot(self):
        self.dfu = True
        self.image = bytearray()
        self.event(0x00, 0x00, struct.pack("<I", 0x01000000))

    def _install_core(self):
        ok = struct.pack("<H", OK)

        def system_reset(sim, p):
            to_dfu = p[:1] == b"\x01"
            sim.later(sim.dfu_boot if to_dfu else sim.boot)
            return None  # a reset has no response

        def dfu_reset(sim, p):
            sim.later(sim.dfu_boot if p[:1] == b"\x01" else sim.boot)
            return None

        def dfu_upload(sim, p):
            n = p[0] if p else 0
            sim.image += p[1:1 + n]
            sim.log(f"dfu chunk {n}")
            return ok

        def dfu_address(sim, p):
            # The boot loader's flash address: the upload starts there (the image is empty).
            return ok

        def dfu_finish(sim, p):
            sim.log(f"dfu image {len(sim.image)} bytes")
            return ok

        def address(sim, p):
            return bytes(sim.address)  # no result field before the address

        def tx_power(sim, p):
            (power,) = struct.unpack("<h", p[:2])
            sim.log(f"tx power {power}")
            return ok + struct.pack("<h", power)

        def user_message(sim, p):
            n = p[0] if p else 0
            data = bytes(p[1:1 + n])
            if not data:
                return struct.pack("<HB", 0x0021, 0)
            fn = sim.users.get(data[0])
            if fn is None:
                sim.log(f"user message {data[0]:02X} unknown")
                return struct.pack("<HB", 0x0F01, 0)
            result, reply = fn(sim, data)
            return struct.pack("<HB", result, len(reply)) + reply

        def version(sim, data):
            return OK, bytes((0xA0,) + tuple(sim.version))

        def ncp_reset(sim, data):
            sim.later(sim.boot)
            return OK, b""

        def setting(sim, data):
            sim.log(f"user {data[0]:02X} {hexs(data[1:])}")
            return OK, b""

        def connect(sim, p):
            addr = bytes(p[:6])
            sim.conn = (1, addr, 1)
            sim.later(lambda: sim.opened(addr, 1))
            return ok + b"\x01"

        def close(sim, p):
            conn = p[0]
            sim.later(lambda: sim.closed(conn, 0x0216))
            return ok

        def services(sim, p):
            conn = p[0]
            start, end, uuid = sim.gatt.service

            def go():
                sim.event(0x09, 0x01, struct.pack("<BIB", conn, start | end << 16, 2) + struct.pack("<H", uuid))
                sim.event(0x09, 0x06, struct.pack("<BHH", conn, OK, 0))
            sim.later(go)
            return ok

        def characteristics(sim, p):
            conn = p[0]

            def go():
                for h, uuid, props in sim.gatt.chars:
                    sim.event(0x09, 0x02, struct.pack("<BHBB", conn, h, props, 2) + struct.pack("<H", uuid))
                sim.event(0x09, 0x06, struct.pack("<BHH", conn, OK, 0))
            sim.later(go)
            return ok

        def descriptors(sim, p):
            conn = p[0]

            def go():
                sim.event(0x09, 0x03, struct.pack("<BHB", conn, sim.gatt.cccd, 2) + struct.pack("<H", 0x2902))
                sim.event(0x09, 0x06, struct.pack("<BHH", conn, OK, 0))
            sim.later(go)
            return ok

        def write_no_rsp(sim, p):
            conn, handle, n = p[0], p[1] | p[2] << 8, p[3]
            data = bytes(p[4:4 + n])
            sim.gatt.writes.append((handle, data))
            sim.log(f"gatt write {handle:04X} {hexs(data)}")
            return ok + struct.pack("<H", n)

        def notify(sim, p):
            conn, handle, n = p[0], p[1] | p[2] << 8, p[3]
            sim.log(f"notify {handle:04X} {hexs(p[4:4 + n])}")
            return ok + struct.pack("<H", n)

        def rssi(sim, p):
            conn = p[0]
            sim.later(lambda: sim.event(0x08, 0x03, struct.pack("<BBb", conn, 0, -48)))
            return ok

        def soft_timer(sim, p):
            t, handle, single = struct.unpack("<IBB", p[:6])
            sim.log(f"soft timer {handle} {t} {single}")
            sim.arm_timer(handle, t / 32768.0)  # the time is in ticks of the 32768 Hz clock
            return ok

        def ivupdate_state(sim, p):
            return ok + struct.pack("<IB", 0x00000010, 0)

        def seq_remaining(sim, p):
            return ok + struct.pack("<I", 0x00FFFF00)

        def prov_init(sim, p):
            sim.later(lambda: sim.event(0x15, 0x00, struct.pack("<BHI", 0, 0x0001, 0x10)))
            return ok

        def plain(sim, p):
            return ok

        h = self.handle
        h(0x00, 0x00, dfu_reset)
        h(0x00, 0x01, dfu_address)
        h(0x00, 0x02, dfu_upload)
        h(0x00, 0x03, dfu_finish)
        h(0x01, 0x01, system_reset)
        h(0x01, 0x03, address)
        h(0x01, 0x0A, tx_power)
        for cid in (0x03, 0x0C, 0x0E, 0x14, 0x15, 0x16, 0x17, 0x18, 0x1B):
            h(0x03, cid, plain)
        h(0x03, 0x1A, connect)
        h(0x08, 0x01, rssi)
        h(0x08, 0x04, close)
        h(0x09, 0x01, services)
        h(0x09, 0x03, characteristics)
        h(0x09, 0x06, descriptors)
        h(0x09, 0x0A, write_no_rsp)
        h(0x0A, 0x05, notify)
        h(0x0C, 0x00, soft_timer)
        h(0x14, 0x08, plain)
        h(0x14, 0x0D, ivupdate_state)
        h(0x14, 0x0F, seq_remaining)
        h(0x15, 0x00, prov_init)
        h(0x15, 0x19, plain)
        h(0x19, 0x04, plain)
        h(0x1E, 0x04, plain)
        h(0x1E, 0x10, plain)
        h(0x22, 0x01, plain)
        h(0xFF, 0x00, user_message)
        self.user(0xA0, version)
        self.user(0xA2, ncp_reset)
        for first in (0xA3, 0xA4, 0xA5, 0xA6):
            self.user(first, setting)

    def arm_timer(self, handle, seconds):
        old = self.timers.pop(handle, None)
        if old:
            old.cancel()
        if seconds <= 0:
            return
        t = threading.Timer(seconds, self.fire_timer, (handle,))
        t.daemon = True
        self.timers[handle] = t
        t.start()

    def fire_timer(self, handle):
        with self.lock:
            self.timers.pop(handle, None)
            self.event(0x0C, 0x00, bytes((handle,)))

    def send_opened(self, addr, master, conn, advertiser=0xFF):
        """The connection-opened event: address, address type, master, connection, then (in the
        11-byte form) bonding (none) and advertiser set."""
        payload = addr + struct.pack("<BBBBB", 0, master, conn, 0xFF, advertiser)
        self.event(0x08, 0x00, payload[:self.opened_len])

    def opened(self, addr, master, conn=1):
        self.send_opened(addr, master, conn)
        # PHY status: connection, phy
        self.event(0x08, 0x04, struct.pack("<BB", conn, 1))

    def closed(self, conn, reason):
        if self.conn and self.conn[0] == conn:
            self.conn = None
        self.event(0x08, 0x01, struct.pack("<HB", reason, conn))

    # -- control ------------------------------------------------------------------------
    def command(self, line):
        w = line.split()
        if not w:
            return "ok"
        try:
            with self.lock:
                return self._control(w)
        except IndexError:
            # a word the command needs is missing
            return "error usage: " + self.usage(w)
        except (ValueError, KeyError) as e:
            return f"error {e}"

    def usage(self, w):
        """The synopses of the control lines that begin with the most of the words w."""
        for n in range(len(w), 0, -1):
            found = [s for s in self.synopses if synopsis_fits(s, w[:n])]
            if found:
                return "; ".join(found)
        return " ".join(w) + " takes more words"

    def _control(self, w):
        # the commands of CORE_COMMANDS, then those of the modules (control_<first word>)
        c = w[0]
        if c == "version":
            self.version = tuple(int(x) for x in w[1].split("."))
        elif c == "boot":
            self.boot()
        elif c == "reset":
            # The NCP restarts now, as a reset line would make it: its links are gone, it boots.
            self.log("reset")
            self.boot()
        elif c == "event":
            self.event(int(w[1], 16), int(w[2], 16), bytes.fromhex("".join(w[3:])))
        elif c == "raw":
            data = bytes.fromhex("".join(w[1:]))
            self.log(f"raw {hexs(data)}")
            self.write(data)
        elif c == "frame":
            self.send(bytes.fromhex("".join(w[1:])))
        elif c == "scan":
            addr = bytes(reversed(bytes.fromhex(w[1].replace(":", ""))))
            data = bytes.fromhex("".join(w[4:]))
            # scan report: rssi, packet type, address, address type, bonding, data
            self.event(0x03, 0x00, struct.pack("<bB", int(w[3]), int(w[2])) + addr + b"\x00\xFF" +
                       bytes((len(data),)) + data)
        elif c == "connect":
            addr = bytes(reversed(bytes.fromhex(w[1].replace(":", ""))))
            self.conn = (1, addr, int(w[2]))
            self.opened(addr, int(w[2]))
        elif c == "opened":
            if w[1] not in ("9", "11"):
                return "error a connection-opened event is 9 or 11 bytes"
            self.opened_len = int(w[1])
        elif c == "mtu":
            self.mtu = int(w[1])
            self.event(0x09, 0x00, struct.pack("<BH", 1, self.mtu))
        elif c == "peer" and w[1] == "write":
            data = bytes.fromhex("".join(w[2:]))
            # user write request: connection, characteristic, att opcode, offset, value
            self.event(0x0A, 0x02, struct.pack("<BHBHB", 1, 0x0012, 0x52, 0, len(data)) + data)
        elif c == "peer" and w[1] == "subscribe":
            # characteristic status: connection, characteristic, flags (client config), notifications on
            self.event(0x0A, 0x03, struct.pack("<BHBH", 1, 0x0015, 1, 1))
        elif c == "peer" and w[1] == "notify":
            data = bytes.fromhex("".join(w[2:]))
            # characteristic value at the gateway as a client: connection, characteristic, opcode, offset, value
            self.event(0x09, 0x04, struct.pack("<BHBHB", 1, 0x0015, 0x1B, 0, len(data)) + data)
        elif c == "timer":
            self.fire_timer(int(w[1], 0))
        elif c == "fault":
            kind = w[1]
            if kind == "silence":
                self.silence = int(w[2]) if len(w) > 2 else -1
            elif kind == "result":
                code, count = int(w[2], 0), int(w[3]) if len(w) > 3 else 1
                cls = int(w[4], 16) if len(w) > 5 else None
                cid = int(w[5], 16) if len(w) > 5 else None
                self.results.append([code, count, cls, cid])
            elif kind == "reset":
                self.reset_next = True
            elif kind == "bytewise":
                self.bytewise = w[2] == "on"
            elif kind == "garbage":
                self.garbage = int(w[2])
            elif kind == "none":
                self.silence, self.results, self.reset_next, self.bytewise, self.garbage = 0, [], False, False, 0
            else:
                return f"error unknown fault {kind}"
        else:
            fn = getattr(self, "control_" + c, None)
            if fn is None:
                return f"error unknown command {c}"
            return fn(w) or "ok"
        return "ok"


def synopses(doc):
    """The control lines' synopses of a description: lines indented by two spaces, up to the two
    spaces before their explanation (a line that only points elsewhere, ending "...", left out)."""
    out = []
    for line in (doc or "").splitlines():
        m = re.match(r"  ([a-z][^ ]*(?: [^ ]+)*)(?:  |$)", line)
        if m and not m.group(1).endswith("..."):
            out.append(m.group(1))
    return out


def synopsis_fits(synopsis, words):
    """Whether the words begin the synopsis: each equal to its literal word (or one of the
    alternatives a|b), or in the place of an argument (NAME, HEX, [optional ...])."""
    tokens = synopsis.split()
    if len(words) > len(tokens):
        return False
    optional = False
    for t, word in zip(tokens, words):
        optional = optional or t.startswith("[")
        if not optional and not any(c.isupper() for c in t) and word not in t.split("|"):
            return False
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--log", help="log of packets (UTC times)")
    ap.add_argument("--log-max", type=int, default=LOG_MAX)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--link", help="also make this path a symbolic link to the pty")
    ap.add_argument("--version", help="firmware version X.Y.Z")
    ap.add_argument("--opened-len", type=int, choices=(9, 11), default=11,
                    help="payload bytes of the connection-opened events (the `opened` command)")
    ap.add_argument("--state", help="folder of the simulated devices' state (kept across restarts) and the "
                                    "control socket DIR/control.sock (tools/ble_ncp_sim/ble)")
    ap.add_argument("--frame-times", help="file of each command's arrival: <epoch seconds> 0x<class> 0x<id> <payload hex>")
    ap.add_argument("--serve", action="store_true", help="no commands on standard input: run until SIGTERM")
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    sys.path.insert(1, os.path.join(os.path.dirname(here), "ncp_sim"))
    if args.state:
        os.makedirs(args.state, exist_ok=True)
        os.environ["BLE_NCP_STATE_DIR"] = args.state
    sim = BleNcpSim(args.log, args.seed, args.log_max)
    sim.opened_len = args.opened_len
    if args.frame_times:
        sim.frame_times = open(args.frame_times, "a", buffering=1)
    if args.version:
        sim.version = tuple(int(x) for x in args.version.split("."))
    import control_socket
    if args.state:
        control = control_socket.serve(os.path.join(args.state, "control.sock"), sim.command,
                                       lambda: sim.stop_flag)
    sim.link = args.link
    sim.start()
    sim.make_link()
    print(f"PTY {sim.pty}", flush=True)
    control_socket.run(args.serve, sim.command)
    sim.stop()
    if args.state:
        control.close()
    if args.link and os.path.islink(args.link) and os.readlink(args.link) == sim.pty:
        os.unlink(args.link)


if __name__ == "__main__":
    main()
