#!/usr/bin/env python3
"""Why a PC run's master ended to be started again, from what it logged in that start (its lines on
stdin). scripts/run.sh and tools/lan_peer/lanns both ask it, so that they name a cause alike.

  restart_cause.py reboot   the cause of the reboot the master recorded: the last line of its log
                            that names one (for a schema update, the schemas it stored), else its
                            last line
  restart_cause.py end      for a master that ended with status 0 without recording a reboot: the
                            cause when it ended itself to be started again, as the board starts it
                            again (a sub-device replacement job's step); exit status 1 and nothing
                            printed otherwise
"""
import re
import sys

CAUSES = [
    ("schema update complete, should reboot now", "schema"),
    ("reset factory, ungister", "a factory reset the cloud ordered"),
    ("] unactive", "an unbind the cloud ordered (the app removed the panel)"),
    ("Rev Unbind Cmd:", "an unbind from the paired phone"),
    ("start reset", "a factory reset by the key"),
    ("remote immediate reboot", "a reboot the cloud ordered"),
    ("timer match, reboot", "a reboot the cloud timed"),
    ("system command [set_reboot]", "a reboot the UI asked for"),
    ("pro updating", "the upgrade of the panel firmware it installed"),
    ("update success, will reboot.", "the upgrade of the Zigbee NCP firmware"),
    ("update ncp,will reboot.", "the upgrade of the Zigbee NCP firmware"),
    ("Receive zg_errno but not reg handle so reset gw", "a Zigbee stack error"),
    ("device will reboot!", "the health monitor"),
]
GW_NEW = re.compile(r"\*{8}schema\[([^]]*)\] ver update\. new ver\[([^]]*)\]")
SUB_NEW = re.compile(r"\*{7}schema\[([^]]*)\] ver\[[^]]*\] update\. new id\[([^]]*)\], new ver\[([^]]*)\]")
SAME = re.compile(r"schema vers? (?:and id )?same:(\S+)")
# The sub-device replacement job: each end of the process it asks for logs "enter reboot."; its
# clone stage 2 (the gateway that took another's network) announces itself.
JOB_END = "enter reboot."
STAGE2 = "start clone stage 2."


def lines_of(stream):
    return [l.rstrip("\r\n") for l in stream]  # the log ends its lines with CR LF


def reboot_cause(lines):
    cause, stored = None, {}
    for l in lines:
        m = GW_NEW.search(l) or SUB_NEW.search(l)
        if m:
            sid, nid, ver = (m.group(1), m.group(1), m.group(2)) if m.re is GW_NEW else m.groups()
            stored[sid] = ("gateway" if m.re is GW_NEW else "sub-device", nid, ver)
        m = SAME.search(l)
        if m:
            stored.pop(m.group(1), None)
        for text, why in CAUSES:
            if text in l:
                cause = why
    if cause == "schema":
        gw = ["%s %s" % (n, v) for k, n, v in stored.values() if k == "gateway"]
        sub = ["%s %s" % (n, v) for k, n, v in stored.values() if k != "gateway"]
        parts = []
        if gw:
            parts.append("the gateway's schema after pairing (%s): it restarts once to load it, as the board does"
                         % ", ".join(gw))
        if sub:
            parts.append("a newer schema the cloud published for sub-device products (%s)" % ", ".join(sub))
        return "; ".join(parts) or "a schema update"
    if cause is None:
        last = next((l for l in reversed(lines) if l.strip()), "")
        return "a cause its log does not name (its last line: %s)" % last[-160:] if last else \
            "a cause its log does not name"
    return cause


def end_cause(lines):
    """The cause of an end the master asked for itself, or None."""
    if not any(JOB_END in l for l in lines):
        return None
    stage2 = any(STAGE2 in l for l in lines)
    return "the sub-device replacement job%s: it ended the process, and goes on from its stored stage at " \
           "the next start" % (" (its clone stage 2)" if stage2 else "")


def main(argv):
    if argv[1:] == ["reboot"]:
        print(reboot_cause(lines_of(sys.stdin)))
        return 0
    if argv[1:] == ["end"]:
        cause = end_cause(lines_of(sys.stdin))
        if cause is None:
            return 1
        print(cause)
        return 0
    print("usage: restart_cause.py reboot|end <LOG-LINES", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
