"""Tests of the simulated devices: requests as the ZCL and ZDO write them, answers read back by
Debian's python3-zigpy (a reader that shares nothing with the model)."""

import struct
import unittest

import zoo

try:
    from zigpy.zcl import foundation
    import zigpy.zdo.types as zdo_t
except ImportError:  # pragma: no cover - scripts/install-deps.sh installs python3-zigpy
    foundation = None


def devices():
    return {d.name: d for d in zoo.zoo()}


def general(frame):
    """(header, decoded command) of a general-command answer, by zigpy."""
    hdr, rest = foundation.ZCLHeader.deserialize(frame)
    schema = foundation.GENERAL_COMMANDS[foundation.GeneralCommand(hdr.command_id)].schema
    cmd, left = schema.deserialize(rest)
    assert not left, left.hex()
    return hdr, cmd


@unittest.skipIf(foundation is None, "python3-zigpy is not installed")
class Zcl(unittest.TestCase):
    def test_basic_read_answers_every_attribute_in_order(self):
        d = devices()["plug"]
        out = d.zcl(0x0104, 0x0000, 1, 1, bytes.fromhex("000700 0400 0000 0100 0500 0700 feff".replace(" ", "")))
        self.assertEqual(1, len(out))
        profile, cluster, src, dst, frame = out[0]
        self.assertEqual((0x0104, 0x0000, 1, 1), (profile, cluster, src, dst))
        hdr, rsp = general(frame)
        self.assertEqual(7, hdr.tsn)
        self.assertTrue(hdr.frame_control.is_reply)
        recs = {r.attrid: r for r in rsp.status_records}
        self.assertEqual([0x0004, 0x0000, 0x0001, 0x0005, 0x0007, 0xFFFE], [r.attrid for r in rsp.status_records])
        self.assertEqual("KORATEC-sikoplug", recs[0x0004].value.value)
        self.assertEqual("meter-plug", recs[0x0005].value.value)
        self.assertEqual(foundation.Status.UNSUPPORTED_ATTRIBUTE, recs[0xFFFE].status)
        # To the broadcast endpoint 0xFF: the endpoint that serves the cluster answers from itself.
        out = d.zcl(0x0104, 0x0000, 1, 0xFF, bytes.fromhex("0008000400"))
        self.assertEqual([(0x0104, 0x0000, 1, 1)], [o[:4] for o in out])
        self.assertEqual(d.frames[-1][3], 0xFF)
        self.assertEqual([], d.zcl(0x0104, 0x0500, 1, 0xFF, bytes.fromhex("0009000000")))

    def test_each_device_names_itself_for_its_join_path(self):
        # The Basic names the gateway's join paths read, with the stand-in catalogue's product ids:
        # another maker's (by device id), and the kit's "_QXST", "KORATEC-", "KORA-TEC", "_QXZB" and
        # flag-digit schemes. The kit's prefixed names hold 16 to 24 characters; a flag-digit name
        # up to 32.
        cases = [
            ("light", "SimHome", "onoff-light", 0x0100),
            ("color", "SimHome", "color-light", 0x010D),
            ("plug", "KORATEC-sikoplug", "meter-plug", 0x0051),
            ("door", "KORA-TEC", "KT0003", 0x0402),
            ("climate", "_VN1000_sikothsn", "th-sensor", 0x0302),
            ("thermostat", "_QXZB01_sikotrmo", "thermostat", 0x0301),
            ("private", "_QXST01_sikoprdp", "dp-device", 0x0051),
        ]
        d = devices()
        self.assertEqual(sorted(c[0] for c in cases), sorted(d))
        for name, manu, model, device_id in cases:
            with self.subTest(name=name):
                dev = d[name]
                out = dev.zcl(0x0104, 0x0000, 1, 1, bytes.fromhex("00010004000500"))
                recs = {r.attrid: r.value.value for r in general(out[0][4])[1].status_records}
                self.assertEqual((manu, model), (recs[0x0004], recs[0x0005]))
                self.assertEqual(device_id, dev.endpoints[1].device_id)
                if manu[:3] in ("_QX", "KOR") and manu != "KORA-TEC":
                    self.assertTrue(16 <= len(manu) <= 24, manu)
                elif manu.startswith("_VN"):
                    self.assertTrue(16 <= len(manu) <= 32, manu)

    def test_cluster_commands_change_state_and_report(self):
        d = devices()
        cases = [
            # device, cluster, ZCL frame, (cluster, attribute, value) after
            ("light", 0x0006, "110501", (0x0006, 0x0000, 1)),
            ("light", 0x0006, "110602", (0x0006, 0x0000, 0)),  # toggle back
            ("color", 0x0008, "0107047f0000", (0x0008, 0x0000, 0x7F)),  # move to level (with on/off)
            ("color", 0x0300, "1108067ffe0000", (0x0300, 0x0001, 0xFE)),  # move to hue and saturation
            ("color", 0x0300, "11090a99010000", (0x0300, 0x0007, 0x0199)),  # move to colour temperature
            ("thermostat", 0x0201, "110a0000fb", (0x0201, 0x0012, 2050)),  # setpoint lower 0.5 degC
        ]
        for name, cluster, hexframe, (c, a, v) in cases:
            with self.subTest(name=name, frame=hexframe):
                dev = d[name]
                out = dev.zcl(0x0104, cluster, 1, 1, bytes.fromhex(hexframe))
                self.assertEqual(v, dev.attr(1, c, a))
                reports = [f for f in out if f[4][2] == 0x0A]
                defaults = [f for f in out if f[4][2] == 0x0B]
                self.assertTrue(reports)
                seen = [r.value.value for f in reports for r in general(f[4])[1].attribute_reports]
                self.assertIn(v, seen)
                # A default response unless the frame disabled it
                self.assertEqual(0 if bytes.fromhex(hexframe)[0] & 0x10 else 1, len(defaults))

    def test_the_translated_light_obeys_its_file_s_requests_as_the_zcl_writes_them(self):
        # "trans": a dimmable light of a maker without catalogue row, named by its Basic cluster
        # alone; the requests its translation file makes (on, Move to Level, the read, write and
        # reporting tables) each answered as the ZCL reads them.
        d = zoo.trans_light()
        self.assertEqual(("trans", "00158d0000000020", 0x1020, 0x0101),
                         (d.name, d.eui64, d.node, d.endpoints[1].device_id))
        recs = {r.attrid: r.value.value
                for r in general(d.zcl(0x0104, 0x0000, 1, 1, bytes.fromhex("00010004000500"))[0][4])[1].status_records}
        self.assertEqual(("SimTrans", "tr-dimmer"), (recs[0x0004], recs[0x0005]))
        cases = [
            # cluster, frame, (cluster, attribute, value) after, the answer's command ids
            (0x0006, "110501", (0x0006, 0x0000, 1), [0x0A]),                # On, no default response
            (0x0008, "1106007f0000", (0x0008, 0x0000, 0x7F), [0x0A]),       # Move to Level 7F, 0 s
            (0x0008, "0007021100" "20fe", (0x0008, 0x0011, 0xFE), [0x04]),  # write On Level (uint8)
            (0x0008, "00080000000040", (0x0008, 0x4000, 0xFF), [0x01]),     # read level, start-up
            (0x0008, "000906000000" "2001002c010a", (0x0008, 0x0000, 0x7F), [0x07]),  # report, change 10
            (0x0006, "000a0600000010" "00005802", (0x0006, 0x0000, 1), [0x07]),         # boolean: no change
        ]
        for cluster, frame, (c, a, v), cmds in cases:
            with self.subTest(frame=frame):
                out = d.zcl(0x0104, cluster, 1, 1, bytes.fromhex(frame))
                self.assertEqual(cmds, [f[4][2] for f in out])
                self.assertEqual(v, d.attr(1, c, a))
                hdr, rsp = general(out[0][4])
                if cmds != [0x0A]:  # an answer carries the request's sequence, a report the device's
                    self.assertEqual(bytes.fromhex(frame)[1], hdr.tsn)
                if cmds == [0x01]:
                    self.assertEqual([foundation.Status.SUCCESS] * 2, [r.status for r in rsp.status_records])
                elif cmds[0] in (0x04, 0x07):
                    self.assertEqual(foundation.Status.SUCCESS, rsp.status_records[0].status)
                else:
                    self.assertEqual([(a, v)], [(r.attrid, r.value.value) for r in rsp.attribute_reports])
        self.assertEqual({(1, 0x0008, 0x0000): (1, 300), (1, 0x0006, 0x0000): (0, 600)}, d.reporting)
        # A local change reports the level, the way a knob on the light would.
        out = d.set(1, 0x0008, 0x0000, 254)
        self.assertEqual([(0x0000, 254)], [(r.attrid, r.value.value) for r in general(out[0][4])[1].attribute_reports])

    def test_group_table_of_an_endpoint(self):
        from zigpy.zcl.clusters.general import Groups
        light = devices()["light"]

        def ask(cmd, seq, **args):
            """The request as zigpy writes it; (response name, decoded response or None, statuses of
            default responses)."""
            c = Groups.server_commands[cmd]
            body = c.schema(**args).serialize()
            out = light.zcl(0x0104, 0x0004, 1, 1, bytes((0x01, seq, cmd)) + body)
            self.assertEqual(1, len(out))
            hdr, rest = foundation.ZCLHeader.deserialize(out[0][4])
            self.assertEqual(seq, hdr.tsn)
            if hdr.frame_control.frame_type == foundation.FrameType.GLOBAL_COMMAND:
                return "default", general(out[0][4])[1].status
            rsp, left = Groups.client_commands[hdr.command_id].schema.deserialize(rest)
            self.assertEqual(b"", left)
            return Groups.client_commands[hdr.command_id].name, rsp

        cases = [
            # command, its arguments, the response's name, status, group table after
            (0x00, {"group_id": 1, "group_name": ""}, "add_response", foundation.Status.SUCCESS, [1]),
            (0x00, {"group_id": 2, "group_name": ""}, "add_response", foundation.Status.SUCCESS, [1, 2]),
            (0x00, {"group_id": 2, "group_name": ""}, "add_response", foundation.Status.DUPLICATE_EXISTS, [1, 2]),
            (0x01, {"group_id": 2}, "view_response", foundation.Status.SUCCESS, [1, 2]),
            (0x03, {"group_id": 1}, "remove_response", foundation.Status.SUCCESS, [2]),
            (0x03, {"group_id": 1}, "remove_response", foundation.Status.NOT_FOUND, [2]),
            (0x01, {"group_id": 1}, "view_response", foundation.Status.NOT_FOUND, [2]),
            (0x05, {"group_id": 7, "group_name": ""}, "default", foundation.Status.SUCCESS, [2]),  # not identifying
            (0x04, {}, "default", foundation.Status.SUCCESS, []),
        ]
        for seq, (cmd, args, name, status, after) in enumerate(cases, 1):
            with self.subTest(cmd=cmd, args=args):
                got, rsp = ask(cmd, seq, **args)
                self.assertEqual(name, got)
                self.assertEqual(status, rsp if got == "default" else rsp.status)
                if "group_id" in args and got != "default":
                    self.assertEqual(args["group_id"], rsp.group_id)
                self.assertEqual(after, light.endpoints[1].groups)
        ask(0x00, 20, group_id=5, group_name="")
        ask(0x00, 21, group_id=6, group_name="")
        name, rsp = ask(0x02, 22, groups=[])
        self.assertEqual(("get_membership_response", [5, 6]), (name, list(rsp.groups)))
        name, rsp = ask(0x02, 23, groups=[6, 9])
        self.assertEqual([6], list(rsp.groups))
        self.assertEqual(foundation.Status.MALFORMED_COMMAND, general(light.zcl(0x0104, 0x0004, 1, 1, b"\x01\x18\x00\x01")[0][4])[1].status)
        # The table stays across a restart of the simulator.
        again = devices()["light"]
        zoo.device_restore(again, zoo.device_state(light))
        self.assertEqual([5, 6], again.endpoints[1].groups)

    def test_bulk_lights_are_lights_of_their_own(self):
        bulk = zoo.lights(128)
        everyone = zoo.zoo() + bulk
        self.assertEqual(len(everyone), len({d.eui64 for d in everyone}), "an EUI-64 is taken twice")
        self.assertEqual(len(everyone), len({d.node for d in everyone}), "a node id is taken twice")
        a, b = bulk[0], bulk[127]
        out = a.zcl(0x0104, 0x0006, 1, 1, bytes.fromhex("110501"))
        self.assertEqual(1, a.attr(1, 0x0006, 0x0000))
        self.assertEqual(0, b.attr(1, 0x0006, 0x0000), "lights share their state")
        seen = [r.value.value for f in out if f[4][2] == 0x0A for r in general(f[4])[1].attribute_reports]
        self.assertEqual([1], seen)

    def test_errors_answer_with_their_status(self):
        d = devices()["light"]
        cases = [
            ("unsupported cluster", 0xFFC0, "000100 0000".replace(" ", ""), foundation.Status.UNSUPPORTED_CLUSTER),
            ("unknown cluster command", 0x0006, "110240", foundation.Status.UNSUP_CLUSTER_COMMAND),
            ("manufacturer-specific", 0x0006, "15341203" + "01", foundation.Status.UNSUP_CLUSTER_COMMAND),
            ("unknown general command", 0x0006, "0004ee", foundation.Status.UNSUP_GENERAL_COMMAND),
        ]
        for what, cluster, hexframe, status in cases:
            with self.subTest(what):
                out = d.zcl(0x0104, cluster, 1, 1, bytes.fromhex(hexframe))
                self.assertEqual(1, len(out))
                _, rsp = general(out[0][4])
                self.assertEqual(status, rsp.status)
        self.assertEqual([], d.zcl(0x0104, 0x0006, 1, 1, b"\x11\x01"))  # no frame: no answer
        self.assertEqual(0, d.attr(1, 0x0006, 0))

    def test_write_and_configure_reporting(self):
        d = devices()["door"]
        cie = "00124b0001020304"
        out = d.zcl(0x0104, 0x0500, 1, 1, bytes.fromhex("000302 1000 f0") + bytes.fromhex(cie)[::-1])
        _, rsp = general(out[0][4])
        self.assertEqual(foundation.Status.SUCCESS, rsp.status_records[0].status)
        self.assertEqual(int(cie, 16), d.cie)
        # Wrong type and unknown attribute are refused one by one
        out = d.zcl(0x0104, 0x0500, 1, 1, bytes.fromhex("000402 1100 21 0500 3412 20 01"))
        _, rsp = general(out[0][4])
        self.assertEqual([(foundation.Status.INVALID_DATA_TYPE, 0x0011),
                          (foundation.Status.UNSUPPORTED_ATTRIBUTE, 0x1234)],
                         [(r.status, r.attrid) for r in rsp.status_records])
        # Configure reporting of a discrete attribute (no reportable change) and an analog one
        light, climate = devices()["light"], devices()["climate"]
        out = light.zcl(0x0104, 0x0006, 1, 1, bytes.fromhex("000506" "00000010" "0000aa00"))
        _, rsp = general(out[0][4])
        self.assertEqual(foundation.Status.SUCCESS, rsp.status_records[0].status)
        self.assertEqual((0, 0xAA), light.reporting[(1, 0x0006, 0)])
        out = climate.zcl(0x0104, 0x0402, 1, 1, bytes.fromhex("000606" "00000029" "0a00100e" "3200"))
        _, rsp = general(out[0][4])
        self.assertEqual(foundation.Status.SUCCESS, rsp.status_records[0].status)
        out = climate.zcl(0x0104, 0x0402, 1, 1, bytes.fromhex("000706" "00000029" "0a00"))
        _, rsp = general(out[0][4])
        self.assertEqual(foundation.Status.MALFORMED_COMMAND, rsp.status)

    def test_ias_zone_enrolment_and_notification(self):
        d = devices()["door"]
        req = d.enroll_request(1)
        self.assertEqual((0x0500, 1, 1), req[1:4])
        self.assertEqual(bytes.fromhex("19"), req[4][:1])
        zone_type, mfg = struct.unpack_from("<HH", req[4], 3)
        self.assertEqual(0x0015, zone_type)
        # Enroll Response: success, zone id 5
        out = d.zcl(0x0104, 0x0500, 1, 1, bytes.fromhex("01090000" "05"))
        self.assertEqual(5, d.attr(1, 0x0500, 0x0011))
        self.assertEqual(1, d.attr(1, 0x0500, 0x0000))
        self.assertEqual(0x0B, out[0][4][2])
        note = d.set(1, 0x0500, 0x0002, 0x0001)[0]
        self.assertEqual(bytes.fromhex("0100 00 05 0000".replace(" ", "")), note[4][3:])


class Private(unittest.TestCase):
    def test_dp_writes_answer_reports_and_query_all_answers_every_dp(self):
        d = devices()["private"]
        # DP 2 (value) = 300, DP 1 (bool) = 1, DP 9 unknown: skipped
        frame = bytes.fromhex("0103" "00" "02020004" "0000012c" "01010001" "01" "09010001" "01")
        out = d.zcl(0x0104, 0xEF00, 1, 1, frame)
        self.assertEqual(300, d.private_dps[2][1])
        self.assertEqual(1, d.private_dps[1][1])
        rep = [f for f in out if f[4][2] == 0x02][0][4]
        self.assertEqual(bytes.fromhex("02020004" "0000012c" "01010001" "01"), rep[3:])
        out = d.zcl(0x0104, 0xEF00, 1, 1, bytes.fromhex("110403"))
        rep = [f for f in out if f[4][2] == 0x0A][0][4]
        self.assertEqual(bytes.fromhex("01010001" "01" "02020004" "0000012c" "03040001" "00"), rep[3:])
        # An entry cut short is malformed and changes nothing
        out = d.zcl(0x0104, 0xEF00, 1, 1, bytes.fromhex("0105" "00" "02020004" "0000"))
        self.assertEqual(bytes((0x00, zoo.MALFORMED_COMMAND)), out[0][4][3:])
        self.assertEqual(300, d.private_dps[2][1])
        # A value set at the device: DP 2 = -200
        rep = d.set(1, 0xEF00, 2, -200)[0][4]
        self.assertEqual(bytes.fromhex("02020004" "ffffff38"), rep[3:])


@unittest.skipIf(foundation is None, "python3-zigpy is not installed")
class Zdo(unittest.TestCase):
    def test_descriptors_bind_and_leave(self):
        d = devices()["plug"]
        (c, body), = d.zdo(0x0005, bytes.fromhex("21" "0310"))
        self.assertEqual((0x8005, bytes.fromhex("21 00 0310 01 01".replace(" ", ""))), (c, body))
        (c, body), = d.zdo(0x0004, bytes.fromhex("22" "0310" "01"))
        self.assertEqual(0x8004, c)
        desc, rest = zdo_t.SizePrefixedSimpleDescriptor.deserialize(body[4:])
        self.assertEqual(b"", rest)
        self.assertEqual((1, 0x0104, 0x0051), (desc.endpoint, desc.profile, desc.device_type))
        self.assertEqual([0x0000, 0x0003, 0x0006, 0x0702, 0x0B04], list(desc.input_clusters))
        (c, body), = d.zdo(0x0004, bytes.fromhex("23" "0310" "07"))
        self.assertEqual(bytes((0x23, zoo.ZDO_NOT_ACTIVE)), body[:2])
        (c, body), = d.zdo(0x0002, bytes.fromhex("24" "0310"))
        nd, _ = zdo_t.NodeDescriptor.deserialize(body[4:])
        self.assertTrue(nd.is_router)
        bind = bytes.fromhex("25" + "0300000000008d1500"[::-1] + "01" + "0600" + "03" +
                             "0403020100" "4b1200" + "01")
        self.assertEqual([(0x8021, bytes((0x25, 0)))], d.zdo(0x0021, bind))
        self.assertEqual([(0x8022, bytes((0x26, 0)))], d.zdo(0x0022, b"\x26" + bind[1:]))
        self.assertEqual([(0x8022, bytes((0x27, 0x88)))], d.zdo(0x0022, b"\x27" + bind[1:]))
        d.joined = True
        self.assertEqual([(0x8034, bytes((0x28, 0))), "leave"], d.zdo(0x0034, b"\x28" + bytes(9)))
        self.assertFalse(d.joined)

    def test_announce_and_incoming_frame(self):
        d = devices()["light"]
        c, body = d.announce()
        self.assertEqual(0x0013, c)
        self.assertEqual(struct.pack("<H", 0x1001) + bytes.fromhex("00158d0000000001")[::-1] + b"\x8e", body[1:])
        p = zoo.incoming_params(0, 0x1001, (0x0104, 0x0006, 1, 1, b"\x18\x01\x0a"))
        self.assertEqual(0x0104, struct.unpack_from("<H", p, 1)[0])
        self.assertEqual(0x1001, struct.unpack_from("<H", p, 14)[0])
        self.assertEqual(b"\x03\x18\x01\x0a", p[18:])


if __name__ == "__main__":
    unittest.main()


class BlockTransfer(unittest.TestCase):
    """The block-transfer device against frames built here from the protocol's layouts."""

    @staticmethod
    def cmd(kind, body, seq=1):
        return bytes((0x01, seq, kind)) + body

    @staticmethod
    def kinds(out):
        return [(f[4][2], f[4][3:]) for f in out]

    def test_a_payload_from_the_coordinator_in_blocks(self):
        d = zoo.block_device()
        payload = bytes(range(67))
        notify = bytes.fromhex("01004300000000000000" "04e001020000")
        out = self.kinds(d.zcl(0x0104, zoo.BLOCK_CLUSTER, 1, 1, self.cmd(zoo.PKT_NOTIFY, notify)))
        self.assertEqual([(zoo.PKT_NOTIFY_RSP, b"\x00" + notify),
                          (zoo.PKT_BLOCK_REQ, struct.pack("<HIB", 1, 0, 50))], out)
        for off, n, want in ((0, 50, (zoo.PKT_BLOCK_REQ, struct.pack("<HIB", 1, 50, 50))),
                             (50, 17, (zoo.PKT_RESULT, bytes.fromhex("0001000000")))):
            blk = payload[off:off + n]
            rsp = struct.pack("<BHIB", 0, 1, off, n) + blk + bytes((sum(blk) & 0xFF,))
            self.assertEqual([want], self.kinds(d.zcl(0x0104, zoo.BLOCK_CLUSTER, 1, 1,
                                                      self.cmd(zoo.PKT_BLOCK_RSP, rsp))))
        self.assertEqual([], d.payloads)  # only once the result is answered
        d.zcl(0x0104, zoo.BLOCK_CLUSTER, 1, 1, self.cmd(zoo.PKT_RESULT_RSP, bytes.fromhex("01000000")))
        self.assertEqual([(0xE004, 1, 2, payload)], d.payloads)

    def test_faults(self):
        d = zoo.block_device()
        d.zcl(0x0104, zoo.BLOCK_CLUSTER, 1, 1, self.cmd(zoo.PKT_NOTIFY, struct.pack("<HI4xHBB2x", 5, 4, 6, 1, 1)))
        cases = [
            ("bad sum", struct.pack("<BHIB", 0, 5, 0, 2) + b"\x01\x02\x04", bytes.fromhex("0105000000")),
            ("no record", struct.pack("<BHIB", 0, 9, 0, 1) + b"\x01\x01", bytes.fromhex("0209000000")),
        ]
        for name, rsp, want in cases:
            out = self.kinds(d.zcl(0x0104, zoo.BLOCK_CLUSTER, 1, 1, self.cmd(zoo.PKT_BLOCK_RSP, rsp)))
            self.assertEqual([(zoo.PKT_RESULT, want)], out, name)
        zero = struct.pack("<HI4xHBB2x", 6, 0, 6, 1, 1)
        out = self.kinds(d.zcl(0x0104, zoo.BLOCK_CLUSTER, 1, 1, self.cmd(zoo.PKT_NOTIFY, zero)))
        self.assertEqual([(zoo.PKT_NOTIFY_RSP, b"\x02" + zero)], out)

    def test_a_payload_to_the_coordinator(self):
        d = zoo.block_device()
        data = bytes((i * 3) & 0xFF for i in range(300))
        n = d.send_large(0xE004, 1, 4, data)
        self.assertEqual((zoo.BLOCK_CLUSTER, 1, 1), (n[1], n[2], n[3]))
        self.assertEqual(struct.pack("<HI4xHBB2x", 1, 300, 0xE004, 1, 4), n[4][3:])
        got = b""
        while len(got) < 300:
            out = self.kinds(d.zcl(0x0104, zoo.BLOCK_CLUSTER, 1, 1,
                                   self.cmd(zoo.PKT_BLOCK_REQ, struct.pack("<HIB", 1, len(got), 58))))
            kind, body = out[0]
            self.assertEqual(zoo.PKT_BLOCK_RSP, kind)
            status, tid, off, ln = struct.unpack_from("<BHIB", body)
            self.assertEqual((0, 1, len(got), min(58, 300 - len(got))), (status, tid, off, ln))
            self.assertEqual(sum(body[8:8 + ln]) & 0xFF, body[8 + ln])
            got += body[8:8 + ln]
        self.assertEqual(data, got)
        out = self.kinds(d.zcl(0x0104, zoo.BLOCK_CLUSTER, 1, 1, self.cmd(zoo.PKT_RESULT, bytes.fromhex("0001000000"))))
        self.assertEqual([(zoo.PKT_RESULT_RSP, bytes.fromhex("01000000"))], out)
        self.assertEqual([(1, 0)], d.results)


class OtaClient(unittest.TestCase):
    """The OTA client against server frames built here from the OTA cluster's layouts."""

    @staticmethod
    def srv(cmd, body, seq=1):
        return bytes((0x19, seq, cmd)) + body

    @staticmethod
    def sent(out):
        return [(f[1], f[4][0], f[4][2], f[4][3:]) for f in out]

    def block_rsp(self, off, data, ver=0x108):
        return self.srv(zoo.OTA_BLOCK_RSP, struct.pack("<BHHIIB", 0, 0x1002, 0x5401, ver, off, len(data)) + data)

    def test_notify_query_blocks_end(self):
        d = zoo.ota_device()
        ask = lambda f: self.sent(d.zcl(0x0104, zoo.OTA_CLUSTER, 1, 1, f))
        self.assertEqual([(zoo.OTA_CLUSTER, 0x01, zoo.OTA_QUERY_NEXT, struct.pack("<BHHI", 0, 0x1002, 0x5401, 0x100))],
                         ask(self.srv(zoo.OTA_IMAGE_NOTIFY, bytes.fromhex("000102100154"))))
        image = bytes((i * 5 + 1) & 0xFF for i in range(100))
        out = ask(self.srv(zoo.OTA_QUERY_NEXT_RSP, struct.pack("<BHHII", 0, 0x1002, 0x5401, 0x108, 100)))
        self.assertEqual([(zoo.OTA_CLUSTER, 0x01, zoo.OTA_BLOCK_REQ,
                           struct.pack("<BHHIIB", 0, 0x1002, 0x5401, 0x108, 0, 48))], out)
        cases = [
            ("first block", 0, image[:48], 48),
            ("a block at another offset is not taken", 10, image[10:58], 48),
            ("second block", 48, image[48:96], 96),
        ]
        for name, off, data, asked in cases:
            self.assertEqual([(zoo.OTA_CLUSTER, 0x01, zoo.OTA_BLOCK_REQ,
                               struct.pack("<BHHIIB", 0, 0x1002, 0x5401, 0x108, asked, 48))],
                             ask(self.block_rsp(off, data)), name)
        self.assertEqual([(zoo.OTA_CLUSTER, 0x01, zoo.OTA_END_REQ, struct.pack("<BHHI", 0, 0x1002, 0x5401, 0x108))],
                         ask(self.block_rsp(96, image[96:])))
        self.assertEqual(image, d.image)
        self.assertEqual(0x100, d.version)  # until the server answers the end
        self.assertEqual([], ask(self.srv(zoo.OTA_END_RSP, struct.pack("<HHIII", 0x1002, 0x5401, 0x108, 0, 0))))
        self.assertEqual(0x108, d.version)

    def test_a_held_fetch_stops_once_and_a_new_offer_starts_from_zero(self):
        d = zoo.ota_device()
        ask = lambda f: self.sent(d.zcl(0x0104, zoo.OTA_CLUSTER, 1, 1, f))
        image = bytes((i * 3 + 2) & 0xFF for i in range(150))
        offer = self.srv(zoo.OTA_QUERY_NEXT_RSP, struct.pack("<BHHII", 0, 0x1002, 0x5401, 0x108, 150))
        d.hold = 90
        ask(offer)
        self.assertEqual(1, len(ask(self.block_rsp(0, image[:48]))))
        self.assertEqual([], ask(self.block_rsp(48, image[48:96])))  # 96 bytes: held, nothing asked
        self.assertEqual((image[:96], None), (d.image, d.hold))
        self.assertEqual([(zoo.OTA_CLUSTER, 0x01, zoo.OTA_BLOCK_REQ,
                           struct.pack("<BHHIIB", 0, 0x1002, 0x5401, 0x108, 0, 48))], ask(offer))
        for off in (0, 48, 96):  # the hold was used up: the whole image this time
            ask(self.block_rsp(off, image[off:off + 48]))
        self.assertEqual(1, len(ask(self.block_rsp(144, image[144:]))))  # the end request
        self.assertEqual(image, d.image)

    def test_no_image_and_other_clusters(self):
        d = zoo.ota_device()
        self.assertEqual([], d.zcl(0x0104, zoo.OTA_CLUSTER, 1, 1, self.srv(zoo.OTA_QUERY_NEXT_RSP, b"\x98")))
        self.assertEqual([], d.zcl(0x0104, zoo.OTA_CLUSTER, 1, 1, self.block_rsp(0, b"abc")))  # nothing offered
        self.assertEqual(b"", d.image)
        on = d.zcl(0x0104, 0x0006, 1, 1, bytes((0x01, 7, 0x01)))  # On still reaches the plug
        self.assertEqual(1, d.attr(1, 0x0006, 0x0000))
        self.assertIn(0x0B, [f[4][2] for f in on])  # its Default Response

