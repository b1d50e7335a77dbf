#!/usr/bin/env python3
"""Simulated Zigbee NCP: ASH in the NCP role on an openpty() pair, EZSP v7 by frame id.

Run as a program it prints "PTY <path>" and takes commands on standard input, one a line:
  bad_crc N | nak N | lost_ack N | invalid N   the next N frames: sent with a bad CRC / NAKed /
                                               dropped unacknowledged / answered invalidCommand(0x31)
  error CODE       send ERROR(CODE) and stay FAILED until an RST
  reset            send an unasked RSTACK (power-on) and forget the version exchange
  bytewise on|off  write one byte at a time
  loss PERCENT     drop that share of frames both ways
  silent [SECONDS]  answer nothing until the host sends RST; with SECONDS: hear nothing at all
                   (RST included) for that long
  hangup SECONDS   close the pty (the host's line reads EIO and hangs up) and open a new one
                   SECONDS later, as a restarted NCP on the same --link path (gone meanwhile)
  packet_buffers N the most packet buffers the NCP accepts (configuration id 0x01)
  aps_limit N      retried unicasts in flight the NCP takes (APS_UNICAST_MESSAGE_COUNT, 0x03;
                   default 10): one more is refused with 0x72 until a messageSentHandler
  aps_ack_delay S  seconds from a retried unicast to its messageSentHandler and the device's
                   answers (default 0.01)
  xncp VERSION     the XNCP firmware version the NCP reports (getXncpInfo)
  permit SECONDS   open the network for joining as the host's permitJoining does (0 closes)
  zoo list | join NAME | leave NAME | place NAME | set NAME EP CLUSTER ATTR VALUE | enroll NAME
      | frames NAME | learn NAME [HEX] | irattr NAME | join MODEL --count N
                   the simulated devices (tools/ncp_sim/zoo.py with the OTA client "ota", the
                   translated dimmers "trdimmer" and "trans", the IR blaster "ir" of ir_blaster.py): join the network, leave it, count as joined before this run
                   (no join callbacks), change a value at the device (it reports), ask for IAS
                   enrolment, show received frames, make the blaster send a learnt code or report
                   its IR code version; generated devices MODEL-001 to MODEL-N of one zoo model
                   join at once (those already joined stay as they are)
  zoo adopt --from DIR
                   the joined devices of another simulator's state folder become this one's (their
                   EUI-64s and values); they answer once this NCP runs their network (the same PAN
                   id, extended PAN id and network key), as devices do after a coordinator swap
  zoo image NAME VERSION PATH | version NAME | hold NAME BYTES
                   an OTA upgrade file for an OTA device (its manufacturer code and image type, that
                   file version) written to PATH; the device's running version and its fetch; its
                   next fetch stops once it has BYTES bytes (once: a new offer fetches from 0)
  zoo lockstate NAME | child FATHER ADDR PID
                   a lock's exchange state (no keys); a father announces a child (hex address)
  zoo press NAME EP
                   a key of a scene switch ("scene", zoo.py's scene_switch) pressed: its key
                   command from endpoint EP, the same frame at every press
  bootloader_launch STATUS        the status launchStandaloneBootloader answers (0 enters it)
  bootloader_banner N             the bootloader prints N banner bytes without its prompt, then
                                  starts the application again
  bootloader_cut N                the next upload is cancelled after N blocks
  mfglib_echo on|off              RF test frames sent come back as a peer's (mfglibRxHandler)
  quit
Each command is answered "ok" (or "error <reason>") on standard output once it is applied.
A blank NCP holds no network: networkInit answers NOT_JOINED (0x93) until the host forms one.
With --state DIR the network and the devices are kept in DIR/ncp-state.json (an NCP keeps its
network in flash; what the host's frames change is written off the line's loop, at most once a
second, a command's change before its answer, everything when the simulator ends) and the same
commands are taken on the socket DIR/control.sock (tools/ncp_sim/ncp).
"""

import argparse
import collections
import json
import os
import random
import select
import termios
import threading
import time
import tty

import ash
import control_socket
import bootloader
import ezsp
import ir_blaster
import lock_sim
import zoo
import zoo_reliable
import zoo_rex

BAUD = {termios.B9600: 9600, termios.B19200: 19200, termios.B38400: 38400,
        termios.B57600: 57600, termios.B115200: 115200, termios.B230400: 230400}
T_RX_ACK = 0.4  # the NCP's retransmission timer
TX_K = 5  # DATA frames the NCP sends ahead of the host's ACKs (callbacks wait while the host's nRdy holds them off)
T_REMOTE_NOTRDY = 1.0  # how long the host's last nRdy holds callbacks back
T_TX_ACK_DELAY = 0.02  # how long a standalone ACK waits for a DATA frame to carry it instead
ACK_TIMEOUTS = 4


LOG_MAX = 4 * 1024 * 1024  # the log is rotated at this size: LOG into LOG.1, the one before dropped
LINES_KEPT = 20000  # log lines kept in memory for the tests
SAVE_PERIOD = 1.0  # s between two writes of the state file from the line's loop


def log_stamp(t=None):
    """A log line's time: UTC, to the millisecond, as the gateway's log under run.sh has it."""
    t = time.time() if t is None else t
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % (int(t * 1000) % 1000)


class NcpSim:
    def __init__(self, log_path=None, baud=115200, seed=1, lights=0, log_max=LOG_MAX, eui_prefix=None):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.pty = os.ttyname(self.slave)
        self.baud = baud
        self.log_path, self.log_max = log_path, log_max
        self.log_file = open(log_path, "a", buffering=1) if log_path else None
        self.frame_times = None
        self.read_at = 0.0
        self.log_size = self.log_file.tell() if self.log_file else 0
        self.lines = collections.deque(maxlen=LINES_KEPT)
        self.lock = threading.RLock()
        self.rand = random.Random(seed)
        self.net = ezsp.Network()
        self.ezsp = ezsp.Ezsp(self.net, self.log)
        # The rex lock's session constant is the firmware's: a run gives its own (NCP_SIM_REX_CONST).
        rex = zoo_rex.devices(os.environ.get("NCP_SIM_REX_CONST", "").encode())
        self.zoo = {d.name: d for d in zoo.zoo() + zoo_reliable.devices() + rex + zoo.lights(lights)}
        self.zoo.update({d.name: d for d in lock_sim.zoo_locks(self.net)})
        blaster = ir_blaster.IrBlaster()
        self.zoo[blaster.name] = blaster
        ota = zoo.ota_device()
        self.zoo[ota.name] = ota
        for extra in (zoo.trans_dimmer(), zoo.trans_light(), zoo.scene_switch()):
            self.zoo[extra.name] = extra
        # A gateway's own devices: its prefix replaces the first six digits of every EUI-64 (and of
        # the coordinator's, until a kept network says otherwise), so that the devices of several
        # simulators differ.
        self.eui_prefix = eui_prefix
        if eui_prefix:
            for d in self.zoo.values():
                self._own_eui(d)
            self.net.eui64 = bytes.fromhex(eui_prefix + self.net.eui64.hex()[6:])
        self.adopted = {}  # name -> {"home": network the device belongs to}, see `zoo adopt`
        self.ezsp.on_network_up = self._place_adopted
        self.deframer = ash.Deframer()
        self.faults = {"bad_crc": 0, "nak": 0, "lost_ack": 0}
        self.loss = 0
        self.bytewise = False
        self.silent = False
        self.deaf_until = 0.0  # monotonic time until which nothing is heard or sent
        self.link = None  # the --link path, made again for each new pty
        self.failed = None  # ERROR code while FAILED
        self.connected = False
        self._reset_ash()
        self.boot = None  # the standalone bootloader while it runs
        self.boot_opts = {"banner": 0, "cut": None}
        self.stop_flag = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        # The line's loop only asks for the state file: the writer thread writes it, so that a slow
        # disk's sync never holds the line (a real NCP answers while its flash is written). Each
        # snapshot is numbered; one older than the file's is not written.
        self.save_wanted = threading.Event()
        self.save_lock = threading.Lock()
        self.saved_gen = self.snap_gen = 0
        self.writer = threading.Thread(target=self._write_saves, daemon=True)

    # -- control -------------------------------------------------------------------------
    def start(self):
        self.thread.start()
        self.writer.start()
        return self

    def stop(self):
        self.stop_flag = True
        self.save_wanted.set()
        for t in (self.thread, self.writer):
            if t.is_alive():
                t.join(2)
        if getattr(self, "control", None):
            self.control.close()
        self.drop_link()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except (OSError, TypeError):
                pass

    def command(self, line):
        words = line.split()
        if not words:
            return "ok"
        with self.lock:
            w = words[0]
            if w in self.faults:
                self.faults[w] = int(words[1]) if len(words) > 1 else 1
            elif w == "invalid":
                self.ezsp.invalid_left = int(words[1]) if len(words) > 1 else 1
            elif w == "error":
                code = int(words[1], 0)
                self.failed = code
                self.connected = False
                self.log(f"tx ERROR 0x{code:02x}")
                self._write(ash.error_frame(code))
            elif w == "reset":
                self._reset_ash()
                self.ezsp.reset()
                self.log("tx RSTACK 0x02 (unasked)")
                self._write(ash.rstack_frame(0x02))
            elif w == "bytewise":
                self.bytewise = len(words) < 2 or words[1] == "on"
            elif w == "loss":
                self.loss = int(words[1])
            elif w == "inject":
                # inject <frame id> <parameters in hex>: a callback frame queued as the NCP's own
                fid = int(words[1], 0)
                params = bytes.fromhex("".join(words[2:]))
                self.ezsp.callbacks.append((fid, params))
                self.log(f"inject 0x{fid:02x} {len(params)} bytes")
            elif w == "device":
                # device <node> <ep>:<profile>:<device>:<in,..>:<out,..> ...: a node that answers
                # the interview's ZDO requests
                eps = []
                for spec in words[2:]:
                    ep, profile, device, ins, outs = spec.split(":")
                    eps.append((int(ep, 0), int(profile, 0), int(device, 0),
                                [int(c, 0) for c in ins.split(",") if c],
                                [int(c, 0) for c in outs.split(",") if c]))
                self.ezsp.add_device(int(words[1], 0), eps)
            elif w == "network":
                # network <state> [nwk_fc]: the network state the NCP reports and its frame counter
                self.ezsp.net.state = int(words[1], 0)
                if len(words) > 2:
                    self.ezsp.net.nwk_fc = int(words[2], 0)
            elif w == "permit":
                # permit <seconds>: open the network for joining as permitJoining would (0 closes)
                self.ezsp.h_permit_joining(bytes((int(words[1], 0) & 0xFF,)))
            elif w == "unicast_reply":
                # unicast_reply <EmberStatus>: the status sendUnicast answers (not 0: nothing is sent)
                self.ezsp.unicast_reply = int(words[1], 0)
            elif w == "unicast_status":
                # unicast_status <EmberStatus>: the status messageSent reports for the next unicasts
                self.ezsp.unicast_status = int(words[1], 0)
            elif w == "node_eui":
                # node_eui <node> <EUI-64>: a node of the network, found by lookupNodeIdByEui64
                self.ezsp.node_euis[words[2].lower()] = int(words[1], 0)
            elif w == "transient_key":
                # transient_key <EUI-64> <key hex>: ok when the NCP holds exactly that key for it
                held = self.ezsp.transient_keys.get(words[1].lower())
                if held != bytes.fromhex(words[2]):
                    return "error transient key " + ("differs" if held else "missing")
            elif w == "silent" and len(words) > 1:
                secs = float(words[1])
                self.deaf_until = time.monotonic() + secs
                self.log(f"silent for {secs:g} s")
            elif w == "silent":
                self.silent = True
                self.log("silent until RST")
            elif w == "hangup":
                self._hangup(float(words[1]))
            elif w == "zoo":
                answer = self._zoo_command(words[1:])
                self.save()
                return answer
            elif self._startup_command(w, words):
                pass
            elif self._radio_command(w, words):
                pass
            else:
                return f"error unknown command {w}"
        return "ok"

    # -- the line: its other end closed, and a new pty as a restarted NCP --------------------
    def _hangup(self, secs):
        # The path goes with the line, as an unplugged adapter's device does: left pointing at the
        # closed pty, it would name the next pty any other program opens (the lowest free number).
        self.drop_link()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self.master = self.slave = None
        self.log(f"line closed for {secs:g} s")
        threading.Timer(secs, self._line_open).start()

    def _line_open(self):
        with self.lock:
            if self.stop_flag:
                return
            self.master, self.slave = os.openpty()
            tty.setraw(self.master)
            tty.setraw(self.slave)
            self.pty = os.ttyname(self.slave)
            self.deframer = ash.Deframer()
            self._reset_ash()
            self.ezsp.reset()
            self.connected = False
            self.failed = None
            self.silent = False
            self.make_link()
            self.log(f"line open again on {self.pty}")

    def drop_link(self):
        if self.link and os.path.islink(self.link) and os.readlink(self.link) == self.pty:
            os.unlink(self.link)

    def make_link(self):
        if not self.link:
            return
        tmp = self.link + ".new"
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        os.symlink(self.pty, tmp)
        os.replace(tmp, self.link)

    def _own_eui(self, dev, prefix=None):
        prefix = prefix or self.eui_prefix
        if prefix:
            dev.eui64 = prefix + dev.eui64[6:]
        return dev

    @staticmethod
    def _home_of(net_state):
        return (net_state.get("pan_id"), net_state.get("ext_pan"), net_state.get("network_key"))

    def _place_adopted(self):
        """The network is up: adopted devices whose network it is answer again (as devices do after a
        coordinator swap); the others stay away."""
        here = self._home_of(self.net.kept())
        for name, a in self.adopted.items():
            dev = self.zoo.get(name)
            if dev is None:
                continue
            if tuple(a["home"]) == here:
                dev.joined = True
                self.ezsp.zoo[dev.node] = dev
                self.ezsp.node_euis[dev.eui64] = dev.node
                self.log(f"zoo {name} back in its network")
            elif self.ezsp.zoo.get(dev.node) is dev:
                del self.ezsp.zoo[dev.node]
                self.ezsp.node_euis.pop(dev.eui64, None)
                dev.joined = False

    def adopt(self, folder):
        """The joined devices of another simulator's state (their EUI-64s, values and network)
        become this simulator's; they answer once its NCP runs their network."""
        with open(os.path.join(folder, "ncp-state.json")) as f:
            st = json.load(f)
        home = self._home_of(st.get("network", {}))
        prefix = st.get("eui_prefix")
        taken = []
        for name, dst in st.get("devices", {}).items():
            if not dst.get("joined"):
                continue
            model = st.get("generated", {}).get(name)
            try:
                dev = zoo.generated(model, int(name.rsplit("-", 1)[1], 10)) if model else self.zoo.get(name)
            except (KeyError, ValueError, IndexError):
                dev = None
            if dev is None:
                continue
            old = self.zoo.get(name)
            if old is not None and self.ezsp.zoo.get(old.node) is old:
                del self.ezsp.zoo[old.node]
                self.ezsp.node_euis.pop(old.eui64, None)
            if model:
                dev = zoo.generated(model, int(name.rsplit("-", 1)[1], 10))
            zoo.device_restore(dev, dst)
            dev.eui64 = (prefix or "00158d") + dev.eui64[6:]
            dev.joined = False
            self.zoo[name] = dev
            self.adopted[name] = {"home": list(home)}
            taken.append(name)
        if self.net.state == 2:
            self._place_adopted()
        self.ezsp.dirty = True
        return taken

    # -- state file: the network and the devices survive a restart of the simulator ---------------
    def load(self, path):
        self.state_path = path
        try:
            with open(path) as f:
                st = json.load(f)
        except FileNotFoundError:
            return
        self.net.restore(st.get("network", {}))
        for name, model in st.get("generated", {}).items():
            try:
                d = zoo.generated(model, int(name.rsplit("-", 1)[1], 10))
            except (KeyError, ValueError, IndexError):
                continue
            if d.name == name:
                self.zoo[name] = self._own_eui(d)
        self.adopted = {n: a for n, a in st.get("adopted", {}).items() if n in self.zoo}
        for name, dst in st.get("devices", {}).items():
            dev = self.zoo.get(name)
            if dev is None:
                continue
            zoo.device_restore(dev, dst)
            if "eui64" in dst:
                dev.eui64 = dst["eui64"]
            if dev.joined and name not in self.adopted:
                self.ezsp.zoo[dev.node] = dev
                self.ezsp.node_euis[dev.eui64] = dev.node

    def _snapshot(self):
        """(number, text) of the state now; the caller holds the lock."""
        self.ezsp.dirty = False
        st = {"network": self.net.kept(),
              "devices": {n: dict(zoo.device_state(d), eui64=d.eui64) for n, d in self.zoo.items()},
              "generated": {n: d.model for n, d in self.zoo.items() if getattr(d, "model", None)},
              "eui_prefix": self.eui_prefix, "adopted": self.adopted}
        self.snap_gen += 1
        return self.snap_gen, json.dumps(st)

    def _write_state(self, gen, text):
        path = getattr(self, "state_path", None)
        if not path:
            return
        with self.save_lock:
            if gen <= self.saved_gen:
                return
            tmp = path + ".tmp"
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)  # it holds the network key
            with os.fdopen(fd, "w") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
            self.saved_gen = gen

    def save(self):
        """Writes the state file now (the network and the devices)."""
        with self.lock:
            gen, text = self._snapshot()
        self._write_state(gen, text)

    def _write_saves(self):
        # At most one snapshot a second: each holds the line's loop while it is taken.
        while True:
            self.save_wanted.wait()
            if self.stop_flag:
                return
            self.save_wanted.clear()
            with self.lock:
                gen, text = self._snapshot()
            self._write_state(gen, text)
            deadline = time.monotonic() + SAVE_PERIOD
            while not self.stop_flag and time.monotonic() < deadline:
                time.sleep(0.05)

    def serve_control(self, path):
        """Commands over a Unix socket, one line each, answered as on standard input."""
        self.control = control_socket.serve(path, self.command, lambda: self.stop_flag)

    def _zoo_command(self, words):
        if not words:
            return "error zoo: no command"
        if words[0] == "list":
            return "ok " + " ".join(f"{d.name}:0x{d.node:04x}:{d.eui64}:{'joined' if d.joined else 'off'}"
                                    for d in self.zoo.values())
        if words[0] == "join" and "--count" in words:
            return self._zoo_join_series(words)
        if words[0] == "adopt":
            if len(words) != 3 or words[1] != "--from":
                return "error zoo: adopt --from DIR (another simulator's state folder)"
            try:
                return "ok " + " ".join(self.adopt(words[2]))
            except (OSError, ValueError) as e:
                return f"error zoo: {e}"
        dev = self.zoo.get(words[1]) if len(words) > 1 else None
        if dev is None:
            return "error zoo: no such device"
        try:
            if words[0] == "join":
                if not self.ezsp.joining_open():
                    return "error zoo: the network is not open for joining"
                self.ezsp.zoo_join(dev)
            elif words[0] == "leave":
                self.ezsp.zoo_left(dev)
            elif words[0] == "place":
                # a device that joined before this run: in the network, without a join's callbacks
                dev.joined = True
                self.ezsp.zoo[dev.node] = dev
                self.ezsp.node_euis[dev.eui64] = dev.node
            elif words[0] == "set":
                ep, cluster, attr = (int(x, 0) for x in words[2:5])
                value = words[5]
                value = value if value.startswith('"') else int(value, 0)
                for f in dev.set(ep, cluster, attr, value.strip('"') if isinstance(value, str) else value):
                    self.ezsp.zoo_send(dev, f)
            elif words[0] == "learn" and isinstance(dev, ir_blaster.IrBlaster):
                for f in dev.learnt(bytes.fromhex(words[2]) if len(words) > 2 else None):
                    self.ezsp.zoo_send(dev, f)
            elif words[0] == "irattr" and isinstance(dev, ir_blaster.IrBlaster):
                self.ezsp.zoo_send(dev, dev.attribute_report())
            elif words[0] == "press":
                # press NAME EP: a key of a scene switch pressed
                self.ezsp.zoo_send(dev, dev.press(int(words[2], 0)))
            elif words[0] == "enroll":
                self.ezsp.zoo_send(dev, dev.enroll_request(int(words[2], 0) if len(words) > 2 else 1))
            elif words[0] == "lockstate" and hasattr(dev, "lock"):
                # What the lock holds of its exchange, without any key.
                lk = dev.lock
                dyn = "none" if lk.dynamic_ok is None else ("ok" if lk.dynamic_ok else "bad")
                return "ok session=%s dynamic=%s errors=%d" % ("yes" if lk.session else "no", dyn, len(lk.errors))
            elif words[0] == "child" and hasattr(dev, "add_child"):
                # child NAME ADDR PID: the father announces a child (2-byte address in hex).
                self.ezsp.zoo_send(dev, dev.add_child(bytes.fromhex(words[2]), words[3]))
            elif words[0] == "image" and isinstance(dev, zoo.OtaDevice):
                # image NAME VERSION PATH: an OTA upgrade file for the device, of that file version.
                version, size = int(words[2], 0), 2000
                with open(words[3], "wb") as f:
                    f.write(zoo.ota_image(dev.manufacturer_code, dev.image_type, version, size))
                return f"ok {words[3]}: manufacturer 0x{dev.manufacturer_code:04x}, image type " \
                       f"0x{dev.image_type:04x}, version 0x{version:08x}, {size} bytes of image"
            elif words[0] == "hold" and isinstance(dev, zoo.OtaDevice):
                dev.hold = int(words[2], 0)
            elif words[0] == "version" and isinstance(dev, zoo.OtaDevice):
                fetching = f", fetching 0x{dev.offer[0]:08x}: {len(dev.image)} of {dev.offer[1]} bytes" if dev.offer else ""
                return f"ok 0x{dev.version:08x}{fetching}"
            elif words[0] == "frames":
                return "ok " + " | ".join(f"0x{f[0]:04x} 0x{f[1]:04x} {f[2]}/{f[3]} {f[4].hex()}"
                                          for f in dev.frames)
            else:
                return f"error zoo: unknown command {words[0]}"
        except (ValueError, KeyError, IndexError) as e:
            return f"error zoo: {e}"
        return "ok"

    def _zoo_join_series(self, words):
        """zoo join MODEL --count N: devices MODEL-001 to MODEL-N of one zoo model join at once;
        those of them already joined are left as they are, so that a series can grow in steps."""
        try:
            i = words.index("--count")
            model, n = words[1], int(words[i + 1], 0)
            if i != 2 or len(words) != 4 or not 1 <= n <= zoo.GENERATED_MAX:
                raise ValueError
        except (ValueError, IndexError):
            return f"error zoo: join MODEL --count N (N from 1 to {zoo.GENERATED_MAX})"
        if not self.ezsp.joining_open():
            return "error zoo: the network is not open for joining"
        try:
            devs = [self.zoo.get(f"{model}-{k:03d}") or self._own_eui(zoo.generated(model, k))
                    for k in range(1, n + 1)]
        except KeyError as e:
            return f"error zoo: {e}"
        for d in devs:
            self.zoo[d.name] = d
            if not d.joined:
                self.ezsp.zoo_join(d)
        return "ok"

    def _radio_command(self, w, words):
        """The radio's tables: neighbours and counters; False for a word that is not one."""
        if w == "neighbor":
            # neighbor <node> <average LQI> <EUI-64>: an entry of the coordinator's neighbour table
            ezsp._neighbors(self.ezsp).append((int(words[1], 0), int(words[2], 0), words[3].lower()))
        elif w == "network_around":
            # network_around <PAN id> <channel> <LQI> <RSSI>: a network an active scan finds
            ezsp._networks_around(self.ezsp).append(tuple(int(x, 0) for x in words[1:5]))
        elif w == "counter":
            # counter <index> <value>: one of the NCP's 40 counters
            ezsp._counters(self.ezsp)[int(words[1], 0)] = int(words[2], 0)
        else:
            return False
        return True

    def _startup_command(self, w, words):
        """Settings of the NCP's start-up answers; False for a word that is not one."""
        if w == "packet_buffers":
            self.ezsp.max_packet_buffers = int(words[1], 0)
        elif w == "aps_limit":
            self.ezsp.config[0x03] = int(words[1], 0)
        elif w == "aps_ack_delay":
            self.ezsp.aps_ack_delay = float(words[1])
        elif w == "xncp":
            self.net.xncp_version = int(words[1], 0)
        elif w == "mfglib_echo":
            self.ezsp.mfg_echo = len(words) < 2 or words[1] == "on"
        elif w == "bootloader_launch":
            self.ezsp.launch_status = int(words[1], 0)
        elif w == "bootloader_banner":
            self.boot_opts["banner"] = int(words[1], 0)
        elif w == "bootloader_cut":
            self.boot_opts["cut"] = int(words[1], 0)
        else:
            return False
        return True

    def _boot_bytes(self, data):
        """Bytes while the bootloader runs; back to the application after its run choice."""
        out = self.boot.feed(data)
        if out:
            os.write(self.master, out)
        if self.boot.run:
            self.boot = None
            self.deframer = ash.Deframer()
            self._reset_ash()
            self.ezsp.reset()
            self.connected = False
            self.log("application started")

    def _boot_enter(self):
        """Enters the bootloader once the launch answer is on the line (no ACK is awaited)."""
        if self.ezsp.launch_pending and not self.outq:
            self.ezsp.launch_pending = False
            self.unacked = []
            self.boot = bootloader.Bootloader(self.log, self.boot_opts["banner"], self.boot_opts["cut"])
            self.boot_opts = {"banner": 0, "cut": None}
            self.log("bootloader started")

    def log(self, text):
        line = f"{log_stamp()} {text}\n"
        self.lines.append(text)
        with self.lock:
            self._log_write(line)

    def _log_write(self, line):
        if self.log_file:
            if self.log_max and self.log_size + len(line) > self.log_max and self.log_size:
                self.log_file.close()
                os.replace(self.log_path, self.log_path + ".1")
                self.log_file = open(self.log_path, "a", buffering=1)
                self.log_size = 0
            self.log_file.write(line)
            self.log_size += len(line)

    # -- ASH, NCP role ---------------------------------------------------------------------
    def _reset_ash(self):
        self.tx_frm = 0
        self.rx_ack = 0  # next frame number expected from the host
        self.reject = False
        self.outq = []  # EZSP frames waiting to go out
        self.unacked = []  # (frm, ezsp) in flight, oldest first
        self.sent_at = 0.0  # when the oldest frame in flight went out
        self.timeouts = 0
        self.ack_due = None  # when an ACK owed to the host goes out alone
        self.held_until = 0.0  # callbacks wait until then: the host's ACK or NAK carried nRdy

    def _line_speed(self):
        try:
            attrs = termios.tcgetattr(self.slave)
            return BAUD.get(attrs[4], 0)
        except termios.error:
            return 0

    def _write(self, data):
        if self.master is None or time.monotonic() < self.deaf_until:
            return
        if self.bytewise:
            for i in range(len(data)):
                os.write(self.master, data[i:i + 1])
                time.sleep(0.0005)
        else:
            os.write(self.master, data)

    def _drop(self):
        return self.loss and self.rand.randrange(100) < self.loss

    def _send_data(self, frm, payload, retx):
        bad = False
        if self.faults["bad_crc"]:
            self.faults["bad_crc"] -= 1
            bad = True
        self.ack_due = None  # the frame's ackNum acknowledges the host's frames
        what = f"tx DATA frm {frm} ack {self.rx_ack}{' reTx' if retx else ''}{' bad-crc' if bad else ''}"
        if self._drop():
            self.log(what + " (lost)")
            return
        self.log(what)
        self._write(ash.data_frame(frm, self.rx_ack, retx, payload, bad))

    def _resend_all(self):
        """Go-back-N: every frame in flight again, oldest first."""
        self.sent_at = time.monotonic()
        for frm, payload in self.unacked:
            self._send_data(frm, payload, True)

    def _send_ack(self):
        self.ack_due = None
        if self._drop():
            self.log(f"tx ACK {self.rx_ack} (lost)")
            return
        self.log(f"tx ACK {self.rx_ack}")
        self._write(ash.ack_frame(self.rx_ack))

    def _send_nak(self):
        self.log(f"tx NAK {self.rx_ack}")
        self._write(ash.nak_frame(self.rx_ack))

    def _take_ack(self, ack):
        """ackNum names the next frame the host expects: every frame in flight before it is done."""
        if not self.unacked:
            return
        n = (ack - self.unacked[0][0]) & 7
        if 0 < n <= len(self.unacked):
            del self.unacked[:n]
            self.timeouts = 0
            self.sent_at = time.monotonic()

    def _take_nrdy(self, nrdy):
        """The host's ACK and NAK frames say whether it takes callbacks: nRdy holds them for
        T_REMOTE_NOTRDY after the last frame that carried it, a frame without it ends the hold."""
        held = self._holding()
        if nrdy:
            self.held_until = time.monotonic() + T_REMOTE_NOTRDY
            if not held:
                self.log("callbacks held (nRdy)")
        elif held:
            self.held_until = 0.0
            self.log("callbacks resumed (nRdy clear)")

    def _holding(self):
        if self.held_until and time.monotonic() >= self.held_until:
            self.held_until = 0.0
            self.log(f"callbacks resumed ({T_REMOTE_NOTRDY:g} s without nRdy)")
        return self.held_until > 0.0

    def _pump(self):
        """Sends queued frames while fewer than TX_K are in flight; runs the retransmission timer."""
        self.ezsp.tick()
        if self.unacked and time.monotonic() - self.sent_at > T_RX_ACK:
            self.timeouts += 1
            if self.timeouts >= ACK_TIMEOUTS:
                self.failed = 0x51
                self.connected = False
                self.log("tx ERROR 0x51 (ACK time-outs)")
                self._write(ash.error_frame(0x51))
                return
            self._resend_all()
        while len(self.unacked) < TX_K:
            if not self.outq and self.ezsp.callbacks and not self._holding():
                fid, params = self.ezsp.callbacks.pop(0)
                self.outq.append(ezsp.Ezsp.build(self.last_seq, 0x80 | ezsp.FC_ASYNC_CALLBACK, fid,
                                                 params, self.extended))
            if not self.outq:
                break
            if not self.unacked:
                self.sent_at = time.monotonic()
            frame = (self.tx_frm, self.outq.pop(0))
            self.unacked.append(frame)
            self.tx_frm = (self.tx_frm + 1) & 7
            self._send_data(frame[0], frame[1], False)
        if self.ack_due is not None and time.monotonic() >= self.ack_due:
            self._send_ack()

    def _on_frame(self, raw):
        kind, f = ash.parse(raw)
        if kind is None:
            self.log(f"rx bad frame ({f})")
            if self.connected and not self.reject:
                self.reject = True
                self._send_nak()
            return
        if kind == "RST":
            self.log("rx RST")
            self.silent = False
            self.failed = None
            self._reset_ash()
            self.ezsp.reset()
            self.connected = True
            self.log("tx RSTACK 0x0b")
            self._write(ash.rstack_frame(0x0B))
            return
        if self.silent:
            self.log(f"rx {kind} (silent)")
            return
        if self.failed is not None:
            self.log(f"rx {kind} while FAILED")
            self._write(ash.error_frame(self.failed))
            return
        if not self.connected:
            self.log(f"rx {kind} before RST")
            return
        if kind in ("ACK", "NAK"):
            self.log(f"rx {kind} {f['ack']}{' nRdy' if f['nrdy'] else ''}")
            self._take_nrdy(f["nrdy"])
            self._take_ack(f["ack"])
            if kind == "NAK" and self.unacked and self.unacked[0][0] == f["ack"]:
                self._resend_all()
            return
        self._take_ack(f["ack"])
        self.log(f"rx DATA frm {f['frm']} ack {f['ack']}{' reTx' if f['retx'] else ''}")
        if self._drop():
            self.log("  (lost)")
            return
        if f["frm"] != self.rx_ack:
            if f["retx"]:
                self._send_ack()
            elif not self.reject:
                self.reject = True
                self._send_nak()
            return
        if self.faults["lost_ack"]:
            self.faults["lost_ack"] -= 1
            self.log("  (dropped: lost ACK)")
            return
        if self.faults["nak"]:
            self.faults["nak"] -= 1
            self._send_nak()
            return
        self.rx_ack = (self.rx_ack + 1) & 7
        self.reject = False
        # As an NCP does, the ACK rides on the answer's DATA frame when that goes out in time.
        if self.ack_due is None:
            self.ack_due = time.monotonic() + T_TX_ACK_DELAY
        seq, _, fid, params, ext = ezsp.Ezsp.split(f["ezsp"])
        self.last_seq, self.extended = seq, ext
        if self.frame_times:
            # A sendUnicast (0x34) also names its destination: type, then the node id.
            dest = f" 0x{params[1] | params[2] << 8:04x}" if fid == 0x34 and len(params) >= 3 else ""
            self.frame_times.write(f"{self.read_at:.6f} 0x{fid:02x}{dest}\n")
        self.outq.append(self.ezsp.handle(f["ezsp"]))

    def _run(self):
        self.last_seq, self.extended = 0, False
        while not self.stop_flag:
            master = self.master
            if master is None:  # the line is closed until it opens again
                time.sleep(0.02)
                continue
            try:
                wait = 0.02
                if self.ack_due is not None:
                    wait = min(wait, max(0.0, self.ack_due - time.monotonic()))
                r, _, _ = select.select([master], [], [], wait)
            except (OSError, ValueError):
                continue  # closed under us by a hangup
            with self.lock:
                if self.master is None:
                    continue
                if r:
                    try:
                        data = os.read(self.master, 4096)
                    except OSError:
                        data = b""
                    self.read_at = time.time()
                    if data and time.monotonic() < self.deaf_until:
                        self.log(f"rx {len(data)} bytes (silent)")
                        data = b""
                    if data and not self.boot and self._line_speed() != self.baud:
                        self.log(f"rx {len(data)} bytes at the wrong speed, ignored")
                        data = b""
                    for b in data:
                        if self.boot:
                            self._boot_bytes(bytes((b,)))
                            continue
                        raw = self.deframer.push(b)
                        if raw:
                            self._on_frame(raw)
                if self.boot:
                    continue
                if self.connected and not self.silent and self.failed is None and time.monotonic() >= self.deaf_until:
                    self._pump()
                    self._boot_enter()
                if self.ezsp.dirty:
                    self.ezsp.dirty = False
                    self.save_wanted.set()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--log", help="log of frames (UTC times), rotated into LOG.1 at --log-max bytes")
    ap.add_argument("--log-max", type=int, default=LOG_MAX, help="size of the log that rotates it (0: never)")
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--link", help="also make this path a symbolic link to the pty")
    ap.add_argument("--serve", action="store_true", help="no commands on standard input: run until SIGTERM")
    ap.add_argument("--state", help="folder of the state file (network and devices) and the control socket")
    ap.add_argument("--lights", type=int, default=0, help="further on/off lights bulk0, bulk1, ... in the zoo")
    ap.add_argument("--eui-prefix", help="six hex digits that begin every EUI-64 of this simulator (one per gateway)")
    ap.add_argument("--frame-times", help="file of one line per EZSP command frame from the host: the wall-clock "
                                          "time its last byte was read (s, microseconds), its frame id and, for "
                                          "a sendUnicast, its destination node id")
    args = ap.parse_args()
    if args.eui_prefix is not None and (len(args.eui_prefix) != 6 or
                                        any(c not in "0123456789abcdefABCDEF" for c in args.eui_prefix)):
        ap.error("--eui-prefix takes six hex digits")
    sim = NcpSim(args.log, args.baud, args.seed, args.lights, args.log_max,
                 args.eui_prefix.lower() if args.eui_prefix else None)
    if args.frame_times:
        sim.frame_times = open(args.frame_times, "a", buffering=1)
    if args.state:
        os.makedirs(args.state, exist_ok=True)
        sim.load(os.path.join(args.state, "ncp-state.json"))
        sim.serve_control(os.path.join(args.state, "control.sock"))
    sim.link = args.link
    sim.start()
    sim.make_link()
    print(f"PTY {sim.pty}", flush=True)
    control_socket.run(args.serve, sim.command)
    sim.stop()
    if args.state:
        with sim.lock:
            sim.save()


if __name__ == "__main__":
    main()
