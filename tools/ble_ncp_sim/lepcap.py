"""Advertisements as text2pcap input of link type 251 (LE link layer): access address, an
ADV_NONCONN_IND header, the advertiser address, the advertising data and the link layer CRC."""

import struct


def ble_crc24(pdu, init=0x555555):
    """The LE link layer CRC (polynomial 0x100065B, bits taken least significant first), in air
    order."""
    crc = init
    for b in pdu:
        for i in range(8):
            bit = ((b >> i) & 1) ^ ((crc >> 23) & 1)
            crc = (crc << 1) & 0xFFFFFF
            if bit:
                crc ^= 0x00065B
    out = 0
    for i in range(24):
        out |= ((crc >> i) & 1) << (23 - i)
    return out.to_bytes(3, "little")


def adv_line(addr, data):
    """One text2pcap line: addr is the advertiser's address in display order (6 bytes)."""
    pdu = bytes((0x42, 6 + len(data))) + bytes(reversed(addr)) + bytes(data)
    pkt = struct.pack("<I", 0x8E89BED6) + pdu + ble_crc24(pdu)
    return "0000 " + " ".join("%02x" % b for b in pkt) + "\n"


def mesh_message(pdu):
    """A network PDU as the advertising data of a Mesh Message (AD type 0x2A)."""
    return bytes((len(pdu) + 1, 0x2A)) + bytes(pdu)
