#!/usr/bin/env python3
"""LAN peer of the gateway: a phone's LAN control client and presence listener.

Frames (3.5): head 00 00 66 99, 2 reserved bytes, seq, cmd, len (big-endian 32-bit), a 12-byte
nonce, AES-128-GCM ciphertext and its 16-byte tag (the 14 bytes after the head as additional
data), tail 00 00 99 66. The presence broadcast on UDP 6667 is under frame key 2; TCP 6668 frames
are under the LAN preset key (HKDF-SHA256 of uuid, authkey, "lan-preset") before activation, the
local key for the handshake (commands 3, 4, 5) and the session key after it.

  lan_peer.py discover [--timeout S]                 print presence broadcasts
  lan_peer.py control HOST --local-key K --dps JSON  handshake, then one control command
  lan_peer.py session HOST --local-key K             a session held open: one command a line
  lan_peer.py vectors                                check the primitives against public vectors
  lan_peer.py scenario ...                           the test's scripted run (lines on stdin/stdout)
  lan_peer.py crowded --host H --local-key K         the same for a table held full by idle clients
  lan_peer.py engr-discover [--timeout S]            the engineering agent's "3.3" broadcasts
  lan_peer.py engr-query [HOST] [--port P]           ask the agent directly (default 127.0.0.1:6668)
  lan_peer.py engr-scenario ...                      the engineering tool's scripted run

Engineering mode (the installer's tool): 3.x frames, head 00 00 55 AA, seq, type, len, a return
code from the gateway, the payload as AES-128-ECB with PKCS#7 padding (app key 3 before the user
bind, the local key after it), CRC-32 and tail 00 00 AA 55.
"""
import argparse
import hashlib
import hmac
import json
import os
import select
import socket
import struct
import sys
import time
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HEAD35 = b"\x00\x00\x66\x99"
TAIL35 = b"\x00\x00\x99\x66"
TCP_PORT = 6668
UDP_PORT = 6667
# The built-in seeds of the fixed keys, shared by every gateway and peer of this system.
FRAME_KEY_SEED = b"kora_lan_net_svr"
APP_KEY_SEED = b"kora_lan_app_key"


def frame_key2(seed=FRAME_KEY_SEED):
    return hashlib.md5(seed).digest()


def app_key3(seed=APP_KEY_SEED):
    return hashlib.md5(seed).digest()


def preset_key(uuid, authkey):
    return HKDF(algorithm=hashes.SHA256(), length=16, salt=uuid.encode(), info=b"lan-preset").derive(authkey.encode())


def pack35(key, seq, cmd, payload, reserved=b"\x00\x00"):
    hdr = reserved + struct.pack(">III", seq, cmd, len(payload) + 28)
    nonce = bytes(b % 255 for b in os.urandom(12))
    ct = AESGCM(key).encrypt(nonce, payload, hdr)
    return HEAD35 + hdr + nonce + ct + TAIL35


class FrameError(Exception):
    pass


def unpack35(key, frame):
    if len(frame) < 50 or frame[:4] != HEAD35 or frame[-4:] != TAIL35:
        raise FrameError("head or tail")
    seq, cmd, ln = struct.unpack(">III", frame[6:18])
    if ln < 28 or ln + 22 != len(frame):
        raise FrameError("length")
    plain = AESGCM(key).decrypt(frame[18:30], frame[30:-4], frame[4:18])
    return seq, cmd, plain


def session_key(local_key, rand_a, rand_b):
    x = bytes(a ^ b for a, b in zip(rand_a, rand_b))
    return AESGCM(local_key[:16]).encrypt(rand_a[:12], x, None)[:16]


def cloud_local_key(cloud_state, dev_id):
    """The local key the local cloud handed gateway dev_id at activation (its state file), as the
    phone app has it from the cloud."""
    try:
        with open(os.path.join(cloud_state, "state.json")) as f:
            devices = json.load(f).get("devices", {})
    except (OSError, ValueError) as e:
        raise FrameError("the cloud's state in %s: %s" % (cloud_state, e))
    for d in devices.values():
        if d.get("devId") == dev_id and d.get("localKey"):
            return d["localKey"].encode()
    raise FrameError("the cloud knows no local key of %s" % dev_id)


def cloud_holders(cloud_state, cid):
    """The device ids of the gateways the local cloud has sub-device cid bound at (its state
    file); None when the state cannot be read."""
    try:
        with open(os.path.join(cloud_state, "state.json")) as f:
            devices = json.load(f).get("devices", {})
    except (OSError, ValueError):
        return None
    return sorted(d.get("devId") for d in devices.values() if cid in (d.get("sub_bound") or {}))


_last_msg_number = 0


def msg_number(now=None):
    """The message number of a control command: the gateway refuses one that is not above the
    last it took from the same source (a replay), for as long as it runs, so a new one is never
    below an earlier one. The seconds (24 bits, as the time of earlier tools) and 1/256 s below
    them, so that two commands of one second stay in order (a process of this tool takes longer
    than 1/256 s to start); within one process each number is above the one before."""
    global _last_msg_number
    now = time.time() if now is None else now
    n = ((int(now) & 0xFFFFFF) << 8) | min(255, int((now % 1) * 256))
    if _last_msg_number < n or _last_msg_number - n > 1 << 31:  # a wrap of the 24-bit seconds
        _last_msg_number = n
    else:
        _last_msg_number = (_last_msg_number + 1) & 0xFFFFFFFF
    return _last_msg_number


def return_code(plain):
    """The return code at the head of a frame to a client (32-bit little-endian)."""
    return int.from_bytes(plain[:4], "little")


def envelope35(msg_no, body):
    """The LAN "3.5" envelope of a control command: version, four zero bytes, the message number,
    the source word 1, then the JSON with its zero byte."""
    return b"3.5" + b"\x00" * 4 + struct.pack(">I", msg_no) + b"\x00\x00\x00\x01" + body.encode() + b"\x00"


def next_frame(conn, head, len_off, extra, timeout):
    """The next whole frame on conn (a socket with a .buf of bytes held): the frame starting with
    head whose length is the big-endian word at len_off plus extra; None on time-out, 'eof' when
    the other side closed."""
    end = time.monotonic() + timeout
    while True:
        i = conn.buf.find(head)
        if i >= 0 and len(conn.buf) >= i + len_off + 4:
            ln = struct.unpack(">I", conn.buf[i + len_off:i + len_off + 4])[0] + extra
            if len(conn.buf) >= i + ln:
                frame, conn.buf = conn.buf[i:i + ln], conn.buf[i + ln:]
                return frame
        left = end - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([conn.sock], [], [], left)
        if not r:
            return None
        try:
            data = conn.sock.recv(4096)
        except ConnectionError:
            return "eof"
        if not data:
            return "eof"
        conn.buf += data


class Session:
    """One TCP session; frames split across segments are completed from a buffer."""

    def __init__(self, host, key, port=TCP_PORT, timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.key = key
        self.seq = 0
        self.buf = b""

    def send(self, cmd, payload=b"", seq=None, key=None, one_byte=False):
        if seq is None:
            self.seq += 1
            seq = self.seq
        frame = pack35(key or self.key, seq, cmd, payload)
        if one_byte:
            for i in range(len(frame)):
                self.sock.sendall(frame[i:i + 1])
                time.sleep(0.002)
        else:
            self.sock.sendall(frame)
        return frame

    def send_raw(self, data):
        self.sock.sendall(data)

    def recv(self, timeout=3.0, key=None):
        """(seq, cmd, plaintext), None on time-out, or 'eof' when the gateway closed."""
        f = next_frame(self, HEAD35, 14, 22, timeout)
        return unpack35(key or self.key, f) if isinstance(f, bytes) else f

    def closed(self, timeout=3.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r = self.recv(timeout=end - time.monotonic())
            if r == "eof":
                return True
        return False

    def handshake(self, local_key, hmac_ok=True, between=None):
        """Commands 3, 4 and 5; between() runs after the gateway's command 4, before command 5."""
        rand_a = os.urandom(16)
        self.send(3, rand_a, key=local_key)
        r = self.recv(key=local_key)
        if not isinstance(r, tuple) or r[1] != 4:
            raise FrameError("no command 4: %r" % (r,))
        plain = r[2]
        if len(plain) != 52 or plain[:4] != b"\x00" * 4:
            raise FrameError("command 4 plaintext %s" % plain.hex())
        rand_b = plain[4:20]
        if not all(c in b"0123456789abcdef" for c in rand_b):
            raise FrameError("random B %r" % rand_b)
        want = hmac.new(local_key, rand_a, hashlib.sha256).digest()
        if plain[20:52] != want:
            raise FrameError("HMAC of random A")
        if between:
            between()
        mac = hmac.new(local_key, rand_b, hashlib.sha256).digest()
        if not hmac_ok:
            mac = bytes(b ^ 0xFF for b in mac)
        self.send(5, mac, key=local_key)
        self.key = session_key(local_key, rand_a, rand_b)
        return self.key

    def close(self):
        self.sock.close()


def listen_broadcast(timeout=8.0, key=None, want=None):
    """The next presence broadcast's JSON (as an ordered list of pairs and the dict) for which
    want(dict) holds; None on time-out."""
    key = key or frame_key2()
    for data in _datagrams(timeout):
        try:
            seq, cmd, plain = unpack35(key, data)
        except Exception:
            continue
        if cmd != 19 or plain[:4] != b"\x00" * 4:
            continue
        pairs = json.loads(plain[4:].decode(), object_pairs_hook=lambda p: p)
        d = dict(pairs)
        if want is None or want(d):
            return pairs, d, plain
    return None


def _datagrams(timeout):
    """The datagrams that reach UDP port 6667 within timeout seconds."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("", UDP_PORT))
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            r, _, _ = select.select([s], [], [], end - time.monotonic())
            if not r:
                break
            yield s.recvfrom(2048)[0]
    finally:
        s.close()


def vectors():
    """Public vectors for the primitives this peer uses; prints one line per failure."""
    bad = []

    def check(name, got, want):
        if got != want:
            bad.append("%s: %s != %s" % (name, got, want))

    check("crc32", "%08X" % zlib.crc32(b"123456789"), "CBF43926")
    # RFC 4231 test case 2.
    check("hmac-sha256", hmac.new(b"Jefe", b"what do ya want for nothing?", hashlib.sha256).hexdigest(),
          "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")
    # RFC 5869 test case 1.
    okm = HKDF(algorithm=hashes.SHA256(), length=42, salt=bytes(range(13)),
               info=bytes(range(0xf0, 0xfa))).derive(b"\x0b" * 22)
    check("hkdf", okm.hex(), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")
    # SP 800-38A F.1.1 ECB-AES128.
    e = Cipher(algorithms.AES(bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")), modes.ECB()).encryptor()
    check("aes-ecb", (e.update(bytes.fromhex("6bc1bee22e409f96e93d7e117393172a")) + e.finalize()).hex(),
          "3ad77bb40d7a3660a89ecaf32466ef97")
    # GCM test case 2 (McGrew and Viega).
    check("aes-gcm", AESGCM(b"\x00" * 16).encrypt(b"\x00" * 12, b"\x00" * 16, None).hex(),
          "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf")
    # The frame layout: an empty frame is 50 bytes with len 28, and its header is authenticated.
    k = frame_key2()
    f = pack35(k, 1, 9, b"")
    check("empty frame", (len(f), struct.unpack(">I", f[14:18])[0]), (50, 28))
    g = bytearray(f)
    g[10] ^= 1
    try:
        unpack35(k, bytes(g))
        bad.append("flipped header byte accepted")
    except Exception:
        pass
    check("round trip", unpack35(k, pack35(k, 5, 7, b"abc"))[2], b"abc")
    for line in bad:
        print(line)
    return not bad


HEAD3 = b"\x00\x00\x55\xaa"
TAIL3 = b"\x00\x00\xaa\x55"


def ecb_encrypt(key, data):
    pad = 16 - len(data) % 16
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(data + bytes([pad]) * pad) + e.finalize()


def ecb_decrypt(key, data, unpad=True):
    d = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    p = d.update(data) + d.finalize()
    return p[:-p[-1]] if unpad and p and 1 <= p[-1] <= 16 else p


def pack3(seq, typ, payload, ret=None):
    """A 3.x frame: without ret the tool's request form ("3.3"), with ret the gateway's."""
    body = (struct.pack(">I", ret) if ret is not None else b"") + payload
    head = HEAD3 + struct.pack(">III", seq, typ, len(body) + 8)
    crc = struct.pack(">I", zlib.crc32(head + body))
    return head + body + crc + TAIL3


class Tool:
    """The installer's tool on one TCP connection: frames from the gateway carry a return code."""

    def __init__(self, host, port=TCP_PORT, timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, seq, typ, payload=b"", one_byte=False, garbage=b""):
        f = garbage + pack3(seq, typ, payload)
        if one_byte:
            for i in range(len(f)):
                self.sock.sendall(f[i:i + 1])
                time.sleep(0.002)
        else:
            self.sock.sendall(f)

    def recv(self, timeout=3.0):
        """(seq, type, ret, payload, whole frame), None on time-out, 'eof' when closed."""
        f = next_frame(self, HEAD3, 12, 16, timeout)
        if not isinstance(f, bytes):
            return f
        if f[-4:] != TAIL3 or struct.unpack(">I", f[-8:-4])[0] != zlib.crc32(f[:-8]):
            raise FrameError("tail or CRC of a 3.x frame")
        seq, typ, _, ret = struct.unpack(">IIII", f[4:20])
        return seq, typ, ret, f[20:-8], f

    def close(self):
        self.sock.close()


ENGR_TYPE_HEARTBEAT = 9


def listen_engr_broadcast(timeout=12.0, key=None):
    key = key or frame_key2()
    for data in _datagrams(timeout):
        if data[:4] != HEAD3 or len(data) < 44:
            continue
        seq, typ, ln, ret = struct.unpack(">IIII", data[4:20])
        if typ != 19 or ret != 0:
            continue
        text = ecb_decrypt(key, data[20:-8])
        return json.loads(text.decode(), object_pairs_hook=lambda p: p)
    return None


def engr_not_found(timeout):
    """What it means that no "3.3" broadcast came, in plain words."""
    return ("no broadcast: no engineering broadcast (UDP %d, \"3.3\") came within %g s. The agent "
            "broadcasts every 5 s, only in engineering mode (in normal mode LAN control broadcasts "
            "\"3.5\": `lan_peer.py discover`), only while at most 9 tools are connected, and never from "
            "a 127. address: in a loopback-only namespace it sends none, though it answers on "
            "127.0.0.1:%d; ask it there with `lan_peer.py engr-query 127.0.0.1`. Otherwise this host "
            "is not on the gateway's network (or namespace)." % (UDP_PORT, timeout, TCP_PORT))


def engr_query(host, port=TCP_PORT, timeout=3.0):
    """Asks the engineering agent at host:port directly: a heartbeat (type 9), which it answers
    with one. (True, {"host", "port", "answer", "ret"}) or (False, what went wrong, in words)."""
    where = "%s:%d" % (host, port)
    try:
        t = Tool(host, port, timeout=timeout)
    except OSError as e:
        return False, ("no engineering agent at %s: the connection failed (%s). The agent listens only "
                       "in engineering mode, on TCP %d of every address of its namespace (on a PC only in "
                       "a network namespace of its own)." % (where, e.strerror or e, TCP_PORT))
    try:
        t.send(1, ENGR_TYPE_HEARTBEAT)
        r = t.recv(timeout)
    except (OSError, FrameError) as e:
        r = e
    finally:
        t.close()
    if isinstance(r, tuple) and r[1] == ENGR_TYPE_HEARTBEAT:
        return True, {"host": host, "port": port, "answer": "heartbeat", "ret": r[2]}
    normal = "; in normal mode this port serves LAN control's \"3.5\" frames (`lan_peer.py control`), " \
             "not the engineering agent"
    if r is None:
        why = "no 3.x answer within %g s%s" % (timeout, normal)
    elif r == "eof":
        why = "it closed the connection (the agent takes at most 10 tools at once)%s" % normal
    elif isinstance(r, tuple):
        why = "it answered type %d, not the heartbeat" % r[1]
    else:
        why = "its answer is no 3.x frame (%s)" % r
    return False, "no engineering agent answered at %s: %s." % (where, why)


def engr_scenario(args):
    d = Driver()
    host = args.host
    app_key = app_key3()

    step = d.step

    def bcast():
        pairs = listen_engr_broadcast()
        if not pairs:
            return False, "no broadcast"
        b = dict(pairs)
        keys = [k for k, _ in pairs]
        want = ["ip", "gwId", "active", "ablilty", "encrypt", "productKey", "version", "token"]
        return keys == want and b["version"] == "3.3" and b["active"] == 0 and b["gwId"] == args.uuid, json.dumps(pairs)

    step("engr_broadcast", bcast)
    t = Tool(host)

    def heartbeat():
        t.send(77, 9, garbage=b"\x01\x02\x03")
        r = t.recv()
        return isinstance(r, tuple) and r[:4] == (0, 9, 0, b"") and len(r[4]) == 28, repr(r)

    step("engr_heartbeat", heartbeat)

    def one_byte():
        t.send(78, 9, one_byte=True)
        r = t.recv()
        return isinstance(r, tuple) and r[1] == 9, repr(r)

    step("engr_one_byte_segments", one_byte)

    def client_limit():
        more = [Tool(host) for _ in range(9)]  # ten with t
        time.sleep(0.3)
        eleventh = Tool(host)
        r = eleventh.recv(timeout=3.0)
        t.send(79, 9)
        alive = t.recv()
        for m in more + [eleventh]:
            m.close()
        return r == "eof" and isinstance(alive, tuple), "eleventh %r first %r" % (r, alive)

    step("engr_eleventh_client_closed", client_limit)

    def ext():
        t.send(12, 100, ecb_encrypt(app_key, b'{"ask":1}'))
        r = t.recv()
        if not isinstance(r, tuple):
            return False, repr(r)
        got = ecb_decrypt(app_key, r[3])
        echoed = d.ask("EXTREQ")
        return r[:3] == (12, 100, 1) and got == b"no such thing" and echoed == '{"ask":1}', "%r %r %r" % (r[:3], got, echoed)

    step("engr_extension_command", ext)

    def bad_cipher():
        t.send(13, 100, b"\x00" * 15)
        r = t.recv()
        ok = isinstance(r, tuple) and r[:3] == (13, 100, 1) and ecb_decrypt(app_key, r[3]) == b"parse data error"
        return ok, repr(r)

    step("engr_undecryptable_request", bad_cipher)

    def large():
        d.ask("LARGE")
        sizes = []
        for _ in range(3):
            r = t.recv(timeout=5.0)
            if not isinstance(r, tuple):
                return False, "packet %r" % (r,)
            count, num = struct.unpack(">II", r[3][:8])
            sizes.append((len(r[3]) - 8, num, count))
        return sizes == [(1024, 1, 3), (1024, 2, 3), (0, 3, 3)], repr(sizes)

    step("engr_large_send", large)
    t.close()

    local_key = args.local_key.encode()
    t = Tool(host)

    def app_config():
        # The gateway holds an app configuration of 1 MiB (as an older one stored it): a new one of
        # that size is refused and the stored one stays; reading it back brings all of it, far
        # more than one send of the gateway's socket takes.
        n = int(d.ask("OLDCONFIG"))
        old = b'{"a":"' + b"o" * (n - 8) + b'"}'
        t.send(26, 246, ecb_encrypt(app_key, b'{"a":"' + b"n" * (n - 8) + b'"}'))
        r = t.recv(timeout=10.0)
        refused = isinstance(r, tuple) and r[:3] == (26, 246, 1) and \
            ecb_decrypt(app_key, r[3]) == b"download app config error"
        kept = d.ask("CONFIGMD5") == hashlib.md5(old).hexdigest()
        t.send(27, 247)
        r = t.recv(timeout=20.0)
        whole = isinstance(r, tuple) and r[:3] == (27, 247, 0) and ecb_decrypt(app_key, r[3]) == old
        return refused and kept and whole, "refused %s kept %s read whole %s" % (refused, kept, whole)

    step("engr_app_config_bounded_and_read_whole", app_config)

    def unactive_first():
        t.send(20, 249)
        r = t.recv()
        stat = d.ask("STAT")
        ok = isinstance(r, tuple) and r[2] == 1 and ecb_decrypt(app_key, r[3]) == b"gw unactive failed" and stat == "0"
        return ok, "%r stat %s" % (r, stat)

    step("engr_unactive_first_changes_nothing", unactive_first)

    def user_bind():
        t.send(21, 240, ecb_encrypt(app_key, b'{"products":[{"cid":"sub1","pid":"p1"}]}'))
        r = t.recv()
        if not isinstance(r, tuple) or r[2] != 0:
            return False, repr(r)
        got = json.loads(ecb_decrypt(local_key, r[3]))
        t.send(22, 253)
        r2 = t.recv()
        got2 = json.loads(ecb_decrypt(local_key, r2[3])) if isinstance(r2, tuple) else None
        return got == {"channel": 15} and got2 == {"channel": 15}, "%r %r" % (got, got2)

    step("engr_user_bind_channel", user_bind)

    def refusals():
        t.send(23, 12, ecb_encrypt(local_key, b'{"token":"x"}'))
        r = t.recv()
        bind = isinstance(r, tuple) and r[2] == 1 and ecb_decrypt(local_key, r[3]) == b"engineer mode cannot bind"
        t.send(24, 251)
        quiet = t.recv(timeout=1.0) is None
        t.send(25, 242, ecb_encrypt(local_key, b'{"cid":"nosuch"}'))
        r2 = t.recv()
        echo = isinstance(r2, tuple) and r2[2] == 0 and ecb_decrypt(local_key, r2[3]) == b'{"cid":"nosuch"}'
        return bind and quiet and echo, "12 %s 251 %s 242 %r" % (bind, quiet, r2)

    step("engr_bind_refused_ignored_and_delete_echo", refusals)

    def frames_of(typ, timeout=5.0):
        """The next frame of that type; progress notices and others in between are skipped."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r = t.recv(timeout=end - time.monotonic())
            if not isinstance(r, tuple):
                return r
            if r[1] == typ:
                return r
        return None

    def upgrade(md5_ok):
        image = bytes((i * 7) % 251 for i in range(3000))
        md5 = hashlib.md5(image).hexdigest() if md5_ok else "0" * 32
        q = json.dumps({"swVer": "1.2.3", "fileSize": len(image), "fileMd5": md5}).encode()
        t.send(30, 250, ecb_encrypt(local_key, q))
        r = frames_of(250)
        if not isinstance(r, tuple) or r[2] != 0:
            return False, "250 %r" % (r,)
        info = json.loads(ecb_decrypt(local_key, r[3]))
        t.send(31, 230, ecb_encrypt(local_key, b'{"cid":"gw","firmwareType":0}'))
        r = frames_of(230)
        if not isinstance(r, tuple) or r[2] != 0 or r[3] != b"":
            return False, "230 %r" % (r,)
        last = None
        for _ in range(10):
            r = frames_of(231)
            if not isinstance(r, tuple):
                return False, "231 %r" % (r,)
            req = json.loads(ecb_decrypt(local_key, r[3]))
            last = req
            if req["downloadSize"] == 0:
                break
            off, n = req["offset"], req["downloadSize"]
            t.send(40, 231, struct.pack(">I", off) + image[off:off + n])
        status = d.ask("UGRESULT")
        want = "0" if md5_ok else "1"
        ok = last is not None and last["downloadSize"] == 0 and last["offset"] == len(image) and status == want
        return ok, "info %r last %r status %s" % (info, last, status)

    step("engr_upgrade_md5_ok", lambda: upgrade(True))
    step("engr_upgrade_md5_wrong", lambda: upgrade(False))

    def log():
        t.send(50, 254)
        sizes = []
        for _ in range(3):
            r = frames_of(254, timeout=6.0)
            if not isinstance(r, tuple):
                return False, "packet %r" % (r,)
            count, num = struct.unpack(">II", r[3][:8])
            sizes.append((len(r[3]) - 8, num, count))
        gone = d.ask("LOGGONE")
        return sizes == [(1024, 1, 3), (1024, 2, 3), (0, 3, 3)] and gone == "1", "%r gone %s" % (sizes, gone)

    step("engr_log_download", log)
    t.close()
    d.ask("DONE")
    return 0


class Driver:
    """The scripted run's link to the test that hosts the gateway: one request line out, one
    answer line back."""

    def ask(self, line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
        ans = sys.stdin.readline().strip()
        if not ans.startswith("OK"):
            raise RuntimeError("driver answered %r to %r" % (ans, line))
        return ans[2:].strip()

    def result(self, name, ok, detail=""):
        self.ask("RESULT %s %s %s" % ("PASS" if ok else "FAIL", name, detail.replace("\n", " ")))

    def step(self, name, fn):
        """Runs one check, fn() -> (ok, detail); a failed step is reported and the run goes on."""
        try:
            ok, detail = fn()
        except Exception as e:
            ok, detail = False, "%s: %s" % (type(e).__name__, e)
        self.result(name, ok, detail)


def scenario(args):
    d = Driver()
    host = args.host
    local_key = args.local_key.encode()
    order = ["ip", "gwId", "uuid", "active", "ablilty", "encrypt", "productKey", "version", "token", "wf_cfg",
             "clientLink"]

    step = d.step

    def bcast_unactivated():
        r = listen_broadcast()
        if not r:
            return False, "no broadcast"
        pairs, b, _ = r
        keys = [k for k, _ in pairs]
        ok = keys == order and b["gwId"] == args.uuid and b["uuid"] == args.uuid and b["active"] == 0 \
            and b["ip"] == host and b["encrypt"] is True
        return ok, json.dumps(pairs)

    step("broadcast_unactivated", bcast_unactivated)

    def preset():
        s = Session(host, preset_key(args.uuid, args.authkey))
        s.send(9)
        r = s.recv()
        s.close()
        return isinstance(r, tuple) and r[1] == 9 and r[2] == b"\x00" * 4, repr(r)

    step("preset_key_heartbeat", preset)

    d.ask("ACTIVATE")

    def bcast_activated():
        r = listen_broadcast(want=lambda b: b.get("active") == 2)
        if not r:
            return False, "no broadcast with active 2"
        pairs, b, _ = r
        return [k for k, _ in pairs] == order and b["gwId"] == args.dev_id, json.dumps(pairs)

    step("broadcast_activated", bcast_activated)

    main = Session(host, local_key)
    state = {}

    def handshake():
        state["key"] = main.handshake(local_key)
        return True, state["key"].hex()

    step("handshake", handshake)

    def control():
        main.send(7, envelope35(1001, '{"protocol":5,"t":1,"data":{"dps":{"1":true}}}'))
        r = main.recv()
        if not (isinstance(r, tuple) and r[1] == 7 and r[2] == b"\x00" * 4):
            return False, repr(r)
        dp = d.ask("DPCMD")
        return dp.startswith("src=0") and "1:b1" in dp, dp

    step("control_reaches_dp_engine", control)

    def no_dps():
        main.send(7, envelope35(1002, '{"protocol":5,"t":1,"data":{"devId":"x"}}'))
        r = main.recv()
        return isinstance(r, tuple) and r[2] == b"\x01\x00\x00\x00" + b"data format error", repr(r)

    step("data_without_dps", no_dps)

    def reports():
        other = Session(host, local_key)
        time.sleep(0.3)
        d.ask("REPORT")
        r = main.recv()
        o = other.recv(timeout=1.0)
        other.close()
        if not (isinstance(r, tuple) and r[1] == 8 and r[2][:4] == b"\x00" * 4):
            return False, "keyed: %r" % (r,)
        body = r[2][4:]
        ok = body[:3] == b"3.5" and b'"dps"' in body and o is None
        return ok, "keyed %r other %r" % (body[:60], o)

    step("reports_to_keyed_sessions_only", reports)

    def forged():
        bogus = bytearray(pack35(main.key, 1000, 9, b""))
        bogus[-6] ^= 0x55  # the tag no longer verifies
        main.send_raw(bytes(bogus))
        main.send(9)  # the next honest sequence number, below the forged one
        r = main.recv()
        return isinstance(r, tuple) and r[1] == 9, repr(r)

    step("forged_seq_closes_nothing", forged)

    def stray_bytes():
        main.send_raw(b"\x01\x02\x03")
        main.send(9)
        r = main.recv()
        return isinstance(r, tuple) and r[1] == 9, repr(r)

    step("stray_bytes_before_a_frame", stray_bytes)

    def idle_gives_way():
        # The test's gateway takes 8 clients: main and 7 that never start a handshake; the ninth
        # takes the place of the oldest of them, and main keeps its own.
        more = []
        for _ in range(7):
            more.append(Session(host, local_key))
            time.sleep(0.05)
        time.sleep(0.3)
        ninth = Session(host, local_key)
        first_closed = more[0].closed(timeout=3.0)
        ninth.handshake(local_key)
        r9 = beat(ninth)
        others_open = not any(m.closed(timeout=0.2) for m in more[1:])
        for m in more + [ninth]:
            m.close()
        r = beat(main)
        ok = first_closed and others_open and r9[0] and r[0]
        return ok, "oldest closed %s, others open %s, ninth %s, main %s" % (first_closed, others_open, r9[1], r[1])

    step("idle_client_gives_way", idle_gives_way)

    def client_limit():
        # main and 7 more that finish their handshake: the ninth is closed at once.
        more = [Session(host, local_key) for _ in range(7)]
        for m in more:
            m.handshake(local_key)
        time.sleep(0.3)
        ninth = Session(host, local_key)
        closed = ninth.closed(timeout=3.0)
        kept = not any(m.closed(timeout=0.2) for m in more)
        for m in more + [ninth]:
            m.close()
        main.send(9)
        r = main.recv()
        return closed and kept and isinstance(r, tuple), "ninth closed %s, others kept %s, main %r" % (closed, kept, r)

    step("client_over_the_limit_closed", client_limit)

    def one_byte():
        main.send(9, one_byte=True)
        r = main.recv()
        return isinstance(r, tuple) and r[1] == 9, repr(r)

    step("one_byte_segments", one_byte)

    def repeated_seq():
        s = Session(host, local_key)
        s.handshake(local_key)
        s.send(9, seq=3)
        r = s.recv()
        s.send(9, seq=3)
        closed = s.closed()
        s.close()
        return isinstance(r, tuple) and closed, "first %r closed %s" % (r, closed)

    step("repeated_seq_closes", repeated_seq)

    def command_before_handshake():
        # An activated gateway takes only the handshake's commands before a session key: a
        # heartbeat under the local key closes the connection, whatever time is left.
        s = Session(host, local_key)
        s.send(9)
        closed = s.closed()
        s.close()
        return closed, "closed %s" % closed

    step("command_before_handshake_closes", command_before_handshake)

    class ClosedEarly(Exception):
        pass

    def timed_handshake(wait_before, wait_within):
        """A handshake on the gateway's clock held still (only CLOCK moves it, and each move lets
        the timers due fire): it begins wait_before s after the connection and would end
        wait_within s later. (finished, detail)"""
        d.ask("HOLD")
        try:
            s = Session(host, local_key)
            if wait_before:
                d.ask("CLOCK %d" % wait_before)

            def between():
                if wait_within:
                    d.ask("CLOCK %d" % wait_within)
                if wait_before + wait_within >= 5 and s.closed(timeout=8.0):
                    raise ClosedEarly()

            try:
                s.handshake(local_key, between=between)
            except ClosedEarly:
                s.close()
                return False, "closed before command 5"
            except Exception as e:
                s.close()
                return False, "%s: %s" % (type(e).__name__, e)
            r = beat(s)
            s.close()
            return r[0], "heartbeat %s" % r[1]
        finally:
            d.ask("RESUME")

    def handshake_within_limit():
        # 5 s from the connection: a handshake begun at once and ended 4 s after the connection,
        # and one begun only after 4 s of silence, both keep their session.
        a = timed_handshake(0, 4)
        b = timed_handshake(4, 0)
        return a[0] and b[0], "begun at once: %s; after 4 s: %s" % (a[1], b[1])

    step("handshake_within_the_limit", handshake_within_limit)

    def handshake_beyond_limit():
        # Begun at once, still unfinished 6 s after the connection: closed.
        ok, detail = timed_handshake(0, 6)
        r = beat(main)  # main keeps its session (and its idle time starts again)
        return not ok and detail == "closed before command 5" and r[0], "%s, main %s" % (detail, r[1])

    step("handshake_beyond_the_limit_closed", handshake_beyond_limit)

    def wrong_hmac():
        s = Session(host, local_key)
        s.handshake(local_key, hmac_ok=False)
        d.ask("CLOCK 5")  # the next tick closes the faulty session
        closed = s.closed(timeout=8.0)
        s.close()
        return closed, "closed %s" % closed

    step("wrong_hmac_faulty_then_closed", wrong_hmac)

    def big_split_frame():
        s = Session(host, local_key)
        # A head that declares 5000 bytes, and only 60 of them: too long to wait for.
        s.send_raw(HEAD35 + b"\x00\x00" + struct.pack(">III", 1, 3, 5000 - 22) + b"\x00" * 42)
        d.ask("CLOCK 5")
        closed = s.closed(timeout=8.0)
        s.close()
        return closed, "closed %s" % closed

    step("split_frame_over_limit_closed", big_split_frame)

    def heartbeats():
        main.send(9)  # the idle time counts from here
        if not isinstance(main.recv(), tuple):
            return False, "first heartbeat"
        for _ in range(2):
            d.ask("CLOCK 20")
            main.send(9)
            r = main.recv()
            if not (isinstance(r, tuple) and r[1] == 9):
                return False, "heartbeat %r" % (r,)
        d.ask("CLOCK 31")
        closed = main.closed(timeout=8.0)
        return closed, "closed after 31 s idle: %s" % closed

    step("heartbeats_keep_session", heartbeats)
    main.close()
    d.ask("DONE")
    return 0


def beat(s):
    """A heartbeat on session s: (answered, what came)."""
    s.send(9)
    r = s.recv()
    return isinstance(r, tuple) and r[1] == 9, repr(r)


def crowded(args):
    """A table that idle connections keep full (the test holds them and opens each again as the
    gateway closes it): the gateway still announces itself, a client with the key gets in and keeps
    its session across the sweeps of clients that never finish their handshake."""
    d = Driver()
    host, local_key = args.host, args.local_key.encode()

    step = d.step

    d.ask("FLOOD")

    def bcast():
        r = listen_broadcast()
        if not r:
            return False, "no broadcast"
        return r[1]["clientLink"] == args.clients, json.dumps(r[0])

    step("broadcast_while_crowded", bcast)
    state = {}

    def keyed_in():
        s = Session(host, local_key)
        s.handshake(local_key)
        state["main"] = s
        return beat(s)

    step("keyed_client_gets_in", keyed_in)
    d.ask("CLOCK 6")  # the clients without a handshake are swept (and opened again)
    step("finished_session_stays", lambda: beat(state["main"]))

    def second():
        s = Session(host, local_key)
        s.handshake(local_key)
        r = beat(s)
        s.close()
        return r

    step("second_keyed_client_gets_in", second)
    state["main"].close()
    d.ask("DONE")
    return 0


def session_cmd(args):
    """A phone's session held open: after the handshake "READY"; then each line of standard input
    is the "data" object of one control command (command 7); the answer line is "REPORT" once a
    data-point report (command 8) naming the line's "cid" has come, else "NONE" after 3 s."""
    k = args.local_key.encode()
    s = Session(args.host, k)
    s.handshake(k)
    print("READY", flush=True)
    n = 0
    for line in sys.stdin:
        data = line.strip()
        if not data:
            continue
        n += 1
        cid = json.loads(data).get("cid", "").encode()
        s.send(7, envelope35(n, '{"protocol":5,"t":%d,"data":%s}' % (int(time.time()), data)))
        end, got = time.monotonic() + 3.0, False
        while not got and time.monotonic() < end:
            r = s.recv(timeout=end - time.monotonic())
            if not isinstance(r, tuple):
                break
            got = r[1] == 8 and cid in r[2]
        print("REPORT" if got else "NONE", flush=True)
    s.close()
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    p = sub.add_parser("discover")
    p.add_argument("--timeout", type=float, default=10.0)
    p = sub.add_parser("control")
    p.add_argument("host")
    p.add_argument("--local-key", required=True)
    p.add_argument("--dps", default='{"1":true}')
    sub.add_parser("vectors")
    p = sub.add_parser("engr-discover")
    p.add_argument("--timeout", type=float, default=12.0)
    p = sub.add_parser("engr-query")
    p.add_argument("host", nargs="?", default="127.0.0.1")
    p.add_argument("--port", type=int, default=TCP_PORT)
    p.add_argument("--timeout", type=float, default=3.0)
    p = sub.add_parser("engr-scenario")
    p.add_argument("--host", required=True)
    p.add_argument("--uuid", required=True)
    p.add_argument("--local-key", required=True)
    p = sub.add_parser("scenario")
    p.add_argument("--host", required=True)
    p.add_argument("--uuid", required=True)
    p.add_argument("--authkey", required=True)
    p.add_argument("--local-key", required=True)
    p.add_argument("--dev-id", required=True)
    p = sub.add_parser("session")
    p.add_argument("host")
    p.add_argument("--local-key", required=True)
    p = sub.add_parser("crowded")
    p.add_argument("--host", required=True)
    p.add_argument("--local-key", required=True)
    p.add_argument("--clients", type=int, default=32)
    a = ap.parse_args()
    if a.what == "session":
        return session_cmd(a)
    if a.what == "crowded":
        return crowded(a)
    if a.what == "vectors":
        return 0 if vectors() else 1
    if a.what == "engr-discover":
        try:
            r = listen_engr_broadcast(timeout=a.timeout)
        except OSError as e:
            print("no broadcast: UDP %d cannot be listened on here (%s)" % (UDP_PORT, e.strerror or e))
            return 1
        print(json.dumps(dict(r)) if r else engr_not_found(a.timeout))
        return 0 if r else 1
    if a.what == "engr-query":
        ok, out = engr_query(a.host, a.port, a.timeout)
        print(json.dumps(out) if ok else out)
        return 0 if ok else 1
    if a.what == "engr-scenario":
        return engr_scenario(a)
    if a.what == "discover":
        end = time.monotonic() + a.timeout
        while time.monotonic() < end:
            r = listen_broadcast(timeout=end - time.monotonic())
            if r:
                print(json.dumps(dict(r[0])))
        return 0
    if a.what == "control":
        k = a.local_key.encode()
        s = Session(a.host, k)
        s.handshake(k)
        s.send(7, envelope35(msg_number(), '{"protocol":5,"t":%d,"data":{"dps":%s}}' % (int(time.time()), a.dps)))
        r = s.recv()
        print(r[2][:4].hex() if isinstance(r, tuple) else r)
        return 0 if isinstance(r, tuple) and r[2][:4] == b"\x00" * 4 else 1
    return scenario(a)


if __name__ == "__main__":
    sys.exit(main())
