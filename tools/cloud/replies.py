"""Which of a gateway's messages answer a command the cloud sent it, by the cloud protocol's forms:

- the acknowledgement of an "ackId": protocol 26 {"ackId"} with that text;
- an extension command (22, 64, 55, {"reqType", ...}): its answer protocol (23, 65, 55) whose data
  repeats the "reqType";
- a DP command (5, {"devId" or "cid", "dps"}): a DP report (4) of the same device ("cid", none for
  the gateway itself) holding a commanded DP with the commanded value (any value for a null, which
  queries it); the command is answered once every commanded DP is;
- a DP query (31, {"cid": [...], "dpId": [...]}): a DP report of each device asked holding an
  asked DP;
- a joining order (200): 201; a group or scene order (202, 204): 203 or 205 with its "gid" or
  "sid"; a group upgrade (73): 74 with its "gid"; a home-security command (701): 702 of "type"
  "TID" with its "tid".

Any other message of the gateway in the meantime (a heartbeat report, protocol 25; a DP report of
other values) answers nothing it was sent. A command of another protocol has no answer form here:
nothing answers it.
"""

import json

ACK = 26
# command protocol -> (answer protocol, the members of the command's data the answer repeats)
BY_ID = {22: (23, ("reqType",)), 64: (65, ("reqType",)), 55: (55, ("reqType",)), 200: (201, ()),
         202: (203, ("gid",)), 204: (205, ("sid",)), 73: (74, ("gid",)), 701: (702, ("tid",))}
DP_COMMAND, DP_QUERY, DP_REPORT = 5, 31, 4


def _object(text):
    try:
        v = json.loads(text) if isinstance(text, str) else text
    except ValueError:
        return None
    return v if isinstance(v, dict) else None


def same_value(a, b):
    """JSON equality that tells a boolean from a number (true is not 1)."""
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return a == b


class Replies:
    """The answers to one command sent to gateway gw_id (protocol, its data as JSON text, the ackId
    asked for or None). take() sorts each message of the gateway (its body's JSON root) in."""

    def __init__(self, gw_id, protocol, data, ack_id=None):
        self.gw_id, self.protocol, self.ack_id = gw_id, int(protocol), ack_id
        self.data = _object(data) or {}
        self.acked = False
        self.pending = None  # what a DP command or query still waits for: {(device or None, dp id)}
        if self.protocol == DP_COMMAND and isinstance(self.data.get("dps"), dict):
            target = self._device(self.data.get("devId") if "devId" in self.data else self.data.get("cid"))
            self.pending = {(target, str(k)): v for k, v in self.data["dps"].items()}
        elif self.protocol == DP_QUERY and isinstance(self.data.get("dpId"), list):
            cids = self.data.get("cid")
            targets = [self._device(c) for c in cids] if isinstance(cids, list) else [None]
            self.pending = {(t, None): None for t in targets}
        self.answered = False

    def _device(self, dev):
        """The device a command or report names: None for the gateway itself."""
        if not isinstance(dev, str) or not dev or dev.lower() == (self.gw_id or "").lower():
            return None
        return dev

    def done(self):
        """Acknowledged when asked, and answered whole."""
        return (self.ack_id is None or self.acked) and self.answered and not self.pending

    def take(self, protocol, root):
        """Whether the message (its protocol and JSON root, or None) answers the command."""
        body = root.get("data") if isinstance(root, dict) else None
        body = _object(body)
        if body is None:
            return False
        if protocol == ACK:
            if self.ack_id is not None and body.get("ackId") == self.ack_id:
                self.acked = True
                return True
            return False
        if self.pending is not None:
            return protocol == DP_REPORT and self._dp_report(body)
        want = BY_ID.get(self.protocol)
        if not want or protocol != want[0]:
            return False
        if self.protocol == 701 and body.get("type") != "TID":
            return False
        for key in want[1]:
            if key in self.data and str(body.get(key)) != str(self.data[key]):
                return False
        self.answered = True
        return True

    def _dp_report(self, body):
        dps = body.get("dps")
        if not isinstance(dps, dict):
            return False
        dev = self._device(body.get("cid"))
        if self.protocol == DP_QUERY:
            asked = {str(d) for d in self.data["dpId"]}
            hit = (dev, None) in self.pending and bool(asked & set(dps))
            if hit:
                del self.pending[(dev, None)]
        else:
            hits = [k for k in self.pending if k[0] == dev and k[1] in dps and
                    (self.pending[k] is None or same_value(dps[k[1]], self.pending[k]))]
            for k in hits:
                del self.pending[k]
            hit = bool(hits)
        self.answered = self.answered or hit
        return hit
