#!/usr/bin/env python3
"""The phone app's side of the SoftAP configuration, written from the published exchange alone.

Frames are LAN 3.5 frames: 00 00 66 99 | 00 00 | seq | cmd | len (12 + n + 16), big-endian | nonce 12 |
AES-128-GCM ciphertext n | tag 16 | 00 00 99 66; the 14 bytes after the head are the additional
data; the key is the MD5 of the frame-key text the app shares with the gateway. Frames from the
gateway start their plaintext with a 32-bit little-endian return code.

  --info                wait for one command 17 broadcast on UDP 6667 and print its JSON
  --udp                 send the configuration (command 20) to UDP 6669
  --tls 6668|7001       connect TCP to the port and be the TLS server over it (Debian's
                        openssl s_server -nocert -psk behind socat): 6668 takes --ap-psk (its
                        identity is "psk_identity"), 7001 the key PBKDF2-HMAC-SHA256(--seed,
                        --uuid, 1024, 37 bytes) with identity --uuid; prints every frame received
                        as "cmd ret text"
  --cmd N               command to send (20 default; 31 for the 4G token request)
  --len-field N         write N into the length field (a malformed frame)
  --bad-key             seal with another key (a frame the gateway cannot open)
  --repeat N            send the frame N times

The token is the pairing text: region (2), pairing token (8), registration key (up to 4), as
`tools/cloud/cloud token` prints it; the gateway refuses a text shorter than region and token.

Example against a PC run (the SoftAP server on its own address, "softap_address" 127.0.176.1):
  tools/softap_phone/softap_phone.py --gw 127.0.176.1 --udp --ssid home --pwd secret --token $(tools/cloud/cloud token)
"""
import argparse
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

HEAD = b"\x00\x00\x66\x99"
TAIL = b"\x00\x00\x99\x66"
KEY_TEXT = "Qn5Lw8Rt2Yp6Vc3M"


def frame(key, seq, cmd, plain, len_field=None):
    nonce = os.urandom(12)
    length = 12 + len(plain) + 16
    hdr = b"\x00\x00" + struct.pack(">III", seq, cmd, length if len_field is None else len_field)
    ct = AESGCM(key).encrypt(nonce, plain, hdr)
    return HEAD + hdr + nonce + ct + TAIL


def read_frames(key, data):
    """Every whole frame in data: (cmd, ret, text), and what is left over."""
    out = []
    while len(data) >= 22:
        i = data.find(HEAD)
        if i < 0:
            return out, b""
        data = data[i:]
        (length,) = struct.unpack(">I", data[14:18])
        if len(data) < length + 22:
            break
        hdr, body, tail = data[4:18], data[18:18 + length], data[18 + length:22 + length]
        data = data[22 + length:]
        if tail != TAIL:
            continue
        (cmd,) = struct.unpack(">I", hdr[6:10])
        plain = AESGCM(key).decrypt(body[:12], body[12:], hdr)
        ret = struct.unpack("<I", plain[:4])[0] if len(plain) >= 4 else -1
        out.append((cmd, ret, plain[4:].decode(errors="replace")))
    return out, data


def info(key, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 6667))
    s.settimeout(timeout)
    data, _ = s.recvfrom(512)
    frames, _ = read_frames(key, data)
    for cmd, ret, text in frames:
        if cmd == 17:
            print(json.dumps(json.loads(text)))
            return 0
    return 1


def derived_psk(args):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=37, salt=args.uuid.encode(),
                      iterations=1024).derive(args.seed.encode())


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def tls(args, key, payloads):
    if not shutil.which("openssl") or not shutil.which("socat"):
        print("softap_phone: openssl or socat absent", file=sys.stderr)
        return 77
    if args.tls == 7001:
        psk, ident = derived_psk(args), args.uuid
    else:
        psk, ident = args.ap_psk.encode(), "psk_identity"
    port = free_port()
    srv = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-nocert", "-psk",
                            psk.hex(), "-psk_identity", ident, "-tls1_2", "-cipher",
                            "ECDHE-PSK-AES128-CBC-SHA256", "-quiet", "-naccept", "1"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    relay = subprocess.Popen(["socat", "TCP:%s:%d" % (args.gw, args.tls), "TCP:127.0.0.1:%d" % port],
                             stderr=subprocess.DEVNULL)
    time.sleep(1.5)  # the gateway's handshake over the relay
    try:
        for p in payloads:
            srv.stdin.write(p)
            srv.stdin.flush()
            time.sleep(0.3)
    except BrokenPipeError:
        print("softap_phone: the TLS session ended", file=sys.stderr)
    os.set_blocking(srv.stdout.fileno(), False)
    data, deadline = b"", time.time() + args.wait
    while time.time() < deadline:
        try:
            chunk = srv.stdout.read()
        except BlockingIOError:
            chunk = None
        if chunk:
            data += chunk
        time.sleep(0.1)
    frames, _ = read_frames(key, data)
    for cmd, ret, text in frames:
        print("%d %d %s" % (cmd, ret, text))
    relay.kill()
    srv.kill()
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--gw", default="127.0.0.1")
    ap.add_argument("--ssid", default="home")
    ap.add_argument("--pwd", default="")
    ap.add_argument("--token", default="")
    ap.add_argument("--key-text", default=KEY_TEXT)
    ap.add_argument("--info", action="store_true")
    ap.add_argument("--udp", action="store_true")
    ap.add_argument("--tls", type=int, choices=(6668, 7001))
    ap.add_argument("--ap-psk", default="")
    ap.add_argument("--uuid", default="")
    ap.add_argument("--seed", default="")
    ap.add_argument("--cmd", type=int, default=20)
    ap.add_argument("--len-field", type=int)
    ap.add_argument("--bad-key", action="store_true")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--wait", type=float, default=2.0)
    ap.add_argument("--print-psk", action="store_true", help="print the 7001 key (hex) and end")
    args = ap.parse_args()
    if args.print_psk:
        print(derived_psk(args).hex())
        return 0
    key = hashlib.md5(args.key_text.encode()).digest()
    if args.info:
        return info(key, args.wait)
    body = {"ssid": args.ssid, "passwd": args.pwd, "token": args.token} if args.cmd != 31 else {"token": args.token}
    seal = hashlib.md5(b"another key text").digest() if args.bad_key else key
    payloads = [frame(seal, i + 1, args.cmd, json.dumps(body).encode(), args.len_field) for i in range(args.repeat)]
    if args.udp:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for p in payloads:
            s.sendto(p, (args.gw, 6669))
            time.sleep(0.2)
        return 0
    if args.tls:
        return tls(args, key, payloads)
    ap.print_help()
    return 2


if __name__ == "__main__":
    sys.exit(main())
