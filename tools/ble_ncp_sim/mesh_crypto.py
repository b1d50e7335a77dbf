"""Bluetooth Mesh security of the simulated mesh nodes, from the Mesh Profile 1.0.1 (python3-
cryptography): the toolbox functions s1, k1, k2, k3, k4; network PDUs (nonces, AES-CCM, NetMIC,
privacy obfuscation); upper transport encryption under an application or device key; segmentation
of access messages; and the provisioning confirmation, session keys and data encryption of PB-ADV.
Shares nothing with the gateway's code.
"""

import functools
import struct

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM


def aes_cmac(key, data):
    c = cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


def e(key, block):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def s1(m):
    return aes_cmac(bytes(16), m if isinstance(m, bytes) else m.encode())


def k1(n, salt, p):
    return aes_cmac(aes_cmac(salt, n), p if isinstance(p, bytes) else p.encode())


@functools.lru_cache(maxsize=256)
def k2(n, p):
    """(NID, EncryptionKey, PrivacyKey) of a network key and P (b"\\x00" for the master
    credentials)."""
    t = aes_cmac(s1("smk2"), n)
    t1 = aes_cmac(t, p + b"\x01")
    t2 = aes_cmac(t, t1 + p + b"\x02")
    t3 = aes_cmac(t, t2 + p + b"\x03")
    return t1[15] & 0x7F, t2, t3


@functools.lru_cache(maxsize=256)
def k3(n):
    """The network id: 8 bytes."""
    return aes_cmac(aes_cmac(s1("smk3"), n), b"id64\x01")[8:]


@functools.lru_cache(maxsize=256)
def k4(n):
    """The application key id (AID), 6 bits."""
    return aes_cmac(aes_cmac(s1("smk4"), n), b"id6\x01")[15] & 0x3F


# -- network layer -----------------------------------------------------------------------------
def network_nonce(ctl_ttl, seq, src, iv_index):
    return bytes((0x00, ctl_ttl)) + seq.to_bytes(3, "big") + struct.pack(">H", src) + b"\x00\x00" + \
        struct.pack(">I", iv_index)


def _pecb(privacy_key, iv_index, privacy_random):
    return e(privacy_key, bytes(5) + struct.pack(">I", iv_index) + privacy_random)


def net_encode(net_key, iv_index, ctl, ttl, seq, src, dst, transport_pdu):
    """The network PDU of a lower transport PDU under a network key."""
    nid, enc_key, priv_key = k2(net_key, b"\x00")
    ctl_ttl = (ctl << 7) | (ttl & 0x7F)
    mic_len = 8 if ctl else 4
    enc = AESCCM(enc_key, tag_length=mic_len).encrypt(network_nonce(ctl_ttl, seq, src, iv_index),
                                                     struct.pack(">H", dst) + transport_pdu, None)
    pecb = _pecb(priv_key, iv_index, enc[:7])
    head = bytes((ctl_ttl,)) + seq.to_bytes(3, "big") + struct.pack(">H", src)
    return bytes((((iv_index & 1) << 7) | nid,)) + bytes(a ^ b for a, b in zip(head, pecb)) + enc


@functools.lru_cache(maxsize=64)
def net_decode(net_key, iv_index, pdu):
    """(ctl, ttl, seq, src, dst, transport PDU), or None when the PDU is not this network's or does
    not authenticate. iv_index is the current one; a PDU whose IVI bit differs uses the one before.
    Cached: every node of the air decodes every PDU."""
    if len(pdu) < 14:
        return None
    nid, enc_key, priv_key = k2(net_key, b"\x00")
    if pdu[0] & 0x7F != nid:
        return None
    if (pdu[0] >> 7) != (iv_index & 1):
        iv_index -= 1
    pecb = _pecb(priv_key, iv_index, pdu[7:14])
    head = bytes(a ^ b for a, b in zip(pdu[1:7], pecb))
    ctl, ttl = head[0] >> 7, head[0] & 0x7F
    seq, src = int.from_bytes(head[1:4], "big"), struct.unpack(">H", head[4:6])[0]
    try:
        plain = AESCCM(enc_key, tag_length=8 if ctl else 4).decrypt(
            network_nonce(head[0], seq, src, iv_index), pdu[7:], None)
    except Exception:
        return None
    return ctl, ttl, seq, src, struct.unpack(">H", plain[:2])[0], plain[2:]


@functools.lru_cache(maxsize=256)
def beacon_key(net_key):
    return k1(net_key, s1("nkbk"), b"id128\x01")


def secure_beacon(net_key, iv_index, flags=0):
    """The Secure Network beacon (type 0x01): flags, network id, IV index and its authentication."""
    body = bytes((flags,)) + k3(net_key) + struct.pack(">I", iv_index)
    return b"\x01" + body + aes_cmac(beacon_key(net_key), body)[:8]


def secure_beacon_check(net_key, beacon):
    """(flags, IV index) of a Secure Network beacon of this network, else None."""
    if len(beacon) != 22 or beacon[0] != 0x01 or beacon[2:10] != k3(net_key):
        return None
    if aes_cmac(beacon_key(net_key), beacon[1:14])[:8] != beacon[14:22]:
        return None
    return beacon[1], struct.unpack(">I", beacon[10:14])[0]


# -- upper transport -------------------------------------------------------------------------------
def _access_nonce(kind, szmic, seq, src, dst, iv_index):
    return bytes((kind, szmic << 7)) + seq.to_bytes(3, "big") + struct.pack(">HH", src, dst) + \
        struct.pack(">I", iv_index)


def upper_encrypt(key, device_key, seq, src, dst, iv_index, access, szmic=0):
    """The upper transport access PDU: access payload under an application key (device_key False)
    or a device key, TransMIC of 4 bytes (8 with szmic)."""
    nonce = _access_nonce(0x02 if device_key else 0x01, szmic, seq, src, dst, iv_index)
    return AESCCM(key, tag_length=8 if szmic else 4).encrypt(nonce, access, None)


def upper_decrypt(key, device_key, seq, src, dst, iv_index, pdu, szmic=0):
    nonce = _access_nonce(0x02 if device_key else 0x01, szmic, seq, src, dst, iv_index)
    try:
        return AESCCM(key, tag_length=8 if szmic else 4).decrypt(nonce, pdu, None)
    except Exception:
        return None


def lower_access(upper, akf, aid, seq_zero=None):
    """Lower transport access PDUs of an upper transport PDU: one unsegmented PDU when it fits
    (15 bytes), else segments of 12 bytes with SZMIC 0 and SeqZero (the first segment's SEQ)."""
    first = (akf << 6) | (aid & 0x3F)
    if len(upper) <= 15 and seq_zero is None:
        return [bytes((first,)) + upper]
    chunks = [upper[i:i + 12] for i in range(0, len(upper), 12)]
    segn = len(chunks) - 1
    sz = seq_zero & 0x1FFF
    out = []
    for o, chunk in enumerate(chunks):
        hdr = (sz << 10) | (o << 5) | segn   # SZMIC 0, SeqZero 13 bits, SegO 5, SegN 5
        out.append(bytes((0x80 | first,)) + hdr.to_bytes(3, "big") + chunk)
    return out


def parse_lower_access(pdu):
    """(akf, aid, seg, seq_zero, seg_o, seg_n, szmic, data) of a lower transport access PDU."""
    akf, aid = (pdu[0] >> 6) & 1, pdu[0] & 0x3F
    if not pdu[0] & 0x80:
        return akf, aid, False, 0, 0, 0, 0, pdu[1:]
    hdr = int.from_bytes(pdu[1:4], "big")
    return akf, aid, True, (hdr >> 10) & 0x1FFF, (hdr >> 5) & 0x1F, hdr & 0x1F, hdr >> 23, pdu[4:]


def segment_ack(seq_zero, block, obo=0):
    """The control PDU acknowledging segments (opcode 0x00): OBO, SeqZero, BlockAck."""
    return bytes((0x00,)) + struct.pack(">HI", (obo << 15) | ((seq_zero & 0x1FFF) << 2), block)


# -- provisioning ----------------------------------------------------------------------------------
def prov_confirmation_key(ecdh_secret, conf_inputs):
    salt = s1(conf_inputs)
    return salt, k1(ecdh_secret, salt, "prck")


def prov_confirmation(conf_key, random, auth_value=bytes(16)):
    return aes_cmac(conf_key, random + auth_value)


def prov_session(ecdh_secret, conf_salt, random_prov, random_dev):
    """(session key, session nonce, device key) of a provisioning."""
    salt = s1(conf_salt + random_prov + random_dev)
    return (k1(ecdh_secret, salt, "prsk"), k1(ecdh_secret, salt, "prsn")[3:],
            k1(ecdh_secret, salt, "prdk"))


def prov_data(session_key, session_nonce, data, decrypt=False):
    """The 25-byte provisioning data (network key, key index, flags, IV index, unicast address)
    under the session key, MIC 8 bytes; decrypt gives the data or None."""
    ccm = AESCCM(session_key, tag_length=8)
    if not decrypt:
        return ccm.encrypt(session_nonce, data, None)
    try:
        return ccm.decrypt(session_nonce, data, None)
    except Exception:
        return None
