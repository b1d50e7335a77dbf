"""A simulated Zigbee IR blaster.

Cluster 0xE004 (IR control): attribute 0x0000 is the blaster's IR code version; the coordinator's
command 0 carries {"study":n} (0 starts learning: the blaster answers with its learnt code as
command 4), command 2 carries a send command JSON, which the blaster keeps in `sent`.

Cluster 0xED00 (block transfer) in both directions, six frame kinds as cluster-specific commands,
little-endian fields: 0 notify (id, total, 4 x 0, cluster, frame type, command, 2 x 0), 1 notify
answer (status + the notify's fields), 2 block request (id, offset, maximum length), 3 block
answer (status, id, offset, n, n bytes, 8-bit sum), 4 result (status, id, 2 x 0), 5 result answer
(id, 2 x 0). A payload received this way is run as the command it names; a learnt code too long
for one frame goes out this way.
"""

import json
import struct

import zoo

IR_CLUSTER, BLOCK_CLUSTER = 0xE004, 0xED00
FRAME_MAX = 66  # ZCL payload bytes of one frame
BLOCK_ASK = 50  # block length the blaster asks for


def _sum(data):
    return sum(data) & 0xFF


class IrBlaster(zoo.Device):
    def __init__(self, name="ir", eui64="00158d0000000008", node=0x1008, version=3,
                 manufacturer="SimHome", model="ir-blaster", code=None):
        super().__init__(name, eui64, node, [zoo.Endpoint(1, 0x0000, {
            0x0000: zoo.basic(manufacturer, model), 0x0003: {0x0000: [0x21, 0]},
            IR_CLUSTER: {0x0000: [0x20, version]}, BLOCK_CLUSTER: {}})])
        self.code = bytes(code if code is not None else range(1, 41))  # what learning yields
        self.studying = False
        self.sent = []      # send commands received (parsed JSON)
        self.rx = {}        # transfer id -> incoming transfer
        self.tx = {}        # transfer id -> outgoing payload
        self.tx_id = 0
        self.results = []   # (transfer id, status) of the transfers the blaster sent

    # -- frames to the coordinator ----------------------------------------------------------------
    def _cmd(self, cluster, cmd, body):
        return (zoo.HA_PROFILE, cluster, 1, zoo.COORDINATOR_EP,
                bytes((0x19, self._next_seq(), cmd)) + bytes(body))

    def attribute_report(self):
        """Report Attributes of the IR code version."""
        v = self.endpoints[1].servers[IR_CLUSTER][0x0000]
        return (zoo.HA_PROFILE, IR_CLUSTER, 1, zoo.COORDINATOR_EP,
                bytes((0x18, self._next_seq(), 0x0A)) + struct.pack("<HB", 0x0000, v[0]) + zoo.encode(*v))

    def learnt(self, code=None):
        """The learnt code as command 4, or the notify of a block transfer when it is too long."""
        code = bytes(self.code if code is None else code)
        if len(code) <= FRAME_MAX:
            return [self._cmd(IR_CLUSTER, 0x04, code)]
        self.tx_id = (self.tx_id + 1) & 0xFFFF
        self.tx[self.tx_id] = (IR_CLUSTER, 1, 0x04, code)
        return [self._cmd(BLOCK_CLUSTER, 0, struct.pack("<HI4xHBB2x", self.tx_id, len(code), IR_CLUSTER, 1, 0x04))]

    # -- commands from the coordinator ------------------------------------------------------------
    def _cluster_cmd(self, e, cluster, cmd, p, out):
        if cluster == IR_CLUSTER:
            return self._ir(cmd, bytes(p), out)
        if cluster == BLOCK_CLUSTER:
            return self._block(cmd, bytes(p), out)
        return super()._cluster_cmd(e, cluster, cmd, p, out)

    def _ir(self, cmd, p, out):
        try:
            obj = json.loads(p.decode())
        except (UnicodeDecodeError, ValueError):
            return zoo.MALFORMED_COMMAND
        if cmd == 0x00 and isinstance(obj, dict) and isinstance(obj.get("study"), int):
            self.studying = obj["study"] == 0
            if self.studying:
                out.extend(self.learnt())
            return zoo.SUCCESS
        if cmd == 0x02 and isinstance(obj, dict):
            self.sent.append(obj)
            return zoo.SUCCESS
        return zoo.UNSUP_CLUSTER_COMMAND if cmd not in (0x00, 0x02) else zoo.INVALID_VALUE

    def _block(self, kind, p, out):
        sizes = {0: 16, 1: 17, 2: 7, 4: 5, 5: 4}
        if kind > 5 or (kind in sizes and len(p) != sizes[kind]) or (kind == 3 and len(p) < 9):
            return zoo.MALFORMED_COMMAND
        if kind == 0:  # the coordinator announces a payload
            tid, total, cluster, ftype, cmd = struct.unpack("<HI4xHBB2x", p)
            status = 0 if 0 < total <= 65535 else 2
            out.append(self._cmd(BLOCK_CLUSTER, 1, bytes((status,)) + p))  # 17 bytes: all of the notify
            if status == 0:
                self.rx[tid] = {"total": total, "cluster": cluster, "ftype": ftype, "cmd": cmd, "data": b""}
                out.append(self._cmd(BLOCK_CLUSTER, 2, struct.pack("<HIB", tid, 0, BLOCK_ASK)))
        elif kind == 3:  # a block of the coordinator's payload
            status, tid, offset, n = struct.unpack_from("<BHIB", p)
            t = self.rx.get(tid)
            if status != 0 or len(p) != 9 + n or _sum(p[8:8 + n]) != p[8 + n]:
                out.append(self._cmd(BLOCK_CLUSTER, 4, struct.pack("<BH2x", 1, tid)))
            elif t is None:
                out.append(self._cmd(BLOCK_CLUSTER, 4, struct.pack("<BH2x", 2, tid)))
            elif offset == len(t["data"]) and n <= t["total"] - offset:
                t["data"] += p[8:8 + n]
                if len(t["data"]) == t["total"]:
                    out.append(self._cmd(BLOCK_CLUSTER, 4, struct.pack("<BH2x", 0, tid)))
                else:
                    out.append(self._cmd(BLOCK_CLUSTER, 2, struct.pack("<HIB", tid, len(t["data"]), BLOCK_ASK)))
        elif kind == 5:  # the coordinator confirmed: run the payload
            tid, = struct.unpack_from("<H", p)
            t = self.rx.pop(tid, None)
            if t is not None and len(t["data"]) == t["total"]:
                e = self.endpoints[1]
                if t["ftype"] and t["cluster"] in e.servers:
                    self._cluster_cmd(e, t["cluster"], t["cmd"], t["data"], out)
        elif kind == 1:  # the coordinator's answer to the blaster's notify
            if p[0] != 0:
                self.tx.pop(struct.unpack_from("<H", p, 1)[0], None)
        elif kind == 2:  # the coordinator pulls a block of the blaster's payload
            tid, offset, mx = struct.unpack("<HIB", p)
            t = self.tx.get(tid)
            if t is None or offset > len(t[3]):
                out.append(self._cmd(BLOCK_CLUSTER, 3, struct.pack("<BHIB", 1, tid, offset, 0) + b"\x00"))
            else:
                block = t[3][offset:offset + min(mx, FRAME_MAX - 9)]
                out.append(self._cmd(BLOCK_CLUSTER, 3, struct.pack("<BHIB", 0, tid, offset, len(block)) +
                                     block + bytes((_sum(block),))))
        elif kind == 4:  # the coordinator's result of the blaster's payload
            status, tid = struct.unpack_from("<BH", p)
            self.tx.pop(tid, None)
            self.results.append((tid, status))
            out.append(self._cmd(BLOCK_CLUSTER, 5, struct.pack("<H2x", tid)))
        return zoo.SUCCESS
