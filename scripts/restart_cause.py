#!/usr/bin/env python3
"""Why a PC run's master ended to be started again, from what it logged in that start (its lines on
stdin). scripts/run.sh and tools/lan_peer/lanns both ask it, so that they name a cause alike.

  restart_cause.py reboot   the cause of the reboot the master recorded: the last line of its log
                            that names one (for a schema update, the schemas it stored and why; for
                            a restore, its stage), else its last line
  restart_cause.py end      for a master that ended with status 0 without recording a reboot: the
                            cause when it ended itself to be started again, as the board starts it
                            again (a sub-device replacement job's step); exit status 1 and nothing
                            printed otherwise
  restart_cause.py failure  for a master that ended by itself with a failure (a signal, a status
                            other than 0): why, when its log tells it (its gateway layer's start
                            failed, with the ports it could not bind; a failed assertion; a
                            sanitizer's report); exit status 1 and nothing printed otherwise
"""
import io
import re
import sys

CAUSES = [
    ("schema update complete, should reboot now", "schema"),
    ("reset factory, ungister", "a factory reset the cloud ordered"),
    ("] unactive", "an unbind the cloud ordered (the app removed the panel)"),
    ("Rev Unbind Cmd:", "an unbind from the paired phone"),
    # The key held: its reset moves the process's output into a log of its own before it starts
    # ("start reset" and what follows are written there, not here).
    ("LED_blink gw has been reset", "a factory reset by the key"),
    ("Changing log path to: /customer/log_factoryreset", "a factory reset by the key"),
    ("start reset", "a factory reset by the key"),
    ("remote immediate reboot", "a reboot the cloud ordered"),
    ("timer match, reboot", "a reboot the cloud timed"),
    ("system command [set_reboot]", "a reboot the UI asked for"),
    ("pro updating", "the upgrade of the panel firmware it installed"),
    ("update success, will reboot.", "the upgrade of the Zigbee NCP firmware"),
    ("update ncp,will reboot.", "the upgrade of the Zigbee NCP firmware"),
    ("Receive zg_errno but not reg handle so reset gw", "a Zigbee stack error"),
    ("device will reboot!", "the health monitor"),
    # Gateway fault replacement: the restore's two reboots, and the coordinator MAC's replacement.
    ("reboot app to enter restore stage 2.", "restore stage 1"),
    ("reboot to take effect restore procedure.", "restore stage 2"),
    ("replace zigbee mac ending, will reboot soon...", "the replacement of the Zigbee coordinator's MAC the cloud "
                                                       "ordered"),
]
RESTORE = {
    "restore stage 1": "the gateway replacement's restore, stage 1 (the backup restored): it restarts to enter "
                       "stage 2",
    "restore stage 2": "the gateway replacement's restore, stage 2 (its sub-devices, network and lock keys "
                       "restored): it restarts for them to take effect",
}
SELF_RECOVERY = {
    "restore stage 1": "a self recovery the cloud ordered, stage 1 (the backup restored): it restarts to enter "
                       "stage 2",
    "restore stage 2": "a self recovery the cloud ordered, done: it restarts for the restored configuration to "
                       "take effect",
}
# A self recovery's lines (its stage 1 and its end); a transfer's restore logs neither.
SELF_RECOVERY_LINES = ("Gateway sele recovery start", "=======self recovery step2=======",
                       "clear self recovery temp file.")
GW_NEW = re.compile(r"\*{8}schema\[([^]]*)\] ver update\. new ver\[([^]]*)\]")
SUB_NEW = re.compile(r"\*{7}schema\[([^]]*)\] ver\[([^]]*)\] update\. new id\[([^]]*)\], new ver\[([^]]*)\]")
# The check of one schema found it up to date: it names the version (the gateway's check) or the
# schema id (a sub-device product's) and follows that check's line, as the checks run one by one.
SAME = re.compile(r"schema vers? (?:and id )?same:")
# The gateway was activated (paired) in this start.
PAIRED = ("after activated mthd:", "token activate parse meta")
# The gateway's schema had no version stored when this start began (it was never stored since
# the activation: a restored gateway, say).
GW_UNSTORED = re.compile(r"schema\[([^]]*)\] not updated since activated")
# The sub-device replacement job: each end of the process it asks for logs "enter reboot."; its
# clone stage 2 (the gateway that took another's network) announces itself.
JOB_END = "enter reboot."
STAGE2 = "start clone stage 2."


def lines_of(stream):
    return [l.rstrip("\r\n") for l in stream]  # the log ends its lines with CR LF


def schema_cause(lines):
    """The schemas the gateway stored in this start and what they were: the gateway's own after its
    pairing, its first since its activation, or a newer one; a sub-device product's newer one, or
    one of a product it held no version of."""
    stored, last = {}, None
    for l in lines:
        m = GW_NEW.search(l)
        if m:
            last = m.group(1)
            stored[last] = ("gateway", m.group(1), m.group(2), None)
            continue
        m = SUB_NEW.search(l)
        if m:
            last = m.group(1)
            stored[last] = ("sub-device", m.group(3), m.group(4), m.group(2))
            continue
        if SAME.search(l) and last is not None:
            stored.pop(last, None)
            last = None
    paired = any(p in l for l in lines for p in PAIRED)
    unstored = {m.group(1) for m in map(GW_UNSTORED.search, lines) if m}
    gw = [(k, "%s %s" % (n, v)) for k, (kind, n, v, _) in stored.items() if kind == "gateway"]
    sub_new = ["%s %s" % (n, v) for kind, n, v, old in stored.values() if kind != "gateway" and old != "NULL"]
    sub_first = ["%s %s" % (n, v) for kind, n, v, old in stored.values() if kind != "gateway" and old == "NULL"]
    parts = []
    if gw:
        names = ", ".join(t for _, t in gw)
        if paired:
            parts.append("the gateway's schema after pairing (%s): it restarts once to load it, as the board does"
                         % names)
        elif all(k in unstored for k, _ in gw):
            parts.append("the gateway's first schema since its activation (%s): it restarts once to load it" % names)
        else:
            parts.append("a newer schema the cloud published for the gateway (%s)" % names)
    if sub_new:
        parts.append("a newer schema the cloud published for sub-device products (%s)" % ", ".join(sub_new))
    if sub_first:
        parts.append("the schemas of sub-device products it held no version of (%s)" % ", ".join(sub_first))
    return "; ".join(parts) or "a schema update"


def reboot_cause(lines):
    cause = None
    for l in lines:
        for text, why in CAUSES:
            if text in l:
                cause = why
    if cause == "schema":
        return schema_cause(lines)
    if cause in RESTORE:
        return (SELF_RECOVERY if any(t in l for l in lines for t in SELF_RECOVERY_LINES) else RESTORE)[cause]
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


# The gateway layer's start failed: the panel ends with a failed assertion.
START_FAILED = ("kora-sdk \u542f\u52a8\u5931\u8d25!!", "Assertion `!\"kora-sdk start\"' failed")
# A socket of the Zigbee host link that could not be bound (its address, port and the system's error).
BIND_FAILED = re.compile(r"host link: cannot bind UDP (\S+?):(\d+) \(([^)]*)\)")
ASSERTION = re.compile(r"(\S+:\d+): .*Assertion `(.*)' failed\.")
SANITIZER = re.compile(r"ERROR: ((?:Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer: .*)")


def failure_cause(lines):
    """Why the master ended with a failure, as its log tells it, or None."""
    if any(t in l for l in lines for t in START_FAILED):
        ports = []
        for m in map(BIND_FAILED.search, lines):
            if m and m.groups() not in ports:
                ports.append(m.groups())
        # The ports by the error that kept each from being bound, in the order they were met.
        by_error = {}
        for a, n, e in ports:
            by_error.setdefault(e, []).append("%s:%s" % (a, n))
        parts = []
        for e, where in by_error.items():
            one = len(where) == 1
            names = "UDP " + " and ".join(where) + " of its Zigbee host link"
            if e == "Address already in use":
                parts.append("%s %s taken (%s: another master runs in this network namespace?)"
                             % (names, "is" if one else "are", e))
            else:
                parts.append("%s could not be bound (%s)" % (names, e))
        return "its gateway layer did not start" + (": " + "; ".join(parts) if parts else "")
    for l in lines:
        m = SANITIZER.search(l)
        if m:
            return m.group(1).strip()[:200]
    for l in reversed(lines):
        m = ASSERTION.search(l)
        if m:
            return "a failed assertion (%s) at %s" % (m.group(2), m.group(1))
    return None


def main(argv):
    # A log's bytes as text, whatever they hold (a crash can leave a torn line).
    sys.stdin = io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8", errors="replace")
    if argv[1:] == ["reboot"]:
        print(reboot_cause(lines_of(sys.stdin)))
        return 0
    if argv[1:] == ["end"]:
        cause = end_cause(lines_of(sys.stdin))
        if cause is None:
            return 1
        print(cause)
        return 0
    if argv[1:] == ["failure"]:
        cause = failure_cause(lines_of(sys.stdin))
        if cause is None:
            return 1
        print(cause)
        return 0
    print("usage: restart_cause.py reboot|end|failure <LOG-LINES", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
