"""Simulated devices of the reliable private protocol on cluster 0xEF00 (every payload begins with
a 16-bit big-endian sequence number):

- McuDevice: a device with an updatable MCU. It answers the version query (0x10) with its version
  byte (0x11); on an update notify (0x12: key 8, version 1, size 4, byte sum 4) it pulls the image
  in blocks (0x13: key, version, offset 4, size 1; answers 0x14: sequence, status, key, version,
  offset, block) and ends with its result (0x15: status, 8 bytes, the new version at byte 11),
  status 0 only when the byte sum matches. `silent` makes it ignore notifies.
- FatherDevice: a device with children behind it (type 1, 2-byte address). It announces a child
  (0x31: type, address, product id) and its removal (0x34: type, address, 0), keeps the binding
  results (0x32), removals (0x33) and data (0x35) the gateway sends, and answers a data query
  (0x39) with the child's data points (0x36: type, address, DP entries).

Both carry kit names ("_QXST" with the reliable kind 1 and the odd digit of no self-encryption, the
product id as their model), so that the interview takes them to reliable-protocol devices.

Frames are (profile, cluster, src ep, dst ep, payload) as in zoo.py."""

import struct

import zoo

MCU_BLOCK = 64


def ver_byte(text):
    major, minor, patch = (int(x) for x in text.split("."))
    return (patch & 0x0F) | ((minor << 4) & 0x30) | ((major << 6) & 0xC0)


class ReliableDevice(zoo.Device):
    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.rseq = 0

    def _rseq(self):
        self.rseq = self.rseq % 65000 + 1
        return struct.pack(">H", self.rseq)

    def _ep(self):
        return self.endpoints[min(self.endpoints)]

    def send(self, cmd, body):
        """One frame of this device: its own sequence number, then body."""
        return self._private_frame(self._ep(), cmd, self._rseq() + body)

    def _private(self, e, cmd, p, out):
        if len(p) < 2:
            return zoo.MALFORMED_COMMAND
        return self.reliable(cmd, p[:2], p[2:], out)

    def reliable(self, cmd, seq, body, out):
        return zoo.UNSUP_CLUSTER_COMMAND


class McuDevice(ReliableDevice):
    def __init__(self, name, eui64, node, version="1.0.0", block=MCU_BLOCK):
        super().__init__(name, eui64, node, [zoo.Endpoint(1, 0x0051, {
            0x0000: zoo.basic("_QXST11_mcudev01", "mcudev01"), 0xEF00: {}})])
        self.version = ver_byte(version)
        self.block = block
        self.silent = False
        self.update = None  # [key, version, size, check, image]
        self.results = []   # statuses sent

    def request(self):
        key, ver, size, _, img = self.update
        n = min(self.block, size - len(img))
        return self.send(0x13, key + bytes((ver,)) + struct.pack(">IB", len(img), n))

    def reliable(self, cmd, seq, body, out):
        if cmd == 0x10:
            out.append(self._private_frame(self._ep(), 0x11, seq + bytes((self.version,))))
        elif cmd == 0x12:
            if len(body) < 17:
                return zoo.MALFORMED_COMMAND
            if not self.silent:
                key, ver = body[:8], body[8]
                size, check = struct.unpack(">II", body[9:17])
                self.update = [key, ver, size, check, bytearray()]
                out.append(self.request())
        elif cmd == 0x14:
            if self.update is None or len(body) < 1:
                return zoo.SUCCESS
            if body[0] != 0:
                self.update = None  # refused: the gateway's time-out ends it
                return zoo.SUCCESS
            key, ver, size, check, img = self.update
            off = struct.unpack(">I", body[10:14])[0]
            if body[1:9] != key or off != len(img):
                return zoo.SUCCESS
            img += body[14:]
            if len(img) < size:
                out.append(self.request())
                return zoo.SUCCESS
            status = 0 if sum(img) & 0xFFFFFFFF == check else 1
            if status == 0:
                self.version = ver
                self.image = bytes(img)
            self.results.append(status)
            self.update = None
            out.append(self.send(0x15, bytes((status,)) + bytes(8) + bytes((self.version,))))
        else:
            return zoo.UNSUP_CLUSTER_COMMAND
        return zoo.SUCCESS


class FatherDevice(ReliableDevice):
    def __init__(self, name, eui64, node):
        super().__init__(name, eui64, node, [zoo.Endpoint(1, 0x0051, {
            0x0000: zoo.basic("_QXST11_father01", "father01"), 0xEF00: {}})])
        self.children = {}    # address bytes -> [product id, {dp: [wire, value]}]
        self.bind_results = {}
        self.removed = []
        self.data = {}        # address bytes -> [data bytes as received]

    def add_child(self, addr, pid, dps=None):
        self.children[addr] = [pid, dict(dps or {})]
        return self.send(0x31, bytes((1,)) + addr + pid.encode())

    def del_child(self, addr):
        self.children.pop(addr, None)
        return self.send(0x34, bytes((1,)) + addr + b"\x00")

    def report(self, addr):
        pid, dps = self.children[addr]
        body = b"".join(self.dp_entry(d, *v) for d, v in sorted(dps.items()))
        return self.send(0x36, bytes((1,)) + addr + body)

    def reliable(self, cmd, seq, body, out):
        if cmd not in (0x30, 0x32, 0x33, 0x35, 0x39):
            return zoo.UNSUP_CLUSTER_COMMAND
        if len(body) < 3 or body[0] != 1:
            return zoo.MALFORMED_COMMAND
        addr, rest = bytes(body[1:3]), bytes(body[3:])
        if cmd == 0x30 and addr in self.children:
            out.append(self.send(0x31, bytes((1,)) + addr + self.children[addr][0].encode()))
        elif cmd == 0x32 and rest:
            self.bind_results[addr] = rest[0]
        elif cmd == 0x33:
            self.removed.append(addr)
        elif cmd == 0x35:
            self.data.setdefault(addr, []).append(rest)
        elif cmd == 0x39 and addr in self.children:
            out.append(self.report(addr))
        return zoo.SUCCESS


def devices():
    return [McuDevice("mcu", "00158d0000000101", 0x1111),  # 0x1101 is the lock's
            FatherDevice("father", "0011223344556677", 0x1102)]
