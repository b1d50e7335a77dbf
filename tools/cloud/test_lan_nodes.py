"""The LAN cluster as the cloud's view gives it from the node reports (lan_nodes.py): the home's
master, its members, and what a gateway that left its home, or came into one, still counts for."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lan_nodes  # noqa: E402

D1, D2, D3, D4 = "lc01", "lc02", "lc03", "lc04"


def snap(homes, reports):
    """A cloud state: homes {name: [ids]}, reports {id: (time, members, home it reported from)}; a
    report without its home (None for "no home", ... for a report kept before homes were recorded)."""
    devices = {}
    for i in (D1, D2, D3, D4):
        d = {"devId": i}
        if i in reports:
            t, members, home = reports[i]
            d["lan_report"] = {"t": t, "members": members}
            if home is not ...:
                d["lan_report"]["home"] = home
        devices["uuid" + i] = d
    return {"homes": homes, "devices": devices}


M = lambda i: {"role": "master", "master": i}
MEMBER = lambda i: {"role": "member", "master": i}
ALONE = {"role": "alone", "master": None}


class Roles(unittest.TestCase):
    def test_roles_and_masters(self):
        lan = [D1, D2, D3]
        after = [D1, D4, D3]  # D4 took D2's place (`cloud replace D2 D4`)
        rows = [
            ("the last report of the home gives its master and members",
             {"lan": lan}, {D3: (1, [D1, D2], "lan")}, {D3: M(D3), D1: MEMBER(D3), D2: MEMBER(D3)}, D3),
            ("a replaced master (its report the latest) is no longer a master, nor are the members its",
             {"lan": after}, {D3: (1, [D1, D2], "lan"), D2: (2, [D1, D3], "lan")}, {D3: M(D3), D1: MEMBER(D3)}, D3),
            ("the same with no other report: the home has no word",
             {"lan": after}, {D2: (2, [D1, D3], "lan")}, {}, None),
            ("the replacement's own report makes it the master",
             {"lan": after}, {D3: (1, [D1, D2], "lan"), D2: (2, [D1, D3], "lan"), D4: (3, [D1, D3], "lan")},
             {D4: M(D4), D1: MEMBER(D4), D3: MEMBER(D4)}, D4),
            ("a spare's report from no home counts for it there, not in the home it joined later",
             {"lan": after}, {D3: (1, [D1, D2], "lan"), D4: (2, [], None)}, {D3: M(D3), D1: MEMBER(D3)}, D3),
            ("a spare in no home is alone",
             {"lan": lan}, {D3: (1, [D1, D2], "lan"), D4: (2, [], None)},
             {D3: M(D3), D1: MEMBER(D3), D2: MEMBER(D3), D4: ALONE}, D3),
            ("a master whose members all left is alone",
             {"lan": [D3], "other": [D1, D2]}, {D3: (1, [D1, D2], "lan")}, {D3: ALONE}, None),
            ("a report kept without its home counts for the home the gateway is in",
             {"lan": lan}, {D3: (1, [D1, D2], ...)}, {D3: M(D3), D1: MEMBER(D3), D2: MEMBER(D3)}, D3),
            ("a later report alone: the reporter is the master, alone; the old master has no word",
             {"lan": lan}, {D3: (1, [D1, D2], "lan"), D2: (2, [], "lan")}, {D2: ALONE}, D2),
        ]
        # (what, homes, node reports, the roles, the master of D1's home)
        for what, homes, reports, want, master in rows:
            with self.subTest(what):
                s = snap(homes, reports)
                self.assertEqual(want, lan_nodes.roles(s))
                self.assertEqual(master, lan_nodes.home_master(s, D1))


if __name__ == "__main__":
    unittest.main()
