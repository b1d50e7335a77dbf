"""The local cloud's MQTT broker: test CA and server certificate, mosquitto configuration with a
certificate listener, a PSK listener and a loopback plain listener, password file and ACL.

Everything lives under one state folder; nothing is written anywhere else.
"""

import os
import pwd
import signal
import socket
import subprocess
import time

import codec

CERT_SUITES = "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES128-SHA256"
PSK_SUITE = "PSK-AES128-CBC-SHA256"
AGENT_USER = "cloud"


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def hold_port(port=0, host="127.0.0.1"):
    """A socket bound to the port (a free one for 0) that keeps it for its listener of ours.
    Bound with SO_REUSEADDR and never listening, it lets a listener that also sets SO_REUSEADDR
    (mosquitto, the cloud's servers) bind beside it, while any other program's bind fails and the
    kernel hands the port to no one asking for a free one. A port chosen and let go before its
    listener binds is often taken meanwhile in a parallel test run."""
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
    except OSError:
        s.close()
        raise
    return s


def _run(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60, **kw)


def make_pki(folder, hosts):
    """A test CA and one server certificate (RSA, for the ECDHE-RSA suites) for every host name.
    Returns the paths; kept when already made for the same names."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, pem = os.path.join(folder, "server.key"), os.path.join(folder, "server.pem")
    names_file = os.path.join(folder, "names")
    names = ",".join(hosts)
    if os.path.exists(pem) and os.path.exists(names_file) and open(names_file).read() == names:
        return {"ca": ca_pem, "cert": pem, "key": key}
    _run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
          "-days", "3650", "-subj", "/CN=Local Cloud Test CA",
          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    csr = os.path.join(folder, "server.csr")
    _run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
          "-subj", "/CN=%s" % hosts[0]])
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=%s,IP:127.0.0.1\n" % ",".join("DNS:" + h for h in hosts))
    _run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
          "-out", pem, "-days", "3650", "-sha256", "-extfile", ext])
    os.chmod(key, 0o600)
    with open(names_file, "w") as f:
        f.write(names)
    return {"ca": ca_pem, "cert": pem, "key": key}


def device_topics(dev_id):
    """What a gateway may touch: its command and wake-up topics in, its report, media and log
    topics out, and commands to the other gateways of its home."""
    return {
        "read": ["smart/device/in/" + dev_id, "d/w/" + dev_id],
        "write": ["smart/device/out/" + dev_id, "d/m/o/" + dev_id, "log/realtime/" + dev_id,
                  "log/runstat/" + dev_id, "smart/mb/out/#"],
    }


def write_auth(state_dir, devices, agent_password):
    """Password file (mosquitto_passwd) and ACL for every registered gateway: the device user
    (device id, MD5-derived password of the secret key) once it has a device id, and the
    direct-session user (acon_<uuid>|pv=2.3, MD5-derived password of the authkey)."""
    passwd = os.path.join(state_dir, "passwd")
    acl = os.path.join(state_dir, "acl")
    users = [(AGENT_USER, agent_password)]
    lines = ["user " + AGENT_USER, "topic readwrite #", ""]
    for uuid, dev in sorted(devices.items()):
        du = codec.direct_username(uuid)
        users.append((du, codec.mqtt_password(dev["authkey"])))
        lines += ["user " + du, "topic read d/ai/" + uuid, ""]
        if dev.get("devId") and dev.get("secKey"):
            users.append((dev["devId"], codec.mqtt_password(dev["secKey"])))
            t = device_topics(dev["devId"])
            lines += ["user " + dev["devId"]] + ["topic read " + x for x in t["read"]] + \
                     ["topic write " + x for x in t["write"]] + [""]
    tmp = passwd + ".new"
    with open(tmp, "w"):
        pass
    os.chmod(tmp, 0o600)
    for user, pw in users:
        _run(["mosquitto_passwd", "-b", tmp, user, pw])
    os.replace(tmp, passwd)
    with open(acl + ".new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(acl + ".new", acl)
    return passwd, acl


def write_config(state_dir, pki, ports, tls, host="127.0.0.1"):
    """ports: {"mqtts", "mqtt_psk", "mqtt"}; tls: {"builtin_psk", "hint"}; host: the listeners' address."""
    psk_file = os.path.join(state_dir, "psk")
    with open(psk_file, "w") as f:
        f.write("%s:%s\n" % (tls["builtin_psk"], tls["builtin_psk"].encode().hex()))
    os.chmod(psk_file, 0o600)
    conf = os.path.join(state_dir, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            # Run as the calling user: as root mosquitto would drop to its own user, which cannot
            # read the state folder.
            "user " + pwd.getpwuid(os.getuid()).pw_name,
            "per_listener_settings false",
            "allow_anonymous false",
            "persistence false",
            "password_file " + os.path.join(state_dir, "passwd"),
            "acl_file " + os.path.join(state_dir, "acl"),
            "log_dest file " + os.path.join(state_dir, "mosquitto.log"),
            "log_type error", "log_type warning", "log_type notice", "log_type information",
            "connection_messages true",
            "max_keepalive 65535",
            # Small packets go out at once, as a cloud broker sends them (no Nagle delay).
            "set_tcp_nodelay true",
            "",
            "listener %d %s" % (ports["mqtts"], host),
            "cafile " + pki["ca"], "certfile " + pki["cert"], "keyfile " + pki["key"],
            "tls_version tlsv1.2",
            "ciphers " + CERT_SUITES,
            "",
            "listener %d %s" % (ports["mqtt_psk"], host),
            "psk_hint " + tls["hint"],
            "psk_file " + psk_file,
            "tls_version tlsv1.2",
            "ciphers " + PSK_SUITE,
            "",
            "listener %d %s" % (ports["mqtt"], host),
            "",
        ]))
    return conf


class Broker:
    """mosquitto on its ports. holders: sockets that keep those ports (hold_port) while mosquitto
    does not listen: until its start has it listening, and again while it is down between a stop
    with hold=True and the next start."""

    def __init__(self, state_dir, conf, ports, holders=(), host="127.0.0.1"):
        self.state_dir, self.conf, self.ports = state_dir, conf, ports
        self.holders, self.host = list(holders), host
        self.proc = None

    def release(self):
        for h in self.holders:
            h.close()
        self.holders = []

    def start(self, timeout=10.0):
        try:
            self._start(timeout)
        finally:
            self.release()

    def _start(self, timeout):
        with open(os.path.join(self.state_dir, "mosquitto.out"), "ab") as log:  # the broker keeps its copy
            self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=log, stderr=log,
                                         stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("mosquitto exited with %d: %s" % (self.proc.returncode, self._last_words()))
            if all(_listening(p) for p in self.ports.values()):
                return
            time.sleep(0.05)
        raise RuntimeError("mosquitto did not listen within %.0f s" % timeout)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def reload(self):
        """Password file and ACL are read again on SIGHUP."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGHUP)

    def _last_words(self):
        """The end of mosquitto's own output and log (the state folder may be gone with the test)."""
        text = ""
        for name in ("mosquitto.out", "mosquitto.log"):
            try:
                with open(os.path.join(self.state_dir, name), errors="replace") as f:
                    text += " | ".join(f.read().splitlines()[-3:]) + " | "
            except OSError:
                pass
        return text.rstrip(" |") or "no output"

    def stop(self, hold=False):
        """hold: its ports are kept from other programs until the next start."""
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None
        if hold:
            self.holders = [hold_port(p, self.host) for p in self.ports.values()]


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False
