"""Advertisements as text2pcap input of link type 251 (LE link layer): access address, an
ADV_NONCONN_IND header, the advertiser address, the advertising data and the link layer CRC."""

import os
import struct
import subprocess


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


def tshark_mesh(pcap, home, nw_keys, dev_keys):
    """tshark's verbose decode of a capture with mesh keys in a profile made under home (its HOME):
    nw_keys (network key, application key, IV index) and dev_keys [(device key, node address,
    network key)] as bytes and numbers, written as the "0x..." texts of its key tables."""
    prof = os.path.join(home, ".config", "wireshark", "profiles", "mesh")
    os.makedirs(prof, exist_ok=True)
    net, app, iv = nw_keys
    with open(os.path.join(prof, "btmesh_nw_keys"), "w") as f:
        f.write('"0x%s","0x%s","0x%08x"\n' % (net.hex(), app.hex(), iv))
    with open(os.path.join(prof, "btmesh_dev_keys"), "w") as f:
        f.writelines('"0x%s","0x%04x","0x%s"\n' % (dk.hex(), addr, nk.hex()) for dk, addr, nk in dev_keys)
    return subprocess.run(["tshark", "-2", "-C", "mesh", "-r", pcap, "-V"], capture_output=True, text=True,
                          env=dict(os.environ, HOME=home), check=True).stdout


def text2pcap(lines, txt, pcap):
    """A pcap of link type 251 from text2pcap lines (adv_line)."""
    with open(txt, "w") as f:
        f.write("".join(lines))
    subprocess.run(["text2pcap", "-q", "-l", "251", txt, pcap], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return pcap
