"""The cloud's MQTT agent: records what the gateways publish (decoded with each device's local key)
and sends enveloped commands to them, and the phone app's pairing message over the direct session.
"""

import json
import socket
import ssl
import threading
import time

import paho.mqtt.client as mqtt

import codec
import replies

# Topics the gateways publish on; the last level is the device id.
OUTBOUND = ["smart/device/out/+", "d/m/o/+", "smart/mb/out/+", "log/realtime/+", "log/runstat/+"]
CLOUD_SOURCE = 2  # the source id the cloud writes into its envelopes


def _json_or_none(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


class Agent:
    def __init__(self, store, recorder, host, port, ca_file, password):
        self.store, self.rec = store, recorder
        self.connected = threading.Event()
        c = mqtt.Client(client_id="local-cloud-agent", clean_session=True, protocol=mqtt.MQTTv311)
        c.username_pw_set("cloud", password)
        c.tls_set(ca_certs=ca_file, tls_version=ssl.PROTOCOL_TLSv1_2)
        c.on_connect = self._on_connect
        c.on_disconnect = lambda *a: self.connected.clear()
        c.on_message = self._on_message
        c.reconnect_delay_set(0.2, 2)
        self.client, self.host, self.port = c, host, port
        self._waiter = None  # the latency run's awaited answer: [dev_id, needle, event, arrival]
        self._listen_lock = threading.Lock()
        self._listeners = []  # called with each decoded inbound record (a send awaiting answers)

    def start(self, timeout=10.0):
        self.client.connect_async(self.host, self.port, keepalive=30)
        self.client.loop_start()
        if not self.connected.wait(timeout):
            raise RuntimeError("agent could not connect to the broker")

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            sock = client.socket()
            if sock is not None:  # small commands go out at once (no Nagle delay)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            client.subscribe([(t, 1) for t in OUTBOUND])
            self.connected.set()

    def _on_message(self, client, userdata, msg):
        arrival = time.perf_counter()
        dev_id = msg.topic.rsplit("/", 1)[-1]
        entry = {"kind": "mqtt", "dir": "in", "topic": msg.topic, "devId": dev_id, "qos": msg.qos,
                 "len": len(msg.payload)}
        dev = self.store.device_by_id(dev_id)
        payload = bytes(msg.payload)
        if payload[:3] == b"2.3" and dev and dev.get("localKey"):
            try:
                body, seq, src = codec.unpack_v23(dev["localKey"], payload)
                entry.update(ver="2.3", seq=seq, src=src, body=body)
                root = _json_or_none(body)
                if isinstance(root, dict):
                    entry["protocol"] = root.get("protocol")
                    entry["json"] = root
            except codec.CodecError as e:
                entry.update(ver="2.3", error=e.reason, code=e.code, hex=payload.hex())
        else:
            try:
                entry["text"] = payload.decode("utf-8")
            except UnicodeDecodeError:
                entry["hex"] = payload.hex()
        self.rec.record(entry)
        with self._listen_lock:
            listeners = list(self._listeners)
        for fn in listeners:
            fn(entry)
        w = self._waiter
        if w and w[0] == dev_id and w[1] in entry.get("body", entry.get("text", "")):
            w[3] = arrival
            w[2].set()

    def _publish(self, topic, payload, retain=False, timeout=5.0):
        if not self.connected.is_set():
            raise RuntimeError("agent is not connected to the broker")
        info = self.client.publish(topic, payload, qos=1, retain=retain)
        info.wait_for_publish(timeout)
        if not info.is_published():
            raise RuntimeError("publish on %s not acknowledged within %.0f s" % (topic, timeout))

    def send(self, dev_id, protocol, data, ack_id=None, t=None, seq=None, src=None, key=None, top=None, wait=0):
        """An enveloped command on the device's command topic; returns what was sent. seq, src and
        key replace the cloud's own values (replayed or foreign frames for the gateway's tests);
        top holds further members of the message beside "data" (a topology add's "type", "auto").
        With wait > 0, "answers" lists the device's answers to it (replies.py: the acknowledgement,
        protocol 26, of the ackId asked for, and the answer its protocol gives) that came within
        wait seconds, which ends early once it is acknowledged and answered; "others" what else the
        device published meanwhile, which answers nothing it was sent."""
        dev = self.store.device_by_id(dev_id)
        if not dev or not dev.get("localKey"):
            raise ValueError("unknown device id %s" % dev_id)
        if not isinstance(data, str):
            data = json.dumps(data, separators=(",", ":"))
        t = int(time.time()) if t is None else int(t)
        seq = self.store.next_seq() if seq is None else int(seq)
        src = CLOUD_SOURCE if src is None else int(src)
        members = []
        if ack_id is not None:
            members.append('"ackId":%s' % json.dumps(ack_id))
        for name, value in (top or {}).items():
            if name in ("protocol", "t", "data", "s", "ackId"):
                raise ValueError("top may not set %s" % name)
            members.append("%s:%s" % (json.dumps(name), json.dumps(value, separators=(",", ":"))))
        extra = ",".join(members) or None
        frame = codec.pack_v23(key or dev["localKey"], seq, protocol, t, data, src=src, extra=extra)
        topic = "smart/device/in/" + dev_id
        got, others = [], []
        done = threading.Event()
        match = replies.Replies(dev_id, protocol, data, ack_id)

        def on_answer(entry):
            if entry.get("devId") != dev_id:
                return
            msg = {k: entry[k] for k in ("protocol", "body", "text", "error") if k in entry}
            (got if match.take(entry.get("protocol"), entry.get("json")) else others).append(msg)
            if match.done():
                done.set()
        if wait > 0:
            with self._listen_lock:
                self._listeners.append(on_answer)
        sent_at = round(time.time(), 3)  # recorded at its publish, before the answers it waits for
        try:
            self._publish(topic, frame)
            if wait > 0:
                done.wait(wait)
        finally:
            if wait > 0:
                with self._listen_lock:
                    self._listeners.remove(on_answer)
        body = codec.cloud_body(protocol, t, data, extra=extra)
        out = {"kind": "mqtt", "dir": "out", "topic": topic, "devId": dev_id, "seq": seq, "src": src,
               "protocol": int(protocol), "body": body, "time": sent_at}
        if ack_id is not None:
            out["ackId"] = ack_id
        self.rec.record(out)
        if wait > 0:
            out["answers"], out["others"] = list(got), list(others)
        return out

    def latency(self, dev_id, protocol, template, match, count, dps=10, timeout=5.0):
        """Sends count commands one after another and times each from its publish to the arrival
        of the message from the device whose body holds the match. In template and match, {dp}
        becomes the DP of the turn (1..dps, in turn) and {v} its value (1..99, a new one at each
        turn of the DP). Returns the times in microseconds, in order."""
        dev = self.store.device_by_id(dev_id)
        if not dev or not dev.get("localKey"):
            raise ValueError("unknown device id %s" % dev_id)
        if not self.connected.is_set():
            raise RuntimeError("agent is not connected to the broker")
        topic = "smart/device/in/" + dev_id
        times = []
        for i in range(count):
            dp, v = i % dps + 1, (i // dps) % 99 + 1
            data = template.replace("{dp}", str(dp)).replace("{v}", str(v))
            frame = codec.pack_v23(dev["localKey"], self.store.next_seq(), protocol, int(time.time()), data,
                                   src=CLOUD_SOURCE)
            w = [dev_id, match.replace("{dp}", str(dp)).replace("{v}", str(v)), threading.Event(), None]
            self._waiter = w
            start = time.perf_counter()
            info = self.client.publish(topic, frame, qos=1)
            got = w[2].wait(timeout)
            self._waiter = None
            info.wait_for_publish(timeout)
            if not got:
                raise RuntimeError("no answer to command %d (%s) within %.0f s" % (i, data, timeout))
            times.append(round((w[3] - start) * 1e6, 1))
        self.rec.record({"kind": "latency", "devId": dev_id, "protocol": int(protocol), "count": count,
                         "template": template})
        return times

    def send_raw(self, dev_id, payload):
        """Any bytes on the device's command topic (malformed or tampered frames)."""
        topic = "smart/device/in/" + dev_id
        self._publish(topic, payload)
        out = {"kind": "mqtt", "dir": "out", "topic": topic, "devId": dev_id, "hex": payload.hex()}
        self.rec.record(out)
        return out

    def pair(self, uuid, region, token, env=None, t=None):
        """The pairing token for a gateway not yet activated, on its direct-session topic, keyed
        with its authkey. Retained, so a gateway that subscribes later still gets it; cleared once
        the gateway activated."""
        dev = self.store.device(uuid)
        if not dev:
            raise ValueError("unknown uuid %s" % uuid)
        data = {"region": region, "token": token}
        if env is not None:
            data["env"] = env
        data = json.dumps(data, separators=(",", ":"))
        t = int(time.time()) if t is None else int(t)
        seq = self.store.next_seq()
        frame = codec.pack_v23(dev["authkey"][:16], seq, 46, t, data, src=CLOUD_SOURCE)
        topic = "d/ai/" + uuid
        self._publish(topic, frame, retain=True)
        self.rec.record({"kind": "mqtt", "dir": "out", "topic": topic, "uuid": uuid, "seq": seq,
                         "protocol": 46, "body": codec.cloud_body(46, t, data)})

    def clear_pairing(self, uuid):
        if self.connected.is_set():
            self.client.publish("d/ai/" + uuid, b"", qos=1, retain=True)
