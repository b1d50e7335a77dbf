"""ASH framing in the NCP role: CRC-CCITT, randomisation, byte stuffing, frame parsing."""

FLAG, ESC, XON, XOFF, SUB, CAN, WAKE = 0x7E, 0x7D, 0x11, 0x13, 0x18, 0x1A, 0xFF
RESERVED = {FLAG, ESC, XON, XOFF, SUB, CAN}
RST, RSTACK, ERROR = 0xC0, 0xC1, 0xC2
VERSION = 0x02


def crc16(data, crc=0xFFFF):
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def randomize(data):
    out, reg = bytearray(), 0x42
    for b in data:
        out.append(b ^ reg)
        reg = (reg >> 1) ^ 0xB8 if reg & 1 else reg >> 1
    return bytes(out)


def stuff(data):
    out = bytearray()
    for b in data:
        if b in RESERVED:
            out += bytes((ESC, b ^ 0x20))
        else:
            out.append(b)
    return bytes(out)


def frame(control, body=b"", bad_crc=False):
    raw = bytes((control,)) + body
    crc = crc16(raw) ^ (0x0001 if bad_crc else 0)
    return stuff(raw + bytes((crc >> 8, crc & 0xFF))) + bytes((FLAG,))


def data_frame(frm, ack, retx, ezsp, bad_crc=False):
    return frame((frm << 4) | (0x08 if retx else 0) | ack, randomize(ezsp), bad_crc)


def ack_frame(ack, nrdy=False):
    return frame(0x80 | (0x08 if nrdy else 0) | ack)


def nak_frame(ack, nrdy=False):
    return frame(0xA0 | (0x08 if nrdy else 0) | ack)


def rstack_frame(code):
    return frame(RSTACK, bytes((VERSION, code)))


def error_frame(code):
    return frame(ERROR, bytes((VERSION, code)))


class Deframer:
    """Collects wire bytes into unstuffed frames (control .. CRC)."""

    def __init__(self):
        self.buf, self.esc, self.discard = bytearray(), False, False

    def push(self, b):
        if b == FLAG:
            out = None if self.discard or self.esc or not self.buf else bytes(self.buf)
            self.buf, self.esc, self.discard = bytearray(), False, False
            return out
        if b == CAN:
            self.buf, self.esc, self.discard = bytearray(), False, False
            return None
        if b == SUB:
            self.buf, self.esc, self.discard = bytearray(), False, True
            return None
        if b in (XON, XOFF):
            return None
        if b == WAKE and not self.buf and not self.esc:
            return None
        if b == ESC:
            self.esc = True
            return None
        if self.esc:
            b ^= 0x20
            self.esc = False
        if not self.discard:
            self.buf.append(b)
        return None


def parse(raw):
    """Returns (kind, fields) or (None, reason)."""
    if len(raw) < 3:
        return None, "short"
    if crc16(raw[:-2]) != (raw[-2] << 8 | raw[-1]):
        return None, "crc"
    c, body = raw[0], raw[1:-2]
    if c & 0x80 == 0:
        if len(body) < 3:
            return None, "length"
        return "DATA", {"frm": (c >> 4) & 7, "retx": bool(c & 0x08), "ack": c & 7,
                        "ezsp": randomize(body)}
    if c & 0xE0 in (0x80, 0xA0) and not body:
        return ("ACK" if c & 0xE0 == 0x80 else "NAK"), {"ack": c & 7, "nrdy": bool(c & 0x08)}
    if c == RST and not body:
        return "RST", {}
    if c in (RSTACK, ERROR) and len(body) == 2:
        return ("RSTACK" if c == RSTACK else "ERROR"), {"version": body[0], "code": body[1]}
    return None, "control"
