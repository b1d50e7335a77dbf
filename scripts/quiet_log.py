#!/usr/bin/env python3
"""A test run's output without the product's own log lines: scripts/test.sh's filter of a failed
test's output (standard input to standard output, a line at a time).

A product log line starts with one of the product's prefixes:
  "[12-27 23:21:07 KORA D]"       the gateway layer (":123" milliseconds after the seconds, a
                                  module's name in place of KORA, when so set)
  "[2026-12-27 23:24:24 QUARN]"   the panel's debug lines
  "[2026/12/27 23:24:24 QUARN_E]" the panel's log lines
  "[com_led.cpp:238 (set)] ..."   the panel libraries' traces on standard error
Every writer of a test (the test's threads, its children) shares one pipe, and the test framework
writes some of its lines in pieces, so one line of the output may hold the text of several:
  - a test framework's line behind product text (the bytes of a dump that were left without their
    line end) is shown from the framework's mark on ("[  FAILED  ]", "x_test.cpp:12: Failure");
  - a framework line that a log line cut in two ("[  FAILED  ] " + the log line + "A.B (20 ms)")
    is shown whole, its two pieces joined;
  - a log line behind the bytes of a dump goes with them.
Every other line is shown as it is (a log line quoted in a test's message too).
"""
import re
import sys

# The product's log prefixes.
PRODUCT = re.compile(
    rb"\[(?:\d{2,4}-\d\d(?:-\d\d)? [\d:]+ [^\]\s]+(?: [A-Z])?"
    rb"|\d{4}/\d{1,2}/\d{1,2} [\d:]+ QUARN_[A-Z])\]")
# The panel libraries' traces, at a line's start (or behind dump bytes) only.
TRACE = re.compile(rb"\[[\w.+-]+\.(?:c|cc|cpp|h|hpp):\d+(?: \([^)]*\))?\]")
# GoogleTest's marks: its status lines and a failure's (or skip's) place.
GTEST = re.compile(
    rb"\[ RUN      \]|\[       OK \]|\[  FAILED  \]|\[  PASSED  \]|\[  SKIPPED \]|\[==========\]"
    rb"|\[----------\]|\[ DEATH    \]|[^\s\[\]]+:\d+: (?:Failure|Skipped)$")
# The bytes of a dump: hex digits and spaces only.
DUMP = re.compile(rb"[\s0-9A-Fa-f]*")


def is_product(text):
    """True for a line that is the product's alone: a log line or a trace, alone or behind the
    bytes of a dump. A prefix behind anything else (a test's message quoting a log line) is not."""
    for pattern in (TRACE, PRODUCT):
        m = pattern.search(text)
        if m and DUMP.fullmatch(text, 0, m.start()):
            return True
    return False


def quiet(lines):
    """The lines (bytes, each with its line end) that are not the product's, in order."""
    held = b""  # the first piece of a framework line that a log line cut in two
    for line in lines:
        body = line.rstrip(b"\n")
        end = line[len(body):] or b"\n"
        text = body.rstrip(b"\r")
        g = GTEST.search(text)
        if g:
            # Before the mark: dump bytes or a log line without its end go; anyone else's text
            # is kept, on a line of its own.
            lead = text[:g.start()]
            if lead.strip() and not DUMP.fullmatch(lead) and not is_product(lead):
                yield lead + b"\n"
            mark = text[g.start():]
            m = PRODUCT.search(mark, g.end() - g.start())
            if m:
                held += mark[:m.start()]
                continue
            yield held + mark + end
            held = b""
            continue
        if is_product(text) or body == b"\r":  # "\r" alone: the end of a message that had its own
            continue
        yield held + body + end if held else line
        held = b""
    if held:
        yield held + b"\n"


def main():
    out = sys.stdout.buffer
    for line in quiet(iter(sys.stdin.buffer.readline, b"")):
        out.write(line)
        out.flush()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (BrokenPipeError, KeyboardInterrupt):
        sys.exit(0)
