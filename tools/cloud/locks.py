"""The cloud's side of the gateways' Zigbee door locks: the authorisation of a lock that proves
itself to the cloud through its gateway, the temporary-password commands the cloud holds for the
locks, their acknowledgements, remote-password requests and the fingerprints handed out.

A lock is known by its device id (the 16 hex digits of its EUI-64) in the state's "locks":
    {"<id>": {"authKey": 32 hex digits, "gwId": the gateway's device id (optional),
              "pending": [{"operate": DP id, "result": Base64}], "fingers": [{"sn", "effectiveTime",
              "invalidTime", "template"}]}}
A lock belongs to a gateway when its "gwId" is the gateway's device id or it is bound to it.

Authorisation (the lock's and the cloud's shared authorisation key K, 16 bytes):
- request: "encryptedAuthKey" E (1..32 bytes) and "hmac" H, each upper-case hex; H must be the first
  len(E) bytes of HMAC-SHA256(K, E);
- answer: two fresh 32-byte random numbers A and B; "hmacRandomA" = HMAC-SHA256(K, "A" || E),
  "aesRandomB" = AES-128-ECB(K, B), "hmacRandomB" = HMAC-SHA256(K, B), "sessionKey" = the first 16
  bytes of HMAC-SHA256(K, B || E); 64, 64, 64 and 32 upper-case hex digits.
The lock checks hmacRandomA, decrypts B, confirms with HMAC-SHA256(K, B) and takes the same
session key; the random number A itself never leaves the cloud.
"""

import base64
import binascii
import hashlib
import hmac
import os
import re

API_AUTH = "kora.device.fa.config.get"
API_PWD_LIST = "kora.device.zigbee.lock.temppwd.confirm.list"
API_PWD_ACK = "kora.device.zigbee.lock.temppwd.ack"
API_REMOTE_PWD = "kora.device.lock.remotepwd.create"
API_FINGER_LIST = "kora.device.lock.finger.distributed.list"
API_FINGER_GET = "kora.device.lock.finger.distributed.get"
LOCK_APIS = {API_AUTH, API_PWD_LIST, API_PWD_ACK, API_REMOTE_PWD, API_FINGER_LIST, API_FINGER_GET}

_UPPER_HEX = re.compile(r"(?:[0-9A-F]{2})+")


def _aes_ecb(key, data):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    enc = Cipher(algorithms.AES(bytes(key)), modes.ECB()).encryptor()
    return enc.update(bytes(data)) + enc.finalize()


def _mac(key, data):
    return hmac.new(bytes(key), bytes(data), hashlib.sha256).digest()


def auth_answer(auth_key, encrypted, rand=os.urandom):
    """The authorisation answer's four texts for the lock key and the request's E."""
    b = rand(32)
    return {"hmacRandomA": _mac(auth_key, b"A" + encrypted).hex().upper(),
            "hmacRandomB": _mac(auth_key, b).hex().upper(),
            "aesRandomB": _aes_ecb(auth_key, b).hex().upper(),
            "sessionKey": _mac(auth_key, b + encrypted)[:16].hex().upper()}


def _bad(why, code="PARAM_ILLEGAL"):
    return {"success": False, "errorCode": code, "errorMsg": why}


def _is_b64(text):
    if not isinstance(text, str) or not text or len(text) % 4:
        return False
    try:
        base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return False
    return True


def _owned(store, dev, mac):
    """The lock entry of mac when it belongs to the gateway dev, else None."""
    locks = store.snapshot().get("locks") or {}
    lock = locks.get(mac) if isinstance(mac, str) else None
    if not isinstance(lock, dict) or not dev:
        return None
    if lock.get("gwId") == dev.get("devId") or mac in (dev.get("sub_bound") or {}):
        return lock
    return None


def _update_lock(store, mac, **fields):
    store.update({"locks": {mac: fields}})


def answer(store, name, dev, body):
    """The answer of one lock call of the gateway dev."""
    if not dev:
        return _bad("no such gateway", "GATEWAY_NOT_EXISTS")
    body = body if isinstance(body, dict) else {}
    if name == API_AUTH:
        return _authorise(store, dev, body)
    if name == API_PWD_LIST:
        locks = store.snapshot().get("locks") or {}
        items = []
        for mac in sorted(locks):
            if _owned(store, dev, mac) is not None:
                items += [{"operate": p.get("operate"), "mac": mac, "result": p.get("result")}
                          for p in locks[mac].get("pending") or []]
        return {"success": True, "result": items}
    if name == API_PWD_ACK:
        mac, dp, res = body.get("mac"), body.get("dpId"), body.get("result")
        lock = _owned(store, dev, mac)
        if lock is None:
            return _bad("mac is not a lock of this gateway", "DEVICE_NOT_EXISTS")
        if not isinstance(dp, int) or isinstance(dp, bool) or not 0 < dp < 256 or not _is_b64(res):
            return _bad("dpId or result")
        # The acknowledgement settles the first pending command of that DP.
        pending = list(lock.get("pending") or [])
        for i, p in enumerate(pending):
            if p.get("operate") == dp:
                del pending[i]
                break
        _update_lock(store, mac, pending=pending, acks=(lock.get("acks") or []) + [{"dpId": dp, "result": res}])
        return {"success": True, "result": True}
    if name == API_REMOTE_PWD:
        mac, mesh = body.get("mac"), body.get("meshId")
        lock = _owned(store, dev, mac)
        if lock is None:
            return _bad("mac is not a lock of this gateway", "DEVICE_NOT_EXISTS")
        if mesh != dev.get("devId"):
            return _bad("meshId is not the caller's")
        _update_lock(store, mac, remote_pwds=int(lock.get("remote_pwds") or 0) + 1)
        return {"success": True, "result": True}
    if name == API_FINGER_LIST:
        if body.get("devId") != dev.get("devId"):
            return _bad("devId is not the caller's")
        locks = store.snapshot().get("locks") or {}
        items = []
        for mac in sorted(locks):
            if _owned(store, dev, mac) is not None:
                items += [{"mac": mac, "sn": f.get("sn"), "effectiveTime": str(f.get("effectiveTime")),
                           "invalidTime": str(f.get("invalidTime"))} for f in locks[mac].get("fingers") or []]
        return {"success": True, "result": items}
    if name == API_FINGER_GET:
        mac, sn = body.get("mac"), body.get("sn")
        lock = _owned(store, dev, mac)
        if lock is None:
            return _bad("mac is not a lock of this gateway", "DEVICE_NOT_EXISTS")
        for f in lock.get("fingers") or []:
            if f.get("sn") == sn and not isinstance(sn, bool):
                return {"success": True, "result": f.get("template", "")}
        return _bad("no such fingerprint", "DATA_NOT_EXISTS")
    return _bad("no such lock API", "API_OR_API_VERSION_WRONG")


def _authorise(store, dev, body):
    uuid, enc, mac = body.get("uuid"), body.get("encryptedAuthKey"), body.get("hmac")
    if list(body)[:3] != ["uuid", "encryptedAuthKey", "hmac"]:
        return _bad("uuid, encryptedAuthKey and hmac, in this order")
    if not all(isinstance(x, str) and _UPPER_HEX.fullmatch(x) for x in (enc, mac)) or len(enc) != len(mac) or \
            len(enc) > 64:
        return _bad("encryptedAuthKey and hmac: upper-case hex of one length, 32 bytes at most")
    lock = _owned(store, dev, uuid)
    if lock is None:
        return _bad("uuid is not a lock of this gateway", "DEVICE_NOT_EXISTS")
    try:
        key = bytes.fromhex(lock.get("authKey") or "")
    except ValueError:
        key = b""
    e = bytes.fromhex(enc)
    n = int(lock.get("auth_requests") or 0) + 1
    if len(key) != 16 or not hmac.compare_digest(_mac(key, e)[:len(e)], bytes.fromhex(mac)):
        _update_lock(store, uuid, auth_requests=n, auth_refused=int(lock.get("auth_refused") or 0) + 1)
        return _bad("the lock's proof does not hold", "LOCK_AUTH_FAILED")
    _update_lock(store, uuid, auth_requests=n)
    return {"success": True, "result": auth_answer(key, e)}


def state_view(snap):
    """What the state shows of the locks: no key."""
    out = {}
    for mac, lock in (snap.get("locks") or {}).items():
        if isinstance(lock, dict):
            out[mac] = {k: v for k, v in lock.items() if k != "authKey" and k != "fingers"}
            out[mac]["fingers"] = len(lock.get("fingers") or [])
    return out
