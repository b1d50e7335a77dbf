"""The cloud's side of the kit's BLE devices: their factory identity (a P-256 key and an X.509
certificate under the kit CA), the certificate handshake a gateway runs with a device of advanced
encryption, the uuid of a device known by its MAC, and the keys a gateway asks for before it pairs
a new device.

Written from the protocol as documented (python3-cryptography):
- "kora.device.sec.servercert.fetch" (1.0, no body): {"publicKey": the server's P-256 public key,
  65 bytes uncompressed, "caSignature": the CA's ECDSA-SHA256 signature over those 65 bytes, r||s,
  64 bytes}, both upper-case hex.
- "kora.device.sec.random.encrypt" (1.0) {"random": hex, at most 16 bytes}: {"originalVal": the
  random, "encryptedVal": the server's signature over it, r||s}.
- "kora.device.sec.devcert.validate" (1.0) {"uuid", "devCert": base64 DER or ""}: a certificate
  must be issued by the kit CA to CN=uuid; its key is remembered for the uuid (an empty devCert
  uses the key remembered or made at the factory). The answer is a fresh 6-byte cloud random, as
  12 upper-case hex digits.
- "kora.device.sec.devcert.ppk.validate" (1.0) {"uuid", "random", "encryptedRandom"}: true when
  random is the uuid's last cloud random and encryptedRandom (r||s) is the device key's signature
  over its bytes.
- "kora.device.sub.info" (1.0) {"encryptData": hex}: AES-128-ECB under the first 16 bytes of the
  gateway's device id over {"mac":"<12 lower-case hex>","mk":"00"}: {"uuid"} of that MAC.
- A kit device's connect key and IV ("authKey", "authRand", 16 bytes each) and the secure
  procedure's connect key ("authKey2") are made with it.
- "kora.device.ble.auth.key.get" (1.0) {"uuid"} and "vesta.ble.auth.key.get" (2.0) {"uuid", "mac"}
  (either one): {"encryptedAuthKey", "random"} of a kit device: its connect key ("authKey", or for
  version 2, the secure procedure's "authKey2") and its IV ("authRand"), 32 hex digits each.
- "kora.device.blu.preactive" (1.0) {"mac", "pid", "uuid", "type": 3, "protocolOpt": {}}:
  {"uuid", "localKey", "secKey", "sign", "devId"} of a kit device made at the factory.

State "blu": {"pki": {"ca", "server"} (PEM keys), "kits": uuid -> {mac, pid, localKey, secKey,
sign, devId, pub}, "rand": uuid -> the last cloud random}.
"""

import base64
import datetime
import json
import os
import secrets

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID

API_SERVER_CERT = "kora.device.sec.servercert.fetch"
API_RANDOM = "kora.device.sec.random.encrypt"
API_CERT = "kora.device.sec.devcert.validate"
API_PPK = "kora.device.sec.devcert.ppk.validate"
API_SUB_INFO = "kora.device.sub.info"
API_PREACTIVE = "kora.device.blu.preactive"
API_AUTH_KEY = "kora.device.ble.auth.key.get"
API_AUTH_KEY_V2 = "vesta.ble.auth.key.get"
APIS = {API_SERVER_CERT: "1.0", API_RANDOM: "1.0", API_CERT: "1.0", API_PPK: "1.0", API_SUB_INFO: "1.0",
        API_PREACTIVE: "1.0", API_AUTH_KEY: "1.0", API_AUTH_KEY_V2: "2.0"}


def _bad(why, code="PARAM_ILLEGAL"):
    return {"success": False, "errorCode": code, "errorMsg": why}


def _ok(result):
    return {"success": True, "result": result}


def _pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def _key(pem):
    return serialization.load_pem_private_key(pem.encode(), None)


def raw_pub(key):
    """65-byte uncompressed point of a public key."""
    return key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def sign_raw(key, data):
    """ECDSA-SHA256 signature as r||s, 32 bytes each."""
    r, s = decode_dss_signature(key.sign(data, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def verify_raw(pub65, sig64, data):
    try:
        pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub65)
        sig = encode_dss_signature(int.from_bytes(sig64[:32], "big"), int.from_bytes(sig64[32:], "big"))
        pub.verify(sig, data, ec.ECDSA(hashes.SHA256()))
        return True
    except Exception:
        return False


def _blu(store):
    blu = dict(store.snapshot().get("blu") or {})
    blu.setdefault("kits", {})
    blu.setdefault("rand", {})
    return blu


def _pki(store):
    """The CA and server keys, made on first use and kept in the state."""
    blu = _blu(store)
    pki = blu.get("pki")
    if not pki:
        pki = {"ca": _pem(ec.generate_private_key(ec.SECP256R1())),
               "server": _pem(ec.generate_private_key(ec.SECP256R1()))}
        store.update({"blu": {"pki": pki}})
    return _key(pki["ca"]), _key(pki["server"])


def _rand_hex(n):
    return secrets.token_hex(n)


def kit(cloud, req):
    """A kit device made at the factory: its keys and certificate, remembered by the cloud; the
    credentials the device keeps (its private key, certificate and the CA's public key)."""
    uuid, mac = req.get("uuid"), (req.get("mac") or "").lower().replace(":", "")
    if not isinstance(uuid, str) or not 1 <= len(uuid) <= 16 or len(mac) != 12:
        raise ValueError("blu kit needs a uuid of 1 to 16 characters and a 12-digit mac")
    ca, _server = _pki(cloud.store)
    dev_key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, uuid)]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "kit ble ca")]))
            .public_key(dev_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
            .sign(ca, hashes.SHA256()))
    rec = {"mac": mac, "pid": req.get("pid") or "kitpid01",
           "localKey": req.get("localKey") or _rand_hex(8), "secKey": req.get("secKey") or _rand_hex(8),
           "sign": req.get("sign") or _rand_hex(4), "devId": req.get("devId") or "vdev" + _rand_hex(9),
           "pub": raw_pub(dev_key.public_key()).hex(),
           "authKey": req.get("authKey") or _rand_hex(16), "authRand": req.get("authRand") or _rand_hex(16),
           "authKey2": req.get("authKey2") or _rand_hex(16)}
    cloud.store.update({"blu": {"kits": {uuid: rec}}})
    return dict(rec, uuid=uuid, deviceKey=_pem(dev_key),
                cert=cert.public_bytes(serialization.Encoding.DER).hex(),
                caPublicKey=raw_pub(ca.public_key()).hex())


def _hex_bytes(v, most=None):
    if not isinstance(v, str) or len(v) % 2:
        return None
    try:
        b = bytes.fromhex(v)
    except ValueError:
        return None
    return b if most is None or len(b) <= most else None


def _cert_key(ca, uuid, der):
    """The 65-byte key of a certificate the kit CA issued to CN=uuid, or None."""
    try:
        cert = x509.load_der_x509_certificate(der)
        ca.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
        cn = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
        if not cn or cn[0].value != uuid:
            return None
        return raw_pub(cert.public_key())
    except Exception:
        return None


def answer(cloud, name, ver, dev, body):
    """The answer of one of APIS for the calling gateway dev."""
    if not dev:
        return _bad("no such gateway", "GATEWAY_NOT_EXISTS")
    if ver != APIS[name]:
        return _bad("%s takes version %s" % (name, APIS[name]), "API_OR_API_VERSION_WRONG")
    body = body if isinstance(body, dict) else {}
    store = cloud.store
    ca, server = _pki(store)
    blu = _blu(store)
    if name == API_SERVER_CERT:
        pub = raw_pub(server.public_key())
        return _ok({"publicKey": pub.hex().upper(), "caSignature": sign_raw(ca, pub).hex().upper()})
    if name == API_RANDOM:
        rnd = _hex_bytes(body.get("random"), 16)
        if rnd is None:
            return _bad("random")
        return _ok({"originalVal": rnd.hex().upper(), "encryptedVal": sign_raw(server, rnd).hex().upper()})
    uuid = body.get("uuid")
    if name in (API_CERT, API_PPK) and not isinstance(uuid, str):
        return _bad("uuid missing")
    if name == API_CERT:
        text = body.get("devCert")
        if not isinstance(text, str):
            return _bad("devCert missing")
        rec = dict(blu["kits"].get(uuid) or {})
        if text:
            try:
                der = base64.b64decode(text, validate=True)
            except ValueError:
                return _bad("devCert is not base64")
            pub = _cert_key(ca, uuid, der)
            if pub is None:
                return _bad("certificate refused", "DEVICE_CERT_INVALID")
            rec["pub"] = pub.hex()
        elif not rec.get("pub"):
            return _bad("no certificate known for the device", "DEVICE_CERT_INVALID")
        rnd = os.urandom(6).hex().upper()
        store.update({"blu": {"kits": {uuid: rec}, "rand": {uuid: rnd}}})
        return _ok(rnd)
    if name == API_PPK:
        rnd, sig = _hex_bytes(body.get("random")), _hex_bytes(body.get("encryptedRandom"))
        want = blu["rand"].get(uuid)
        rec = blu["kits"].get(uuid) or {}
        ok = (rnd is not None and sig is not None and len(sig) == 64 and want is not None and
              rnd == bytes.fromhex(want) and bool(rec.get("pub")) and
              verify_raw(bytes.fromhex(rec["pub"]), sig, rnd))
        if want is not None:
            store.update({"blu": {"rand": {uuid: None}}})  # one try per random
        return _ok(ok)
    if name == API_SUB_INFO:
        data = _hex_bytes(body.get("encryptData"))
        if data is None or not data or len(data) % 16:
            return _bad("encryptData")
        key = (dev.get("devId") or "").encode()[:16].ljust(16, b"\0")
        dec = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
        text = (dec.update(data) + dec.finalize()).rstrip(b"\0")
        try:
            mac = json.loads(text.decode())["mac"]
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            return _bad("encryptData does not open")
        for u, rec in blu["kits"].items():
            if rec.get("mac") == mac:
                return _ok({"uuid": u})
        return _bad("no device of that mac", "DEVICE_NOT_EXISTS")
    if name in (API_AUTH_KEY, API_AUTH_KEY_V2):
        rec, mac = None, body.get("mac") if name == API_AUTH_KEY_V2 else None
        if isinstance(uuid, str):
            rec = blu["kits"].get(uuid)
        elif isinstance(mac, str):
            rec = next((r for r in blu["kits"].values() if r.get("mac") == mac.lower().replace(":", "")), None)
        else:
            return _bad("uuid missing")
        if not rec:
            return _bad("no such device", "DEVICE_NOT_EXISTS")
        key = rec["authKey2"] if name == API_AUTH_KEY_V2 else rec["authKey"]
        return _ok({"encryptedAuthKey": key, "random": rec["authRand"]})
    # API_PREACTIVE
    uuid = body.get("uuid")
    rec = blu["kits"].get(uuid) if isinstance(uuid, str) else None
    if not rec:
        return _bad("no such device", "DEVICE_NOT_EXISTS")
    mac = body.get("mac")
    if not isinstance(mac, str) or mac.lower() != rec["mac"] or body.get("type") != 3:
        return _bad("mac or type")
    return _ok({"uuid": uuid, "localKey": rec["localKey"], "secKey": rec["secKey"], "sign": rec["sign"],
                "devId": rec["devId"]})
