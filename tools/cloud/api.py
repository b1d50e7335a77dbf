"""The HTTPS cloud API: endpoint discovery, HTTP DNS, the signed encrypted API request form,
and file downloads; answers from the store, with fault switches for the tests."""

import base64
import ctypes
import hashlib
import hmac
import json
import re
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import codec
import dp_files
import replace as replace_mod

# Calls signed and encrypted with the factory authkey of the uuid; every other call uses the
# secret key of the device id.
ACTIVATION_APIS = {
    "kora.device.active", "kora.device.active.info.get", "kora.device.cloud.info.get",
    "kora.device.uuid.pskkey.get", "kora.device.qrcode.info.get", "kora.device.preactive",
}
QUERY_NAMES = {"a", "devId", "gwId", "et", "other", "t", "uuid", "v"}


SECRET_MEMBERS = {"secKey", "localKey", "sk", "secretKey", "token", "psk_key", "pskKey", "sessionKey",
                  "hmacRandomA", "hmacRandomB", "aesRandomB"}


# Members holding an object of keys by id (the LAN node report's local keys of the home's gateways).
SECRET_MAPS = {"keyMap"}


def redact(obj):
    """A copy of an answer without the keys it hands out (the state file holds them)."""
    if isinstance(obj, dict):
        return {k: ("***" if k in SECRET_MEMBERS and isinstance(v, str) else
                    {i: "***" for i in v} if k in SECRET_MAPS and isinstance(v, dict) else redact(v))
                for k, v in obj.items()}
    if isinstance(obj, list):
        return [redact(v) for v in obj]
    return obj


class CheckError(Exception):
    """A request the cloud refuses; code is the errorCode of the answer."""

    def __init__(self, reason, code="signature error"):
        super().__init__(reason)
        self.code = code


# Members of request bodies that carry a JSON text as a string value, by API: member -> (the
# type the text must hold, whether the member may also come as that value itself).
# Activation: "modules" (an array, dropped when there are no attachments) and "options" (an
# object holding the attribute list, "udf" as an object); meta reports: "metas" (an object; the
# log-upload and reboot announcements send it as an object); sub-device metas: "metas" and
# "nodeIds"; version report: "versions" (the sub-device form sends the array); dynamic
# configuration: "type"; sub-device bind: "options".
JSON_TEXT_MEMBERS = {
    "kora.device.active": {"modules": (list, False), "options": (dict, False)},
    "kora.device.meta.save": {"metas": (dict, True)},
    "kora.device.meta.sub.save": {"metas": (dict, False), "nodeIds": (list, False)},
    "kora.device.versions.update": {"versions": (list, True)},
    "kora.device.dynamic.config.get": {"type": (list, False)},
    "kora.device.sub.bind": {"options": (dict, False)},
}
# Members inside those texts that are JSON texts themselves: the sub-device maximum of the
# capability metas and of the activation's attribute list.
NESTED_TEXT_MEMBERS = {"subMaximum": dict}
REQUIRED_TEXT_MEMBERS = {"kora.device.active": ("options",)}
TYPE_NAMES = {dict: "an object", list: "an array"}


def _parse_text(where, value, want):
    if not isinstance(value, str):
        raise CheckError("%s is not a JSON text" % where, "PARAM_ILLEGAL")
    try:
        out = json.loads(value)
    except ValueError as e:
        raise CheckError("%s is not valid JSON: %s" % (where, e), "PARAM_ILLEGAL")
    if not isinstance(out, want):
        raise CheckError("%s does not hold %s" % (where, TYPE_NAMES[want]), "PARAM_ILLEGAL")
    return out


def parse_body_texts(name, obj):
    """The body with its JSON-text members parsed (a new object), or None for an API without
    such members; raises CheckError when one of them is not the JSON it must be."""
    table = JSON_TEXT_MEMBERS.get(name)
    if not table:
        return None
    for m in REQUIRED_TEXT_MEMBERS.get(name, ()):
        if m not in obj:
            raise CheckError("%s without %s" % (name, m), "PARAM_ILLEGAL")
    out = dict(obj)
    for m, (want, value_ok) in table.items():
        if m not in obj:
            continue
        v = obj[m]
        if value_ok and isinstance(v, want):
            parsed = v
        else:
            parsed = _parse_text(m, v, want)
        if isinstance(parsed, dict):
            parsed = dict(parsed)
            for inner, inner_want in NESTED_TEXT_MEMBERS.items():
                if inner in parsed:
                    parsed[inner] = _parse_text("%s.%s" % (m, inner), parsed[inner], inner_want)
        out[m] = parsed
    if name == "kora.device.active":
        mods, opts = out.get("modules"), out["options"]
        if mods is not None and (not mods or not all(
                isinstance(x, dict) and isinstance(x.get("otaChannel"), int) and isinstance(x.get("softVer"), str)
                and isinstance(x.get("online"), bool) for x in mods)):
            raise CheckError("modules is not a list of attachments", "PARAM_ILLEGAL")
        if not isinstance(opts.get("isFK"), bool) or not isinstance(opts.get("sdkFullVer"), str):
            raise CheckError("options without isFK or sdkFullVer", "PARAM_ILLEGAL")
        if "udf" in opts and not isinstance(opts["udf"], dict):
            raise CheckError("options.udf is not an object", "PARAM_ILLEGAL")
    return out


def parse_query(query):
    """[(name, value)] in the order sent; values are taken as they are (no percent-decoding)."""
    out = []
    for part in query.split("&") if query else []:
        name, sep, value = part.partition("=")
        if not sep:
            raise CheckError("parameter without '=': %s" % name)
        out.append((name, value))
    return out


def check_request(params, body, key_for):
    """Checks the signed form exactly. Returns (api name, fields dict, key, decrypted body)."""
    names = [n for n, _ in params]
    if "sign" not in names:
        raise CheckError("no sign")
    i = names.index("sign")
    signed, after = params[:i], params[i + 1:]
    if any(n != "envtag" for n, _ in after):
        raise CheckError("parameters after sign other than envtag: %s" % [n for n, _ in after])
    for n in names[:i]:
        if n not in QUERY_NAMES:
            raise CheckError("unknown parameter %s" % n)
    if len(set(names[:i])) != i:
        raise CheckError("repeated parameter")
    if names[:i] != sorted(names[:i], key=lambda s: s.encode()):
        raise CheckError("parameters not in sorted order: %s" % names[:i])
    fields = dict(signed)
    for need in ("a", "et", "t"):
        if need not in fields:
            raise CheckError("missing parameter %s" % need)
    if fields["et"] != "3":
        raise CheckError("et is not 3")
    if "devId" in fields and "gwId" in fields:
        raise CheckError("both devId and gwId")
    if "gwId" in fields:
        raise CheckError("gateway-id form (gwId) refused: the API takes the device id (devId)", "PARAM_ILLEGAL")
    if not re.fullmatch(r"[0-9]+", fields["t"]):
        raise CheckError("t is not a decimal number")
    key = key_for(fields)
    if key is None:
        raise CheckError("no key known for this caller")
    _, want = codec.api_query_sign(signed, key)
    if dict(params[i:i + 1])["sign"] != want:
        raise CheckError("signature error")
    try:
        text = codec.api_body_decrypt(body, key)
    except codec.CodecError as e:
        raise CheckError("body: " + e.reason)
    tail = '"t":%s}' % fields["t"]
    if not text.endswith(tail) or not (text == "{" + tail or text.endswith("," + tail)):
        raise CheckError("body does not end with the request time")
    try:
        obj = json.loads(text)
    except ValueError:
        raise CheckError("body is not JSON")
    if not isinstance(obj, dict):
        raise CheckError("body is not an object")
    return fields["a"], fields, key, text, obj


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30  # an idle kept connection is closed after this
    server_version = "local-cloud"

    def log_message(self, fmt, *args):  # the record holds what matters; no query (signatures) in logs
        pass

    def setup(self):
        super().setup()
        self.server.count_connection()

    @property
    def cloud(self):
        return self.server.cloud

    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _send(self, code, body, ctype="application/json", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":"))
        if isinstance(body, str):
            body = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def _store_bucket(self):
        """The bucket of an object-store request (host "<bucket>.<store host>"), else None."""
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0].lower()
        suffix = "." + self.cloud.hosts["store"]
        return host[:-len(suffix)] if host.endswith(suffix) and len(host) > len(suffix) else None

    def do_PUT(self):
        bucket = self._store_bucket()
        if bucket is None:
            self._read_body()
            return self._send(405, b"", "text/plain")
        self._object_put(bucket, "PUT")

    def do_POST(self):
        bucket = self._store_bucket()
        if bucket is not None:
            return self._object_put(bucket, "POST")
        path, _, query = self.path.partition("?")
        body = self._read_body()
        if path in ("/v2/url_config", "/v1/url_config"):
            return self._discovery(path, body)
        if path in ("/v1/dns_query", "/device/dns_query"):
            return self._http_dns(path, body)
        return self._api(path, query, body)

    def do_GET(self):
        path = self.path.partition("?")[0]
        bucket = self._store_bucket()
        if bucket == replace_mod.BUCKET:
            return replace_mod.object_get(self, path, self.path.partition("?")[2])
        if bucket is not None:
            return self._object_get(bucket, path)
        if path.startswith("/files/"):
            return self._download(path[len("/files/"):])
        self._send(404, {"errcode": "NOT_FOUND"})

    # ---- endpoint discovery ------------------------------------------------------------------

    def _discovery(self, path, raw):
        rec = {"kind": "http", "path": path}
        try:
            req = json.loads(raw.decode("utf-8"))
            if not isinstance(req, dict) or not isinstance(req.get("config"), list):
                raise ValueError("no config list")
        except ValueError as e:
            rec["check"] = "bad request: %s" % e
            self.cloud.rec.record(rec)
            return self._send(200, {"errcode": "PARAM_ERROR"})
        rec["request"] = {k: v for k, v in req.items() if k != "sign"}
        if path == "/v2/url_config":
            dev = self.cloud.store.device(req.get("uuid", ""))
            err = None
            if not dev:
                err = "unknown uuid"
            elif not all(isinstance(req.get(k), str) for k in ("env", "region", "uuid", "sign")) or \
                    not isinstance(req.get("ts"), int):
                err = "missing or mistyped members"
            elif not hmac.compare_digest(req["sign"], codec.discovery_sign(
                    req["env"], req["region"], req["ts"], req["uuid"], dev["authkey"])):
                err = "signature error"
            elif list(req) != ["region", "env", "uuid", "ts", "sign", "config"]:
                err = "members out of order: %s" % list(req)
            if err:
                rec["check"] = err
                self.cloud.rec.record(rec)
                return self._send(200, {"errcode": err.upper().replace(" ", "_")})
        rec["check"] = "ok"
        fault = self.cloud.store.take_fault(path)
        if fault.get("slow"):
            time.sleep(float(fault["slow"]))
        if fault.get("error"):
            ans = {"errcode": fault["error"]}
        else:
            ans = self.cloud.endpoints_answer([c.get("key") for c in req["config"] if isinstance(c, dict)],
                                              self.cloud.store.device(req.get("uuid", "")))
        rec["answer_keys"] = sorted(ans)
        self.cloud.rec.record(rec)
        self._send(200, ans)

    def _http_dns(self, path, raw):
        try:
            req = json.loads(raw.decode("utf-8"))
        except ValueError:
            return self._send(200, {"errcode": "PARAM_ERROR"})
        ip = self.cloud.ip
        if path == "/v1/dns_query":
            ans = {e.get("domain"): {"Ips": [ip]} for e in req if isinstance(e, dict) and e.get("domain")}
        else:
            ans = [{"host": e.get("host"), "port": e.get("port"), "ips": [ip], "ca": self.cloud.ca_pem}
                   for e in req if isinstance(e, dict)]
        self.cloud.rec.record({"kind": "http", "path": path, "request": req})
        self._send(200, ans)

    # ---- signed API --------------------------------------------------------------------------

    def _key_for(self, fields):
        store = self.cloud.store
        if fields["a"] in ACTIVATION_APIS:
            dev = store.device(fields.get("uuid", ""))
            return dev["authkey"] if dev else None
        dev = store.device_by_id(fields.get("devId") or fields.get("gwId") or "")
        return dev["secKey"] if dev else None

    def _api(self, path, query, raw):
        rec = {"kind": "api", "path": path, "content_type": self.headers.get("Content-Type"),
               "user_agent": self.headers.get("User-Agent")}
        key = None
        try:
            params = parse_query(query)
            rec["params"] = {n: v for n, v in params if n != "sign"}
            rec["order"] = [n for n, _ in params]
            name, fields, key, text, obj = check_request(params, raw.decode("latin-1"), self._key_for)
        except CheckError as e:
            rec["check"] = str(e)
            self.cloud.rec.record(rec)
            inner = {"success": False, "errorCode": e.code, "errorMsg": str(e), "t": int(time.time())}
            if key is None:
                try:
                    key = self._key_for(dict(parse_query(query)))
                except (CheckError, KeyError):
                    key = None
            if key is None:
                return self._send(200, dict(inner, e=False))
            return self._send(200, codec.api_answer(json.dumps(inner), inner["t"], key))
        rec.update(api=name, v=fields.get("v"), body=text)
        try:
            parsed = parse_body_texts(name, obj)
        except CheckError as e:
            rec["check"] = str(e)
            self.cloud.rec.record(rec)
            t = int(time.time())
            inner = {"success": False, "errorCode": e.code, "errorMsg": str(e), "t": t}
            return self._send(200, codec.api_answer(json.dumps(inner), t, key))
        rec["check"] = "ok"
        if parsed is not None:
            rec["parsed"] = redact(parsed)
        fault = self.cloud.store.take_fault(name)
        t = int(self.cloud.store.snapshot().get("answer_time") or time.time())
        if fault.get("error"):
            inner = {"success": False, "errorCode": fault["error"], "errorMsg": "fault", "t": t}
        else:
            try:
                inner = self.cloud.answer_api(name, fields, obj)
            except Exception as e:  # a broken table entry must not kill the server
                inner = {"success": False, "errorCode": "REMOTE_API_RUN_UNKNOW_FAILED", "errorMsg": str(e)}
            inner.setdefault("t", t)
        rec["answer"] = redact(inner)
        self.cloud.rec.record(rec)
        if fault.get("slow"):
            time.sleep(float(fault["slow"]))
        text = json.dumps(inner, separators=(",", ":"))
        if fault.get("plain"):
            return self._send(200, dict(inner, e=False))
        ans = codec.api_answer(text, inner["t"], key)
        if fault.get("bad_sign"):
            ans["sign"] = ("0" if ans["sign"][0] != "0" else "1") + ans["sign"][1:]
        self._send(200, ans)

    # ---- object store ------------------------------------------------------------------------

    def _object_put(self, bucket, method):
        path, _, query = self.path.partition("?")
        data = self._read_body()
        if bucket == replace_mod.BUCKET:
            return replace_mod.object_put(self, path, query, data)
        cfg = self.cloud.storage_config()
        log_cfg = self.cloud.log_storage_config()
        if log_cfg["provider"] != cfg["provider"] and self.headers.get("Authorization", "").startswith(
                "q-sign-algorithm="):
            cfg = log_cfg  # a COS request: the log storage's credentials
        if cfg["provider"] == "azure":
            # Azure: host "<account><endpoint>", path "/<container><prefix>/<name>".
            if bucket != cfg["ak"]:
                return self._send(403, b"", "text/plain")
            parts = path.split("/", 2)
            bucket, path = parts[1], "/" + (parts[2] if len(parts) > 2 else "")
        rec = {"kind": "object", "method": method, "bucket": bucket, "key": path, "query": query,
               "provider": cfg["provider"], "len": len(data), "content_type": self.headers.get("Content-Type")}
        try:
            position = storage_check(cfg, method, bucket, path, query, self.headers)
            rec["check"] = "ok"
        except CheckError as e:
            rec["check"] = str(e)
            self.cloud.rec.record(rec)
            return self._send(403, b"", "text/plain")
        fault = self.cloud.store.take_fault("object")
        self.cloud.rec.record(rec)
        if fault.get("slow"):
            time.sleep(float(fault["slow"]))
        if fault.get("status"):
            return self._send(int(fault["status"]), b"", "text/plain")
        self.cloud.object_write(bucket, path, data, position)
        self._send(200, b"", "text/plain")

    def _object_get(self, bucket, path):
        data = self.cloud.object_read(bucket, path)
        if data is None:
            return self._send(404, b"", "text/plain")
        self._send(200, data, "application/octet-stream")

    # ---- downloads ---------------------------------------------------------------------------

    def _download(self, name):
        data = dp_files.file_bytes(self.cloud.store.snapshot(), name)
        if data is None:
            return self._send(404, b"", "application/octet-stream")
        fault = self.cloud.store.take_fault("/files/" + name)
        rng = self.headers.get("Range")
        rec = {"kind": "http", "path": "/files/" + name, "range": rng}
        self.cloud.rec.record(rec)
        if rng and fault.get("refuse_range"):
            return self._send(416, b"", "application/octet-stream",
                              [("Content-Range", "bytes */%d" % len(data))])
        code, part, headers = 200, data, [("Accept-Ranges", "bytes")]
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng or "")
        if rng and not m:
            return self._send(416, b"", "application/octet-stream", [("Content-Range", "bytes */%d" % len(data))])
        if m:
            a = int(m.group(1))
            b = int(m.group(2)) if m.group(2) else len(data) - 1
            b = min(b, len(data) - 1)
            if a > b:
                return self._send(416, b"", "application/octet-stream",
                                  [("Content-Range", "bytes */%d" % len(data))])
            code, part = 206, data[a:b + 1]
            headers.append(("Content-Range", "bytes %d-%d/%d" % (a, b, len(data))))
        if fault.get("slow"):
            time.sleep(float(fault["slow"]))
        cut = fault.get("cut_after")
        if cut is not None:
            self.send_response(code)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(part)))
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(part[:int(cut)])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self._send(code, part, "application/octet-stream", headers)


def _hmac(key, text, algo=hashlib.sha256):
    return hmac.new(key, text.encode(), algo).digest()


S3_SIGNED_SETS = ("content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
                  "host;x-amz-content-sha256;x-amz-date;x-amz-security-token")


def s3_signature(cfg, content_type, host, amz_date, object_key, signed=S3_SIGNED_SETS[0]):
    """AWS Signature Version 4 of an upload with an unsigned payload, over the signed headers
    named (with or without the content type)."""
    day = amz_date[:8]
    values = {"content-type": content_type, "host": host, "x-amz-content-sha256": "UNSIGNED-PAYLOAD",
              "x-amz-date": amz_date, "x-amz-security-token": cfg["token"]}
    headers = "".join("%s:%s\n" % (h, values[h]) for h in signed.split(";"))
    canonical = "PUT\n%s\n\n%s\n%s\nUNSIGNED-PAYLOAD" % (object_key, headers, signed)
    scope = "%s/%s/s3/aws4_request" % (day, cfg["region"])
    sts = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest())
    k = _hmac(("AWS4" + cfg["sk"]).encode(), day)
    for part in (cfg["region"], "s3", "aws4_request"):
        k = _hmac(k, part)
    sig = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
    return "AWS4-HMAC-SHA256 Credential=%s/%s/%s/s3/aws4_request,SignedHeaders=%s,Signature=%s" % (
        cfg["ak"], day, cfg["region"], signed, sig)


def oss_signature(cfg, verb, content_type, date, resource):
    text = "%s\n\n%s\n%s\nx-oss-security-token:%s\n%s" % (verb, content_type, date, cfg["token"], resource)
    return "OSS %s:%s" % (cfg["ak"], base64.b64encode(_hmac(cfg["sk"].encode(), text, hashlib.sha1)).decode())


def cos_check(cfg, path, auth):
    """Checks a COS request signature (algorithm sha1) of a PUT without signed headers or
    parameters; None when it holds, else what is wrong."""
    f = dict(p.split("=", 1) for p in auth.split("&") if "=" in p)
    if f.get("q-sign-algorithm") != "sha1" or f.get("q-ak") != cfg["ak"]:
        return "cos algorithm or access key differs"
    if f.get("q-header-list") != "" or f.get("q-url-param-list") != "":
        return "cos lists are not empty"
    try:
        start, end = (int(x) for x in f.get("q-key-time", "").split(";"))
    except ValueError:
        return "cos key time malformed"
    now = time.time()
    if f.get("q-sign-time") != f.get("q-key-time") or not start - 900 <= now <= end + 900:
        return "cos sign time outside its window"
    sign_key = hmac.new(cfg["sk"].encode(), f["q-key-time"].encode(), hashlib.sha1).hexdigest()
    http_string = "put\n%s\n\n\n" % path
    sts = "sha1\n%s\n%s\n" % (f["q-sign-time"], hashlib.sha1(http_string.encode()).hexdigest())
    if f.get("q-signature") != hmac.new(sign_key.encode(), sts.encode(), hashlib.sha1).hexdigest():
        return "cos signature differs"
    return None


def storage_check(cfg, method, bucket, path, query, headers):
    """Checks an upload's signature for the configured provider; the append position or None."""
    if bucket != cfg["bucket"]:
        raise CheckError("unknown bucket %s" % bucket)
    ctype = headers.get("Content-Type") or ""
    prov = cfg["provider"]
    if prov == "s3":
        if method != "PUT":
            raise CheckError("s3 takes PUT")
        host = "%s.%s" % (bucket, cfg["endpoint"])  # what the uploader signs
        m = re.search(r"SignedHeaders=([^,]*)", headers.get("Authorization") or "")
        signed = m.group(1) if m and m.group(1) in S3_SIGNED_SETS else S3_SIGNED_SETS[0]
        want = s3_signature(cfg, ctype, host, headers.get("x-amz-date") or "", path, signed)
        if headers.get("x-amz-content-sha256") != "UNSIGNED-PAYLOAD":
            raise CheckError("x-amz-content-sha256 is not UNSIGNED-PAYLOAD")
        if headers.get("x-amz-security-token") != cfg["token"]:
            raise CheckError("security token differs")
        if headers.get("Authorization") != want:
            raise CheckError("s3 signature differs")
        return None
    if prov == "oss":
        position = None
        resource = "/%s%s" % (bucket, path)
        if method == "POST":
            m = re.fullmatch(r"append&position=(\d+)", query)
            if not m:
                raise CheckError("oss POST without append&position")
            position = int(m.group(1))
            resource += "?" + query
        if headers.get("x-oss-security-token") != cfg["token"]:
            raise CheckError("security token differs")
        if headers.get("Authorization") != oss_signature(cfg, method, ctype, headers.get("Date") or "", resource):
            raise CheckError("oss signature differs")
        return position
    if prov == "cos":
        if method != "PUT":
            raise CheckError("cos takes PUT")
        if headers.get("x-cos-security-token") != cfg["token"]:
            raise CheckError("security token differs")
        wrong = cos_check(cfg, path, headers.get("Authorization") or "")
        if wrong:
            raise CheckError(wrong)
        return None
    if prov == "azure":
        if query != cfg["token"].lstrip("?"):
            raise CheckError("shared access signature differs")
        sv = re.search(r"(?:^|[?&])sv=([^&]*)", cfg["token"])
        if headers.get("x-ms-blob-type") != "BlockBlob" or (sv and headers.get("x-ms-version") != sv.group(1)):
            raise CheckError("azure headers differ")
        return None
    raise CheckError("unknown provider %s" % prov)


_PSK_CB = ctypes.CFUNCTYPE(ctypes.c_uint, ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_ubyte),
                           ctypes.c_uint)


def psk_server_context(identity, key, hint):
    """A TLS 1.2 server context for TLS_PSK_WITH_AES_128_CBC_SHA256 with an identity hint.
    This Python's ssl module has no PSK server support: the PSK callback and the hint are set on
    the context's OpenSSL object directly (the object follows the Python object header)."""
    import _ssl
    lib = ctypes.CDLL(_ssl.__file__)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers("PSK-AES128-CBC-SHA256")
    raw = ctypes.c_void_p.from_address(id(ctx) + object.__basicsize__).value
    identity, key = identity.encode(), key.encode()

    def on_psk(_ssl_obj, ident, out, max_len):
        if ident != identity or len(key) > max_len:
            return 0
        ctypes.memmove(out, key, len(key))
        return len(key)

    cb = _PSK_CB(on_psk)
    lib.SSL_CTX_set_psk_server_callback.argtypes = [ctypes.c_void_p, _PSK_CB]
    lib.SSL_CTX_set_psk_server_callback.restype = None
    lib.SSL_CTX_use_psk_identity_hint.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.SSL_CTX_set_psk_server_callback(raw, cb)
    if lib.SSL_CTX_use_psk_identity_hint(raw, hint.encode()) != 1:
        raise RuntimeError("cannot set the PSK identity hint")
    ctx._local_cloud_psk_cb = cb  # keep the callback alive as long as the context
    return ctx


class ApiServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, cloud, tls_files=None, psk_ctx=None):
        super().__init__(addr, Handler)
        self.cloud = cloud
        self.connections = 0
        self._count_lock = threading.Lock()
        self.ssl_ctx = psk_ctx
        if tls_files:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            ctx.set_ciphers("ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES128-SHA256")
            ctx.load_cert_chain(tls_files["cert"], tls_files["key"])
            self.ssl_ctx = ctx

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, bounded, so a silent or broken
        # peer holds up nobody else.
        if self.ssl_ctx is not None:
            request.settimeout(10)
            try:
                request = self.ssl_ctx.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if self.ssl_ctx is not None:
                request.close()

    def handle_error(self, request, client_address):
        pass  # a peer that drops its connection is normal here

    def count_connection(self):
        with self._count_lock:
            self.connections += 1

    def serve_in_thread(self):
        th = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
        th.start()
        self.serving = True
        return th
