"""EZSP v7 in the NCP role: frames by id over a small simulated coordinator network."""

import random
import struct
import time

import zoo

VERSION, INVALID_COMMAND = 0x00, 0x58
EZSP_SUCCESS, ERROR_VERSION_NOT_SET, ERROR_INVALID_FRAME_ID = 0x00, 0x30, 0x31
ERROR_OUT_OF_MEMORY, ERROR_INVALID_VALUE, ERROR_INVALID_ID = 0x35, 0x36, 0x37
EMBER_SUCCESS, NETWORK_UP, NETWORK_DOWN, NOT_JOINED = 0x00, 0x90, 0x91, 0x93
MAX_MESSAGE_LIMIT_REACHED = 0x72
APS_OPTION_RETRY = 0x0040
# TC_KEY_REQUEST policy (0x05) decisions that answer a joined device's link-key request
TC_KEY_REQUEST_POLICY, ALLOW_TC_KEY_REQUESTS = 0x05, (0x51, 0x52)
TC_REQUESTER_VERIFY_KEY_SUCCESS = 0x34  # EmberKeyStatus
APS_ACK_DELAY = 0.04  # seconds from a retried unicast to its device's APS acknowledgement
FC_ASYNC_CALLBACK = 0x10
STACK_STATUS_HANDLER = 0x19
KEY_FRAMES = {0x68, 0x6A, 0x6D, 0x6F, 0xAF}


class Network:
    """The coordinator's network as the NCP keeps it."""

    def __init__(self):
        self.eui64 = bytes.fromhex("00124b0001020304")  # printed form, most significant first
        self.node_id = 0x0000
        self.pan_id = 0x1A62
        self.ext_pan = bytes.fromhex("dddddddddddddddd")
        self.channel = 15
        self.tx_power = 3
        self.stored = False  # a network kept in the NCP's tokens: a blank NCP holds none
        self.state = 0  # EmberNetworkStatus
        self.xncp_version = 0x1008
        self.manufacturer = 0x1002
        self.stack_version = 0x6640
        self.network_key = bytes((1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 13))
        self.tc_link_key = b"ZigBeeAlliance09"
        self.aps_sequence = 0

    KEPT = ("pan_id", "channel", "tx_power", "stored", "nwk_fc")
    KEPT_BYTES = ("eui64", "ext_pan", "network_key", "tc_link_key")

    def kept(self):
        st = {k: getattr(self, k) for k in self.KEPT if hasattr(self, k)}
        st.update({k: getattr(self, k).hex() for k in self.KEPT_BYTES})
        return st

    def restore(self, st):
        for k in self.KEPT:
            if k in st:
                setattr(self, k, st[k])
        for k in self.KEPT_BYTES:
            if k in st:
                setattr(self, k, bytes.fromhex(st[k]))

    def parameters(self):
        return (self.ext_pan[::-1] + struct.pack("<HbBBHBI", self.pan_id, self.tx_power,
                self.channel, 0, 0x0000, 0, 0x07FFF800))


def describe_aps(aps):
    """An APS frame as text: profile, cluster, endpoints, options, group."""
    profile, cluster, src, dst, options, group = struct.unpack_from("<HHBBHH", bytes(aps))
    return (f"profile 0x{profile:04x} cluster 0x{cluster:04x} ep {src}/{dst} options 0x{options:04x} "
            f"group 0x{group:04x}")


def describe_zcl(msg):
    """A ZCL header read on its own (frame control, manufacturer code, sequence, command), or ''."""
    if len(msg) < 3:
        return ""
    fc = msg[0]
    i = 1
    mfg = None
    if fc & 0x04:
        if len(msg) < 5:
            return ""
        mfg = struct.unpack_from("<H", msg, 1)[0]
        i = 3
    kind = "cluster" if fc & 0x01 else "global"
    direction = "to-client" if fc & 0x08 else "to-server"
    dr = "no-default-rsp" if fc & 0x10 else "default-rsp"
    text = f"{kind} {direction} {dr} seq {msg[i]} cmd 0x{msg[i + 1]:02x}"
    if mfg is not None:
        text += f" mfg 0x{mfg:04x}"
    return text + " payload " + (msg[i + 2:].hex(" ") or "-")


class Ezsp:
    """Answers EZSP frames; callbacks go to the queue it is given."""

    def __init__(self, net, log):
        self.net, self.log = net, log
        self.version_done = False
        self.config = {0x01: 75, 0x02: 16, 0x03: 10, 0x07: 16, 0x1A: 8, 0x2A: 0x01, 0x2B: 15,
                       0x12: 3000, 0x22: 2, 0x06: 8}
        self.max_packet_buffers = 78
        self.values = {}
        self.policies = {}
        self.multicast = {}
        self.max_source_route_relays = 8
        self.endpoints = []
        self.callbacks = []  # (frame id, params) waiting to be sent
        self.invalid_left = 0  # answers of invalidCommand(0x31) still to give on command
        self.transient_keys = {}  # printed EUI-64 -> key, never logged
        self.node_euis = {}  # printed EUI-64 -> node id of the network's nodes
        self.zoo = {}  # node id -> zoo.Device on the network
        self.dirty = False  # network or devices changed since the state file was written
        self.launch_status = EMBER_SUCCESS  # answer of launchStandaloneBootloader
        self.launch_pending = False  # the bootloader starts once the answer is acknowledged
        self.mfg_on = False  # RF test mode
        self.mfg_echo = False  # each test frame sent comes back as received from a peer
        # Retried unicasts awaiting their APS acknowledgement: [due time, messageSent parameters,
        # the device's answers (callbacks) that follow it, the device's node id].
        # At most APS_UNICAST_MESSAGE_COUNT (configuration id 0x03) of them; more are refused.
        # A device's later frames wait behind them, in entries without messageSent parameters:
        # a device sends its frames in the order it makes them.
        self.aps_in_flight = []
        self.collecting = False  # a unicast's answers are being gathered (it queues them itself)
        self.aps_ack_delay = APS_ACK_DELAY

    def reset(self):
        self.version_done = False
        self.callbacks.clear()
        self.aps_in_flight.clear()  # a reset drops the messages it had not delivered
        self.net.state = 0

    def tick(self, now=None):
        """Reports each retried unicast whose APS acknowledgement is due (messageSentHandler)."""
        now = time.monotonic() if now is None else now
        while self.aps_in_flight and self.aps_in_flight[0][0] <= now:
            _, sent, answers, _ = self.aps_in_flight.pop(0)
            if sent is not None:
                self.callbacks.append((0x3F, sent))
            self.callbacks.extend(answers)

    def _answers_waiting(self, node):
        """Whether frames of the device still wait for an APS acknowledgement."""
        return any(e[3] == node for e in self.aps_in_flight)

    def _behind(self, node, frames):
        """Frames of a device that go out once its earlier answers have."""
        self.aps_in_flight.append([self.aps_in_flight[-1][0], None, frames, node])

    @staticmethod
    def split(frame):
        if len(frame) >= 5 and frame[2] == 0xFF:
            return frame[0], frame[1], frame[4], frame[5:], True
        return frame[0], frame[1], frame[2], frame[3:], False

    @staticmethod
    def build(seq, fc, fid, params, extended):
        head = bytes((seq, fc, 0xFF, 0x00, fid)) if extended else bytes((seq, fc, fid))
        return head + params

    def handle(self, frame):
        """Returns the response frame to one command frame."""
        seq, fc, fid, params, ext = self.split(frame)
        name = HANDLERS.get(fid, (None, "unknown"))[1]
        shown = "(withheld)" if fid in KEY_FRAMES else params.hex()
        self.log(f"ezsp cmd {name} 0x{fid:02x} seq {seq} {shown}")
        if fid != VERSION and not self.version_done:
            return self.build(seq, 0x80, INVALID_COMMAND, bytes((ERROR_VERSION_NOT_SET,)), ext)
        if self.invalid_left and fid != VERSION:
            self.invalid_left -= 1
            return self.build(seq, 0x80, INVALID_COMMAND, bytes((ERROR_INVALID_FRAME_ID,)), ext)
        handler = HANDLERS.get(fid, (None,))[0]
        if handler is None:
            return self.build(seq, 0x80, INVALID_COMMAND, bytes((ERROR_INVALID_FRAME_ID,)), ext)
        try:
            out = handler(self, params)
        except (struct.error, IndexError):
            out = None
        if out is None:
            return self.build(seq, 0x80, INVALID_COMMAND, bytes((ERROR_INVALID_VALUE,)), ext)
        return self.build(seq, 0x80, fid, out, ext)

    # Handlers: parameters in, response parameters out.
    def h_version(self, p):
        self.version_done = True
        self.log(f"ezsp version desired {p[0]}")
        return struct.pack("<BBH", 7, 2, self.net.stack_version)

    def h_add_endpoint(self, p):
        ep, profile, device, ver, n_in, n_out = struct.unpack_from("<BHHBBB", p)
        ins = struct.unpack_from(f"<{n_in}H", p, 8)
        outs = struct.unpack_from(f"<{n_out}H", p, 8 + 2 * n_in)
        self.endpoints.append((ep, profile, device, ins, outs))
        self.log(f"endpoint {ep} profile 0x{profile:04x} device 0x{device:04x} in {n_in} out {n_out}")
        return bytes((EZSP_SUCCESS,))

    def h_get_config(self, p):
        if p[0] not in self.config:
            return struct.pack("<BH", ERROR_INVALID_ID, 0)
        return struct.pack("<BH", EZSP_SUCCESS, self.config[p[0]])

    def h_set_config(self, p):
        cid, value = struct.unpack_from("<BH", p)
        if cid == 0x01 and value > self.max_packet_buffers:
            self.log(f"config 0x{cid:02x} = {value} refused")  # beyond its memory
            return bytes((ERROR_OUT_OF_MEMORY,))
        self.config[cid] = value
        self.log(f"config 0x{cid:02x} = {value}")
        return bytes((EZSP_SUCCESS,))

    def h_set_policy(self, p):
        decision = p[1] if len(p) == 2 else struct.unpack_from("<H", p, 1)[0]
        self.policies[p[0]] = decision
        self.log(f"policy 0x{p[0]:02x} = 0x{decision:02x}" + (" (2-byte decision)" if len(p) > 2 else ""))
        return bytes((EZSP_SUCCESS,))

    def h_get_policy(self, p):
        return bytes((EZSP_SUCCESS, self.policies.get(p[0], 0)))

    def h_set_value(self, p):
        vid, n = p[0], p[1]
        data = p[2:2 + n] if n else p[2:]
        self.values[vid] = bytes(data)
        self.log(f"value 0x{vid:02x} = {bytes(data).hex()}" + (" (length 0)" if n == 0 else ""))
        return bytes((EZSP_SUCCESS,))

    def h_get_value(self, p):
        vid = p[0]
        if vid == 0x11:
            data = struct.pack("<HBBBBB", 0x0123, 6, 6, 4, 0, 0xAA)
        elif vid == 0x03:
            data = bytes((60,))
        elif vid in self.values:
            data = self.values[vid]
        else:
            return bytes((ERROR_INVALID_ID, 0))
        return bytes((EZSP_SUCCESS, len(data))) + data

    def h_xncp(self, p):
        return struct.pack("<BHH", EMBER_SUCCESS, self.net.manufacturer, self.net.xncp_version)

    def h_manufacturer(self, p):
        self.log(f"manufacturer code 0x{struct.unpack_from('<H', p)[0]:04x}")
        return b""

    def h_network_init(self, p):
        bitmask = struct.unpack_from("<H", p)[0] if len(p) >= 2 else None
        self.log("network init" + (f" 0x{bitmask:04x}" if bitmask is not None else " (no bitmask)"))
        if not self.net.stored:
            return bytes((NOT_JOINED,))
        self.net.state = 2
        self.callbacks.append((STACK_STATUS_HANDLER, bytes((NETWORK_UP,))))
        self.network_up()
        return bytes((EMBER_SUCCESS,))

    def network_up(self):
        if getattr(self, "on_network_up", None):
            self.on_network_up()

    def h_network_state(self, p):
        return bytes((self.net.state,))

    def h_get_eui64(self, p):
        return self.net.eui64[::-1]

    def h_get_node_id(self, p):
        return struct.pack("<H", self.net.node_id)

    def h_get_network_parameters(self, p):
        return bytes((EMBER_SUCCESS, 1)) + self.net.parameters()

    def h_mtorr(self, p):
        ctype, radius = struct.unpack_from("<HB", p)
        self.log(f"many-to-one 0x{ctype:04x} radius {radius}")
        return bytes((EMBER_SUCCESS,))

    def h_random(self, p):
        # Each NCP draws its own numbers (a generator seeded by its EUI-64), so that two NCPs form
        # different networks and one NCP the same ones run after run.
        if getattr(self, "_rand_eui", None) != self.net.eui64:
            self._rand_eui, self._rand = self.net.eui64, random.Random(self.net.eui64)
        return struct.pack("<BH", EMBER_SUCCESS, self._rand.randrange(0x10000))

    def h_get_key(self, p):
        key = {0x01: self.net.tc_link_key, 0x03: self.net.network_key}.get(p[0])
        if key is None:
            return bytes((0xB3,)) + bytes(36)  # KEY_TABLE_INVALID_ADDRESS
        tc_eui = self.net.eui64[::-1]
        fc = getattr(self.net, "nwk_fc", 0x1000) if p[0] == 0x03 else 0
        seq = getattr(self.net, "key_seq", 0) if p[0] == 0x03 else 0
        return (bytes((EMBER_SUCCESS,)) + struct.pack("<HB", 0x0002, p[0]) + key +
                struct.pack("<IIB", fc, 0, seq) + tc_eui)

    def h_send_unicast(self, p):
        mtype, dest = struct.unpack_from("<BH", p)
        aps, tag, n = p[3:14], p[14], p[15]
        refuse = getattr(self, "unicast_reply", EMBER_SUCCESS)
        if refuse != EMBER_SUCCESS:
            self.log(f"sendUnicast refused 0x{refuse:02x}")
            return bytes((refuse, 0))
        retried = struct.unpack_from("<H", aps, 6)[0] & APS_OPTION_RETRY
        limit = self.config.get(0x03, 10)
        if retried and sum(e[1] is not None for e in self.aps_in_flight) >= limit:
            self.log(f"sendUnicast refused 0x{MAX_MESSAGE_LIMIT_REACHED:02x}: {limit} retried unicasts in flight")
            return bytes((MAX_MESSAGE_LIMIT_REACHED, 0))
        self.net.aps_sequence = (self.net.aps_sequence + 1) & 0xFF
        self.log(f"unicast to 0x{dest:04x} cluster 0x{struct.unpack_from('<H', aps, 2)[0]:04x} {n} bytes")
        self.log(f"sendUnicast type {mtype} dest 0x{dest:04x} " + describe_aps(aps) + " msg " +
                 bytes(p[16:16 + n]).hex(" "))
        zcl = describe_zcl(bytes(p[16:16 + n]))
        if struct.unpack_from("<H", aps)[0] != 0 and zcl:
            self.log("zcl " + zcl)
        status = getattr(self, "unicast_status", EMBER_SUCCESS)
        # The APS frame of messageSentHandler carries the sequence the NCP gave the message.
        sent = struct.pack("<BH", mtype, dest) + aps[:10] + bytes((self.net.aps_sequence, tag, status, 0))
        if not retried:
            self.callbacks.append((0x3F, sent))
        queued = len(self.callbacks)
        profile, cluster = struct.unpack_from("<HH", aps)
        if dest in self.zoo:
            self.collecting = True
            try:
                self._to_zoo(self.zoo[dest], aps, bytes(p[16:16 + n]))
            finally:
                self.collecting = False
            self.dirty = True
        elif dest == self.net.node_id and profile == 0 and n >= 1:
            self._zdo_to_self(cluster, bytes(p[16:16 + n]))
        elif profile == 0 and n >= 1:
            self._zdo_to_device(dest, cluster, bytes(p[16:16 + n]))
        answers = self.callbacks[queued:]
        if retried:
            # The device has the message when its APS acknowledgement comes: its answers follow.
            del self.callbacks[queued:]
            self.aps_in_flight.append([time.monotonic() + self.aps_ack_delay, sent, answers, dest])
        elif answers and self._answers_waiting(dest):
            # Answers to an earlier message still wait for its acknowledgement: these follow them.
            del self.callbacks[queued:]
            self._behind(dest, answers)
        return bytes((EMBER_SUCCESS, self.net.aps_sequence))

    def h_permit_joining(self, p):
        """permitJoining(duration): 0 closes, 0xFF opens until closed, else for that many seconds."""
        d = p[0]
        self.permit_until = 0 if d == 0 else float("inf") if d == 0xFF else time.monotonic() + d
        self.log(f"permit joining {d} s" if d not in (0, 0xFF) else "permit joining " + ("closed" if d == 0 else "open"))
        return bytes((EMBER_SUCCESS,))

    def joining_open(self):
        return self.net.state == 2 and time.monotonic() < getattr(self, "permit_until", 0)

    def _to_zoo(self, dev, aps, msg):
        """A unicast to a simulated device: its answers come back as incoming messages."""
        profile, cluster, src, dst = struct.unpack_from("<HHBB", aps)
        if profile == 0:
            answers = dev.zdo(cluster, msg)
        else:
            answers = dev.zcl(profile, cluster, src, dst, msg)
        for a in answers:
            if a == "leave":
                self.zoo_left(dev)
            elif len(a) == 2:  # ZDO (cluster, payload)
                self.zoo_send(dev, (0, a[0], 0, 0, a[1]))
            else:
                self.zoo_send(dev, a)

    def zoo_send(self, dev, frame, mtype=0):
        """A frame from a simulated device to the coordinator, with the device's APS counter."""
        dev.aps_counter = (getattr(dev, "aps_counter", 0) + 1) & 0xFF
        cb = (0x45, zoo.incoming_params(mtype, dev.node, frame, dev.aps_counter))
        if not self.collecting and self._answers_waiting(dev.node):
            self._behind(dev.node, [cb])
        else:
            self.callbacks.append(cb)
        self.log(f"zoo {dev.name} sends profile 0x{frame[0]:04x} cluster 0x{frame[1]:04x} "
                 f"ep {frame[2]}/{frame[3]} {frame[4].hex(' ')}")

    def zoo_join(self, dev):
        """trustCenterJoinHandler (standard unsecured join), then the device's announce. A Zigbee
        3.0 device then asks the trust centre for a link key of its own and verifies it: when the
        TC_KEY_REQUEST policy answers such requests, zigbeeKeyEstablishmentHandler reports the
        verification's success."""
        dev.joined = True
        self.zoo[dev.node] = dev
        self.node_euis[dev.eui64] = dev.node
        eui = bytes.fromhex(dev.eui64)[::-1]
        self.callbacks.append((0x24, struct.pack("<H", dev.node) + eui +
                               bytes((0x01, 0x00)) + struct.pack("<H", self.net.node_id)))
        cluster, body = dev.announce()
        self.zoo_send(dev, (0, cluster, 0, 0, body), mtype=4)
        if self.policies.get(TC_KEY_REQUEST_POLICY, ALLOW_TC_KEY_REQUESTS[0]) in ALLOW_TC_KEY_REQUESTS:
            self.callbacks.append((0x9B, eui + bytes((TC_REQUESTER_VERIFY_KEY_SUCCESS,))))
            self.log(f"zoo {dev.name} verified its trust centre link key")

    def zoo_left(self, dev):
        """The device left: trustCenterJoinHandler with status 'device left'."""
        dev.joined = False
        self.zoo.pop(dev.node, None)
        self.node_euis.pop(dev.eui64, None)
        self.callbacks.append((0x24, struct.pack("<H", dev.node) + bytes.fromhex(dev.eui64)[::-1] +
                               bytes((0x02, 0x00)) + struct.pack("<H", self.net.node_id)))
        self.log(f"zoo {dev.name} left")

    def h_send_broadcast(self, p):
        dest = struct.unpack_from("<H", p)[0]
        aps, radius, tag, n = p[2:13], p[13], p[14], p[15]
        return self._sent(6, dest, aps, tag, f"broadcast to 0x{dest:04x} radius {radius} {n} bytes"
                          f" cluster 0x{struct.unpack_from('<H', aps, 2)[0]:04x} msg {bytes(p[16:16 + n]).hex(' ')}")

    def h_send_multicast(self, p):
        aps, hops, nonmember, tag, n = p[0:11], p[11], p[12], p[13], p[14]
        group = struct.unpack_from("<H", aps, 8)[0]
        return self._sent(3, group, aps, tag, f"multicast to group 0x{group:04x} hops {hops} {n} bytes")

    def _sent(self, mtype, dest, aps, tag, what):
        self.net.aps_sequence = (self.net.aps_sequence + 1) & 0xFF
        self.log(what)
        self.callbacks.append((0x3F, struct.pack("<BH", mtype, dest) + bytes(aps) + bytes((tag, EMBER_SUCCESS, 0))))
        return bytes((EMBER_SUCCESS, self.net.aps_sequence))

    def h_set_source_route(self, p):
        dest, count = struct.unpack_from("<HB", p)
        relays = struct.unpack_from(f"<{count}H", p, 3)
        if count > self.max_source_route_relays:
            self.log(f"source route to 0x{dest:04x} refused ({count} relays)")
            return bytes((0xB4,))  # TABLE_FULL
        self.log(f"source route to 0x{dest:04x} via " + " ".join(f"0x{r:04x}" for r in relays))
        return bytes((EMBER_SUCCESS,))

    def _zdo_to_device(self, dest, cluster, req):
        """A ZDO request to a node: logged as decoded here; a device set with add_device answers."""
        if cluster == 0x0005 and len(req) >= 3:
            self.log(f"zdo Active_EP_req seq {req[0]} nwk 0x{struct.unpack_from('<H', req, 1)[0]:04x}")
        elif cluster == 0x0004 and len(req) >= 4:
            self.log(f"zdo Simple_Desc_req seq {req[0]} nwk 0x{struct.unpack_from('<H', req, 1)[0]:04x} ep {req[3]}")
        dev = getattr(self, "devices", {}).get(dest)
        if dev is None or cluster not in (0x0004, 0x0005):
            return
        self._zdo_answer(dest, cluster, req, dev)

    def add_device(self, node, endpoints):
        """A node that answers Active_EP_req and Simple_Desc_req: endpoints as for add_endpoint."""
        if not hasattr(self, "devices"):
            self.devices = {}
        self.devices[node] = endpoints

    def _zdo_answer(self, node, cluster, req, endpoints):
        me = struct.pack("<H", node)
        ok = bytes((req[0], EMBER_SUCCESS)) + me
        if cluster == 0x0005:
            body = ok + bytes((len(endpoints),)) + bytes(e[0] for e in endpoints)
        else:
            ep = [e for e in endpoints if e[0] == req[3]]
            if not ep:
                body = bytes((req[0], 0x83)) + me + bytes((0,))
            else:
                e, profile, device, ins, outs = ep[0]
                desc = (struct.pack("<BHHBB", e, profile, device, 0, len(ins)) +
                        struct.pack(f"<{len(ins)}H", *ins) + bytes((len(outs),)) +
                        struct.pack(f"<{len(outs)}H", *outs))
                body = ok + bytes((len(desc),)) + desc
        aps = struct.pack("<HHBBHHB", 0x0000, cluster | 0x8000, 0, 0, 0x0000, 0, req[0])
        params = (bytes((0,)) + aps + struct.pack("<BbHBB", 0xC8, -40, node, 0xFF, 0xFF) +
                  bytes((len(body),)) + body)
        self.callbacks.append((0x45, params))

    def _zdo_to_self(self, cluster, req):
        """The coordinator answers the ZDO descriptor requests sent to itself."""
        me = struct.pack("<H", self.net.node_id)
        ok = bytes((req[0], EMBER_SUCCESS)) + me
        if cluster == 0x0002:  # Node_Desc_req
            body = ok + struct.pack("<BBBHBHHHB", 0x00, 0x40, 0x8F, self.net.manufacturer, 0x52,
                                    0x0080, 0x2C41, 0x0080, 0x00)
        elif cluster == 0x0005:  # Active_EP_req
            body = ok + bytes((len(self.endpoints),)) + bytes(e[0] for e in self.endpoints)
        elif cluster == 0x0004 and len(req) >= 4:  # Simple_Desc_req
            ep = [e for e in self.endpoints if e[0] == req[3]]
            if not ep:
                body = bytes((req[0], 0x83)) + me + bytes((0,))  # NOT_ACTIVE
            else:
                e, profile, device, ins, outs = ep[0]
                desc = (struct.pack("<BHHBB", e, profile, device, 0, len(ins)) +
                        struct.pack(f"<{len(ins)}H", *ins) + bytes((len(outs),)) +
                        struct.pack(f"<{len(outs)}H", *outs))
                body = ok + bytes((len(desc),)) + desc
        else:
            return
        aps = struct.pack("<HHBBHHB", 0x0000, cluster | 0x8000, 0, 0, 0x0000, 0, req[0])
        params = (bytes((0,)) + aps + struct.pack("<BbHBB", 0xFF, -40, self.net.node_id, 0xFF, 0xFF) +
                  bytes((len(body),)) + body)
        self.callbacks.append((0x45, params))

    def h_get_multicast(self, p):
        if p[0] >= self.config[0x06]:
            return bytes((0xB1,)) + bytes(4)  # INDEX_OUT_OF_RANGE
        return bytes((EMBER_SUCCESS,)) + self.multicast.get(p[0], bytes(4))

    def h_set_multicast(self, p):
        if p[0] >= self.config[0x06] or len(p) < 5:
            return bytes((0xB1,))
        self.multicast[p[0]] = bytes(p[1:5])
        self.log(f"multicast {p[0]} = {bytes(p[1:5]).hex()}")
        return bytes((EMBER_SUCCESS,))

    def h_empty(self, p):
        return b""

    def h_ok(self, p):
        return bytes((EMBER_SUCCESS,))

    def h_echo(self, p):
        return p[:1 + p[0]]

    def h_custom_frame(self, p):
        data = bytes(p[1:1 + p[0]])
        if len(data) >= 2 and data[0] in (2, 3):
            # the host's commands: 2 writes the EUI-64, 3 the CCA threshold; a 3-byte reply
            self.log(f"customFrame {data.hex(' ')}")
            if data[0] == 2 and len(data) == 10:
                self.net.eui64 = data[2:10][::-1]
            return bytes((EMBER_SUCCESS, 3, data[0], data[1], EMBER_SUCCESS))
        return bytes((EMBER_SUCCESS,)) + p[:1 + p[0]]

    def h_set_initial_security_state(self, p):
        bitmask = struct.unpack_from("<H", p)[0]
        self.net.tc_link_key = bytes(p[2:18])
        self.net.network_key = bytes(p[18:34])
        self.net.key_seq = p[34]
        self.dirty = True
        self.log(f"setInitialSecurityState 0x{bitmask:04x} seq {p[34]}")  # never the keys
        return bytes((EMBER_SUCCESS,))

    def h_form_network(self, p):
        ext = bytes(p[0:8])[::-1]
        pan, power, channel, method = struct.unpack_from("<HbBB", p, 8)
        self.net.ext_pan, self.net.pan_id, self.net.tx_power, self.net.channel = ext, pan, power, channel
        self.net.state = 2
        self.net.stored = True  # the NCP keeps a formed network in its tokens
        self.dirty = True
        self.log(f"formNetwork pan 0x{pan:04x} ext {ext.hex()} channel {channel} power {power} method {method}")
        self.callbacks.append((STACK_STATUS_HANDLER, bytes((NETWORK_UP,))))
        self.network_up()
        return bytes((EMBER_SUCCESS,))

    def h_leave_network(self, p):
        if self.net.state != 2:
            return bytes((0x70,))  # INVALID_CALL: not on a network
        self.net.state = 0
        self.net.stored = False  # the NCP forgets the network it left
        self.dirty = True
        self.log("leaveNetwork")
        self.callbacks.append((STACK_STATUS_HANDLER, bytes((NETWORK_DOWN,))))
        return bytes((EMBER_SUCCESS,))

    def h_lookup_eui64(self, p):
        node = struct.unpack_from("<H", p)[0]
        for eui, known in self.node_euis.items():
            if known == node and node != self.net.node_id:
                return bytes((EMBER_SUCCESS,)) + bytes.fromhex(eui)[::-1]
        if node != self.net.node_id:
            return bytes((0x03,)) + bytes(8)  # NOT_FOUND
        return bytes((EMBER_SUCCESS,)) + self.net.eui64[::-1]

    def h_add_transient_key(self, p):
        eui = bytes(p[0:8])[::-1].hex()
        self.transient_keys[eui] = bytes(p[8:24])
        self.log(f"transient key added for {eui} ({len(self.transient_keys)} kept)")
        return bytes((EMBER_SUCCESS,))

    def h_lookup_node_id(self, p):
        eui = bytes(p[0:8])[::-1].hex()
        return struct.pack("<H", self.node_euis.get(eui, 0xFFFF))

    def h_clear_key_table(self, p):
        self.log("key table cleared")  # it holds no link keys: the transient ones are apart
        return bytes((EMBER_SUCCESS,))

    def h_clear_transient_keys(self, p):
        self.transient_keys.clear()
        self.log("transient keys cleared")
        return b""

    def h_radio_parameters(self, p):
        return struct.pack("<BbBB", EMBER_SUCCESS, self.net.tx_power, 0, self.net.channel)

    def h_launch_bootloader(self, p):
        self.log(f"launch bootloader mode {p[0]} status 0x{self.launch_status:02x}")
        self.launch_pending = self.launch_status == EMBER_SUCCESS
        return bytes((self.launch_status,))

    # RF test mode (mfglib).
    def h_mfg_start(self, p):
        self.mfg_on = True
        self.log(f"mfglib start rx callback {p[0]}")
        return bytes((EMBER_SUCCESS,))

    def h_mfg_end(self, p):
        self.mfg_on = False
        self.log("mfglib end")
        return bytes((EMBER_SUCCESS,))

    def h_mfg_channel(self, p):
        self.log(f"mfglib channel {p[0]}")
        self.mfg_channel = p[0]
        return bytes((EMBER_SUCCESS,))

    def h_mfg_power(self, p):
        mode, power = struct.unpack_from("<Hb", p)
        self.log(f"mfglib power {power} mode {mode}")
        self.mfg_power = power
        return bytes((EMBER_SUCCESS,))

    def h_mfg_get_channel(self, p):
        return bytes((getattr(self, "mfg_channel", 11),))

    def h_mfg_get_power(self, p):
        return struct.pack("<b", getattr(self, "mfg_power", 3))

    def h_mfg_send(self, p):
        n = p[0]
        frame = bytes(p[1:1 + n])
        if len(frame) != n or not self.mfg_on:
            return bytes((0x01,))  # EMBER_ERR_FATAL
        self.log(f"mfglib packet length {n} {frame[:-2].hex()}")
        if self.mfg_echo:
            self.callbacks.append((0x8E, bytes((0xFF, 0xD8, n)) + frame))
        return bytes((EMBER_SUCCESS,))


HANDLERS = {
    0x00: (Ezsp.h_version, "version"),
    0x02: (Ezsp.h_add_endpoint, "addEndpoint"),
    0x05: (Ezsp.h_empty, "nop"),
    0x10: (Ezsp.h_ok, "setConcentrator"),
    0x13: (Ezsp.h_xncp, "getXncpInfo"),
    0x15: (Ezsp.h_manufacturer, "setManufacturerCode"),
    0x17: (Ezsp.h_network_init, "networkInit"),
    0x18: (Ezsp.h_network_state, "networkState"),
    0x22: (Ezsp.h_permit_joining, "permitJoining"),
    0x26: (Ezsp.h_get_eui64, "getEui64"),
    0x27: (Ezsp.h_get_node_id, "getNodeId"),
    0x28: (Ezsp.h_get_network_parameters, "getNetworkParameters"),
    0x2A: (Ezsp.h_ok, "clearBindingTable"),
    0x34: (Ezsp.h_send_unicast, "sendUnicast"),
    0x36: (Ezsp.h_send_broadcast, "sendBroadcast"),
    0x38: (Ezsp.h_send_multicast, "sendMulticast"),
    0x41: (Ezsp.h_mtorr, "sendManyToOneRouteRequest"),
    0x47: (Ezsp.h_custom_frame, "customFrame"),
    0x49: (Ezsp.h_random, "getRandomNumber"),
    0x52: (Ezsp.h_get_config, "getConfigurationValue"),
    0x53: (Ezsp.h_set_config, "setConfigurationValue"),
    0x55: (Ezsp.h_set_policy, "setPolicy"),
    0x56: (Ezsp.h_get_policy, "getPolicy"),
    0x5A: (Ezsp.h_set_source_route, "setSourceRoute"),
    0x63: (Ezsp.h_get_multicast, "getMulticastTableEntry"),
    0x64: (Ezsp.h_set_multicast, "setMulticastTableEntry"),
    0x6A: (Ezsp.h_get_key, "getKey"),
    0x68: (Ezsp.h_set_initial_security_state, "setInitialSecurityState"),
    0x1E: (Ezsp.h_form_network, "formNetwork"),
    0x20: (Ezsp.h_leave_network, "leaveNetwork"),
    0x60: (Ezsp.h_lookup_node_id, "lookupNodeIdByEui64"),
    0x61: (Ezsp.h_lookup_eui64, "lookupEui64ByNodeId"),
    0x6B: (Ezsp.h_clear_transient_keys, "clearTransientLinkKeys"),
    0xB1: (Ezsp.h_clear_key_table, "clearKeyTable"),
    0xAF: (Ezsp.h_add_transient_key, "addTransientLinkKey"),
    0x81: (Ezsp.h_echo, "echo"),
    0xAA: (Ezsp.h_get_value, "getValue"),
    0xAB: (Ezsp.h_set_value, "setValue"),
    0xE2: (Ezsp.h_empty, "gpSinkTableClearAll"),
    0xFD: (Ezsp.h_radio_parameters, "getRadioParameters"),
    0x8F: (Ezsp.h_launch_bootloader, "launchStandaloneBootloader"),
    0x83: (Ezsp.h_mfg_start, "mfglibStart"),
    0x84: (Ezsp.h_mfg_end, "mfglibEnd"),
    0x89: (Ezsp.h_mfg_send, "mfglibSendPacket"),
    0x8A: (Ezsp.h_mfg_channel, "mfglibSetChannel"),
    0x8C: (Ezsp.h_mfg_power, "mfglibSetPower"),
    0x8B: (Ezsp.h_mfg_get_channel, "mfglibGetChannel"),
    0x8D: (Ezsp.h_mfg_get_power, "mfglibGetPower"),
}


# Radio, neighbours and counters.
def _neighbors(self):
    if not hasattr(self, "neighbors"):
        self.neighbors = []  # (node id, average LQI, printed EUI-64)
    return self.neighbors


def _counters(self):
    if not hasattr(self, "counters"):
        self.counters = [0] * 40
    return self.counters


def h_set_radio_power(self, p):
    self.net.tx_power = struct.unpack_from("<b", p)[0]
    self.log(f"radio power {self.net.tx_power}")
    return bytes((EMBER_SUCCESS,))


def h_set_radio_channel(self, p):
    if not 11 <= p[0] <= 26:
        self.log(f"radio channel {p[0]} refused")
        return bytes((0x8A,))  # PHY_INVALID_CHANNEL
    self.net.channel = p[0]
    self.log(f"radio channel {p[0]}")
    return bytes((EMBER_SUCCESS,))


def h_neighbor_count(self, p):
    return bytes((len(_neighbors(self)),))


def h_get_neighbor(self, p):
    table = _neighbors(self)
    if p[0] >= len(table):
        return bytes((0x03,)) + bytes(14)  # NOT_FOUND
    node, lqi, eui = table[p[0]]
    return bytes((EMBER_SUCCESS,)) + struct.pack("<HBBBB", node, lqi, 1, 1, 3) + bytes.fromhex(eui)[::-1]


def h_read_counters(self, p):
    return struct.pack("<40H", *_counters(self))


def h_read_and_clear_counters(self, p):
    out = struct.pack("<40H", *_counters(self))
    self.counters = [0] * 40
    self.log("counters cleared")
    return out


Ezsp.h_set_radio_power = h_set_radio_power
Ezsp.h_set_radio_channel = h_set_radio_channel
HANDLERS.update({
    0x99: (h_set_radio_power, "setRadioPower"),
    0x9A: (h_set_radio_channel, "setRadioChannel"),
    0x7A: (h_neighbor_count, "neighborCount"),
    0x79: (h_get_neighbor, "getNeighbor"),
    0xF1: (h_read_counters, "readCounters"),
    0x65: (h_read_and_clear_counters, "readAndClearCounters"),
})


# Active scans: the networks around, answered as networkFound callbacks, then scanComplete.
def _networks_around(self):
    if not hasattr(self, "networks_around"):
        self.networks_around = []  # (PAN id, channel, LQI, RSSI)
    return self.networks_around


def h_start_scan(self, p):
    stype, mask, duration = struct.unpack_from("<BIB", p)
    self.log(f"scan type {stype} mask 0x{mask:08x} duration {duration}")
    if stype == 1:
        for pan, channel, lqi, rssi in _networks_around(self):
            if mask & (1 << channel):
                net = struct.pack("<BH", channel, pan) + bytes(8) + bytes((1, 2, 0))
                self.callbacks.append((0x1B, net + struct.pack("<Bb", lqi, rssi)))
    self.callbacks.append((0x1C, bytes((0, EMBER_SUCCESS))))
    return bytes((EMBER_SUCCESS,))


HANDLERS[0x1A] = (h_start_scan, "startScan")


def h_get_transient_key_entry(self, p):
    keys = list(self.transient_keys.items())
    if p[0] >= len(keys):
        return bytes((0xB1,)) + bytes(32)  # INDEX_OUT_OF_RANGE
    eui, key = keys[p[0]]
    timeout_s = self.config.get(0x36, 300)
    return bytes((EMBER_SUCCESS,)) + bytes.fromhex(eui)[::-1] + key + struct.pack("<II", 0, timeout_s * 1000)


HANDLERS[0x6D] = (h_get_transient_key_entry, "getTransientKeyTableEntry")
