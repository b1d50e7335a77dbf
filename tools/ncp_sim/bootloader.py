"""The NCP's standalone bootloader as the simulator plays it: a text menu on the serial line and an
XMODEM-CRC receiver for the upload (128-byte blocks, CRC-16/XMODEM with initial value 0)."""

MENU = b"\r\nGecko Bootloader v1.9.0\r\n1. upload gbl\r\n2. run\r\n3. ebl info\r\nBL > "
SOH, EOT, ACK, NAK, CAN = 0x01, 0x04, 0x06, 0x15, 0x18


def crc16_xmodem(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


class Bootloader:
    """Bytes in, bytes out: feed() returns what the bootloader writes back."""

    def __init__(self, log, banner=0, cut_after=None):
        self.log = log
        self.banner = banner  # bytes of banner printed instead of the menu (no prompt), then run
        self.cut_after = cut_after  # blocks accepted before the upload is cancelled
        self.state = "menu"
        self.buf = bytearray()
        self.image = bytearray()
        self.expect = 1
        self.run = False  # the application was started: back to ASH

    def feed(self, data):
        out = bytearray()
        for b in data:
            out += self._byte(b)
        return bytes(out)

    def _byte(self, b):
        if self.state == "menu":
            if b in (0x0A, 0x0D):
                if self.banner:
                    self.log(f"bootloader banner {self.banner} bytes, application started")
                    self.run = True
                    return (b"Gecko Bootloader banner line " * 20)[:self.banner]
                return MENU
            if b == ord("1"):
                self.log("bootloader upload")
                self.state = "upload"
                self.image = bytearray()
                self.expect = 1
                return b"\r\nbegin upload\r\nC"
            if b == ord("2"):
                self.log("bootloader run")
                self.run = True
                return b""
            if b == ord("3"):
                return MENU
            return b""
        # upload: XMODEM-CRC receiver
        self.buf.append(b)
        if self.buf[0] == EOT:
            self.buf.clear()
            self.log(f"bootloader upload complete {len(self.image) // 128} blocks {len(self.image)} bytes")
            self.log("bootloader image " + self.image.hex())
            self.state = "menu"
            return bytes((ACK,)) + b"\r\nSerial upload complete\r\n" + MENU
        if self.buf[0] != SOH:
            self.buf.clear()
            return b""
        if len(self.buf) < 133:
            return b""
        block, inv, data = self.buf[1], self.buf[2], bytes(self.buf[3:131])
        crc = (self.buf[131] << 8) | self.buf[132]
        self.buf.clear()
        if block != (0xFF - inv) or crc != crc16_xmodem(data):
            self.log(f"bootloader block {block} bad, NAK")
            return bytes((NAK,))
        if block == (self.expect - 1) & 0xFF and self.image:
            return bytes((ACK,))  # a repeat of the last block
        if block != self.expect & 0xFF:
            self.log(f"bootloader block {block} out of order, cancelled")
            self.state = "menu"
            return bytes((CAN, CAN, CAN))
        if self.cut_after is not None and block > self.cut_after:
            self.log(f"bootloader line cut at block {block}")
            self.cut_after = None
            self.state = "menu"
            return bytes((CAN, CAN, CAN)) + b"\r\nSerial upload aborted\r\n" + MENU
        self.image += data
        self.expect = (self.expect + 1) & 0xFF
        self.log(f"bootloader block {block} ok")
        return bytes((ACK,))
