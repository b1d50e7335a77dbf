#!/usr/bin/python3
"""The cloud's side of the message envelope, the older frame forms and the signed API request.

Pure functions over bytes and texts, no I/O. Used as a module by the local cloud's agent and
API server, and as a command-line filter by tests on the gateway side:

    codec.py pack   < {"ver":"2.3","key":...,"seq":N,"protocol":P,"t":T,"data":"<json>"}
    codec.py unpack < {"ver":"2.3","key":...,"hex":"<frame hex>"}

One JSON object on stdin, one on stdout; an error prints {"error":..., "code":...} and exits 1.
See --help or README.md for every field.
"""

import base64
import binascii
import hashlib
import hmac
import json
import secrets
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.exceptions import InvalidTag

HEX_DIGITS = "0123456789abcdef"

# Error numbers the gateway gives for the same faults, so a cross-check can compare them.
E_GENERIC = -1
E_PARAM = -2
E_SHORT = -3
E_CRC = -768
E_V23_HEADER = -912
E_TAG = -0x6300  # GCM tag mismatch: the cipher layer's auth-failed code, which the gateway passes on
E_NOT_JSON = -6


class CodecError(Exception):
    """A refused frame or bad input: `reason` is a short text, `code` the gateway's number."""

    def __init__(self, reason, code=E_GENERIC):
        super().__init__(reason)
        self.reason = reason
        self.code = code


# ---------------------------------------------------------------------------------------------
# Primitives


def aes_key(key):
    """The 16-byte AES key of a key text: its first 16 bytes, zero-padded when shorter."""
    kb = key.encode() if isinstance(key, str) else bytes(key)
    return (kb + b"\0" * 16)[:16]


def md5_hex(text):
    return hashlib.md5(text.encode() if isinstance(text, str) else text).hexdigest()


def md5_mid(text):
    """Lower-case hex of digest bytes 4..11 (16 characters): passwords and short signatures."""
    return md5_hex(text)[8:24]


def random_nonce():
    """12 characters drawn from the 16 lower-case hexadecimal digits."""
    return "".join(secrets.choice(HEX_DIGITS) for _ in range(12))


def gcm_encrypt(key, iv, plain, aad=None):
    """Ciphertext followed by the 16-byte tag."""
    return AESGCM(aes_key(key)).encrypt(iv, plain, aad)


def gcm_decrypt(key, iv, ct_and_tag, aad=None):
    try:
        return AESGCM(aes_key(key)).decrypt(iv, ct_and_tag, aad)
    except InvalidTag:
        raise CodecError("gcm tag mismatch", E_TAG)


def ecb_encrypt(key, plain):
    pad = 16 - len(plain) % 16  # always 1..16 bytes, a whole block for a multiple of 16
    enc = Cipher(algorithms.AES(aes_key(key)), modes.ECB()).encryptor()
    return enc.update(plain + bytes([pad]) * pad) + enc.finalize()


def ecb_decrypt(key, ct):
    """The padded plaintext (the padding is not removed)."""
    if len(ct) == 0 or len(ct) % 16:
        raise CodecError("ecb length %d not a multiple of 16" % len(ct), E_PARAM)
    dec = Cipher(algorithms.AES(aes_key(key)), modes.ECB()).decryptor()
    return dec.update(ct) + dec.finalize()


def unpad_pkcs7(plain):
    """The plaintext without a valid PKCS#7 padding; unchanged when the padding is not valid."""
    if plain:
        n = plain[-1]
        if 1 <= n <= 16 and n <= len(plain) and plain[-n:] == bytes([n]) * n:
            return plain[:-n]
    return plain


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


# ---------------------------------------------------------------------------------------------
# JSON bodies (built as text, never re-serialised)


def _insert_before_last_brace(obj_text, members):
    i = obj_text.rfind("}")
    if i < 0:
        raise CodecError("no closing brace in data", E_GENERIC)
    return obj_text[:i] + "," + members + "}"


def cloud_body(protocol, t, data, seq=None, extra=None):
    """{"protocol":P,"t":T,"data":D[,"s":S][,E]}"""
    body = '{"protocol":%d,"t":%d,"data":%s' % (int(protocol), int(t), data)
    if seq is not None:
        body += ',"s":%d' % int(seq)
    if extra:
        body += "," + extra
    return body + "}"


def _lan_body(data, t, seq=None):
    members = '"t":%d' % int(t)
    if seq is not None:
        members += ',"s":%d' % int(seq)
    return _insert_before_last_brace(data, members)


# ---------------------------------------------------------------------------------------------
# "2.3": header, nonce, AES-128-GCM ciphertext and tag


def pack_v23(key, seq, protocol, t, data, src=1, nonce=None, extra=None, ver="2.3"):
    nonce = nonce if nonce is not None else random_nonce()
    nb = nonce.encode()
    if len(nb) != 12:
        raise CodecError("nonce must be 12 characters", E_PARAM)
    head = ver.encode()[:3].ljust(3, b"\0") + struct.pack(">IIB", seq & 0xFFFFFFFF, src & 0xFFFFFFFF, 0)
    body = cloud_body(protocol, t, data, extra=extra).encode()
    return head + nb + gcm_encrypt(key, nb, body, head)


def unpack_v23(key, frame):
    """(body text, sequence, source); no replay check here (the gateway keeps that state)."""
    if len(frame) <= 14:
        raise CodecError("frame of %d bytes too short" % len(frame), E_PARAM)
    if frame[:3] != b"2.3":
        raise CodecError("version is not 2.3", E_V23_HEADER)
    if frame[11] != 0:
        raise CodecError("reserved byte not zero", E_V23_HEADER)
    if len(frame) < 40:
        raise CodecError("frame of %d bytes cannot hold header, nonce and tag" % len(frame), E_SHORT)
    plain = gcm_decrypt(key, frame[12:24], frame[24:], frame[:12])
    seq, src = struct.unpack(">II", frame[3:11])
    return plain.decode("utf-8", "replace"), seq, src


# ---------------------------------------------------------------------------------------------
# "3.5": LAN payload, plain body behind a 15-byte header


def pack_v35(seq, protocol, t, data, src=1):
    body = cloud_body(protocol, t, data).encode()
    return b"3.5" + struct.pack(">III", 0, seq & 0xFFFFFFFF, src & 0xFFFFFFFF) + body


def unpack_v35(frame):
    if len(frame) <= 14:
        raise CodecError("frame of %d bytes too short" % len(frame), E_PARAM)
    seq, src = struct.unpack(">II", frame[7:15])
    return frame[15:].decode("utf-8", "replace"), seq, src


# ---------------------------------------------------------------------------------------------
# Signed form "2.1" (cloud) / "3.1" (LAN): version, 16-character signature, Base64 of AES-ECB


def v21_sign(b64_text, ver, key, lan):
    label = "lpv=" if lan else "pv="
    return md5_mid("data=" + b64_text + "||" + label + ver[:10] + "||" + key)


def pack_v21(key, seq, protocol, t, data, ver="2.1", lan=False, extra=None):
    if lan:
        body = _lan_body(data, t, seq)
    else:
        body = cloud_body(protocol, t, data, seq=seq, extra=extra)
    b64 = base64.b64encode(ecb_encrypt(key, body.encode())).decode()
    return ver.encode()[:3] + v21_sign(b64, ver, key, lan).encode() + b64.encode()


def unpack_v21(key, frame, ver="2.1", lan=False):
    """(body without padding, whole padded plaintext); the expected version signs, not the frame's."""
    if len(frame) <= 19:
        raise CodecError("frame of %d bytes too short" % len(frame), E_PARAM)
    got = frame[3:19].decode("latin-1")
    b64 = frame[19:].decode("latin-1")
    try:
        ct = base64.b64decode(b64, validate=True)
    except (binascii.Error, ValueError):
        raise CodecError("payload is not base64", E_PARAM)
    plain = ecb_decrypt(key, ct)
    if got != v21_sign(b64, ver, key, lan):
        raise CodecError("signature mismatch", E_GENERIC)
    return unpad_pkcs7(plain).decode("utf-8", "replace"), plain


# ---------------------------------------------------------------------------------------------
# CRC form "2.2": version, CRC-32 (cloud) or 0 (LAN), sequence, source, AES-ECB


def pack_v22(key, seq, protocol, t, data, src=0, ver="2.2", lan=False, extra=None):
    body = _lan_body(data, t) if lan else cloud_body(protocol, t, data, extra=extra)
    tail = struct.pack(">II", seq & 0xFFFFFFFF, src & 0xFFFFFFFF) + ecb_encrypt(key, body.encode())
    crc = 0 if lan else crc32(tail)
    return ver.encode()[:3] + struct.pack(">I", crc) + tail


def unpack_v22(key, frame, lan=False):
    """(body text from the first "{" to the last "}", sequence, source)."""
    if len(frame) <= 14:
        raise CodecError("frame of %d bytes too short" % len(frame), E_PARAM)
    if not lan:
        want = struct.unpack(">I", frame[3:7])[0]
        if want != crc32(frame[7:]):
            raise CodecError("crc mismatch", E_CRC)
    seq, src = struct.unpack(">II", frame[7:15])
    plain = ecb_decrypt(key, frame[15:])
    i = 0
    while i < len(plain) and plain[i] <= 32:
        i += 1
    if i >= len(plain) or plain[i:i + 1] != b"{":
        raise CodecError("no opening brace", E_GENERIC)
    j = plain.rfind(b"}")
    if j < 0:
        raise CodecError("no closing brace", E_GENERIC)
    # The gateway hands on the whole buffer from offset 0, leading blanks included.
    return plain[:j + 1].decode("utf-8", "replace"), seq, src


# ---------------------------------------------------------------------------------------------
# "2.0": a signed JSON text carrying the AES-ECB ciphertext in upper-case hexadecimal


def v20_sign_protocol(protocol):
    """The protocol text the "2.0" signature covers: the gateway prints it into a 2-byte buffer,
    so only the first character of the decimal number is signed."""
    return str(int(protocol))[:1]


def v20_sign(data_hex, gw_id, protocol, t, key):
    text = "data=%s||gwId=%s||protocol=%s||pv=2.0||t=%d||%s" % (
        data_hex, gw_id, v20_sign_protocol(protocol), int(t), key[:16])
    return md5_hex(text)


def pack_v20(key, gw_id, protocol, t, data):
    if gw_id is None:
        raise CodecError("gwId is required for 2.0", E_PARAM)
    gw_id = gw_id[:25]
    h = ecb_encrypt(key[:16], data.encode()).hex().upper()
    sign = v20_sign(h, gw_id, protocol, t, key)
    return ('{"data":"%s","gwId":"%s","protocol":%d,"pv":"2.0","sign":"%s","t":%d}' % (
        h, gw_id, int(protocol), sign, int(t))).encode()


def unpack_v20(key, frame):
    try:
        root = json.loads(frame.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        raise CodecError("not json", E_NOT_JSON)
    if not isinstance(root, dict) or not isinstance(root.get("data"), str):
        raise CodecError("no data", E_NOT_JSON)
    try:
        ct = bytes.fromhex(root["data"])
    except ValueError:
        raise CodecError("data is not hexadecimal", E_PARAM)
    plain = ecb_decrypt(key[:16], ct)
    gw_id, proto, t = root.get("gwId"), root.get("protocol"), root.get("t")
    if not isinstance(gw_id, str) or not isinstance(proto, int) or not isinstance(t, int):
        raise CodecError("signature fields missing", E_GENERIC)
    if root.get("sign") != v20_sign(root["data"], gw_id, proto, t, key):
        raise CodecError("signature mismatch", E_GENERIC)
    j = plain.rfind(b"}")
    if j < 0:
        raise CodecError("no closing brace", E_GENERIC)
    out = '{"data":' + plain[:j + 1].decode("utf-8", "replace")
    out += ',"gwId":' + json.dumps(gw_id, ensure_ascii=False)
    out += ',"protocol":%d' % proto
    if isinstance(root.get("sign"), str):
        out += ',"sign":' + json.dumps(root["sign"])
    out += ',"t":%d' % (t & 0xFFFFFFFF)
    return out + "}"


# ---------------------------------------------------------------------------------------------
# Credentials


def mqtt_password(secret):
    """Broker password of the device user (secret key) and of the direct-session user (authkey)."""
    return md5_mid(secret)


def direct_client_id(uuid):
    return "acon_" + uuid


def direct_username(uuid, pv="2.3"):
    return "%s|pv=%s" % (direct_client_id(uuid), pv)


# ---------------------------------------------------------------------------------------------
# Signed, encrypted cloud API request and answer


def api_query_sign(params, key):
    """params: list of (name, value) pairs. Returns (sorted query text without sign, signature)."""
    items = sorted(("%s=%s" % (n, v) for n, v in params), key=lambda s: s.split("=", 1)[0].encode())
    digest = hashlib.md5()
    for it in items:
        digest.update(it.encode() + b"||")
    digest.update(key.encode())
    return "&".join(items), digest.hexdigest()


def api_body_encrypt(text, key, nonce=None):
    """"data=" + upper-case hex of IV (12 characters) + GCM ciphertext + tag, no additional data."""
    nb = (nonce if nonce is not None else random_nonce()).encode()
    blob = nb + gcm_encrypt(key, nb, text.encode() if isinstance(text, str) else text)
    return "data=" + blob.hex().upper()


def api_body_decrypt(body, key):
    if isinstance(body, bytes):
        body = body.decode("latin-1")
    if not body.startswith("data="):
        raise CodecError("body does not start with data=", E_PARAM)
    try:
        blob = bytes.fromhex(body[5:])
    except ValueError:
        raise CodecError("body is not hexadecimal", E_PARAM)
    if len(blob) < 28:
        raise CodecError("body too short", E_SHORT)
    return gcm_decrypt(key, blob[:12], blob[12:]).decode("utf-8", "replace")


def api_answer_sign(result_b64, t, key):
    return md5_mid("result=" + result_b64 + "||t=%d||" % int(t) + key)


def api_answer(inner_text, t, key, nonce=None):
    """The encrypted answer object {"result":B64,"t":T,"sign":S} around the inner JSON text."""
    nb = (nonce if nonce is not None else random_nonce()).encode()
    b64 = base64.b64encode(nb + gcm_encrypt(key, nb, inner_text.encode())).decode()
    return {"result": b64, "t": int(t), "sign": api_answer_sign(b64, t, key)}


def api_answer_open(answer, key):
    """Check and decrypt an encrypted answer object; the inner JSON text."""
    for f in ("t", "sign", "result"):
        if f not in answer:
            raise CodecError("answer has no " + f, -9)
    if answer["sign"] != api_answer_sign(answer["result"], answer["t"], key):
        raise CodecError("answer sign mismatch", -4364)
    blob = base64.b64decode(answer["result"])
    if len(blob) < 28:
        raise CodecError("result too short", E_SHORT)
    return gcm_decrypt(key, blob[:12], blob[12:]).decode("utf-8")


def discovery_sign(env, region, ts, uuid, auth_key):
    """Base64 of HMAC-SHA256 over "env=..&region=..&ts=..&uuid=.." under the factory auth key."""
    text = "env=%s&region=%s&ts=%d&uuid=%s" % (env, region, int(ts), uuid)
    return base64.b64encode(hmac.new(auth_key.encode(), text.encode(), hashlib.sha256).digest()).decode()


# ---------------------------------------------------------------------------------------------
# Version switch of the command-line and module interface


def _is_lan(req, ver):
    tgt = req.get("target")
    if tgt is None:
        return ver.startswith("3")
    if tgt not in ("cloud", "lan"):
        raise CodecError("target must be cloud or lan", E_PARAM)
    return tgt == "lan"


def _need(req, name, kind=None):
    if name not in req:
        raise CodecError("missing " + name, E_PARAM)
    v = req[name]
    if kind is not None and not isinstance(v, kind):
        raise CodecError("bad type of " + name, E_PARAM)
    return v


def pack(req):
    """Request dict -> {"hex": ...} (and "text" for the JSON form "2.0")."""
    ver = _need(req, "ver", str)
    data = _need(req, "data", str)
    t = int(req.get("t", 0))
    protocol = int(req.get("protocol", 0))
    seq = int(req.get("seq", 0))
    extra = req.get("extra")
    if ver == "3.5":
        return {"hex": pack_v35(seq, protocol, t, data, int(req.get("src", 1))).hex()}
    key = _need(req, "key", str)
    if ver == "2.3":
        frame = pack_v23(key, seq, protocol, t, data, int(req.get("src", 1)), req.get("nonce"), extra)
    elif ver in ("2.1", "3.1"):
        frame = pack_v21(key, seq, protocol, t, data, ver, _is_lan(req, ver), extra)
    elif ver == "2.2":
        frame = pack_v22(key, seq, protocol, t, data, int(req.get("src", 0)), ver, _is_lan(req, ver), extra)
    elif ver == "2.0":
        frame = pack_v20(key, req.get("gwId"), protocol, t, data)
        return {"hex": frame.hex(), "text": frame.decode()}
    else:
        raise CodecError("unknown version " + ver, E_GENERIC)
    return {"hex": frame.hex()}


def unpack(req):
    """Request dict -> {"body": ..., "seq": N, "src": N} (seq/src where the form carries them)."""
    ver = _need(req, "ver", str)
    if "hex" in req:
        try:
            frame = bytes.fromhex(_need(req, "hex", str))
        except ValueError:
            raise CodecError("hex is not hexadecimal", E_PARAM)
    else:
        frame = _need(req, "text", str).encode()
    if ver == "3.5":
        body, seq, src = unpack_v35(frame)
        return {"body": body, "seq": seq, "src": src}
    key = _need(req, "key", str)
    if ver == "2.3":
        body, seq, src = unpack_v23(key, frame)
        return {"body": body, "seq": seq, "src": src}
    if ver in ("2.1", "3.1"):
        body, plain = unpack_v21(key, frame, ver, _is_lan(req, ver))
        return {"body": body, "plain_hex": plain.hex()}
    if ver == "2.2":
        body, seq, src = unpack_v22(key, frame, _is_lan(req, ver))
        return {"body": body, "seq": seq, "src": src}
    if ver == "2.0":
        return {"body": unpack_v20(key, frame)}
    raise CodecError("unknown version " + ver, E_GENERIC)


HELP = """usage: codec.py pack|unpack  (one JSON object on stdin, one on stdout)

pack   {"ver":V, "key":K, "seq":N, "src":N, "protocol":P, "t":T, "data":"<json text>",
        "nonce":"<12 chars>", "target":"cloud"|"lan", "extra":"<json members>", "gwId":"<id>"}
       -> {"hex":"<frame bytes in hex>"}   ("2.0" also gives "text", the frame as text)
unpack {"ver":V, "key":K, "hex":"<frame hex>" (or "text":"<frame>" for "2.0"), "target":...}
       -> {"body":"<json text>", "seq":N, "src":N}
       ("2.1"/"3.1": no seq/src, "plain_hex" = the whole padded plaintext; "2.0": body only)
error  -> {"error":"<reason>", "code":<the gateway's number for it>} and exit status 1

V: "2.3" (GCM envelope), "3.5" (LAN payload, no key), "2.1"/"3.1" (signed Base64 form),
   "2.2" (CRC form; "target":"lan" writes/reads CRC 0), "2.0" (signed JSON text).
K: the 16-character local key (AES key = first 16 bytes). "target" defaults to "lan" for
   versions beginning with 3, else "cloud". "src" defaults to 1 ("2.2": 0). "nonce" defaults
   to 12 random lower-case hex digits. "extra" is inserted before the body's closing brace
   ("2.1", "2.2", "2.3" cloud bodies). "2.0" signs only the first digit of the protocol number.
"""


def main(argv):
    if len(argv) != 2 or argv[1] not in ("pack", "unpack"):
        sys.stdout.write(HELP)
        return 0 if len(argv) == 2 and argv[1] in ("-h", "--help") else 2
    try:
        req = json.loads(sys.stdin.read())
        if not isinstance(req, dict):
            raise CodecError("input must be one JSON object", E_PARAM)
        out = pack(req) if argv[1] == "pack" else unpack(req)
    except CodecError as e:
        print(json.dumps({"error": e.reason, "code": e.code}))
        return 1
    except (ValueError, TypeError) as e:
        print(json.dumps({"error": "bad input: %s" % e, "code": E_PARAM}))
        return 1
    print(json.dumps(out, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
