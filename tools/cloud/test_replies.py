"""Which of a gateway's messages answer the command the cloud sent (replies.py), and when the wait
for them ends, by the forms of the cloud protocol."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replies  # noqa: E402

GW = "lc0123456789abcdef00"


def msg(protocol, data):
    return protocol, {"protocol": protocol, "t": 0, "data": data}


class Replies(unittest.TestCase):
    def test_each_message_is_an_answer_or_not(self):
        # (what, command protocol, its data, ackId, the gateway's messages in order,
        #  which of them answer it, whether the wait then ends)
        rows = [
            ("the acknowledgement of its own ackId only", 22, {"reqType": "sigQry"}, "a-1",
             [msg(26, {"ackId": "a-0"}), msg(26, {"ackId": "a-1"}), msg(23, {"reqType": "sigQry", "rssi": 9})],
             [False, True, True], True),
            ("an answer of another reqType, then its own", 22, {"reqType": "dev_reboot"}, None,
             [msg(23, {"reqType": "sigQry"}), msg(23, {"reqType": "dev_reboot", "data": {"retCode": 0}})],
             [False, True], True),
            ("a heartbeat report answers no step of a sub-device move", 22,
             {"reqType": "zigbee_same_gateway", "event": "d_zigbee_same_gateway_transfer_success", "jobId": 7}, None,
             [msg(25, {"online": ["a"], "offline": []}), msg(4, {"dps": {"1": True}})], [False, False], False),
            ("a DP report of the old value, then of the commanded one", 5, {"cid": "kit1", "dps": {"1": True}}, None,
             [msg(4, {"dps": {"1": False}, "cid": "kit1"}), msg(4, {"dps": {"1": True}, "cid": "kit1"})],
             [False, True], True),
            ("another device's report, and 1 for true, answer nothing", 5, {"cid": "kit1", "dps": {"1": True}}, None,
             [msg(4, {"dps": {"1": True}, "cid": "kit2"}), msg(4, {"dps": {"1": 1}, "cid": "kit1"})],
             [False, False], False),
            ("two DPs reported one by one", 5, {"devId": "kit1", "dps": {"1": True, "2": 30}}, None,
             [msg(4, {"dps": {"2": 30}, "cid": "kit1"}), msg(4, {"dps": {"1": True}, "cid": "kit1"})],
             [True, True], True),
            ("the gateway's own DP (its id in another case), and a null that queries", 5,
             {"devId": GW.upper(), "dps": {"101": None}}, None,
             [msg(4, {"dps": {"101": "abc"}, "cid": "kit1"}), msg(4, {"dps": {"101": "abc"}})], [False, True], True),
            ("a query of two devices", 31, {"cid": ["kit1", "kit2"], "dpId": [1]}, None,
             [msg(4, {"dps": {"2": 5}, "cid": "kit1"}), msg(4, {"dps": {"1": 5}, "cid": "kit1", "type": "query"}),
              msg(4, {"dps": {"1": 0}, "cid": "kit2", "type": "query"})], [False, True, True], True),
            ("a joining order's answer", 200, {"type": 1, "time": 60}, None,
             [msg(25, {"online": []}), msg(201, {"type": 1})], [False, True], True),
            ("a group order's answer by its gid, a number or a text", 202, {"action": 0, "cids": ["a"], "gid": 3}, None,
             [msg(203, {"action": 0, "cids": ["a"], "rets": [0], "gid": "4"}),
              msg(203, {"action": 0, "cids": ["a"], "rets": [0], "gid": "3"})], [False, True], True),
            ("a home-security command's TID by its tid, not a report", 701, {"type": "MODE", "tid": "T1", "value": "1"},
             None, [msg(702, {"type": "ENABLE_COUNTDOWN", "tid": "T1"}),
                    msg(702, {"type": "TID", "tid": "T0", "ret": 0}), msg(702, {"type": "TID", "tid": "T1", "ret": 0})],
             [False, False, True], True),
            ("a reset has no answer form: nothing answers it", 11, {"type": "reset_factory"}, None,
             [msg(23, {"reqType": "reset_factory"}), msg(25, {"online": []})], [False, False], False),
            ("a body that is no object answers nothing", 22, {"reqType": "sigQry"}, "a-1",
             [(26, {"protocol": 26, "data": "a-1"}), (23, None)], [False, False], False),
        ]
        for what, protocol, data, ack, messages, want, done in rows:
            with self.subTest(what):
                r = replies.Replies(GW, protocol, json.dumps(data), ack)
                self.assertEqual(want, [r.take(p, root) for p, root in messages])
                self.assertEqual(done, r.done())

    def test_a_command_with_an_ackid_waits_for_both(self):
        r = replies.Replies(GW, 22, '{"reqType":"sigQry"}', "a-2")
        self.assertTrue(r.take(*msg(23, {"reqType": "sigQry"})))
        self.assertFalse(r.done())
        self.assertTrue(r.take(*msg(26, {"ackId": "a-2"})))
        self.assertTrue(r.done())

    def test_a_boolean_is_no_number(self):
        for a, b, same in ((True, True, True), (True, 1, False), (0, False, False), (1, 1.0, True),
                           ({"a": [1, True]}, {"a": [1, True]}, True), ({"a": [1, True]}, {"a": [1, 1]}, False)):
            with self.subTest(a=a, b=b):
                self.assertEqual(same, replies.same_value(a, b))


if __name__ == "__main__":
    unittest.main()
