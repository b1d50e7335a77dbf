#!/usr/bin/env python3
"""Several gateways of one home on one LAN, in network namespaces, and a sniffer of their cluster
traffic. Needs root; run it inside a network namespace of its own (scripts/netns-run), which it
treats as its root: nothing outside it is touched.

  cluster_netns.py hub [FD]
      starts the hub namespace (a process that sleeps in it) with the bridge br0 up; prints its pid.
      With FD, the read end of a pipe whose write end the caller keeps and never writes to, the
      hub's process reads that pipe instead and ends at its end: with the caller, even a killed one.
  cluster_netns.py join HUB_PID GW_PID NAME ADDR
      a veth pair: one end into the gateway's namespace (by its process id) as eth0 with ADDR/24,
      lo up; the other end into the hub namespace, on the bridge.
  cluster_netns.py sniff HUB_PID IFACE SECONDS
      reads every UDP datagram to 6681 (master confirmations) and 6667 (keep-alives, presence)
      passing the hub's port IFACE and prints one JSON line each: {"port", "src", "dst", "text"}.
  cluster_netns.py capture HUB_PID IFACE PORT SECONDS
      prints every UDP datagram to PORT passing IFACE as it is: {"port", "src", "dst", "hex"}.

Frames, as the gateways speak them, under frame key 2 (the MD5 digest of the fixed seed):
  6681: 3.x with a return code: 00 00 55 AA, seq, cmd 19, len, ret, AES-128-ECB payload
        (PKCS#7), CRC-32, 00 00 AA 55;
  6667: the same 3.x form, or 3.5: 00 00 66 99, 2 reserved, seq, cmd, len, 12-byte nonce,
        AES-128-GCM ciphertext and tag (the 14 bytes after the head as additional data),
        00 00 99 66, whose plaintext starts with a 4-byte return code.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lan_peer import ecb_decrypt, frame_key2  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402


def sh(*args):
    subprocess.run(list(args), check=True)


def ns(pid, *args):
    sh("nsenter", "-t", str(pid), "-n", *args)


def hub(hold_fd=None):
    # Its output goes nowhere: the caller reads this program's output to its end.
    if hold_fd is None:
        argv, stdin = ["unshare", "--net", "--", "sleep", "100000"], subprocess.DEVNULL
    else:
        argv, stdin = ["unshare", "--net", "--", "cat"], hold_fd
    p = subprocess.Popen(argv, start_new_session=True, stdin=stdin, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    if hold_fd is not None:
        os.close(hold_fd)
    for _ in range(100):
        if os.readlink("/proc/%d/ns/net" % p.pid) != os.readlink("/proc/self/ns/net"):
            break
        time.sleep(0.02)
    ns(p.pid, "ip", "link", "set", "lo", "up")
    ns(p.pid, "ip", "link", "add", "br0", "type", "bridge")
    ns(p.pid, "ip", "link", "set", "br0", "up")
    print(p.pid, flush=True)
    return 0


def join(hub_pid, gw_pid, name, addr):
    gw_end, hub_end = "g" + name, "h" + name
    sh("ip", "link", "add", gw_end, "type", "veth", "peer", "name", hub_end)
    sh("ip", "link", "set", hub_end, "netns", str(hub_pid))
    sh("ip", "link", "set", gw_end, "netns", str(gw_pid))
    ns(hub_pid, "ip", "link", "set", hub_end, "master", "br0")
    ns(hub_pid, "ip", "link", "set", hub_end, "up")
    ns(gw_pid, "ip", "link", "set", "lo", "up")
    ns(gw_pid, "ip", "link", "set", gw_end, "name", "eth0")
    ns(gw_pid, "ip", "addr", "add", addr + "/24", "brd", "+", "dev", "eth0")
    ns(gw_pid, "ip", "link", "set", "eth0", "up")
    ns(gw_pid, "ip", "route", "add", "default", "dev", "eth0")
    return 0


def text_of(payload):
    key = frame_key2()
    if payload[:4] == b"\x00\x00\x55\xaa" and payload[-4:] == b"\x00\x00\xaa\x55":
        _seq, _cmd, length = struct.unpack(">III", payload[4:16])
        body = payload[16:16 + length - 8]  # ret, payload, CRC before the tail
        plain = ecb_decrypt(key, body[4:])
    elif payload[:4] == b"\x00\x00\x66\x99" and payload[-4:] == b"\x00\x00\x99\x66":
        length = struct.unpack(">I", payload[14:18])[0]
        nonce = payload[18:30]
        ct = payload[30:18 + length]
        plain = AESGCM(key).decrypt(nonce, ct, payload[4:18])
    else:
        return None
    # The text behind the return code, up to its NUL.
    start = plain.find(b"{")
    return plain[start:].split(b"\x00", 1)[0].decode() if start >= 0 else None


def sniff(iface, seconds, capture_port=None):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
    s.bind((iface, 0))
    s.settimeout(0.5)
    end = time.monotonic() + float(seconds)
    while time.monotonic() < end:
        try:
            frame = s.recv(65535)
        except socket.timeout:
            continue
        if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
            continue
        ihl = (frame[14] & 15) * 4
        src = socket.inet_ntoa(frame[26:30])
        dst = socket.inet_ntoa(frame[30:34])
        udp = 14 + ihl
        dport = struct.unpack(">H", frame[udp + 2:udp + 4])[0]
        if capture_port is not None:
            if dport == capture_port:
                ulen = struct.unpack(">H", frame[udp + 4:udp + 6])[0]
                payload = frame[udp + 8:udp + ulen]
                print(json.dumps({"port": dport, "src": src, "dst": dst, "hex": payload.hex()}), flush=True)
            continue
        if dport not in (6681, 6667):
            continue
        try:
            text = text_of(frame[udp + 8:])
        except Exception:  # a frame this reader cannot open is reported as such
            text = None
        print(json.dumps({"port": dport, "src": src, "dst": dst, "text": text}), flush=True)
    return 0


def main():
    cmd = sys.argv[1]
    if cmd == "hub":
        return hub(int(sys.argv[2]) if len(sys.argv) > 2 else None)
    if cmd == "join":
        return join(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
    if cmd in ("sniff", "capture"):
        # Runs itself inside the hub's namespace.
        if os.environ.get("CLUSTER_SNIFF_IN_HUB") != "1":
            env = dict(os.environ, CLUSTER_SNIFF_IN_HUB="1")
            return subprocess.run(["nsenter", "-t", sys.argv[2], "-n", sys.executable, __file__] + sys.argv[1:],
                                  env=env).returncode
        if cmd == "capture":
            return sniff(sys.argv[3], sys.argv[5], int(sys.argv[4]))
        return sniff(sys.argv[3], sys.argv[4])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
