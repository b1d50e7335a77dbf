"""The local cloud against a gateway played by this test: real mosquitto on free ports, real TLS
with the certificates the cloud made, the HTTPS API over loopback, all through the command line."""

import base64
import hashlib
import hmac
import http.client
import importlib.machinery
import importlib.util
import json
import os
import queue
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import unittest

import paho.mqtt.client as mqtt

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import codec  # noqa: E402
from store import read_records  # noqa: E402

UUID = "qx0123456789abcdefgh"
AUTHKEY = "AuThKeY0123456789abcdefghijklmno"
WAIT = 10.0  # bound of every wait in these tests


def run_cli(state, *args, check=True):
    p = subprocess.run([sys.executable, os.path.join(HERE, "cloud"), args[0], "--state", state] + list(args[1:]),
                       capture_output=True, text=True, timeout=60)
    out = json.loads(p.stdout) if p.stdout.strip() else {}
    if check and p.returncode != 0:
        raise AssertionError("cloud %s failed: %s %s" % (args[0], p.stdout, p.stderr))
    return out


def load_script(path):
    """A script of the tools without a .py name, as a module."""
    loader = importlib.machinery.SourceFileLoader(os.path.basename(path), path)
    mod = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(mod)
    return mod


def run_cli_text(state, *args):
    p = subprocess.run([sys.executable, os.path.join(HERE, "cloud"), args[0], "--state", state] + list(args[1:]),
                       capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("cloud %s failed: %s %s" % (args[0], p.stdout, p.stderr))
    return p.stdout


def cloud_processes(state):
    """Processes whose command line names the state folder (the cloud and its broker)."""
    out = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if any(a.decode(errors="replace").startswith(state) for a in args):
            out.append(int(pid))
    return out


def md5_mid(text):
    return hashlib.md5(text.encode()).hexdigest()[8:24]


class Gateway:
    """A minimal MQTT 3.1 client standing in for the gateway side."""

    def __init__(self, cloud, client_id, user, password, port_name="mqtts", host="mq.local-cloud.test"):
        self.msgs = queue.Queue()
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv31)
        self.c.username_pw_set(user, password)
        self.rc = queue.Queue()
        if port_name == "mqtts":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.load_verify_locations(cloud["ca"])
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            self.c.tls_set_context(ctx)
        self.c.on_connect = lambda c, u, f, rc: self.rc.put(rc)
        self.c.on_message = lambda c, u, m: self.msgs.put((m.topic, bytes(m.payload), m.retain))
        self.port = cloud["ports"][port_name]

    def connect(self):
        self.c.connect("127.0.0.1", self.port, keepalive=30)
        self.c.loop_start()
        return self.rc.get(timeout=WAIT)

    def subscribe(self, topic):
        done = queue.Queue()
        self.c.on_subscribe = lambda c, u, mid, q: done.put(q)
        self.c.subscribe(topic, 1)
        return done.get(timeout=WAIT)

    def publish(self, topic, payload):
        info = self.c.publish(topic, payload, qos=1)
        info.wait_for_publish(WAIT)

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


def wait_record(state, pred, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for r in read_records(os.path.join(state, "record.jsonl")):
            if pred(r):
                return r
        time.sleep(0.05)
    raise AssertionError("no matching record within %.0f s" % timeout)


class LocalCloud(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="cloud-test-")
        cls.state = os.path.join(cls.tmp.name, "state")
        cls.rt = run_cli(cls.state, "start")
        cls.dev = run_cli(cls.state, "register", "--uuid", UUID, "--authkey", AUTHKEY)

    @classmethod
    def tearDownClass(cls):
        run_cli(cls.state, "stop", check=False)
        cls.tmp.cleanup()

    def setUp(self):
        run_cli(self.state, "state", "--set", json.dumps({"faults": None, "api": None, "storage": None,
                                                         "log_storage": None}))

    def wait_online(self, client_id):
        """Waits up to WAIT seconds for the broker to have a session of client_id, and asserts it has."""
        deadline = time.monotonic() + WAIT
        while client_id not in run_cli(self.state, "state")["online"] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn(client_id, run_cli(self.state, "state")["online"])

    def bind_x(self):
        """The cloud has sub-device "x" bound at the test's gateway until the case ends."""
        unbind = json.dumps({"devices": {UUID: {"sub_bound": {"x": None}}}})
        self.addCleanup(run_cli, self.state, "state", "--set", unbind)
        run_cli(self.state, "state", "--set", json.dumps({"devices": {UUID: {"sub_bound": {"x": {"productKey": "p"}}}}}))

    def device_gateway(self, port_name="mqtts"):
        gw = Gateway(self.rt, self.dev["devId"], self.dev["devId"], md5_mid(self.dev["secKey"]), port_name)
        self.assertEqual(gw.connect(), 0)
        self.addCleanup(gw.stop)
        return gw

    # ---- broker ------------------------------------------------------------------------------

    def tls_probe(self, port, host="mq.local-cloud.test", ciphers=None, tls13=False):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(self.rt["ca"])
        if tls13:
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        else:
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        if ciphers:
            ctx.set_ciphers(ciphers)
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            with ctx.wrap_socket(s, server_hostname=host) as t:
                return t.version(), t.cipher()[0]

    def test_gateway_root_identity_once_and_cloud_settings(self):
        """What run.sh and lanns write into a gateway's root (tools/cloud/gw_root.py)."""
        tool = os.path.join(HERE, "gw_root.py")
        root = os.path.join(self.tmp.name, "root-gw_root")
        for tag, prefix in (("", "pc"), ("gw2", "pcgw2")):
            with self.subTest(tag=tag):
                r = os.path.join(root, tag or "plain")
                args = [sys.executable, tool, "identity", r] + (["--tag", tag] if tag else [])
                first = subprocess.run(args, capture_output=True, text=True, check=True).stdout.split()
                again = subprocess.run(args, capture_output=True, text=True, check=True).stdout.split()
                self.assertEqual(first, again)  # made once, kept after
                self.assertEqual((len(first[0]), first[0][:len(prefix)], len(first[1])), (20, prefix, 32))
                path = os.path.join(r, "appconfigs", "gw_identity.json")
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        bad = subprocess.run([sys.executable, tool, "identity", root, "--tag", "x" * 18], capture_output=True, text=True)
        self.assertEqual(bad.returncode, 1, bad.stderr)
        subprocess.run([sys.executable, tool, "cloud-settings", self.state, root], check=True)
        path = os.path.join(root, "appconfigs", "cloud.json")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            cfg = json.load(f)
        self.assertEqual((cfg["tls_root_ca"], cfg["mqtt_port_tls"], cfg["mqtt_port_psk"], cfg["mqtt_port"]),
                         (self.rt["ca"], self.rt["ports"]["mqtts"], self.rt["ports"]["mqtt_psk"],
                          self.rt["ports"]["mqtt"]))
        self.assertEqual(cfg["dns_static"].get("mq.local-cloud.test"), "127.0.0.1")
        self.assertEqual(cfg["dns_host"], self.rt["discovery_host"])
        missing = subprocess.run([sys.executable, tool, "cloud-settings", os.path.join(self.tmp.name, "none"), root],
                                 capture_output=True, text=True)
        self.assertEqual(missing.returncode, 1)

    def test_certificate_listeners_speak_tls12_with_the_two_suites_only(self):
        for port_name in ("mqtts", "https"):
            port = self.rt["ports"][port_name]
            with self.subTest(port_name):
                for suite in ("ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA256"):
                    self.assertEqual(self.tls_probe(port, ciphers=suite, host="api.local-cloud.test"),
                                     ("TLSv1.2", suite))
                with self.assertRaises(ssl.SSLError):
                    self.tls_probe(port, ciphers="ECDHE-RSA-AES256-GCM-SHA384")
                with self.assertRaises(ssl.SSLCertVerificationError):
                    self.tls_probe(port, host="other.example.test")

    def test_psk_listener_presents_the_hint_with_the_prefix(self):
        psk = self.rt["tls"]["builtin_psk"]
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.rt["ports"]["mqtt_psk"],
                            "-tls1_2", "-cipher", "PSK-AES128-CBC-SHA256", "-psk_identity", psk,
                            "-psk", psk.encode().hex()], input="", capture_output=True, text=True, timeout=WAIT)
        hint = [l.split(":", 1)[1].strip() for l in p.stdout.splitlines() if "PSK identity hint" in l]
        self.assertEqual(hint, [self.rt["tls"]["hint"]])
        self.assertEqual(len(hint[0]), 37)
        self.assertTrue(hint[0].startswith(self.rt["tls"]["hint_prefix"]))
        self.assertIn("PSK-AES128-CBC-SHA256", p.stdout)

    def test_psk_api_endpoint_presents_the_hint_and_answers(self):
        psk = self.rt["tls"]["builtin_psk"]
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.rt["ports"]["https_psk"],
                            "-tls1_2", "-cipher", "PSK-AES128-CBC-SHA256", "-psk_identity", psk,
                            "-psk", psk.encode().hex(), "-ign_eof"],
                           input="GET /files/none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                           capture_output=True, text=True, timeout=WAIT)
        self.assertIn("PSK identity hint: " + self.rt["tls"]["hint"], p.stdout)
        self.assertIn("HTTP/1.1 404", p.stdout)
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.rt["ports"]["https_psk"],
                            "-tls1_2", "-cipher", "PSK-AES128-CBC-SHA256", "-psk_identity", psk,
                            "-psk", ("x" * 32).encode().hex(), "-ign_eof"],
                           input="GET /files/none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                           capture_output=True, text=True, timeout=WAIT)
        self.assertNotIn("HTTP/1.1", p.stdout)

    def test_device_credentials_and_acl(self):
        bad = Gateway(self.rt, self.dev["devId"], self.dev["devId"], md5_mid(self.dev["secKey"] + "x"))
        self.assertEqual(bad.connect(), 5)
        bad.stop()
        gw = self.device_gateway()
        self.assertTrue(run_cli(self.state, "state")["devices"][UUID]["online"])
        # MQTT 3.1 client ids longer than 23 characters (up to the gateway's 50) are accepted.
        long_id = Gateway(self.rt, "c" * 50, self.dev["devId"], md5_mid(self.dev["secKey"]))
        self.assertEqual(long_id.connect(), 0)
        long_id.stop()
        self.assertEqual(gw.subscribe("smart/device/in/" + self.dev["devId"]), (1,))
        # Another device's topics are closed to this one.
        gw.subscribe("smart/device/in/someoneelse")
        gw.publish("smart/device/out/someoneelse", b"x")
        self.assertEqual(gw.subscribe("d/ai/" + UUID), (1,))  # granted, but delivers nothing
        run_cli(self.state, "pair", "--token", "AbCd1234")
        with self.assertRaises(queue.Empty):
            gw.msgs.get(timeout=0.5)
        self.assertFalse([r for r in read_records(os.path.join(self.state, "record.jsonl"))
                          if r.get("topic") == "smart/device/out/someoneelse"])

    # ---- agent and pairing -------------------------------------------------------------------

    def test_outbound_message_is_decoded_and_recorded(self):
        gw = self.device_gateway()
        frame = codec.pack_v23(self.dev["localKey"], 41, 4, 1700000001, '{"devId":"x","dps":{"1":true}}')
        gw.publish("smart/device/out/" + self.dev["devId"], frame)
        r = wait_record(self.state, lambda r: r.get("dir") == "in" and r.get("seq") == 41)
        self.assertEqual(r["body"], '{"protocol":4,"t":1700000001,"data":{"devId":"x","dps":{"1":true}}}')
        self.assertEqual((r["protocol"], r["src"]), (4, 1))
        bad = bytearray(frame)
        bad[30] ^= 1
        bad[3:7] = (42).to_bytes(4, "big")
        gw.publish("smart/device/out/" + self.dev["devId"], bytes(bad))
        r = wait_record(self.state, lambda r: r.get("dir") == "in" and r.get("error"))
        self.assertEqual(r["code"], codec.E_TAG)

    def test_command_with_and_without_ack_id(self):
        gw = self.device_gateway()
        gw.subscribe("smart/device/in/" + self.dev["devId"])
        sent = run_cli(self.state, "send", "--ack", "a-17", "22", '{"reqType":"sigQry"}')
        topic, payload, _ = gw.msgs.get(timeout=WAIT)
        self.assertEqual(topic, "smart/device/in/" + self.dev["devId"])
        body, seq, src = codec.unpack_v23(self.dev["localKey"], payload)
        root = json.loads(body)
        self.assertEqual((root["protocol"], root["data"], root["ackId"]), (22, {"reqType": "sigQry"}, "a-17"))
        self.assertTrue(body.endswith(',"ackId":"a-17"}'))
        self.assertEqual((seq, src), (sent["seq"], 2))
        run_cli(self.state, "send", "5", '{"1":false}')
        _, payload, _ = gw.msgs.get(timeout=WAIT)
        body, seq2, _ = codec.unpack_v23(self.dev["localKey"], payload)
        self.assertNotIn("ackId", json.loads(body))
        self.assertGreater(seq2, seq)
        # Members beside "data" (a topology add's "type" and "auto"); the frame's own stay the cloud's.
        run_cli(self.state, "send", "--top", '{"type":"add","auto":3}', "33", '{"nodeIds":["n1"]}')
        _, payload, _ = gw.msgs.get(timeout=WAIT)
        root = json.loads(codec.unpack_v23(self.dev["localKey"], payload)[0])
        self.assertEqual((root["protocol"], root["type"], root["auto"], root["data"]),
                         (33, "add", 3, {"nodeIds": ["n1"]}))
        self.assertIn("error", run_cli(self.state, "send", "--top", '{"data":1}', "33", "{}", check=False))
        # A replayed sequence from another source, and raw bytes, for the gateway's refusals.
        run_cli(self.state, "send", "--seq", str(seq), "--src", "7", "5", "{}")
        _, payload, _ = gw.msgs.get(timeout=WAIT)
        self.assertEqual(codec.unpack_v23(self.dev["localKey"], payload)[1:], (seq, 7))
        run_cli(self.state, "send", "--raw", "322e33ff")
        self.assertEqual(gw.msgs.get(timeout=WAIT)[1], bytes.fromhex("322e33ff"))

    def test_send_waits_for_the_acknowledgement_and_the_answer(self):
        gw = self.device_gateway()
        gw.subscribe("smart/device/in/" + self.dev["devId"])
        key = self.dev["localKey"]

        # The gateway's answers to an ackId: the acknowledgement (26), then the reply (23).
        def answer(c, u, m):
            body = json.loads(codec.unpack_v23(key, bytes(m.payload))[0])
            out = "smart/device/out/" + self.dev["devId"]
            if "ackId" in body:
                c.publish(out, codec.pack_v23(key, 1, 26, 0, json.dumps({"ackId": body["ackId"]})), qos=1)
            c.publish(out, codec.pack_v23(key, 2, 23, 0, '{"reqType":"sigQry","rssi":99}'), qos=1)

        gw.c.on_message = answer
        out = run_cli(self.state, "send", "--wait", "5", "--ack", "a-9", "22", '{"reqType":"sigQry"}')
        self.assertEqual([a["protocol"] for a in out["answers"]], [26, 23])
        self.assertIn('"rssi":99', out["answers"][1]["body"])
        text = run_cli_text(self.state, "send", "--text", "--wait", "5", "22", '{"reqType":"sigQry"}')
        self.assertRegex(text, r'(?s)^sent .*"reqType":"sigQry".*\nanswer .*"rssi":99')
        # No answer: the wait ends after its time, saying so; piped and not asked, no wait at all.
        gw.c.on_message = None
        t0 = time.monotonic()
        out = run_cli(self.state, "send", "--wait", "0.5", "5", "{}")
        self.assertEqual(out["answers"], [])
        self.assertLess(time.monotonic() - t0, WAIT)
        self.assertNotIn("answers", run_cli(self.state, "send", "5", "{}"))
        # A DP command to a sub-device the gateway has not bound: no answer can come, and the
        # command line says why and fails; bound at the gateway, no answer is only no answer.
        cmd = '{"cid":"00158d00000000ff","dps":{"1":true}}'
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"devices": {UUID: {"sub_bound": None}}}))
        for what, bound, status, want in [
                ("bound nowhere", {}, 1, "the cid 00158d00000000ff is bound at no gateway"),
                ("bound at the gateway", {"00158d00000000ff": {"productKey": "p"}}, 0, None)]:
            with self.subTest(what):
                run_cli(self.state, "state", "--set", json.dumps({"devices": {UUID: {"sub_bound": None}}}))
                run_cli(self.state, "state", "--set", json.dumps({"devices": {UUID: {"sub_bound": bound}}}))
                for form in ("--json", "--text"):
                    p = subprocess.run([sys.executable, os.path.join(HERE, "cloud"), "send", "--state", self.state,
                                        form, "--dev", self.dev["devId"], "--wait", "0.3", "5", cmd],
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(status, p.returncode, p.stdout + p.stderr)
                    if want:
                        self.assertIn(want, json.loads(p.stdout)["error"] if form == "--json" else p.stdout)
                    else:
                        self.assertNotIn("bound at no gateway", p.stdout)

    def test_the_command_line_refuses_and_tells_what_it_should(self):
        """A DATA that is not JSON is refused with its parse error, nothing sent; `devices` of an
        unknown gateway is refused as `permit` refuses it; `state --records N` on a terminal gives
        the table and then the records; a command without an answer of its own says what it leads
        to; the record has a command at its publish, before the answers it waited for."""
        dev = self.dev["devId"]
        sent = lambda: [r for r in read_records(os.path.join(self.state, "record.jsonl"))
                        if r.get("kind") == "mqtt" and r.get("dir") == "out"]
        for args, want in [
                (("send", "5", '{"cid":"x","dps":{"1":true}'), "DATA is not JSON"),
                (("send", "22", "{reqType}"), "DATA is not JSON"),
                (("devices", "--dev", "NOSUCH"), "unknown device id NOSUCH"),
                (("permit", "--dev", "NOSUCH"), "unknown device id NOSUCH"),
                (("state", "--records", "-1"), "--records is 0 or more")]:
            with self.subTest(args=args):
                before = len(sent())
                p = subprocess.run([sys.executable, os.path.join(HERE, "cloud"), args[0], "--state", self.state]
                                   + list(args[1:]), capture_output=True, text=True, timeout=60)
                self.assertEqual(1, p.returncode, p.stdout)
                self.assertIn(want, json.loads(p.stdout)["error"])
                self.assertEqual(before, len(sent()))
        self.assertEqual([], run_cli(self.state, "devices", "--dev", dev)["devices"])
        # What a command without an answer of its own leads to (to a sub-device "x" the gateway has
        # bound: one bound nowhere is said so, below).
        gw = self.device_gateway()
        gw.subscribe("smart/device/in/" + dev)
        self.bind_x()
        for protocol, data, want in [
                ("55", '{"reqType":"fault_replace_backup","data":{"delay":1}}', "as expected for a backup order"),
                ("22", '{"reqType":"zigbee_same_gateway","event":"d_zigbee_same_gateway_transfer_success","jobId":7}',
                 "as expected for a step of a sub-device move"),
                # A DP command is answered by a report of its values, changed or not ("type":"query").
                ("5", '{"cid":"x","dps":{"1":true}}', "no answer from the gateway within 0.3 s"),
                ("8", '{"cid":"x"}', "as expected for a removal"),
                ("22", '{"reqType":"sigQry"}', "no answer from the gateway within 0.3 s")]:
            with self.subTest(protocol=protocol, data=data):
                text = run_cli_text(self.state, "send", "--text", "--wait", "0.3", protocol, data)
                self.assertIn(want, text.splitlines()[-1])
                if "expected" in want:
                    self.assertNotIn("no answer from the gateway", text)
        # The gateway answers a joining order at once: the order is recorded first.
        key = self.dev["localKey"]
        gw.c.on_message = lambda c, u, m: c.publish("smart/device/out/" + dev, codec.pack_v23(
            key, 1, 201, 0, '{"type":1}'), qos=1)
        out = run_cli(self.state, "send", "--wait", "2", "200", '{"type":1,"time":60}')
        self.assertIn(201, [a.get("protocol") for a in out["answers"]])
        gw.c.on_message = None
        recs = read_records(os.path.join(self.state, "record.jsonl"))
        order = [r for r in recs if r.get("kind") == "mqtt" and r.get("protocol") in (200, 201)][-2:]
        self.assertEqual(["out", "in"], [r["dir"] for r in sorted(order, key=lambda r: r["time"])])
        evs = [e["text"] for e in run_cli(self.state, "events", "--json")["events"] if e["kind"] == "joining"]
        self.assertEqual(["joining opened by the cloud for 60 s (Zigbee)",
                          "joining open: the gateway took the opening (protocol 201)"], evs[-2:])
        run_cli(self.state, "send", "200", '{"type":1,"time":0}')
        # The table and then the last records, not the whole state.
        text = run_cli_text(self.state, "state", "--text", "--records", "2").splitlines()
        self.assertTrue(text[0].startswith("gateway (uuid)"), text[0])
        at = text.index("the last 2 records:")
        self.assertEqual(2, len(text) - at - 1)
        self.assertEqual(read_records(os.path.join(self.state, "record.jsonl"))[-2:],
                         [json.loads(l) for l in text[at + 1:]])
        self.assertNotIn('"runtime"', "\n".join(text[:at]))
        self.assertEqual(3, len(run_cli(self.state, "state", "--records", "3")["records"]))

    def test_state_table(self):
        text = run_cli_text(self.state, "state", "--text")
        lines = text.splitlines()
        self.assertEqual(lines[0].split(), ["gateway", "(uuid)", "device", "id", "activated", "online", "sub-devices",
                                            "joining", "LAN", "cluster"])
        row = next(l for l in lines if l.startswith(UUID))
        self.assertEqual(row.split()[1], self.dev["devId"])
        bound = run_cli(self.state, "state", "--json")["devices"][UUID]["sub_bound"]
        self.assertEqual(row.split()[-2:], [str(len(bound)), "closed"])
        self.assertIn("cloud state --json", lines[-1])
        self.assertIn(UUID, run_cli(self.state, "state", "--json")["devices"])
        # A gateway's mesh nodes, once it has a network.
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"devices": {UUID: {"mesh": None}}}))
        run_cli(self.state, "state", "--set", json.dumps({"devices": {UUID: {"mesh": {
            "net": {"nodeId": "0001"}, "nodes": {"0010": {"type": "sig"}, "0008": {"type": "sig"}}}}}}))
        text = run_cli_text(self.state, "state", "--text")
        self.assertIn("mesh of %s: gateway address 0001, nodes 0008 (sig), 0010 (sig)" % self.dev["devId"], text)

    def test_latency_run_waits_for_each_answer_and_times_it(self):
        gw = self.device_gateway()
        gw.subscribe("smart/device/in/" + self.dev["devId"])
        key, got = self.dev["localKey"], []

        # The device answers each command with a report of the commanded DPs, as a gateway does;
        # the third command is answered with a value off by one first (not the awaited answer).
        def answer(c, u, m):
            body = json.loads(codec.unpack_v23(key, bytes(m.payload))[0])
            dps = body["data"]["dps"]
            got.append(dps)
            if len(got) == 3:
                wrong = {k: v + 1 for k, v in dps.items()}
                c.publish("smart/device/out/" + self.dev["devId"],
                          codec.pack_v23(key, 1, 4, 0, json.dumps({"dps": wrong}, separators=(",", ":"))), qos=1)
            c.publish("smart/device/out/" + self.dev["devId"],
                      codec.pack_v23(key, 1, 4, 0, json.dumps({"dps": dps}, separators=(",", ":"))), qos=1)

        gw.c.on_message = answer
        out = run_cli(self.state, "latency", "--count", "7", "--dps", "3", "--match", '"{dp}":{v}}', "5",
                      '{"dps":{"{dp}":{v}}}')
        self.assertEqual(out["count"], 7)
        self.assertEqual(len(out["times_us"]), 7)
        self.assertTrue(all(t > 0 for t in out["times_us"]))
        self.assertEqual(sorted(out["times_us"])[3], out["median_us"])
        self.assertEqual(max(out["times_us"]), out["p99_us"])
        # DPs 1..3 in turn, each with a new value at each of its turns.
        self.assertEqual(got, [{"1": 1}, {"2": 1}, {"3": 1}, {"1": 2}, {"2": 2}, {"3": 2}, {"1": 3}])
        # Without an answer the run fails with the command it waited for.
        gw.c.on_message = None
        err = run_cli(self.state, "latency", "--count", "1", "--timeout", "0.5", "--match", "never", "5", '{"dps":{"1":1}}', check=False)
        self.assertIn("no answer to command 0", err["error"])

    def test_pairing_token_over_the_direct_session(self):
        run_cli(self.state, "state", "--set", json.dumps({"devices": {UUID: {"activated": False}}}))
        paired = run_cli(self.state, "pair", "--region", "EU")
        # The direct session may come up after the cloud sent the token: it is kept for it.
        gw = Gateway(self.rt, "acon_" + UUID, "acon_%s|pv=2.3" % UUID, md5_mid(AUTHKEY))
        self.assertEqual(gw.connect(), 0)
        self.addCleanup(gw.stop)
        st = run_cli(self.state, "state")
        self.assertTrue(st["devices"][UUID]["direct_session"])
        gw.subscribe("d/ai/" + UUID)
        topic, payload, retained = gw.msgs.get(timeout=WAIT)
        body, _, _ = codec.unpack_v23(AUTHKEY[:16], payload)
        root = json.loads(body)
        self.assertEqual(root["protocol"], 46)
        self.assertEqual(root["data"], {"region": "EU", "token": paired["token"]})
        self.assertEqual(len(paired["token"]), 8)
        # The direct-session user reads its own topic only.
        gw.subscribe("smart/device/in/" + self.dev["devId"])
        run_cli(self.state, "send", "5", "{}")
        with self.assertRaises(queue.Empty):
            gw.msgs.get(timeout=0.5)

    def test_agent_comes_back_after_a_broker_restart(self):
        run_cli(self.state, "broker-restart", "--down", "0.2")
        gw = self.device_gateway()
        gw.subscribe("smart/device/in/" + self.dev["devId"])
        deadline = time.monotonic() + WAIT
        while True:  # the agent reconnects on its own within its back-off
            p = subprocess.run([sys.executable, os.path.join(HERE, "cloud"), "send", "--state", self.state, "5", "{}"],
                               capture_output=True, text=True, timeout=60)
            if p.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(gw.msgs.get(timeout=WAIT)[0], "smart/device/in/" + self.dev["devId"])

    # ---- HTTPS API ---------------------------------------------------------------------------

    def https(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(self.rt["ca"])
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        conn = http.client.HTTPSConnection("127.0.0.1", self.rt["ports"]["https"], context=ctx, timeout=WAIT)
        conn.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.rt["ports"]["https"]), timeout=WAIT),
                                    server_hostname="api.local-cloud.test")
        return conn

    def api_call(self, name, ver, key, body_obj_text=None, dev_id=None, uuid=None, tamper=None, t=None,
                 id_name="devId"):
        t = int(time.time()) if t is None else t
        params = [("a", name)]
        if dev_id:
            params.append((id_name, dev_id))
        params += [("et", "3"), ("t", str(t))]
        if uuid:
            params.append(("uuid", uuid))
        if ver:
            params.append(("v", ver))
        params.sort(key=lambda p: p[0].encode())
        # Signature written out here as the request form describes it, not through the codec.
        digest = hashlib.md5("".join("%s=%s||" % p for p in params).encode() + key.encode()).hexdigest()
        query = "&".join("%s=%s" % p for p in params) + "&sign=" + digest
        text = ('{"t":%d}' % t) if body_obj_text is None else body_obj_text[:-1] + ',"t":%d}' % t
        if tamper == "order":
            query = "&".join("%s=%s" % p for p in reversed(params)) + "&sign=" + digest
        if tamper == "sign":
            query = query[:-1] + ("0" if query[-1] != "0" else "1")
        if tamper == "body_t":
            text = body_obj_text or "{}"
        iv = b"0123456789ab"
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        blob = iv + AESGCM((key.encode() + bytes(16))[:16]).encrypt(iv, text.encode(), None)
        conn = self.https()
        conn.request("POST", "/api?" + query, body="data=" + blob.hex().upper(),
                     headers={"Content-Type": "application/x-www-form-urlencoded", "User-Agent": "KORA_IOT_SDK"})
        resp = conn.getresponse()
        ans = json.loads(resp.read())
        conn.close()
        return ans

    def open_answer(self, ans, key):
        want = hashlib.md5(("result=%s||t=%d||%s" % (ans["result"], ans["t"], key)).encode()).hexdigest()[8:24]
        self.assertEqual(ans["sign"], want)
        blob = base64.b64decode(ans["result"])
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        return json.loads(AESGCM(key.encode()[:16]).decrypt(blob[:12], blob[12:], None))

    def test_activation_by_pairing_token(self):
        paired = run_cli(self.state, "pair")
        opts = '"{\\"isFK\\":false,\\"otaChannel\\":0,\\"sdkFullVer\\":\\"kit_1\\"}"'
        ans = self.open_answer(self.api_call("kora.device.active", "4.4", AUTHKEY,
                                             '{"token":"%s","softVer":"1.0.0","options":%s}' % (paired["token"], opts),
                                             uuid=UUID), AUTHKEY)
        self.assertTrue(ans["success"], ans)
        res = ans["result"]
        self.assertEqual((res["devId"], res["secKey"], res["localKey"]),
                         (self.dev["devId"], self.dev["secKey"], self.dev["localKey"]))
        self.assertIn("schema", res)
        self.assertEqual(0x8000, res["capability"])  # the SIG mesh ability
        self.assertTrue(run_cli(self.state, "state")["devices"][UUID]["activated"])
        r = wait_record(self.state, lambda r: r.get("api") == "kora.device.active")
        self.assertEqual(r["order"], ["a", "et", "t", "uuid", "v", "sign"])
        wrong = self.open_answer(self.api_call("kora.device.active", "4.4", AUTHKEY,
                                               '{"token":"nottoken","options":%s}' % opts, uuid=UUID), AUTHKEY)
        self.assertEqual((wrong["success"], wrong["errorCode"]), (False, "TOKEN_INVALID"))

    def test_pairing_token_for_a_phone(self):
        text = run_cli_text(self.state, "token", "--region", "EU").strip()
        self.assertRegex(text, r"^EU[0-9A-Za-z]{8}pro$")
        opts = '"{\\"isFK\\":false,\\"sdkFullVer\\":\\"kit_1\\"}"'
        ans = self.open_answer(self.api_call("kora.device.active", "4.4", AUTHKEY,
                                             '{"token":"%s","options":%s}' % (text[2:10], opts), uuid=UUID), AUTHKEY)
        self.assertTrue(ans["success"], ans)
        # Nothing went to the gateway's direct session: the phone carries the token.
        self.assertFalse([r for r in read_records(os.path.join(self.state, "record.jsonl"))
                          if r.get("protocol") == 46 and text[2:10] in json.dumps(r)])
        self.assertIn("region", run_cli(self.state, "token", "--region", "E", check=False)["error"])
        self.assertIn("unknown uuid", run_cli(self.state, "token", "--uuid", "nosuch", check=False)["error"])

    def test_activation_type_calls_and_the_dynamic_configuration(self):
        qr = self.open_answer(self.api_call("kora.device.qrcode.info.get", "1.1", AUTHKEY,
                                            '{"uuid":"%s","appId":"","type":1}' % UUID, uuid=UUID), AUTHKEY)
        self.assertIn("shorturl", qr["result"])
        psk = self.open_answer(self.api_call("kora.device.uuid.pskkey.get", "1.0", AUTHKEY, uuid=UUID), AUTHKEY)
        again = self.open_answer(self.api_call("kora.device.uuid.pskkey.get", "1.0", AUTHKEY, uuid=UUID), AUTHKEY)
        self.assertEqual(psk["result"]["pskKey"], again["result"]["pskKey"])
        key, dev = self.dev["secKey"], self.dev["devId"]
        dyn = self.open_answer(self.api_call("kora.device.dynamic.config.get", "2.0", key,
                                             '{"type":"[\\"timezone\\",\\"rateRule\\"]"}', dev_id=dev), key)
        self.assertEqual(sorted(dyn["result"]), ["rateRule", "timezone"])
        self.assertEqual(dyn["result"]["timezone"]["config"]["stdTimeZone"], "+08:00")
        self.assertEqual(dyn["result"]["rateRule"]["ackId"], "rate-default")

    def test_a_restarted_broker_has_no_sessions(self):
        gw = self.device_gateway()
        gw.subscribe("smart/device/in/" + self.dev["devId"])
        self.wait_online(self.dev["devId"])
        gw.c.loop_stop()  # the device does not reconnect
        run_cli(self.state, "broker-restart", "--down", "0.2")
        self.assertNotIn(self.dev["devId"], run_cli(self.state, "state")["online"])
        # The agent reconnects on its own; the next tests need it.
        self.wait_online("local-cloud-agent")

    def test_broker_outage_shows_no_session_and_the_restart_ends_with_its_outage(self):
        """While `broker-restart --down S` keeps the broker down, the state has no gateway online
        (a stopped broker logs no session's end); the command ends with status 0 once the broker
        is back, saying how long it was down."""
        gw = self.device_gateway()
        gw.subscribe("smart/device/in/" + self.dev["devId"])
        self.wait_online(self.dev["devId"])
        restart = subprocess.Popen([sys.executable, os.path.join(HERE, "cloud"), "broker-restart", "--state", self.state,
                                    "--down", "4"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(restart.wait, 120)
        deadline = time.monotonic() + WAIT
        st = run_cli(self.state, "state")
        while st["broker_up"] and restart.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
            st = run_cli(self.state, "state")
        self.assertFalse(st["broker_up"], "the broker never went down")
        self.assertEqual([], st["online"])
        self.assertFalse(st["devices"][UUID]["online"])
        self.assertIn("the broker is down", run_cli_text(self.state, "state", "--text"))
        out, err = restart.communicate(timeout=120)
        self.assertEqual(0, restart.returncode, out + err)
        answer = json.loads(out)
        self.assertTrue(answer["restarted"])
        self.assertGreaterEqual(answer["down_s"], 4)
        self.assertTrue(run_cli(self.state, "state")["broker_up"])
        # Refused: a negative outage; on a terminal, the outage said in words.
        self.assertIn("--down", run_cli(self.state, "broker-restart", "--down", "-1", check=False)["error"])
        self.assertRegex(run_cli_text(self.state, "broker-restart", "--text"), r"^the broker was down for \d+\.\d s")
        # The agent reconnects on its own; the next tests need it.
        self.wait_online("local-cloud-agent")

    def test_request_form_is_checked_exactly(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        ok = self.open_answer(self.api_call("kora.device.info.sync", "1.0", key, dev_id=dev), key)
        self.assertEqual(ok.get("result"), {"status": "enable"}, ok)
        for tamper, reason in (("sign", "signature error"), ("order", "sorted order"),
                               ("body_t", "request time")):
            with self.subTest(tamper):
                ans = self.open_answer(self.api_call("kora.device.info.sync", "1.0", key, '{"x":1}', dev_id=dev,
                                                     tamper=tamper), key)
                self.assertEqual((ans["success"], ans["errorCode"]), (False, "signature error"))
                wait_record(self.state, lambda r, reason=reason: reason in (r.get("check") or ""))

    def test_gateway_id_form_is_refused_with_its_reason(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        ans = self.open_answer(self.api_call("kora.device.dynamic.config.get", "2.0", key,
                                             '{"type":"[\\"timezone\\"]"}', dev_id=dev, id_name="gwId"), key)
        self.assertEqual((ans["success"], ans["errorCode"]), (False, "PARAM_ILLEGAL"))
        self.assertIn("gwId", ans["errorMsg"])
        r = wait_record(self.state, lambda r: r.get("params", {}).get("gwId") == dev)
        self.assertIn("gateway-id form", r["check"])

    def test_json_text_members_are_checked_and_recorded_parsed(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        opts = {"isFK": False, "otaChannel": 0, "sdkFullVer": "kit_1", "udf": {"a": "b"},
                "gwCapability": 8, "subMaximum": '{"ver":1,"zig":128}'}
        mods = [{"otaChannel": 9, "softVer": "1.0.1", "md5": "m", "online": True}]
        good_active = json.dumps({"token": "x", "softVer": "1.0.0", "modules": json.dumps(mods),
                                  "options": json.dumps(opts)})
        bad = [
            # Activation: "options" must be the text of an object, "modules" that of a non-empty
            # array of attachments, "udf" an object, "subMaximum" a JSON text.
            ("kora.device.active", '{"token":"x"}', "without options"),
            ("kora.device.active", json.dumps({"token": "x", "options": json.dumps(opts)[:-1] + ',\\"k\\":1}'}),
             "options is not valid JSON"),
            ("kora.device.active", json.dumps({"token": "x", "options": opts}), "options is not a JSON text"),
            ("kora.device.active", json.dumps({"token": "x", "options": json.dumps(opts), "modules": "[]"}),
             "modules is not a list"),
            ("kora.device.active", json.dumps({"token": "x", "options": json.dumps(dict(opts, udf='{"a":"b"}'))}),
             "udf is not an object"),
            ("kora.device.active", json.dumps({"token": "x", "options": json.dumps(dict(opts, subMaximum="{"))}),
             "options.subMaximum is not valid JSON"),
            ("kora.device.meta.save", '{"metas":"{\\"pvu\\":1"}', "metas is not valid JSON"),
            ("kora.device.meta.save", '{"metas":"[1]"}', "metas does not hold an object"),
            ("kora.device.meta.sub.save", '{"metas":"{}","nodeIds":["a"]}', "nodeIds is not a JSON text"),
            ("kora.device.dynamic.config.get", '{"type":["timezone"]}', "type is not a JSON text"),
        ]
        for name, body, reason in bad:
            with self.subTest(name=name, reason=reason):
                k, ids = (AUTHKEY, {"uuid": UUID}) if name == "kora.device.active" else (key, {"dev_id": dev})
                ans = self.open_answer(self.api_call(name, "1.0", k, body, **ids), k)
                self.assertEqual((ans["success"], ans["errorCode"]), (False, "PARAM_ILLEGAL"), ans)
                self.assertIn(reason, ans["errorMsg"])
        # A meta whose quotes went unescaped makes the whole body something other than JSON.
        for body in ('{"metas":"{"z3Lqi":true,"z3LqiAll":true}"}', '{"metas":"{"setZigChannel":true}"}'):
            with self.subTest(body=body):
                ans = self.open_answer(self.api_call("kora.device.meta.save", "1.0", key, body, dev_id=dev), key)
                self.assertFalse(ans["success"], ans)
                self.assertIn("body is not JSON", ans["errorMsg"])
        # Accepted forms, recorded with their texts parsed.
        ok = [
            ("kora.device.meta.save", '{"metas":"{\\"pvu\\":1}"}', {"metas": {"pvu": 1}}),
            ("kora.device.meta.save", '{"metas":{"supportLogUpd":true}}', {"metas": {"supportLogUpd": True}}),
            ("kora.device.meta.save", '{"metas":"{\\"gwCapability\\":8,\\"subMaximum\\":\\"{\\\\\\"ver\\\\\\":1}\\"}"}',
             {"metas": {"gwCapability": 8, "subMaximum": {"ver": 1}}}),
            ("kora.device.meta.sub.save", '{"metas":"{\\"v\\":\\"1\\"}", "nodeIds":"[\\"n1\\"]"}',
             {"metas": {"v": "1"}, "nodeIds": ["n1"]}),
        ]
        for name, body, want in ok:
            with self.subTest(name=name, body=body):
                ans = self.open_answer(self.api_call(name, "1.0", key, body, dev_id=dev), key)
                self.assertTrue(ans["success"], ans)
                r = wait_record(self.state, lambda r, body=body: r.get("body", "").startswith(body[:-1]) and "parsed" in r)
                self.assertEqual(r["check"], "ok")
                for m, v in want.items():
                    self.assertEqual(r["parsed"][m], v)
        paired = run_cli(self.state, "pair")
        good_active = json.dumps(dict(json.loads(good_active), token=paired["token"]))
        ans = self.open_answer(self.api_call("kora.device.active", "4.4", AUTHKEY, good_active, uuid=UUID), AUTHKEY)
        self.assertTrue(ans["success"], ans)
        r = wait_record(self.state, lambda r: r.get("api") == "kora.device.active" and r.get("check") == "ok"
                        and "modules" in r.get("parsed", {}))
        self.assertEqual(r["parsed"]["modules"], mods)
        self.assertEqual(r["parsed"]["options"], dict(opts, subMaximum={"ver": 1, "zig": 128}))
        self.assertEqual(r["parsed"]["token"], "***")

    def test_kept_connection_serves_several_requests(self):
        before = run_cli(self.state, "state")["api_connections"]["https"]
        conn = self.https()
        for _ in range(3):
            conn.request("GET", "/files/none")
            r = conn.getresponse()
            r.read()
            self.assertEqual(r.status, 404)
        conn.close()
        self.assertEqual(run_cli(self.state, "state")["api_connections"]["https"], before + 1)

    def test_table_answers_and_fault_switches(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        run_cli(self.state, "state", "--set", json.dumps({"api": {"kora.device.timer.count": {"count": 3}}}))
        ans = self.open_answer(self.api_call("kora.device.timer.count", "4.2", key, '{"devId":"%s"}' % dev,
                                             dev_id=dev), key)
        self.assertEqual(ans["result"], {"count": 3})
        timers = [{"time": "07:%02d" % i, "loops": 0, "date": "20270101", "dps": {"1": True}, "id": "t%d" % i}
                  for i in range(8)]
        run_cli(self.state, "state", "--set", json.dumps({"api": {"kora.device.timer.count": None},
                                                           "timers": {"lastFetchTime": 77, "list": timers}}))
        cnt = self.open_answer(self.api_call("kora.device.timer.count", "4.2", key, '{"devId":"%s"}' % dev,
                                             dev_id=dev), key)["result"]
        self.assertEqual(cnt, {"lastFetchTime": 77, "count": 8})
        page = self.open_answer(self.api_call("kora.device.timer.get", "4.1", key,
                                              '{"devId":"%s","offset":"6","limit":"6"}' % dev, dev_id=dev), key)
        self.assertEqual(page["result"]["timers"], timers[6:])
        run_cli(self.state, "state", "--set", json.dumps({"cloud_dps": {"1": True, "2": 40}}))
        dps = self.open_answer(self.api_call("kora.device.dev.dp.get", "1.0", key, '{"dps":[2,9]}', dev_id=dev), key)
        self.assertEqual(dps["result"], ['{"2":40}'])
        unknown = self.open_answer(self.api_call("kora.no.such", "1.0", key, dev_id=dev), key)
        self.assertEqual(unknown["errorCode"], "API_OR_API_VERSION_WRONG")
        cases = [
            ({"bad_sign": True}, lambda a: self.assertNotEqual(
                a["sign"], hashlib.md5(("result=%s||t=%d||%s" % (a["result"], a["t"], key)).encode()).hexdigest()[8:24])),
            ({"plain": True}, lambda a: self.assertIs(a["e"], False)),
            ({"error": "DEVICE_REMOVED"}, lambda a: self.assertEqual(self.open_answer(a, key)["errorCode"],
                                                                     "DEVICE_REMOVED")),
        ]
        for fault, check in cases:
            with self.subTest(fault=fault):
                run_cli(self.state, "state", "--set", json.dumps({"faults": dict(fault, once=True)}))
                check(self.api_call("kora.device.info.sync", "1.0", key, dev_id=dev))
                # "once" switches apply to one answer only.
                self.assertTrue(self.open_answer(self.api_call("kora.device.info.sync", "1.0", key, dev_id=dev),
                                                 key)["success"])
        run_cli(self.state, "state", "--set", json.dumps({"faults": {"slow": 0.4, "api": "kora.device.info.sync"}}))
        t0 = time.monotonic()
        self.api_call("kora.device.info.sync", "1.0", key, dev_id=dev)
        self.assertGreaterEqual(time.monotonic() - t0, 0.4)

    def test_local_group_relation_by_type_attribute(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        rel = {"8": {"7": ["b1", "b2"]}, "0": {"4": ["z1"]}}
        run_cli(self.state, "state", "--set", json.dumps({"group_relations": rel}))
        api = "kora.device.local.group.relation.get"
        cases = [('{"typeAttribute":8}', {"3": rel["8"]}), ('{"typeAttribute":0}', {"2": rel["0"]})]
        for body, want in cases:
            with self.subTest(body=body):
                ans = self.open_answer(self.api_call(api, "1.0", key, body, dev_id=dev), key)
                self.assertEqual(ans["result"], want)
        run_cli(self.state, "state", "--set", json.dumps({"group_relations": {"8": None}}))
        ans = self.open_answer(self.api_call(api, "1.0", key, '{"typeAttribute":8}', dev_id=dev), key)
        self.assertEqual(ans["result"], {})
        bad = self.open_answer(self.api_call(api, "1.0", key, '{"typeAttribute":3}', dev_id=dev), key)
        self.assertEqual(bad["errorCode"], "PARAM_ILLEGAL")

    def test_home_security_delay_table_is_saved_per_mode_and_read_back(self):
        key, dev = self.dev["secKey"], self.dev["devId"]

        def call(name, ver, body):
            return self.open_answer(self.api_call(name, ver, key, json.dumps(body), dev_id=dev), key)

        get = "kora.device.h.s.boot.config.get"
        save = "kora.device.security.delay.time.save"
        run_cli(self.state, "state", "--set", json.dumps({"security_delay": {"1": {"enable": 30}}}))
        self.assertEqual(call(get, "3.0", {"devId": dev})["result"], {"delayTimes": {"1": {"enable": 30}}})
        good = {"gwId": dev, "mode": "2", "enableDelayTime": 15, "reportTime": 1800000000}
        self.assertTrue(call(save, "1.0", good)["success"])
        self.assertEqual(call(get, "3.0", {"devId": dev})["result"]["delayTimes"],
                         {"1": {"enable": 30}, "2": {"enable": 15}})
        for bad in ({"mode": "0"}, {"mode": ""}, {"enableDelayTime": "15"}, {"reportTime": None}, {"gwId": "other"}):
            with self.subTest(bad=bad):
                ans = call(save, "1.0", dict(good, **bad))
                self.assertEqual(ans["errorCode"], "PARAM_ILLEGAL")
        self.assertEqual(call(get, "3.0", {"devId": dev})["result"]["delayTimes"]["2"], {"enable": 15})

    # Registers two more gateways: named to run last, after the tests that take the only one.
    def test_z_lan_node_report_and_sync_answer_by_home(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        b = run_cli(self.state, "register", "--uuid", "uuidlanb0000001", "--authkey", "authb" * 6)
        x = run_cli(self.state, "register", "--uuid", "uuidlanx0000001", "--authkey", "authx" * 6)
        run_cli(self.state, "home", "H", dev, b["devId"])
        run_cli(self.state, "home", "J", x["devId"])
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"homes": None}))

        def call(name, ver, body):
            return self.open_answer(self.api_call(name, ver, key, json.dumps(body), dev_id=dev), key)

        ids = {"devIds": [b["devId"], x["devId"], "lcunknown"]}
        ans = call("kora.device.lan.node.report", "1.0", ids)
        self.assertTrue(ans["success"], ans)
        self.assertEqual(ans["result"], {"success": [b["devId"]], "fail": [x["devId"], "lcunknown"],
                                         "keyMap": {b["devId"]: b["localKey"]}})
        # The record keeps the answer without the keys it handed out.
        rec = wait_record(self.state, lambda r: r.get("api") == "kora.device.lan.node.report" and
                          b["devId"] in json.dumps(r.get("answer")))
        self.assertEqual({b["devId"]: "***"}, rec["answer"]["result"]["keyMap"])
        ans = call("kora.device.lan.node.sync", "2.0", ids)
        self.assertEqual(ans["result"]["success"], [b["devId"]])
        self.assertEqual(ans["result"]["nodes"], [{"devId": b["devId"], "cadVersion": "1.0.5",
                                                   "localKey": b["localKey"], "pv": "2.3"}])
        self.assertEqual(call("kora.device.lan.node.sync", "1.0", ids)["errorCode"], "API_OR_API_VERSION_WRONG")
        self.assertEqual(call("kora.device.lan.node.report", "1.0", {"devIds": "x"})["errorCode"], "PARAM_ILLEGAL")
        run_cli(self.state, "home", "H", "--empty")  # the caller leaves its home: every id fails
        self.assertEqual(call("kora.device.lan.node.report", "1.0", ids)["result"]["success"], [])

    # Registers two more gateways: named to run last.
    def test_z_home_lists_puts_and_empties_only_when_told(self):
        dev = self.dev["devId"]
        b = run_cli(self.state, "register", "--uuid", "uuidhomeb000001", "--authkey", "authh" * 6)["devId"]
        c = run_cli(self.state, "register", "--uuid", "uuidhomec000001", "--authkey", "authc" * 6)["devId"]
        run_cli(self.state, "state", "--set", json.dumps({"homes": None}))
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"homes": None}))

        def homes():
            return run_cli(self.state, "state").get("homes")
        rows = [
            # (what, arguments after "home", exit status, answer (or a text of its error), homes after)
            ("a home never set lists as unknown", ["H"], 0, {"home": "H", "devIds": [], "known": False}, {}),
            ("ids put the home", ["H", dev, b], 0, {"home": "H", "devIds": [dev, b], "known": True}, {"H": [dev, b]}),
            ("no id lists it and changes nothing", ["H"], 0, {"home": "H", "devIds": [dev, b], "known": True},
             {"H": [dev, b]}),
            ("ids again take the place of those it had", ["H", c], 0, {"home": "H", "devIds": [c], "known": True},
             {"H": [c]}),
            ("another home beside it", ["J", dev], 0, {"home": "J", "devIds": [dev], "known": True},
             {"H": [c], "J": [dev]}),
            ("an unknown id is refused, the home unchanged", ["H", c, "lcnosuchgateway"], 1, "unknown device id lcnosuchgateway",
             {"H": [c], "J": [dev]}),
            ("an id twice is refused", ["H", b, b], 1, "given twice", {"H": [c], "J": [dev]}),
            ("--empty with ids is refused", ["H", "--empty", b], 1, "--empty takes no device id", {"H": [c], "J": [dev]}),
            ("no home is refused", [], 1, "home needs HOME", {"H": [c], "J": [dev]}),
            ("an unknown option is refused", ["H", "--clear"], 1, "unexpected option --clear", {"H": [c], "J": [dev]}),
            ("--empty empties it, the other home stays", ["H", "--empty"], 0, {"home": "H", "devIds": [], "known": True},
             {"H": [], "J": [dev]}),
            ("an emptied home lists empty", ["H"], 0, {"home": "H", "devIds": [], "known": True}, {"H": [], "J": [dev]}),
        ]
        for what, args, status, want, after in rows:
            with self.subTest(what):
                p = subprocess.run([sys.executable, os.path.join(HERE, "cloud"), "home", "--state", self.state] + args,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(status, p.returncode, p.stdout + p.stderr)
                out = json.loads(p.stdout)
                if status:
                    self.assertIn(want, out["error"])
                else:
                    self.assertEqual(want, out)
                self.assertEqual(after, homes())

        # lanns's start: a home emptied at the cloud gets its gateways back, one the user changed
        # otherwise (or that has them) is left as it is.
        lanns = load_script(os.path.join(os.path.dirname(HERE), "lan_peer", "lanns"))

        def cloud(*args):
            return run_cli(self.state, *args)
        for what, before, put, after in [
            ("an emptied home is put back", [], [dev, b, c], [dev, b, c]),
            ("a home the user changed stays", [c], None, [c]),
            ("a home as lanns put it stays", [dev, b, c], None, [dev, b, c]),
        ]:
            with self.subTest(what):
                run_cli(self.state, "home", lanns.HOME, *(before or ["--empty"]))
                self.assertEqual(put, lanns.put_home(cloud, homes(), [dev, b, c]))
                self.assertEqual(after, homes()[lanns.HOME])
        run_cli(self.state, "state", "--set", json.dumps({"homes": None}))
        self.assertEqual([dev, b, c], lanns.put_home(cloud, homes(), [dev, b, c]), "a home never set")
        self.assertEqual([dev, b, c], homes()[lanns.HOME])

    # Registers another gateway: named to run last.
    def test_z_lan_rules_go_to_the_homes_master_and_the_reports_give_the_roles(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        b = run_cli(self.state, "register", "--uuid", "uuidlanm0000001", "--authkey", "authm" * 6)
        clean = json.dumps({"homes": None, "devices": {UUID: {"lan_report": None, "linkage_rules": None},
                                                        "uuidlanm0000001": {"lan_report": None, "linkage_rules": None}}})
        run_cli(self.state, "state", "--set", clean)  # an earlier case's reports
        run_cli(self.state, "home", "M", dev, b["devId"])
        self.addCleanup(run_cli, self.state, "state", "--set", clean)
        gw = self.device_gateway()
        self.assertEqual(gw.subscribe("smart/device/in/" + dev), (1,))

        def call(name, body, who=None):
            k, i = (b["secKey"], b["devId"]) if who == "b" else (key, dev)
            return self.open_answer(self.api_call(name, "2.0" if name.endswith("sync") else "1.0", k,
                                                  json.dumps(body), dev_id=i), k)

        def lan_ids(who=None):
            i = b["devId"] if who == "b" else dev
            return sorted(r["ruleId"] for r in call("kora.device.linkage.rule.list", {"devId": i, "linkageType": 2},
                                                    who)["result"])

        def notices():
            out = []
            while not gw.msgs.empty():
                got = json.loads(codec.unpack_v23(self.dev["localKey"], gw.msgs.get()[1])[0])
                out.append((got["protocol"], got["data"]))
            return out

        run_cli(self.state, "rule", "--dev", dev, "--type", "2", "--quiet", "put", '{"id":"lana"}')
        run_cli(self.state, "rule", "--dev", b["devId"], "--type", "2", "--quiet", "put", '{"id":"lanb"}')
        # Before any node report each gateway of the home gets the home's LAN rules, and no role is
        # known.
        self.assertEqual((lan_ids(), lan_ids("b")), (["lana", "lanb"], ["lana", "lanb"]))
        self.assertIsNone(run_cli(self.state, "state", "--json")["devices"][UUID]["lan_role"])
        # The master's report: it gets the home's LAN rules, told once to fetch them.
        self.assertEqual(call("kora.device.lan.node.report", {"devIds": [b["devId"]]})["result"]["success"],
                         [b["devId"]])
        _, payload, _ = gw.msgs.get(timeout=WAIT)
        got = json.loads(codec.unpack_v23(self.dev["localKey"], payload)[0])
        self.assertEqual((got["protocol"], got["data"]), (49, {"noticeType": 6, "linkageType": 2}))
        # The member gets them too (the home's rules are shared): made master, it has them.
        self.assertEqual((lan_ids(), lan_ids("b")), (["lana", "lanb"], ["lana", "lanb"]))
        det = call("kora.device.linkage.rule.detail", {"devId": dev, "linkageType": 2, "ruleIds": ["lanb"]})
        self.assertEqual([r["id"] for r in det["result"]], ["lanb"])
        call("kora.device.lan.node.report", {"devIds": [b["devId"]]})
        time.sleep(1)
        self.assertEqual(notices(), [])  # still the master: nothing to fetch
        st = run_cli(self.state, "state", "--json")["devices"]
        self.assertEqual(st[UUID]["lan_role"], {"role": "master", "master": dev})
        self.assertEqual(st["uuidlanm0000001"]["lan_role"], {"role": "member", "master": dev})
        rows = {l.split()[0]: l for l in run_cli_text(self.state, "state", "--text").splitlines()}
        self.assertTrue(rows[UUID].endswith("master"), rows[UUID])
        self.assertTrue(rows["uuidlanm0000001"].endswith("member of " + dev), rows["uuidlanm0000001"])
        # A LAN rule changed at a member: the master hears of it too.
        run_cli(self.state, "rule", "--dev", b["devId"], "--type", "2", "put", '{"id":"lanb2"}')
        _, payload, _ = gw.msgs.get(timeout=WAIT)
        got = json.loads(codec.unpack_v23(self.dev["localKey"], payload)[0])
        self.assertEqual(got["data"], {"noticeType": 2, "linkageType": 2, "ruleId": "lanb2"})
        # The member reports alone (say after a failover without the old master): it is the home's
        # master now, alone, with the home's rules; the old one, still of the home, keeps them too.
        call("kora.device.lan.node.report", {"devIds": []}, "b")
        self.assertEqual((lan_ids(), lan_ids("b")), (["lana", "lanb", "lanb2"], ["lana", "lanb", "lanb2"]))
        st = run_cli(self.state, "state", "--json")["devices"]
        self.assertEqual(st["uuidlanm0000001"]["lan_role"], {"role": "alone", "master": None})
        self.assertIsNone(st[UUID]["lan_role"])

    # Registers other gateways: named to run last.
    def test_z_replacement_moves_and_rewrites_the_homes_rules(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        clean = json.dumps({"homes": None, "fr_rule_moves": None,
                            "devices": {UUID: {"lan_report": None, "linkage_rules": None},
                                        "uuidrplold000001": None, "uuidrplnew000001": None, "uuidrplfar000001": None}})
        run_cli(self.state, "state", "--set", clean)  # an earlier case's reports
        self.addCleanup(run_cli, self.state, "state", "--set", clean)
        old = run_cli(self.state, "register", "--uuid", "uuidrplold000001", "--authkey", "authr" * 6)
        new = run_cli(self.state, "register", "--uuid", "uuidrplnew000001", "--authkey", "authn" * 6)
        far = run_cli(self.state, "register", "--uuid", "uuidrplfar000001", "--authkey", "autho" * 6)
        o, n = old["devId"], new["devId"]
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"fr_backups": {o: None},
                                                                            "fr_transfers": {n: None}}))
        run_cli(self.state, "home", "R", dev, o)
        run_cli(self.state, "state", "--set", json.dumps({"fr_backups": {o: {
            "path": "/%s/a/gw_fr.tar.gz" % o, "fileName": "gw_fr.tar.gz", "dl_token": "t" * 24, "key": "k" * 16}}}))
        gw = self.device_gateway()
        self.assertEqual(gw.subscribe("smart/device/in/" + dev), (1,))

        def call(name, body, who=None):
            k, i = (new["secKey"], n) if who == "new" else (key, dev)
            return self.open_answer(self.api_call(name, "1.0", k, json.dumps(body), dev_id=i), k)

        def notices(wait=1.0):
            time.sleep(wait)
            out = []
            while not gw.msgs.empty():
                got = json.loads(codec.unpack_v23(self.dev["localKey"], gw.msgs.get()[1])[0])
                out.append((got["protocol"], got["data"]))
            return out

        def rule(holder, ltype, rid):
            return run_cli(self.state, "state", "--json")["devices"][holder]["linkage_rules"][str(ltype)][rid]

        def cond(gw_id, node="zdoor"):
            return {"condType": 1, "entityType": 1, "trigger": 1, "nodeId": node, "parentDevId": gw_id,
                    "expr": [["$dp101", "==", True]]}

        def act(gw_id, node="zlight"):
            return {"actionExecutor": "dpIssue", "nodeId": node, "parentDevId": gw_id, "executorProperty": {"1": True}}

        puts = [  # holder, type, rule
            (o, 1, {"id": "own1", "gmtModified": 5, "matchType": 1, "conditions": [cond(o), cond("", o)],
                    "actions": [act(o)]}),
            (dev, 2, {"id": "lanx", "gmtModified": 5, "matchType": 1, "conditions": [cond(o)], "actions": [act(dev)]}),
            (dev, 2, {"id": "lany", "gmtModified": 5, "matchType": 1, "conditions": [cond(dev)],
                      "actions": [act(dev)]}),
            (dev, 1, {"id": "locx", "gmtModified": 5, "matchType": 1, "conditions": [cond(dev)], "actions": [act(o)]}),
            (far["devId"], 1, {"id": "farx", "gmtModified": 5, "matchType": 1, "conditions": [cond(o)],
                               "actions": [act(o)]}),
        ]
        for holder, ltype, r in puts:
            run_cli(self.state, "rule", "--dev", holder, "--type", str(ltype), "--quiet", "put", json.dumps(r))
        call("kora.device.lan.node.report", {"devIds": [o]})  # dev is the home's master
        self.assertEqual(notices(), [(49, {"noticeType": 6, "linkageType": 2})])
        run_cli(self.state, "replace", o, n)
        self.assertTrue(call("kora.device.transfer.gw.inited",
                             {"transferStatus": 3, "message": json.dumps({"success": True})}, "new")["result"])
        # With the devices, OLD's rules moved to NEW and every rule of the home names NEW where it
        # named OLD, each with a newer gmtModified; the rest, and a gateway of no home, stay.
        st = run_cli(self.state, "state", "--json")["devices"]
        self.assertEqual(st["uuidrplold000001"]["linkage_rules"], {})
        own = rule("uuidrplnew000001", 1, "own1")
        self.assertEqual(own["conditions"], [cond(n), cond("", n)])
        self.assertEqual(own["actions"], [act(n)])
        lanx, lany, locx = rule(UUID, 2, "lanx"), rule(UUID, 2, "lany"), rule(UUID, 1, "locx")
        self.assertEqual((lanx["conditions"], lanx["actions"]), ([cond(n)], [act(dev)]))
        self.assertEqual(locx["actions"], [act(n)])
        self.assertGreater(min(own["gmtModified"], lanx["gmtModified"], locx["gmtModified"]), 5)
        self.assertEqual(lany, puts[2][2])
        self.assertEqual(rule("uuidrplfar000001", 1, "farx"), puts[4][2])
        # The home's master hears of them once its node report admits NEW, not before: it fetches
        # the home's LAN rules, and each holder of a changed rule of its own gets that rule's notice.
        self.assertEqual(notices(), [])
        call("kora.device.lan.node.report", {"devIds": []})
        self.assertEqual(notices(), [])
        self.assertEqual(call("kora.device.lan.node.report", {"devIds": [n]})["result"]["success"], [n])
        self.assertEqual(notices(), [(49, {"noticeType": 6, "linkageType": 2}),
                                     (49, {"noticeType": 2, "linkageType": 1, "ruleId": "locx"})])
        call("kora.device.lan.node.report", {"devIds": [n]})
        self.assertEqual(notices(), [])
        det = call("kora.device.linkage.rule.detail", {"devId": dev, "linkageType": 2, "ruleIds": ["lanx"]})
        self.assertEqual(det["result"], [lanx])
        # NEW the master, reporting alone first (told as a new master, but it cannot take "lanx"
        # without dev in its cluster), then with dev: told once more to fetch them.
        told = lambda: [r for r in read_records(os.path.join(self.state, "record.jsonl"))
                        if r.get("kind") == "mqtt" and r.get("dir") == "out" and r.get("devId") == n and
                        r.get("protocol") == 49]
        call("kora.device.lan.node.report", {"devIds": []}, "new")
        wait_record(self.state, lambda r: r.get("dir") == "out" and r.get("devId") == n and r.get("protocol") == 49)
        time.sleep(1)
        self.assertEqual(1, len(told()))
        call("kora.device.lan.node.report", {"devIds": [dev]}, "new")
        time.sleep(1)
        self.assertEqual(2, len(told()))
        self.assertIn('"noticeType":6', told()[-1].get("body") or "")
        call("kora.device.lan.node.report", {"devIds": [dev]}, "new")
        time.sleep(1)
        self.assertEqual(2, len(told()))

    # Registers other gateways: named to run last.
    def test_z_a_replaced_master_leaves_the_lan_view(self):
        """A master replaced (`cloud replace OLD NEW`) is no longer its home's master in `cloud state`,
        nor are the gateways its last report admitted its members; NEW's report makes it master."""
        dev = self.dev["devId"]
        clean = json.dumps({"homes": None, "devices": {UUID: {"lan_report": None}, "uuidlvwold000001": None,
                                                        "uuidlvwnew000001": None}})
        run_cli(self.state, "state", "--set", clean)  # an earlier case's reports
        self.addCleanup(run_cli, self.state, "state", "--set", clean)
        old = run_cli(self.state, "register", "--uuid", "uuidlvwold000001", "--authkey", "authl" * 6)
        new = run_cli(self.state, "register", "--uuid", "uuidlvwnew000001", "--authkey", "authw" * 6)
        o, n = old["devId"], new["devId"]
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"fr_backups": {o: None},
                                                                            "fr_transfers": {n: None}}))
        run_cli(self.state, "home", "V", dev, o)
        run_cli(self.state, "state", "--set", json.dumps({"fr_backups": {o: {
            "path": "/%s/a/gw_fr.tar.gz" % o, "fileName": "gw_fr.tar.gz", "dl_token": "t" * 24, "key": "k" * 16}}}))

        def report(who, ids):
            ans = self.open_answer(self.api_call("kora.device.lan.node.report", "1.0", who["secKey"],
                                                 json.dumps({"devIds": ids}), dev_id=who["devId"]), who["secKey"])
            return ans["result"]["success"]

        def view():
            st = run_cli(self.state, "state", "--json")["devices"]
            rows = {l.split()[0]: l for l in run_cli_text(self.state, "state", "--text").splitlines() if l.strip()}
            return ({u: st[u]["lan_role"] for u in (UUID, "uuidlvwold000001", "uuidlvwnew000001")},
                    rows["uuidlvwold000001"].endswith(("master", "alone")))

        self.assertEqual([dev], report(old, [dev]))
        self.assertEqual(({UUID: {"role": "member", "master": o}, "uuidlvwold000001": {"role": "master", "master": o},
                           "uuidlvwnew000001": None}, True), view())
        run_cli(self.state, "replace", o, n)
        self.assertEqual(({UUID: None, "uuidlvwold000001": None, "uuidlvwnew000001": None}, False), view())
        self.assertEqual([dev], report(new, [dev]))
        self.assertEqual(({UUID: {"role": "member", "master": n}, "uuidlvwold000001": None,
                           "uuidlvwnew000001": {"role": "master", "master": n}}, False), view())

    # Registers more gateways: named to run last.
    def test_z_register_id_prefix_starts_new_ids_only(self):
        ids = [run_cli(self.state, "register", "--uuid", "uuidord%08d" % n, "--authkey", "autho" * 6,
                       "--id-prefix", p)["devId"] for n, p in ((2, "02"), (1, "01"), (3, "0a1b2c3d"))]
        self.assertEqual([i[:4] for i in ids], ["lc02", "lc01", "lc0a"])
        self.assertTrue(all(len(i) == 20 for i in ids), ids)
        self.assertLess(ids[1], ids[0])
        # A known device keeps its id whatever the prefix.
        again = run_cli(self.state, "register", "--uuid", "uuidord00000001", "--authkey", "autho" * 6,
                        "--id-prefix", "ff")
        self.assertEqual(again["devId"], ids[1])
        for bad in ("0G", "AB", "123456789", "-1"):
            with self.subTest(bad=bad):
                out = run_cli(self.state, "register", "--uuid", "uuidbad0000001", "--authkey", "autho" * 6,
                              "--id-prefix=" + bad, check=False)
                self.assertIn("id prefix", out.get("error", ""), out)
        self.assertNotIn("uuidbad0000001", run_cli(self.state, "state")["devices"])

    def test_construction_config_upload_is_kept_in_order(self):
        key, dev = self.dev["secKey"], self.dev["devId"]

        def call(ver, body):
            return self.open_answer(self.api_call("kora.device.construction.config.upload", ver, key, body,
                                                  dev_id=dev), key)

        cfg = {"groups": [{"name": "hall"}], "scenes": []}
        ans = call("1.0", json.dumps(cfg))
        self.assertTrue(ans["success"] and ans["result"] is True, ans)
        self.assertEqual(call("2.0", json.dumps(cfg))["errorCode"], "API_OR_API_VERSION_WRONG")
        self.assertTrue(call("1.0", json.dumps({"scenes": [1]}))["success"])
        kept = run_cli(self.state, "state")["devices"][UUID]["construction_configs"]
        # Kept as sent; the call's time member comes with the body.
        self.assertEqual([{k: v for k, v in c.items() if k != "t"} for c in kept], [cfg, {"scenes": [1]}])

    def test_device_os_calls_answer_and_record_what_they_carry(self):
        key, dev = self.dev["secKey"], self.dev["devId"]

        def call(name, ver, body):
            return self.open_answer(self.api_call(name, ver, key, body, dev_id=dev), key)

        tz = {"config": {"stdTimeZone": "-05:00", "dstIntervals": [[1710054000, 1730613600]]},
              "validTime": 600, "ackId": "tz-7"}
        run_cli(self.state, "state", "--set", json.dumps({"dynamic_config": {"timezone": tz}}))
        every = call("kora.device.dynamic.config.get", "2.0",
                     '{"type":"[\\"timezone\\",\\"rateRule\\",\\"seniorAbility\\"]"}')
        self.assertTrue(every["success"], every)
        # The set time zone, the default (no) rate rules, no senior abilities unless set.
        self.assertEqual(every["result"], {"timezone": tz, "rateRule": {"rules": [], "ackId": "rate-default"}})
        rate = call("kora.device.dynamic.config.get", "2.0", '{"type":"[\\"rateRule\\"]"}')
        self.assertEqual(list(rate["result"]), ["rateRule"])
        for bad in ('{"type":"timezone"}', '{"type":"[\\"weather\\"]"}', '{"type":"[]"}', '{"x":1}'):
            with self.subTest(bad=bad):
                self.assertEqual(call("kora.device.dynamic.config.get", "2.0", bad).get("errorCode"), "PARAM_ILLEGAL")

        ok = call("kora.device.dynamic.config.ack", "2.0", '{"ackList":[{"type":"rateRule","ackId":"r1"}]}')
        self.assertTrue(ok["success"], ok)
        for bad in ('{"ackList":[]}', '{"ackList":[{"type":"other","ackId":"x"}]}', '{"ackList":[{"type":"timezone"}]}'):
            with self.subTest(bad=bad):
                self.assertEqual(call("kora.device.dynamic.config.ack", "2.0", bad).get("errorCode"), "PARAM_ILLEGAL")

        vers = '[{"otaChannel":0,"softVer":"1.2.3","cadVer":"1.0.5"},{"otaChannel":9,"softVer":"7.4.3"}]'
        ok = call("kora.device.versions.update", "4.1", json.dumps({"versions": vers}))
        self.assertTrue(ok["success"], ok)
        for bad in ('{"versions":[{"otaChannel":0,"softVer":"1"}]}', '{"versions":"[{\\"otaChannel\\":0}]"}', '{"x":1}'):
            with self.subTest(bad=bad):
                self.assertEqual(call("kora.device.versions.update", "4.1", bad).get("errorCode"), "PARAM_ILLEGAL")

        sub = call("kora.device.versions.update", "4.1",
                   '{"subId":"00124b0001a2b3c4","versions":[{"otaChannel":9,"softVer":"1.0.1","devAttribute":0}]}')
        self.assertTrue(sub["success"], sub)
        self.assertEqual(call("kora.device.versions.update", "4.1",
                              '{"subId":"00124b0001a2b3c4","versions":"[]"}').get("errorCode"), "PARAM_ILLEGAL")

        self.assertTrue(call("velm.online.debug.log", None, '{"data":"3","exp":"watchdog"}')["success"])
        self.assertEqual(call("velm.online.debug.log", None, '{"data":"x"}').get("errorCode"), "PARAM_ILLEGAL")

        seen = run_cli(self.state, "state")["devices"][UUID]
        self.assertEqual(seen["versions"], json.loads(vers))
        self.assertIn({"type": "rateRule", "ackId": "r1"}, seen["dynamic_acks"])
        self.assertEqual(seen["reset_log"], {"data": "3", "exp": "watchdog"})
        run_cli(self.state, "state", "--set", json.dumps({"dynamic_config": None}))

    def test_bluetooth_join_binds_with_the_beacons_keys(self):
        key, dev = self.dev["secKey"], self.dev["devId"]

        def call(body, ver="2.0"):
            return self.open_answer(self.api_call("kora.device.ble.mesh.join", ver, key, json.dumps(body),
                                                  dev_id=dev), key)
        v1 = run_cli(self.state, "beacon", "--gen", "v1", "--mac", "d0aa00000001", "--local-key", "0123456789abcdef")
        join = {"nodeId": "d0aa00000001", "productKey": v1["pid"], "uuid": v1["uuid"], "ver": "1.0",
                "mac": "d0aa00000001", "type": "beacon", "isOnline": True, "options": json.dumps({"otaChannel": 1})}
        res = call(join)["result"]
        self.assertEqual(("0123456789abcdef", 5, 0), (res["localKey"], res["options"]["kind"], res["options"]["flag"]))
        self.assertNotIn("beaconNodeId", res)
        listed = self.open_answer(self.api_call("kora.device.sub.list", "3.0", key, None, dev_id=dev), key)
        self.assertIn("d0aa00000001", [n["node"] for n in listed["result"]])
        for bad, code in (({**join, "type": "zigbee"}, "PARAM_ILLEGAL"), ({**join, "ver": 1}, "PARAM_ILLEGAL"),
                          ({**join, "nodeId": ""}, "PARAM_ILLEGAL")):
            with self.subTest(bad=bad):
                self.assertEqual(code, call(bad).get("errorCode"))
        self.assertEqual("API_OR_API_VERSION_WRONG", call(join, "1.0").get("errorCode"))

    def test_sub_devices_bind_list_and_unbind(self):
        key, dev = self.dev["secKey"], self.dev["devId"]

        def call(name, ver, body):
            return self.open_answer(self.api_call(name, ver, key, body, dev_id=dev), key)

        schema = '[{"id":1,"type":"obj","mode":"rw","property":{"type":"bool"}},{"id":2,"type":"obj","mode":"ro","property":{"type":"value"}}]'
        run_cli(self.state, "state", "--set", json.dumps({"sub_schemas": {"plugpk00000001": schema}}))
        bind = {"nodeId": "00158d0000000003", "productKey": "plugpk00000001", "softVer": "1.0.0", "type": 3,
                "online": True, "devAttribute": 0, "options": '{"otaChannel":3}'}
        first = call("kora.device.sub.bind", "4.6", json.dumps(bind))
        self.assertTrue(first["success"], first)
        res = first["result"]
        self.assertEqual((schema, "plugpk00000001"), (res["schema"], res["productId"]))
        self.assertLessEqual(len(res["devId"]), 25)
        # A second bind of the node keeps its device id; another product gets the default schema.
        again = call("kora.device.sub.bind", "4.6", json.dumps(dict(bind, softVer="1.0.1")))["result"]
        self.assertEqual(res["devId"], again["devId"])
        other = call("kora.device.sub.bind", "4.6", json.dumps(dict(bind, nodeId="00158d0000000001",
                                                                      productKey="lightpk0000001", type=3)))
        self.assertNotEqual(schema, other["result"]["schema"])
        for bad in (dict(bind, nodeId=""), dict(bind, type="3"), dict(bind, options="{x"),
                    {k: v for k, v in bind.items() if k != "productKey"}):
            with self.subTest(bad=bad):
                self.assertEqual("PARAM_ILLEGAL", call("kora.device.sub.bind", "4.6", json.dumps(bad)).get("errorCode"))
        self.assertEqual([{"node": "00158d0000000003", "type": 3}, {"node": "00158d0000000001", "type": 3}],
                         call("kora.device.sub.list", "3.0", None)["result"])
        # The details a gateway taking the devices over asks for: bound nodes only, with their schema.
        detail = call("kora.device.sub.detail.batch.get", "1.0",
                      json.dumps({"nodes": '["00158d0000000003","00158d00000000ff"]', "ignoreSchema": False}))
        self.assertEqual([{"cid": "00158d0000000003", "nodeId": "00158d0000000003", "schemaId": "schplugpk0000000",
                           "devId": res["devId"], "pid": "plugpk00000001", "ability": 0}], detail["result"])
        self.assertEqual(schema, call("kora.device.schema.get", "1.0", '{"schemaId":"schplugpk0000000"}')
                         ["result"]["schema"])
        for name, ver, body, code in [
                ("kora.device.sub.detail.batch.get", "1.0", {"nodes": ["00158d0000000003"], "ignoreSchema": False},
                 "PARAM_ILLEGAL"),
                ("kora.device.sub.detail.batch.get", "1.0", {"nodes": "[3]", "ignoreSchema": False}, "PARAM_ILLEGAL"),
                ("kora.device.sub.detail.batch.get", "2.0", {"nodes": "[]", "ignoreSchema": False},
                 "API_OR_API_VERSION_WRONG"),
                ("kora.device.schema.get", "1.0", {"schemaId": "schnosuchthing"}, "SCHEMA_NOT_EXISTS")]:
            with self.subTest(name=name, body=body):
                self.assertEqual(code, call(name, ver, json.dumps(body)).get("errorCode"))
        self.assertTrue(call("kora.device.sub.unbind", "4.1", '{"nodeId":"00158d0000000003"}')["success"])
        self.assertEqual({"nodes": ["00158d0000000001"]}, call("kora.device.sub.list", "2.0", None)["result"])
        self.assertEqual("DEVICE_NOT_EXISTS",
                         call("kora.device.sub.unbind", "4.1", '{"nodeId":"00158d0000000003"}').get("errorCode"))
        seen = run_cli(self.state, "state")["devices"][UUID]["sub_bound"]
        self.assertEqual({"00158d0000000001"}, set(seen))
        self.assertEqual("1.0.0", seen["00158d0000000001"]["softVer"])
        # The cloud's own removal (protocol 8 with the "cid") unbinds as it is sent.
        run_cli(self.state, "send", "--dev", dev, "8", '{"cid":"00158d0000000001"}')
        self.assertEqual({}, run_cli(self.state, "state")["devices"][UUID]["sub_bound"])

    def test_a_reset_to_factory_leaves_no_sub_device_bound(self):
        """Zigbee devices, a mesh light, a v2 beacon and a kit BLE device bound; the details a
        gateway asks for name each node ("nodeId") with its kind; a reset to factory (the cloud's
        order, the gateway's own call, an activation saying it was reset) leaves none bound; an
        unactivation keeps them."""
        key, dev = self.dev["secKey"], self.dev["devId"]

        def call(name, ver, body):
            return self.open_answer(self.api_call(name, ver, key, json.dumps(body), dev_id=dev), key)
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({
            "devices": {UUID: {"sub_bound": None, "sub_devices": None, "mesh": None, "activated": True}},
            "beacons": None, "blu": None}))
        run_cli(self.state, "beacon", "--gen", "v2", "--mac", "dc2300000019", "--local-key", "0123456789abcdef")
        run_cli(self.state, "state", "--set", json.dumps({"blu": {"kits": {"kituuid0001": {
            "pid": "kitpid01", "mac": "dc2300000031", "devId": "vkit0001", "localKey": "k" * 16}}}}))

        def bind_all():
            for i in range(2):
                self.assertTrue(call("kora.device.sub.bind", "4.6", {
                    "nodeId": "00158d00000000a%d" % i, "productKey": "plugpk00000001", "softVer": "1.0.0", "type": 3,
                    "online": True, "devAttribute": 0, "options": '{"otaChannel":3}'})["success"])
            join = {"productKey": "meshpk01", "ver": "1.0", "isOnline": True}
            for node, kind, mac in (("0010", "sig", "dc2300000021"), ("dc2300000019", "beacon", "dc2300000019"),
                                    ("kituuid0001", "ble", "dc2300000031")):
                ans = call("kora.device.ble.mesh.join", "2.0", dict(join, nodeId=node, uuid=node, mac=mac, type=kind))
                self.assertTrue(ans["success"], (kind, ans))
        bind_all()
        nodes = ["00158d00000000a0", "0010", "dc2300000019", "kituuid0001"]
        got = call("kora.device.sub.detail.batch.get", "1.0", {"nodes": json.dumps(nodes), "ignoreSchema": False})
        items = {i["cid"]: i for i in got["result"]}
        self.assertEqual(set(nodes), set(items))
        for node, ability, mac in (("00158d00000000a0", 0, None), ("0010", 0x8000, "dc2300000021"),
                                   ("dc2300000019", 0x200000, "dc2300000019"), ("kituuid0001", 0x400, "dc2300000031")):
            with self.subTest(node=node):
                self.assertEqual((node, ability, mac), (items[node]["nodeId"], items[node]["ability"],
                                                        items[node].get("mac")))
                for k in ("schemaId", "devId", "pid"):
                    self.assertIsInstance(items[node][k], str)
        self.assertEqual(("0005", "00", "2.3"), tuple(items["dc2300000019"][k] for k in ("kind", "flag", "pv")))

        def bound():
            return sorted(d["id"] for d in run_cli(self.state, "devices", "--dev", dev, "--json")["devices"])

        def reactivate():
            run_cli(self.state, "state", "--set", json.dumps({"devices": {UUID: {"activated": True}}}))
        self.assertEqual(5, len(bound()))
        for how in ("order RESET_FACTORY", "order reset", "own reset true", "own reset false", "activation"):
            with self.subTest(how=how):
                bind_all()
                if how.startswith("order"):
                    run_cli(self.state, "send", "--dev", dev, "11", json.dumps({"type": how.split()[1]}))
                elif how.startswith("own reset"):
                    self.assertTrue(call("kora.device.reset", "4.0", {"resetFactory": how.endswith("true")})["success"])
                else:
                    tok = run_cli_text(self.state, "token", "--uuid", UUID).strip()[2:10]
                    opts = json.dumps({"isFK": False, "sdkFullVer": "kit_1", "resetFactory": True, "deployRegion": "AY"})
                    ans = self.open_answer(self.api_call("kora.device.active", "4.4", AUTHKEY, json.dumps(
                        {"token": tok, "softVer": "1.0.0", "options": opts}), uuid=UUID), AUTHKEY)
                    self.assertTrue(ans["success"], ans)
                kept = how in ("order reset", "own reset false")
                self.assertEqual(5 if kept else 0, len(bound()))
                self.assertEqual(kept, "0010" in json.dumps(run_cli(self.state, "state")["devices"][UUID]["mesh"]))
                nodes = self.open_answer(self.api_call("kora.device.sub.list", "2.0", key, None, dev_id=dev), key)
                self.assertEqual(kept, bool(nodes["result"]["nodes"]), nodes)
                reactivate()

    def test_a_beacon_made_at_the_factory_preactivates_and_binds_with_its_keys(self):
        import beacons
        key, dev = self.dev["secKey"], self.dev["devId"]

        def call(name, ver, body):
            return self.open_answer(self.api_call(name, ver, key, json.dumps(body), dev_id=dev), key)
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"devices": {UUID: {"sub_bound": None}},
                                                                           "beacons": None}))
        rec = run_cli(self.state, "beacon", "--gen", "v2", "--mac", "DC:23:00:00:00:09", "--local-key", "0123456789abcdef")
        self.assertEqual((rec["mac"], rec["pid"]), ("dc2300000009", "bcn2sim1"))
        srand = bytes.fromhex("a1b2c3d4")
        enc = beacons.btea(srand + b"bcn2sim1" + bytes(4), b"0123456789abcdef", True)[:4].hex().upper()
        opt = json.dumps({"sv": "1.0", "flag": "00", "srand": srand.hex().upper(), "srandEncrypted": enc, "beaconVer": "2"})
        pre = call("kora.device.blu.preactive", "1.0", {"mac": "dc2300000009", "pid": "bcn2sim1", "type": 1,
                                                        "protocolOpt": opt})
        self.assertEqual(pre.get("result"), {"localKey": "0123456789abcdef", "beaconNodeId": "0010", "uuid": rec["uuid"]})
        bind = {"nodeId": "dc2300000009", "productKey": "bcn2sim1", "softVer": "1.0", "type": 1, "online": True,
                "devAttribute": 0, "uuid": rec["uuid"]}
        res = call("kora.device.sub.bind", "4.6", bind)["result"]
        self.assertEqual((res["localKey"], res["beaconNodeId"], res["options"]["kind"]), ("0123456789abcdef", "0010", 5))
        # a kit device's pre-activation (type 3) is still the kit's
        kit = call("kora.device.blu.preactive", "1.0", {"mac": "dc2300000009", "pid": "x", "type": 3, "uuid": "nouuid"})
        self.assertEqual(kit.get("errorCode"), "DEVICE_NOT_EXISTS")

    def test_a_bind_answers_the_products_schema_and_version_and_the_check_the_same(self):
        key, dev = self.dev["secKey"], self.dev["devId"]

        def call(name, ver, body):
            return self.open_answer(self.api_call(name, ver, key, json.dumps(body), dev_id=dev), key)
        with open(os.path.join(HERE, "products.json")) as f:
            products = json.load(f)
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"devices": {UUID: {"sub_bound": None}}}))
        bind = {"nodeId": "00158d0000000005", "productKey": "sikothsn", "softVer": "1.0.0", "type": 3,
                "online": True, "devAttribute": 0, "options": '{"otaChannel":3}'}
        res = call("kora.device.sub.bind", "4.6", bind)["result"]
        self.assertEqual(("schsikothsn", "1.0"), (res["schemaId"], res["schemaVersion"]))
        self.assertEqual(products["sikothsn"]["schema"], json.loads(res["schema"]))
        ask = {"schemaId": "schsikothsn", "version": "1.0", "nodeId": "00158d0000000005"}
        newest = call("kora.device.schema.newest.get", "1.1", ask)["result"]
        self.assertEqual((res["schema"], "1.0", "schsikothsn"), (newest["schema"], newest["version"], newest["schemaId"]))
        # A newer version published under the schema id is what a bind and the check answer then.
        newer = '[{"id":1,"type":"obj","mode":"ro","property":{"type":"value","min":-400,"max":1000,"step":1,"scale":1}}]'
        run_cli(self.state, "state", "--set", json.dumps({"schemas": {"schsikothsn": {"schema": newer, "version": "1.1"}}}))
        newest = call("kora.device.schema.newest.get", "1.1", ask)["result"]
        self.assertEqual((newer, "1.1"), (newest["schema"], newest["version"]))
        res = call("kora.device.sub.bind", "4.6", dict(bind, nodeId="00158d0000000055"))["result"]
        self.assertEqual((newer, "1.1"), (res["schema"], res["schemaVersion"]))
        run_cli(self.state, "state", "--set", '{"schemas":null}')
        # Every zoo product has its schema id, "sch" and the product id's first 13 characters.
        for pk in products:
            with self.subTest(pk=pk):
                res = call("kora.device.sub.bind", "4.6", dict(bind, nodeId="n" + pk[:15], productKey=pk))["result"]
                self.assertEqual("sch" + pk[:13], res["schemaId"])
                self.assertEqual(products[pk]["schema"], json.loads(res["schema"]))

    def test_devices_list_joining_and_secrets_of_the_state(self):
        dev = self.dev["devId"]
        node = "00158d0000000003"
        run_cli(self.state, "state", "--set", json.dumps({"devices": {UUID: {"sub_bound": None}}}))
        run_cli(self.state, "state", "--set", json.dumps({"devices": {UUID: {"sub_bound": {
            node: {"devId": "vsplug", "productKey": "sikoplug", "type": 3, "softVer": "1.0.0"}}}}}))
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"devices": {UUID: {"sub_bound": None}}}))
        gw = self.device_gateway()
        for dps in ({"1": True, "6": 2300}, {"1": False}):
            gw.publish("smart/device/out/" + dev, codec.pack_v23(
                self.dev["localKey"], 1, 4, 0, json.dumps({"dps": dps, "cid": node}, separators=(",", ":"))))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            subs = run_cli(self.state, "devices", "--json")["devices"]
            if subs and subs[0]["values"] == {"1": False, "6": 2300}:
                break
            time.sleep(0.1)
        self.assertEqual(1, len(subs))
        s = subs[0]
        self.assertEqual((node, "Metering plug", "sikoplug", "vsplug"), (s["id"], s["name"], s["product"], s["devId"]))
        self.assertEqual({"1": False, "6": 2300}, s["values"], "the last value of each DP")
        self.assertIsNotNone(s["last_seen"])
        # Each device under its gateway, its values beside the names of its product's DPs.
        self.assertEqual((dev, {"1": "switch_1", "3": "add_ele", "4": "cur_current", "5": "cur_power",
                                "6": "cur_voltage"}), (s["gateway"], s["dp_names"]))
        table = run_cli_text(self.state, "devices", "--text").splitlines()
        self.assertEqual(["gateway", "id", "name", "product", "online", "last", "seen", "last", "values", "(DP",
                          "id:name=value)"], table[0].split())
        self.assertEqual([dev, node, "Metering", "plug", "sikoplug"], table[1].split()[:5])
        self.assertTrue(table[1].endswith("1:switch_1=false 6:cur_voltage=2300"), table[1])

        # Joining: open for the time the last protocol 200 named once the gateway's 201 took it; an
        # opening it does not answer (an armed gateway refuses without an answer) is not confirmed;
        # closed by one with time 0, by the gateway's refusal and by a reset.
        def joining():
            return next(l for l in run_cli_text(self.state, "state", "--text").splitlines() if l.startswith(UUID))

        def joining_becomes(want):
            deadline = time.monotonic() + WAIT
            while want not in joining() and time.monotonic() < deadline:
                time.sleep(0.05)
            return joining()

        def answers():
            return sum(1 for r in read_records(os.path.join(self.state, "record.jsonl"))
                       if r.get("dir") == "in" and r.get("protocol") == 201)

        def answer(data):
            # Recorded before the cloud's next order, so that it answers the order before.
            before = answers()
            gw.publish("smart/device/out/" + dev, codec.pack_v23(self.dev["localKey"], 1, 201, 0, data))
            deadline = time.monotonic() + WAIT
            while answers() == before and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreater(answers(), before, "the gateway's 201 recorded")
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"devices": {UUID: {"activated": True}}}))
        open_order = ("200", '{"type":1,"time":120}')
        taken = ("gateway", '{"type":"0"}')
        for case, steps, want in [  # (case, what the cloud sends and the gateway answers, in turn; the column)
                ("an opening without answer", [open_order], "not confirmed: no 201 answer (ordered until "),
                ("an opening the gateway took", [open_order, taken], "open until "),
                ("a later opening without answer", [open_order, taken, open_order], "not confirmed"),
                ("closed by the cloud", [open_order, taken, ("200", '{"type":1,"time":0}'), taken], "closed"),
                ("closed by a reset order", [open_order, taken, ("11", '{"type":"reset_factory"}')], "closed"),
                ("refused at the gateway's most sub-devices", [open_order, ("gateway", '{"type":0,"errorCode":1}')],
                 "closed")]:
            with self.subTest(case=case):
                for who, data in steps:
                    if who == "gateway":
                        answer(data)
                    else:
                        run_cli(self.state, "send", "--dev", dev, who, data)
                row = joining_becomes(want)
                self.assertIn(want, row)
                if want == "closed":
                    self.assertTrue(row.endswith("closed"), row)
                elif want.startswith("not confirmed"):
                    self.assertNotIn("open until", row)

        # The PSKs show only when asked for.
        hidden = run_cli(self.state, "state", "--json")["runtime"]["tls"]
        shown = run_cli(self.state, "state", "--json", "--secrets")["runtime"]["tls"]
        self.assertEqual(self.rt["tls"]["builtin_psk"], shown["builtin_psk"])
        for k in ("builtin_psk", "ap_psk"):
            self.assertNotIn(shown[k], json.dumps(hidden))

    def test_devices_show_the_dp_names_of_the_schema_a_bind_gave(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        node = "00158d00000000aa"
        schema = '[{"id":1,"code":"power_go","type":"obj","mode":"rw","property":{"type":"bool"}},{"id":2,"type":"obj","mode":"rw","property":{"type":"value","min":0,"max":9}}]'
        run_cli(self.state, "state", "--set", json.dumps({"sub_schemas": {"kitpid01": schema}}))
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"sub_schemas": None,
                                                                           "devices": {UUID: {"sub_bound": None}}}))
        bind = {"nodeId": node, "productKey": "kitpid01", "softVer": "1.0.0", "type": 3, "online": True,
                "devAttribute": 0, "options": '{"otaChannel":3}'}
        self.assertTrue(self.open_answer(self.api_call("kora.device.sub.bind", "4.6", key, json.dumps(bind), dev_id=dev),
                                         key)["success"])
        # Its product has no schema here: the names come from the one its bind answered, and a
        # product without a name of its own is named by its kind of bind.
        run_cli(self.state, "state", "--set", json.dumps({"sub_schemas": None}))
        gw = self.device_gateway()
        gw.publish("smart/device/out/" + dev, codec.pack_v23(self.dev["localKey"], 1, 4, 0, json.dumps(
            {"dps": {"1": True, "2": 7}, "cid": node}, separators=(",", ":"))))
        wait_record(self.state, lambda r: r.get("protocol") == 4 and node in r.get("body", ""))
        row = next(d for d in run_cli(self.state, "devices", "--json")["devices"] if d["id"] == node)
        self.assertEqual((dev, {"1": "power_go"}, ""), (row["gateway"], row["dp_names"], row["name"]))
        line = next(l for l in run_cli_text(self.state, "devices", "--text").splitlines() if node in l)
        self.assertTrue(line.endswith("1:power_go=true 2=7"), line)
        run_cli(self.state, "state", "--set", json.dumps({"devices": {UUID: {"sub_bound": {node: {"type": "ble"}}}}}))
        row = next(d for d in run_cli(self.state, "devices", "--json")["devices"] if d["id"] == node)
        self.assertEqual("Kit BLE device", row["name"])

    def test_permit_and_remove_send_the_protocol_forms(self):
        dev = self.dev["devId"]
        node = "00158d00000000bb"
        run_cli(self.state, "state", "--set", json.dumps({"devices": {UUID: {"sub_bound": {
            node: {"devId": "vsx", "productKey": "sikoplug", "type": 3, "softVer": "1.0.0"}}}}}))
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"devices": {UUID: {"sub_bound": None}}}))
        cases = [  # (arguments, the protocol and data sent)
            (["permit", "--dev", dev], (200, {"type": 1, "time": 120})),
            (["permit", "--dev", dev, "--seconds", "300", "--zigbee"], (200, {"type": 1, "time": 300})),
            (["permit", "--dev", dev, "--bluetooth"], (200, {"type": 2, "time": 120})),
            (["permit", "--dev", dev, "--all", "--seconds", "0"], (200, {"type": 0, "time": 0})),
            (["remove", node], (8, {"cid": node})),  # to the gateway that has it bound
        ]
        for args, (protocol, data) in cases:
            with self.subTest(args=args):
                out = run_cli(self.state, *args)
                self.assertEqual((dev, protocol, data), (out["devId"], out["protocol"], json.loads(out["body"])["data"]))
        self.assertNotIn(node, run_cli(self.state, "state")["devices"][UUID]["sub_bound"], "removed as it is sent")
        for args, error in ((["remove", node], "no gateway has %s bound" % node),
                            (["permit", "--dev", dev, "--zigbee", "--all"], None),
                            (["permit", "--dev", dev, "--seconds", "-1"], "--seconds is 0")):
            with self.subTest(args=args):
                p = subprocess.run([sys.executable, os.path.join(HERE, "cloud"), args[0], "--state", self.state] + args[1:],
                                   capture_output=True, text=True, timeout=60)
                self.assertNotEqual(0, p.returncode)
                if error:
                    self.assertIn(error, json.loads(p.stdout)["error"])
        # The named forms are in the help, beside the protocol forms they send.
        helptext = subprocess.run([sys.executable, os.path.join(HERE, "cloud"), "--help"], capture_output=True,
                                  text=True, timeout=60).stdout
        for form in ("cloud permit", "cloud remove", "cloud events", "send 200 '{\"type\":1,\"time\":S}'",
                     "send 8 '{\"cid\":\"CID\"}'"):
            self.assertIn(form, helptext)

    def test_events_of_the_running_cloud(self):
        dev = self.dev["devId"]
        run_cli(self.state, "permit", "--dev", dev, "--seconds", "77")
        self.assertIn("joining opened by the cloud for 77 s (Zigbee)", run_cli_text(self.state, "events", "--text"))
        evs = run_cli(self.state, "events", "--dev", dev)["events"]
        self.assertEqual({"time", "gateway", "kind", "text"}, set(evs[-1]))
        self.assertEqual((dev, "joining"), (evs[-1]["gateway"], evs[-1]["kind"]))

    def test_send_tells_an_acknowledged_command_from_one_without_answer(self):
        dev = self.dev["devId"]
        gw = self.device_gateway()
        gw.subscribe("smart/device/in/" + dev)
        key = self.dev["localKey"]

        def ack(c, u, m):
            root = json.loads(codec.unpack_v23(key, bytes(m.payload))[0])
            if "ackId" in root:
                c.publish("smart/device/out/" + dev, codec.pack_v23(key, 1, 26, 0, json.dumps({"ackId": root["ackId"]})),
                          qos=1)
        gw.c.on_message = ack
        self.addCleanup(setattr, gw.c, "on_message", None)
        self.bind_x()
        cases = [  # (arguments, lines the text holds, lines it must not)
            (["--ack", "9", "5", '{"cid":"x","dps":{"1":true}}'], ["acknowledged by the gateway (protocol 26)"],
             ["no answer from the gateway"]),
            (["8", '{"cid":"x"}'], ["as expected for a removal"], ["no answer from the gateway"]),
            (["22", '{"reqType":"sigQry"}'], ["no answer from the gateway within 1 s (--ack ID"], []),
            (["64", '{"reqType":"metaChange","data":{"cids":["0008"]}}'], ['"metaChange" with {"cids":[...]}'],
             ["no answer from the gateway"]),
        ]
        for args, want, not_want in cases:
            with self.subTest(args=args):
                text = run_cli_text(self.state, "send", "--text", "--wait", "1", "--dev", dev, *args)
                for w in want:
                    self.assertIn(w, text)
                for w in not_want:
                    self.assertNotIn(w, text)

    def test_send_prints_the_answers_to_its_command_and_only_counts_the_rest(self):
        """The gateway publishes other messages around its answers (a heartbeat report, an
        acknowledgement and an answer of other commands, a DP report of the old value): they are no
        answers; a command none of whose answers came says so."""
        dev = self.dev["devId"]
        gw = self.device_gateway()
        gw.subscribe("smart/device/in/" + dev)
        key = self.dev["localKey"]
        beat = (25, {"online": ["kit1"], "offline": []})
        # What the gateway publishes for each command ("reqType", or the DP command's value).
        script = {
            "sigQry": [beat, (26, {"ackId": "other"}), (23, {"reqType": "dev_reboot", "data": {"retCode": 0}}),
                       (26, {"ackId": "a-5"}), (23, {"reqType": "sigQry", "data": {"rssi": -40}})],
            "zigbee_same_gateway": [beat],
            True: [(4, {"dps": {"1": False}, "cid": "kit1"}), beat, (4, {"dps": {"1": True}, "cid": "kit1"})],
        }

        def respond(c, u, m):
            data = json.loads(codec.unpack_v23(key, bytes(m.payload))[0])["data"]
            for n, (protocol, body) in enumerate(script[data.get("reqType", (data.get("dps") or {}).get("1"))]):
                c.publish("smart/device/out/" + dev, codec.pack_v23(key, 100 + n, protocol, 0, json.dumps(body)), qos=1)
        gw.c.on_message = respond
        self.addCleanup(setattr, gw.c, "on_message", None)
        move = '{"reqType":"zigbee_same_gateway","event":"d_zigbee_same_gateway_transfer_success","jobId":7}'
        cases = [  # (arguments, the answers' protocol and body, the others' protocols, the text's last line)
            (["--ack", "a-5", "22", '{"reqType":"sigQry"}'],
             [(26, {"ackId": "a-5"}), (23, {"reqType": "sigQry", "data": {"rssi": -40}})], [25, 26, 23],
             "acknowledged by the gateway (protocol 26)"),
            (["22", move], [], [25], "no answer of its own within 3 s, as expected for a step of a sub-device move"),
            (["5", '{"cid":"kit1","dps":{"1":true}}'], [(4, {"dps": {"1": True}, "cid": "kit1"})], [4, 25], None),
        ]
        for args, answers, others, last in cases:
            with self.subTest(args=args):
                out = run_cli(self.state, "send", "--wait", "3", "--dev", dev, *args)
                self.assertEqual(answers, [(a["protocol"], json.loads(a["body"])["data"]) for a in out["answers"]])
                # The others that came before the wait ended (it ends at the last answer).
                self.assertEqual(others, [o["protocol"] for o in out["others"]][:len(others)])
                text = run_cli_text(self.state, "send", "--text", "--wait", "3", "--dev", dev, *args).splitlines()
                self.assertEqual(len(answers), sum(1 for l in text if l.startswith("answer ")), text)
                self.assertTrue(any(l.startswith("meanwhile ") and "not answers to this command" in l for l in text),
                                text)
                if last:
                    self.assertTrue(text[-1].startswith(last), text)

    def test_lock_authorisation_passwords_and_fingerprints(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        lock_key = bytes(range(0x40, 0x50))
        mine, other, stranger = "00124b00123400a1", "00124b00123400a2", "00124b00123400a3"
        run_cli(self.state, "state", "--set", json.dumps({"locks": {
            mine: {"authKey": lock_key.hex(), "gwId": dev,
                   "pending": [{"operate": 24, "result": "AQID"}, {"operate": 24, "result": "BAUG"},
                               {"operate": 22, "result": "Bwg="}],
                   "fingers": [{"sn": 258, "effectiveTime": 1700000000, "invalidTime": 1700003600,
                                "template": "01" * 128}]},
            other: {"authKey": lock_key.hex(), "gwId": "someoneelse00000"},
            stranger: None}}))

        def call(name, body, ver="1.0"):
            return self.open_answer(self.api_call(name, ver, key, body, dev_id=dev), key)

        def mac(k, d):
            return hmac.new(k, d, hashlib.sha256).digest()

        e = bytes.fromhex("AABBCCDD11223344")
        proof = mac(lock_key, e)[:len(e)]
        body = json.dumps({"uuid": mine, "encryptedAuthKey": e.hex().upper(), "hmac": proof.hex().upper()},
                          separators=(",", ":"))
        ans = call("kora.device.fa.config.get", body)
        self.assertTrue(ans["success"], ans)
        res = ans["result"]
        for name, n in (("hmacRandomA", 64), ("hmacRandomB", 64), ("aesRandomB", 64), ("sessionKey", 32)):
            self.assertRegex(res[name], "^[0-9A-F]{%d}$" % n, name)
        # The lock's view: the cloud knows the key, random B comes out of aesRandomB, and the
        # confirmation and the session key follow from it.
        self.assertEqual(mac(lock_key, b"A" + e).hex().upper(), res["hmacRandomA"])
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        dec = Cipher(algorithms.AES(lock_key), modes.ECB()).decryptor()
        b = dec.update(bytes.fromhex(res["aesRandomB"])) + dec.finalize()
        self.assertEqual(mac(lock_key, b).hex().upper(), res["hmacRandomB"])
        self.assertEqual(mac(lock_key, b + e)[:16].hex().upper(), res["sessionKey"])
        again = call("kora.device.fa.config.get", body)["result"]
        self.assertNotEqual(res["aesRandomB"], again["aesRandomB"], "fresh random numbers each time")
        # Refusals: a proof that does not hold, lower-case hex, halves of two lengths, members in
        # another order, a lock of another gateway or none, another version.
        def req(**kw):
            o = {"uuid": mine, "encryptedAuthKey": e.hex().upper(), "hmac": proof.hex().upper()}
            o.update(kw)
            return json.dumps(o, separators=(",", ":"))
        cases = [
            (req(hmac=bytes(8).hex().upper()), "LOCK_AUTH_FAILED"),
            (req(encryptedAuthKey=e.hex()), "PARAM_ILLEGAL"),
            (req(hmac=proof.hex().upper()[:-2]), "PARAM_ILLEGAL"),
            (json.dumps({"hmac": proof.hex().upper(), "uuid": mine, "encryptedAuthKey": e.hex().upper()}),
             "PARAM_ILLEGAL"),
            (req(uuid=other), "DEVICE_NOT_EXISTS"),
            (req(uuid=stranger), "DEVICE_NOT_EXISTS"),
        ]
        for text, code in cases:
            with self.subTest(text=text):
                self.assertEqual(code, call("kora.device.fa.config.get", text).get("errorCode"))
        self.assertEqual("API_OR_API_VERSION_WRONG", call("kora.device.fa.config.get", body, "2.0").get("errorCode"))
        # The record keeps no key handed out.
        rec = [r for r in read_records(os.path.join(self.state, "record.jsonl"))
               if r.get("api") == "kora.device.fa.config.get" and r.get("answer", {}).get("success")][-1]
        self.assertEqual("***", rec["answer"]["result"]["sessionKey"])
        self.assertNotIn(res["sessionKey"], json.dumps(run_cli(self.state, "state")))

        # Temporary passwords: the gateway's locks' pending commands; an acknowledgement settles
        # the first of its DP; acknowledgements for another gateway's lock or with a value that is
        # not Base64 are refused.
        listed = call("kora.device.zigbee.lock.temppwd.confirm.list", None)["result"]
        self.assertEqual([{"operate": 24, "mac": mine, "result": "AQID"}, {"operate": 24, "mac": mine, "result": "BAUG"},
                          {"operate": 22, "mac": mine, "result": "Bwg="}], listed)
        ack = '{"mac":"%s","dpId":24,"result":"AQ=="}' % mine
        self.assertTrue(call("kora.device.zigbee.lock.temppwd.ack", ack)["success"])
        self.assertEqual(["BAUG", "Bwg="], [i["result"] for i in
                                            call("kora.device.zigbee.lock.temppwd.confirm.list", None)["result"]])
        for bad, code in (('{"mac":"%s","dpId":24,"result":"AQ"}' % mine, "PARAM_ILLEGAL"),
                          ('{"mac":"%s","dpId":"24","result":"AQ=="}' % mine, "PARAM_ILLEGAL"),
                          ('{"mac":"%s","dpId":24,"result":"AQ=="}' % other, "DEVICE_NOT_EXISTS")):
            with self.subTest(ack=bad):
                self.assertEqual(code, call("kora.device.zigbee.lock.temppwd.ack", bad).get("errorCode"))
        seen = run_cli(self.state, "state")["locks"][mine]
        self.assertEqual([{"dpId": 24, "result": "AQ=="}], seen["acks"])
        self.assertNotIn("authKey", seen)
        # Remote password and fingerprints.
        self.assertTrue(call("kora.device.lock.remotepwd.create", '{"mac":"%s","meshId":"%s"}' % (mine, dev))["success"])
        self.assertEqual("PARAM_ILLEGAL", call("kora.device.lock.remotepwd.create",
                                               '{"mac":"%s","meshId":"x"}' % mine).get("errorCode"))
        self.assertEqual([{"mac": mine, "sn": 258, "effectiveTime": "1700000000", "invalidTime": "1700003600"}],
                         call("kora.device.lock.finger.distributed.list", '{"devId":"%s"}' % dev)["result"])
        self.assertEqual("01" * 128, call("kora.device.lock.finger.distributed.get",
                                          '{"mac":"%s","sn":258}' % mine)["result"])
        self.assertEqual("DATA_NOT_EXISTS", call("kora.device.lock.finger.distributed.get",
                                                 '{"mac":"%s","sn":259}' % mine).get("errorCode"))
        run_cli(self.state, "state", "--set", json.dumps({"locks": None}))

    def test_linkage_rules_answer_list_and_detail_and_keep_every_report(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        gw = self.device_gateway()
        self.assertEqual(gw.subscribe("smart/device/in/" + dev), (1,))

        def call(name, body):
            return self.open_answer(self.api_call(name, "1.0", key, json.dumps(body), dev_id=dev), key)

        put = run_cli(self.state, "rule", "put", '{"id":"r1","name":"door","gmtModified":1700000000123}')
        self.assertEqual(put["ruleId"], "r1")
        run_cli(self.state, "rule", "--type", "2", "--quiet", "put", '{"id":"lan1"}')
        # The notice of the first change arrives as protocol 49 under the device's local key.
        _, payload, _ = gw.msgs.get(timeout=WAIT)
        got = json.loads(codec.unpack_v23(self.dev["localKey"], payload)[0])
        self.assertEqual(got["protocol"], 49)
        self.assertEqual(got["data"], {"noticeType": 2, "linkageType": 1, "ruleId": "r1"})
        self.assertTrue(gw.msgs.empty())  # --quiet sends nothing

        lst = call("kora.device.linkage.rule.list", {"devId": dev, "linkageType": 1})
        self.assertEqual(lst["result"], [{"ruleId": "r1", "gmtModified": 1700000000123}])
        lan = call("kora.device.linkage.rule.list", {"devId": dev, "linkageType": 2})["result"]
        self.assertEqual([r["ruleId"] for r in lan], ["lan1"])
        self.assertGreater(lan[0]["gmtModified"], 1700000000123)  # stamped by the cloud
        det = call("kora.device.linkage.rule.detail", {"devId": dev, "linkageType": 1, "ruleIds": ["r1", "nope"]})
        self.assertEqual(det["result"], [{"id": "r1", "name": "door", "gmtModified": 1700000000123}])
        for name, body in (("kora.device.linkage.rule.list", {"devId": "other", "linkageType": 1}),
                           ("kora.device.linkage.rule.list", {"devId": dev, "linkageType": 3}),
                           ("kora.device.linkage.rule.detail", {"devId": dev, "linkageType": 1, "ruleIds": []}),
                           ("kora.device.linkage.rule.takeover.all", {"devId": dev, "linkageType": 1}),
                           ("kora.device.linkage.rule.takeover.single", {"devId": dev, "linkageType": 1,
                                                                         "result": {"ruleId": "r1"}}),
                           ("kora.device.linkage.ability", {"gwId": dev})):
            with self.subTest(name=name, body=body):
                self.assertEqual(call(name, body).get("errorCode"), "PARAM_ILLEGAL")

        single = {"devId": dev, "linkageType": 1,
                  "result": {"ruleId": "r1", "gmtModified": 1700000000123, "success": True, "code": "200"}}
        every = {"devId": dev, "linkageType": 1, "successList": [{"ruleId": "r1", "gmtModified": 1700000000123}]}
        ability = {"gwId": dev, "abilityProperty": {"condType": [7, 13]}}
        for name, body in (("kora.device.linkage.rule.takeover.single", single),
                           ("kora.device.linkage.rule.takeover.all", every), ("kora.device.linkage.ability", ability)):
            self.assertTrue(call(name, body)["success"])
        seen = run_cli(self.state, "state")["devices"][UUID]
        self.assertEqual(seen["linkage_reports"], {"takeover_single": [single], "takeover_all": [every],
                                                   "ability": [ability]})
        self.assertEqual(sorted(seen["linkage_rules"]), ["1", "2"])

        run_cli(self.state, "rule", "del", "r1")
        _, payload, _ = gw.msgs.get(timeout=WAIT)
        got = json.loads(codec.unpack_v23(self.dev["localKey"], payload)[0])
        self.assertEqual(got["data"], {"noticeType": 1, "linkageType": 1, "ruleId": "r1"})
        self.assertEqual(call("kora.device.linkage.rule.list", {"devId": dev, "linkageType": 1})["result"], [])
        self.assertIn("error", run_cli(self.state, "rule", "del", "r1", check=False))
        run_cli(self.state, "rule", "--type", "2", "--quiet", "del", "lan1")

    def test_discovery_v2(self):
        ts = int(time.time())
        sign = base64.b64encode(hmac.new(AUTHKEY.encode(), ("env=pro&region=AY&ts=%d&uuid=%s" % (ts, UUID)).encode(),
                                         hashlib.sha256).digest()).decode()
        req = {"region": "AY", "env": "pro", "uuid": UUID, "ts": ts, "sign": sign,
               "config": [{"key": "httpUrl", "need_ca": False}, {"key": "mqttUrl", "need_ca": False},
                          {"key": "httpsSelfUrl", "need_ca": True}, {"key": "mqttsSelfUrl", "need_ca": True}]}
        conn = self.https()
        conn.request("POST", "/v2/url_config", body=json.dumps(req, separators=(",", ":")),
                     headers={"Content-Type": "application/json"})
        ans = json.loads(conn.getresponse().read())
        self.assertEqual(sorted(ans), ["caArr", "httpUrl", "httpsSelfUrl", "mqttUrl", "mqttsSelfUrl"])
        self.assertEqual(ans["mqttsSelfUrl"], {"addr": "mq.local-cloud.test", "ips": ["127.0.0.1"]})
        self.assertEqual(ans["httpsSelfUrl"]["addr"], self.rt["base_url"])
        with open(self.rt["ca"]) as f:
            self.assertEqual(ans["caArr"], [base64.b64encode(ssl.PEM_cert_to_DER_cert(f.read())).decode()])
        req["sign"] = sign[:-2] + ("A=" if sign[-2] != "A" else "B=")
        conn.request("POST", "/v2/url_config", body=json.dumps(req), headers={"Content-Type": "application/json"})
        self.assertIn("errcode", json.loads(conn.getresponse().read()))
        conn.close()

    def store_cfg(self, provider="s3"):
        run_cli(self.state, "state", "--set", json.dumps({"storage": {"provider": provider}}))
        key, dev = self.dev["secKey"], self.dev["devId"]
        ans = self.open_answer(self.api_call("kora.device.storage.config.get", "2.0", key, '{"type":"Common"}',
                                             dev_id=dev), key)
        return ans["result"]

    def object_request(self, method, host, path, body, headers):
        conn = self.https()
        conn.request(method, path, body=body, headers=dict(headers, Host=host))
        r = conn.getresponse()
        r.read()
        conn.close()
        return r.status

    def test_object_store_s3_upload_signature(self):
        cfg = self.store_cfg("s3")
        for k in ("token", "ak", "sk", "expiration", "bucket", "endpoint", "region", "provider"):
            self.assertIn(k, cfg)
        host = "%s.%s" % (cfg["bucket"], cfg["endpoint"])
        key_path = cfg["pathConfig"]["log"] + "/gw.log.tar.gz"
        amz = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        day = amz[:8]
        ch = ("content-type:application/octet-stream\nhost:%s\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
              "x-amz-date:%s\nx-amz-security-token:%s\n" % (host, amz, cfg["token"]))
        sh = "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"
        creq = "PUT\n%s\n\n%s\n%s\nUNSIGNED-PAYLOAD" % (key_path, ch, sh)
        sts = "AWS4-HMAC-SHA256\n%s\n%s/%s/s3/aws4_request\n%s" % (amz, day, cfg["region"],
                                                                   hashlib.sha256(creq.encode()).hexdigest())
        k = ("AWS4" + cfg["sk"]).encode()
        for part in (day, cfg["region"], "s3", "aws4_request"):
            k = hmac.new(k, part.encode(), hashlib.sha256).digest()
        sig = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
        headers = {"Content-Type": "application/octet-stream", "x-amz-content-sha256": "UNSIGNED-PAYLOAD",
                   "Authorization": "AWS4-HMAC-SHA256 Credential=%s/%s/%s/s3/aws4_request,SignedHeaders=%s,"
                                    "Signature=%s" % (cfg["ak"], day, cfg["region"], sh, sig),
                   "x-amz-date": amz, "x-amz-security-token": cfg["token"]}
        self.assertEqual(self.object_request("PUT", host, key_path, b"log bytes", headers), 200)
        self.assertEqual(self.object_request("GET", host, key_path, None, {}), 200)
        bad = dict(headers, Authorization=headers["Authorization"][:-1] + ("0" if sig[-1] != "0" else "1"))
        self.assertEqual(self.object_request("PUT", host, key_path, b"x", bad), 403)
        wait_record(self.state, lambda r: r.get("kind") == "object" and r.get("check") == "s3 signature differs")

    def test_fault_replacement_backup_transfer_and_reports(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        new = run_cli(self.state, "register", "--uuid", "uuidfrnew0000001", "--authkey", "A" * 32)
        # The other tests know one gateway only.
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"devices": {"uuidfrnew0000001": None}}))
        nkey, ndev = new["secKey"], new["devId"]
        call = lambda name, body, k=key, d=dev: self.open_answer(self.api_call(name, "1.0", k, body, dev_id=d), k)
        bad = call("kora.device.oss.upload.filepath.get", '{"fileName":"a/b","contentType":"x","storageType":-1}')
        self.assertEqual(bad["errorCode"], "PARAM_ILLEGAL")
        up = call("kora.device.oss.upload.filepath.get",
                  '{"fileName":"gw_fr.tar.gz","contentType":"application/txt","storageType":-1}')["result"]
        self.assertEqual(len(up["localKey"]), 16)
        u = urllib.parse.urlsplit(up["url"])
        target = u.path + "?" + u.query
        hdrs = {k: v for k, v in up["headers"].items() if isinstance(v, str)}
        # Both tokens are needed; the last PUT is what the store keeps.
        self.assertEqual(self.object_request("PUT", u.hostname, target, b"x", {}), 403)
        self.assertEqual(self.object_request("PUT", u.hostname, u.path, b"x", hdrs), 403)
        self.assertEqual(self.object_request("PUT", u.hostname, target, b"header", hdrs), 200)
        self.assertEqual(self.object_request("PUT", u.hostname, target, b"header+body", hdrs), 200)
        save = '{"allocateId":"%s","fileName":"gw_fr.tar.gz","contentType":"application/txt","storageType":-1}'
        self.assertEqual(call("kora.device.oss.filepath.save", save % "nosuch")["errorCode"], "PARAM_ILLEGAL")
        self.assertTrue(call("kora.device.oss.filepath.save", save % up["allocateId"])["result"])
        # The replacement gets the old gateway's backup and key, and its place in its home (other
        # homes and the order of the ids stay).
        run_cli(self.state, "state", "--set", json.dumps({"homes": {"H": ["lcfirst", dev, "lclast"], "J": ["lcother"]}}))
        self.addCleanup(run_cli, self.state, "state", "--set", json.dumps({"homes": None}))
        out = run_cli(self.state, "replace", dev, ndev)
        self.assertIn("restoreNotify", out["notice"]["body"])
        homes = run_cli(self.state, "state", "--json")["homes"]
        self.assertEqual(homes, {"H": ["lcfirst", ndev, "lclast"], "J": ["lcother"]})
        got = call("kora.device.transfer.gw.filepath.get", None, nkey, ndev)["result"]
        self.assertEqual(got["encryption"]["key"], up["localKey"])
        g = urllib.parse.urlsplit(got["url"])
        self.assertEqual(self.object_request("GET", g.hostname, g.path + "?" + g.query, None, {}), 200)
        self.assertEqual(self.object_request("GET", g.hostname, g.path + "?token=wrong", None, {}), 403)
        inited = "kora.device.transfer.gw.inited"
        refused = ['{"transferStatus":3,"message":"{\\"ncpMac\\":\\"00\\",\\"success\\":true}"}',
                   '{"transferStatus":4,"message":"{\\"success\\":true}"}',
                   '{"transferStatus":2,"message":"{\\"success\\":false}"}']
        for body in refused:
            with self.subTest(body=body):
                self.assertEqual(call(inited, body, nkey, ndev)["errorCode"], "PARAM_ILLEGAL")
        self.assertTrue(call(inited, '{"transferStatus":3,"message":"{\\"success\\":true}"}', nkey, ndev)["result"])
        wait_record(self.state, lambda r: r.get("dir") == "out" and r.get("devId") == ndev and
                    "initNotify" in (r.get("body") or ""))
        self.assertTrue(call(inited, '{"transferStatus":2,"message":"{\\"ncpMac\\":\\"00124b0001020304\\",'
                                     '\\"success\\":true}"}', nkey, ndev)["result"])
        st = run_cli(self.state, "state", "--json")
        self.assertEqual(st["fr_transfers"][ndev]["done"]["ncpMac"], "00124b0001020304")
        self.assertEqual([r["transferStatus"] for r in st["fr_reports"][ndev]], [3, 2])

    def log_cfg(self, ver="1.0", body=None, provider=None):
        if provider:
            run_cli(self.state, "state", "--set", json.dumps({"log_storage": {"provider": provider}}))
        key, dev = self.dev["secKey"], self.dev["devId"]
        return self.open_answer(self.api_call("vesta.device.log.storage.config.get", ver, key, body, dev_id=dev),
                                key)["result"]

    def test_log_storage_config_has_its_eight_texts(self):
        cfg = self.log_cfg()
        self.assertEqual(sorted(cfg), sorted(["provider", "ak", "sk", "bucket", "endpoint", "token", "region",
                                              "pathConfig"]))
        self.assertTrue(all(isinstance(v, str) for v in cfg.values()))
        self.assertEqual(cfg["pathConfig"], "/gwlog")
        self.assertEqual(self.log_cfg("1.1", '{"bizType":"nilm"}')["pathConfig"], "/nilm")

    def cos_put(self, cfg, key_path, body, t=None, sk=None):
        t = int(time.time()) if t is None else t
        kt = "%d;%d" % (t, t + 300)
        sign_key = hmac.new((sk or cfg["sk"]).encode(), kt.encode(), hashlib.sha1).hexdigest()
        sts = "sha1\n%s\n%s\n" % (kt, hashlib.sha1(("put\n%s\n\n\n" % key_path).encode()).hexdigest())
        sig = hmac.new(sign_key.encode(), sts.encode(), hashlib.sha1).hexdigest()
        auth = ("q-sign-algorithm=sha1&q-ak=%s&q-sign-time=%s&q-key-time=%s&q-header-list=&q-url-param-list="
                "&q-signature=%s" % (cfg["ak"], kt, kt, sig))
        return self.object_request("PUT", "%s.%s" % (cfg["bucket"], cfg["endpoint"]), key_path, body,
                                   {"Authorization": auth, "x-cos-security-token": cfg["token"]})

    def test_object_store_cos_log_upload(self):
        cfg = self.log_cfg(provider="cos")
        self.assertEqual(cfg["provider"], "cos")
        key_path = cfg["pathConfig"] + "/gw_1.tar.gz"
        self.assertEqual(self.cos_put(cfg, key_path, b"cos bytes"), 200)
        with open(os.path.join(self.state, "objects", cfg["bucket"], key_path.lstrip("/")), "rb") as f:
            self.assertEqual(f.read(), b"cos bytes")
        self.assertEqual(self.cos_put(cfg, key_path, b"x", sk="wrong"), 403)
        wait_record(self.state, lambda r: r.get("kind") == "object" and r.get("check") == "cos signature differs")
        self.assertEqual(self.cos_put(cfg, key_path, b"x", t=int(time.time()) - 7200), 403)

    def test_object_store_s3_log_form_without_content_type(self):
        cfg = self.log_cfg(provider="s3")
        host = "%s.%s" % (cfg["bucket"], cfg["endpoint"])
        key_path = cfg["pathConfig"] + "/gw_2.tar.gz"
        amz = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        day = amz[:8]
        sh = "host;x-amz-content-sha256;x-amz-date;x-amz-security-token"
        ch = "host:%s\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:%s\nx-amz-security-token:%s\n" % (
            host, amz, cfg["token"])
        creq = "PUT\n%s\n\n%s\n%s\nUNSIGNED-PAYLOAD" % (key_path, ch, sh)
        sts = "AWS4-HMAC-SHA256\n%s\n%s/%s/s3/aws4_request\n%s" % (amz, day, cfg["region"],
                                                                   hashlib.sha256(creq.encode()).hexdigest())
        k = ("AWS4" + cfg["sk"]).encode()
        for part in (day, cfg["region"], "s3", "aws4_request"):
            k = hmac.new(k, part.encode(), hashlib.sha256).digest()
        sig = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
        headers = {"x-amz-content-sha256": "UNSIGNED-PAYLOAD", "x-amz-date": amz, "x-amz-security-token": cfg["token"],
                   "Authorization": "AWS4-HMAC-SHA256 Credential=%s/%s/%s/s3/aws4_request,SignedHeaders=%s,"
                                    "Signature=%s" % (cfg["ak"], day, cfg["region"], sh, sig)}
        self.assertEqual(self.object_request("PUT", host, key_path, b"log", headers), 200)
        bad = dict(headers, Authorization=headers["Authorization"].replace("SignedHeaders=host",
                                                                           "SignedHeaders=content-type;host"))
        self.assertEqual(self.object_request("PUT", host, key_path, b"x", bad), 403)

    def test_store_certificate_answer_is_the_ca_in_der(self):
        key, dev = self.dev["secKey"], self.dev["devId"]
        ans = self.open_answer(self.api_call("kora.device.domain.certificate.get", "1.0", key,
                                             '{"domain":"lcbucket.store.local-cloud.test"}', dev_id=dev), key)
        with open(self.rt["ca"]) as f:
            self.assertEqual(base64.b64decode(ans["result"]), ssl.PEM_cert_to_DER_cert(f.read()))

    def test_object_store_oss_append(self):
        cfg = self.store_cfg("oss")
        host = "%s.%s" % (cfg["bucket"], cfg["endpoint"])
        key_path = cfg["pathConfig"]["log"] + "/f1"
        for pos, chunk in ((0, b"a" * 10), (10, b"b" * 5)):
            date = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())
            res = "/%s%s?append&position=%d" % (cfg["bucket"], key_path, pos)
            text = "POST\n\ntext/plain\n%s\nx-oss-security-token:%s\n%s" % (date, cfg["token"], res)
            sig = base64.b64encode(hmac.new(cfg["sk"].encode(), text.encode(), hashlib.sha1).digest()).decode()
            st = self.object_request("POST", host, "%s?append&position=%d" % (key_path, pos), chunk,
                                     {"Content-Type": "text/plain", "Date": date,
                                      "Authorization": "OSS %s:%s" % (cfg["ak"], sig),
                                      "x-oss-security-token": cfg["token"]})
            self.assertEqual(st, 200)
        with open(os.path.join(self.state, "objects", cfg["bucket"], key_path.lstrip("/")), "rb") as f:
            self.assertEqual(f.read(), b"a" * 10 + b"b" * 5)
        run_cli(self.state, "state", "--set", json.dumps({"storage": None}))

    def test_upgrade_offer_carries_the_image_hmac(self):
        data = os.urandom(3000)
        key, dev = self.dev["secKey"], self.dev["devId"]
        run_cli(self.state, "state", "--set", json.dumps({"files": {"gw.img": {"hex": data.hex()}},
                                                           "upgrades": {dev: {"0": {"file": "gw.img",
                                                                                    "version": "2.0.1"}}}}))
        res = self.open_answer(self.api_call("kora.device.upgrade.get", "4.4", key, '{"type":0}', dev_id=dev),
                               key)["result"]
        self.assertEqual((res["size"], res["version"]), ("3000", "2.0.1"))
        self.assertEqual(res["hmac"], hmac.new(key.encode(), hashlib.sha256(data).hexdigest().upper().encode(),
                                               hashlib.sha256).hexdigest())
        self.assertTrue(res["url"].endswith("/files/gw.img"))
        none = self.open_answer(self.api_call("kora.device.upgrade.get", "4.4", key, '{"type":9}', dev_id=dev), key)
        self.assertEqual(none["result"], {})
        run_cli(self.state, "state", "--set", json.dumps({"upgrades": None}))

    def test_upgrades_are_kept_per_device(self):
        # A sub-device's image is offered to that sub-device alone: never to the gateway's own
        # checks, whose firmware types may be the same numbers (3, the coordinator's and a
        # Zigbee device's image).
        key, dev, sub = self.dev["secKey"], self.dev["devId"], "00158d0000000019"
        run_cli(self.state, "state", "--set", json.dumps({
            "files": {"plug.ota": {"hex": "11" * 64}, "gw.img": {"hex": "22" * 32}},
            "upgrades": {sub: {"3": {"file": "plug.ota", "version": "1.0.2"}}}}))

        def ask(name, body):
            return self.open_answer(self.api_call(name, "4.4", key, body, dev_id=dev), key)["result"]

        cases = [  # (API, body, the answer's (type, size, version), or None for no offer)
            ("kora.device.upgrade.silent.get", '{"subId":null}', None),
            ("kora.device.upgrade.silent.get", '{"subId":""}', None),
            ("kora.device.upgrade.get", '{"type":3}', None),
            ("kora.device.upgrade.silent.get", '{"subId":"%s"}' % sub, (3, "64", "1.0.2")),
            ("kora.device.upgrade.get", '{"type":3,"subId":"%s"}' % sub, (3, "64", "1.0.2")),
            ("kora.device.upgrade.get", '{"type":9,"subId":"%s"}' % sub, None),
            ("kora.device.upgrade.silent.get", '{"subId":"00158d0000000003"}', None),
        ]
        for name, body, want in cases:
            with self.subTest(api=name, body=body):
                res = ask(name, body)
                self.assertEqual(want, (res["type"], res["size"], res["version"]) if res else None)
        # The gateway's own firmware, held beside the sub-device's, goes to the gateway alone.
        run_cli(self.state, "state", "--set", json.dumps({"upgrades": {dev: {"0": {"file": "gw.img",
                                                                                 "version": "2.0.2"}}}}))
        res = ask("kora.device.upgrade.silent.get", '{"subId":null}')
        self.assertEqual((res["type"], res["size"], res["version"]), (0, "32", "2.0.2"))
        res = ask("kora.device.upgrade.silent.get", '{"subId":"%s"}' % sub)
        self.assertEqual((res["type"], res["version"]), (3, "1.0.2"))
        run_cli(self.state, "state", "--set", json.dumps({"upgrades": None}))

    def test_downloads_with_range_cut_and_refusal(self):
        data = bytes(range(256)) * 4
        run_cli(self.state, "state", "--set", json.dumps({"files": {"fw.bin": {"hex": data.hex()}}}))

        def get(headers=None):
            conn = self.https()
            conn.request("GET", "/files/fw.bin", headers=headers or {})
            r = conn.getresponse()
            try:
                body = r.read()
            except http.client.IncompleteRead as e:
                body = e.partial
            conn.close()
            return r.status, r.getheader("Content-Range"), body

        self.assertEqual(get(), (200, None, data))
        self.assertEqual(get({"Range": "bytes=100-199"}), (206, "bytes 100-199/1024", data[100:200]))
        self.assertEqual(get({"Range": "bytes=1000-"}), (206, "bytes 1000-1023/1024", data[1000:]))
        run_cli(self.state, "state", "--set", json.dumps({"faults": {"cut_after": 300, "once": True}}))
        self.assertEqual(get()[2], data[:300])
        run_cli(self.state, "state", "--set", json.dumps({"faults": {"refuse_range": True, "once": True}}))
        self.assertEqual(get({"Range": "bytes=0-9"})[0], 416)


class HeldPorts(unittest.TestCase):
    """A port the cloud chose stays its own while its listener is not there (before the start, and
    while the broker is down for a restart): any other program's bind fails meanwhile."""

    def test_the_broker_keeps_its_port_before_its_start_and_while_it_is_down(self):
        import broker
        tmp = tempfile.TemporaryDirectory(prefix="cloud-test-")
        self.addCleanup(tmp.cleanup)
        holder = broker.hold_port()
        port = holder.getsockname()[1]
        conf = os.path.join(tmp.name, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % port)
        b = broker.Broker(tmp.name, conf, {"mqtt": port}, [holder])
        self.addCleanup(b.stop)

        def bind_elsewhere():
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))

        def taken_only_by_us():
            with self.assertRaises(OSError):
                bind_elsewhere()
            with socket.socket() as s:  # nor is it handed out as a free port
                s.bind(("127.0.0.1", 0))
                self.assertNotEqual(s.getsockname()[1], port)

        taken_only_by_us()
        b.start()
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
        b.stop(hold=True)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        taken_only_by_us()
        b.start()
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
        b.stop()
        bind_elsewhere()  # let go with the stop


class CloudLifeCycle(unittest.TestCase):
    """Clouds of their own: pairing among several gateways, and starts that fail."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="cloud-test-")
        self.addCleanup(self.tmp.cleanup)
        self.state = os.path.join(self.tmp.name, "state")
        self.addCleanup(lambda: run_cli(self.state, "stop", check=False))

    def test_pair_without_uuid_takes_the_gateway_on_its_direct_session(self):
        rt = run_cli(self.state, "start")
        other = "qx9876543210zyxwvuts"
        run_cli(self.state, "register", "--uuid", UUID, "--authkey", AUTHKEY)
        run_cli(self.state, "register", "--uuid", other, "--authkey", AUTHKEY[::-1])
        err = run_cli(self.state, "pair", check=False)
        self.assertIn("no gateway waits on its direct session (2 registered)", err["error"])
        gw = Gateway(rt, "acon_" + UUID, "acon_%s|pv=2.3" % UUID, md5_mid(AUTHKEY))
        self.assertEqual(gw.connect(), 0)
        self.addCleanup(gw.stop)
        deadline = time.monotonic() + WAIT
        while not run_cli(self.state, "state")["devices"][UUID]["direct_session"] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(run_cli(self.state, "pair")["uuid"], UUID)
        self.assertEqual(run_cli(self.state, "pair", "--uuid", other)["uuid"], other)

    def test_a_failed_start_leaves_nothing_running(self):
        # The control port is taken: the start fails after the broker and the API servers came up
        # (and before they served); it ends at once, with its broker.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            t0 = time.monotonic()
            err = run_cli(self.state, "start", "--port-control", str(taken.getsockname()[1]), check=False)
        self.assertIn("the local cloud exited", err.get("error", ""))
        self.assertLess(time.monotonic() - t0, 60)
        self.assertEqual(cloud_processes(self.state), [])
        self.assertEqual(run_cli(self.state, "stop"), {"stopped": True})


if __name__ == "__main__":
    unittest.main()
