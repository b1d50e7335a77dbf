"""The joining column of `cloud state`, read from records as the agent writes them: an order is
written after its publish with the publish's time, so the gateway's answer (201) can come before
it in the file."""

import importlib.machinery
import importlib.util
import json
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def load_cli():
    loader = importlib.machinery.SourceFileLoader("cloud_cli", os.path.join(HERE, "cloud"))
    spec = importlib.util.spec_from_loader("cloud_cli", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


cli = load_cli()
GW = "lcgw1"


def order(t, protocol=200, data=None):
    data = {"type": 1, "time": 120} if data is None else data
    return {"kind": "mqtt", "dir": "out", "devId": GW, "protocol": protocol, "time": t,
            "body": json.dumps({"protocol": protocol, "t": int(t), "data": data})}


def answer(t, data=None):
    data = {"type": 1} if data is None else data
    return {"kind": "mqtt", "dir": "in", "devId": GW, "protocol": 201, "time": t,
            "json": {"protocol": 201, "t": int(t), "data": data}}


class Joining(unittest.TestCase):
    def test_the_answer_follows_its_order_by_time_not_by_line(self):
        now = 1000.0
        close = {"type": 1, "time": 0}
        refused = {"type": 1, "errorCode": 1}
        reset = {"kind": "api", "api": "kora.device.reset", "params": {"devId": GW}, "time": 990.5}
        for case, records, want in [
            ("answer after its order", [order(990.0), answer(990.2)], "open"),
            ("answer written before its order", [answer(990.2), order(990.0)], "open"),
            ("answer in the same millisecond, written first", [answer(990.0), order(990.0)], "open"),
            ("no answer", [order(990.0)], "unconfirmed"),
            ("answer of an earlier order only", [order(980.0), answer(980.1), order(990.0)], "unconfirmed"),
            ("earlier order's answer written after the new order", [order(980.0), order(990.0), answer(980.1)],
             "unconfirmed"),
            ("new order's answer written before it", [order(980.0), answer(980.1), answer(990.1), order(990.0)],
             "open"),
            ("refusal written before its order", [answer(990.2, refused), order(990.0)], "closed"),
            ("close taken, written before the close", [order(980.0), answer(980.1), answer(990.1), order(990.0, data=close)],
             "closed"),
            ("reset after the taken opening", [order(990.0), answer(990.2), reset], "closed"),
            ("another gateway's answer", [order(990.0), dict(answer(990.2), devId="lcgw2")], "unconfirmed"),
            ("opening over", [order(800.0), answer(800.1)], "closed"),
        ]:
            with self.subTest(case=case):
                state, until = cli.joining(records, GW, now=now)
                self.assertEqual(want, state)
                if want != "closed":
                    self.assertEqual(990.0 + 120, until)
                    self.assertTrue(cli.joining_text(state, until).startswith(
                        "open until" if want == "open" else "not confirmed: no 201 answer"))


if __name__ == "__main__":
    unittest.main()
