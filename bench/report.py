#!/usr/bin/env python3
"""Joins the JSON outputs of the benchmark programs into one table of figures beside their
baselines, printed and written as JSON, with a verdict per row against its goal.

Usage: report.py [--check] <folder with bench_*.json> <out.json>
  --check  exit 1 when a figure misses its goal (a row that did not run misses none)
"""
import json
import os
import sys

SIZES = (16, 256, 4096)
DURABLE = ("write", "rewrite", "delete")
E2E_GATEWAY = "e2e_gateway/1000/128/iterations:1/manual_time"
E2E_GATEWAY_WARN = "e2e_gateway_warn/1000/128/iterations:1/manual_time"
E2E_ECHO = "e2e_echo/1000/iterations:1/manual_time"
ECHO_CLIENT = "echo_client/iterations:1/manual_time"
GW_IDLE = "gw_idle/iterations:1/manual_time"
GW_STORED = "gw_stored/128/iterations:1/manual_time"
MASTER_RESTART = "master_restart/3000/iterations:1/manual_time"
MASTER_ZB128 = "master_zigbee_restart/3000/128/iterations:1/manual_time"
MASTER_NOZB128 = "master_stored_restart/3000/128/iterations:1/manual_time"
ZB_CMD = "zb_cmd_to_ezsp/manual_time"
ZB_CMD_TRANS = "zb_cmd_to_ezsp_trans/manual_time"
LAN_CMD = "lan_cmd_to_ezsp/manual_time"
MQTT_SOCK_CMD = "mqtt_sock_cmd_to_ezsp/manual_time"
ZB_DP_MASTER = "master_zb_dp_cmd/200/8/0/iterations:1/manual_time"
ZB_DP_MASTER_128 = "master_zb_dp_cmd/200/128/0/iterations:1/manual_time"
ZB_DP_RADIOS = "master_zb_dp_cmd/200/128/1/iterations:1/manual_time"
ZB_IDLE_SWITCHES = "master_zb_idle_switches/60000/128/0/iterations:1/manual_time"
RADIOS_IDLE_SWITCHES = "master_zb_idle_switches/60000/128/1/iterations:1/manual_time"
LAN_REPORT_MASTER = "master_lan_dp_report/100/8/iterations:1/manual_time"
MASTER_MEM128 = "master_memory/5000/128/iterations:1/manual_time"
MASTER_MEM0 = "master_memory/5000/0/iterations:1/manual_time"
MASTER_TRANS = "master_trans_memory/5000/1/iterations:1/manual_time"
MASTER_NOTRANS = "master_trans_memory/5000/0/iterations:1/manual_time"
BT_DP_MASTER = "master_bt_dp_cmd/100/iterations:1/manual_time"
BLE_KIT = "ble_kit_dp_report/200/4/iterations:1/manual_time"
BLE_KIT_ERR = "ble_kit_dp_report/200/0/iterations:1/manual_time"
MASTER_BT = "master_bt_memory/5000/1/iterations:1/manual_time"
MASTER_NOBT = "master_bt_memory/5000/0/iterations:1/manual_time"
BT_KIT_DP_MASTER = "master_bt_kit_dp_cmd/100/iterations:1/manual_time"
MASTER_BT_KITS = "master_bt_kits_memory/5000/20/1/iterations:1/manual_time"
MASTER_NOBT_KITS = "master_bt_kits_memory/5000/20/0/iterations:1/manual_time"
MESH_DP_MASTER = "master_mesh_dp_cmd/100/128/iterations:1/manual_time"
MASTER_MESH128 = "master_mesh_memory/5000/128/1/iterations:1/manual_time"
MASTER_MESH128_BARE = "master_mesh_memory/5000/128/0/iterations:1/manual_time"
MESH_START128 = "master_mesh_start/3000/128/iterations:1/manual_time"
MESH_START0 = "master_mesh_start/3000/0/iterations:1/manual_time"


class Goal:
    """The goal of a row, given beside it in rows(): its ratio to baseline `on` (the index in the
    row's baselines) lies in [lo, hi], or, with `on` None, its own figure does (microseconds for
    times, KiB for memory). Above hi misses
    the goal; below lo meets it, but the figure has moved from what the row's band expects (worth a
    look: a changed baseline or a broken measurement)."""

    def __init__(self, lo=None, hi=None, on=0, unit=" us/KiB"):
        self.lo, self.hi, self.on, self.unit = lo, hi, on, unit

    def text(self):
        unit = self.unit if self.on is None else ""
        if self.lo is None:
            return "<= %g%s" % (self.hi, unit)
        if self.hi is None:
            return ">= %g%s" % (self.lo, unit)
        return "%g-%g%s" % (self.lo, self.hi, unit)

    def verdict(self, row):
        """("ok" | "miss" | "below", text) of a row of the table, or None without its figure."""
        if self.on is None:
            v = row["value"]
            x = v.get("mem_kB", v.get("rate", v.get("time_us")))
        else:
            bl = row["baselines"][self.on] if self.on < len(row["baselines"]) else None
            x = bl and bl["ratio"]
        if x is None:
            return None
        if self.hi is not None and x > self.hi:
            return "miss", "MISS (%s)" % self.text()
        if self.lo is not None and x < self.lo:
            return "below", "below (%s)" % self.text()
        return "ok", "ok (%s)" % self.text()


def size_text(n):
    return "4 KiB" if n == 4096 else "%d B" % n


def store_goals(store, op, n):
    """The stores' bands: a change 0.5-1.3 times SQLite's and 0.8-3 times a bare write+fsync; a read
    below SQLite's (4 KiB key-value reads up to 3 times) and 1-13 times a bare pread."""
    if op in DURABLE:
        if (store, op) == ("kv", "rewrite") and n in (16, 256):
            return (Goal(0.5, 1.2, on=0), Goal(0.8, 3, on=1))
        return (Goal(0.5, 1.3, on=0), Goal(0.8, 3, on=1))
    return (Goal(None, 3 if (store, n) == ("kv", 4096) else 1, on=0), Goal(1, 13, on=1))


def rows():
    """(section, figure, benchmark, [(baseline figure, benchmark)][, measure][, Goal...]): measure
    "time" (the default), a counter in microseconds ("p99_us"), "mem" (the counter mem_kB) or
    "added" (the time less the baseline's); each Goal is checked for the row (see Goal)."""
    r = [
        ("Envelope", '"2.3" pack, 200-byte body', "envelope_pack", [("AES-128-GCM encrypt, 200 B", "gcm_encrypt")], Goal(1.3, 1.5)),
        ("Envelope", '"2.3" unpack, 200-byte body', "envelope_unpack", [("AES-128-GCM decrypt, 200 B", "gcm_decrypt")], Goal(1.3, 1.5)),
        ("LAN frame", "3.5 frame write, 200-byte payload", "lan_frame_write", [("AES-128-GCM encrypt, 200 B", "lan_gcm_encrypt")], Goal(1.3, 1.5)),
        ("LAN frame", "3.5 frame read, 200-byte payload", "lan_frame_read", [("AES-128-GCM decrypt, 200 B", "lan_gcm_decrypt")], Goal(1.3, 1.5)),
        ("LAN RPC", "asynchronous call answered by another process on loopback", "lan_rpc_call",
         [("bare UDP echo of its bytes", "lan_rpc_udp_echo")], Goal(None, 3)),
        ("Reliable LAN messaging", "heap of 16 peers x 256 queued 1 KiB texts", "lan_msg_queue_memory/iterations:3",
         [("the texts' own heap blocks", "lan_msg_texts_memory/iterations:3")], "mem", Goal(None, 1.3)),
        ("Network configuration", "sniffed frame through the dispatch and both decoders", "netcfg_sniffed_frame",
         [("CRC-32 of the same frame", "netcfg_frame_crc32")], Goal(None, 5)),
        ("MQTT codec", "PUBLISH encode, 1 KiB payload", "mqtt_publish_encode", [("memcpy, same bytes", "memcpy_publish")], Goal(2, 7)),
        ("MQTT codec", "PUBLISH decode, 1 KiB payload", "mqtt_publish_decode", [("memcpy, same bytes", "memcpy_publish")], Goal(2, 7)),
    ]
    for store, label in (("kv", "key-value store"), ("rcd", "record database")):
        for op in ("write", "rewrite", "read", "delete"):
            for n in SIZES:
                bases = [("SQLite %s %s" % (op, size_text(n)), "@sqlite_")]
                if op in DURABLE:
                    bases.append(("write+fsync %s" % size_text(n), "@file_"))
                else:
                    bases.append(("pread %s" % size_text(n), "@file_"))
                # The read rows run a shorter minimum time of their own (it shows in their names).
                name = "%s_%s/%d%s/manual_time" % (store, op, n, "/min_time:0.020" if op == "read" else "")
                r.append(("Stores", "%s %s %s" % (label, op, size_text(n)), name, bases)
                         + store_goals(store, op, n))
    # Each p99 at most 1.5 times SQLite's.
    for op in ("write", "rewrite"):
        for n in SIZES:
            r.append(("Stores", "key-value store %s %s: p99" % (op, size_text(n)), "kv_%s/%d/manual_time" % (op, n),
                      [("SQLite %s %s, p99" % (op, size_text(n)), "@sqlite_")], "p99_us", Goal(None, 1.5, on=0)))
    for n in (1, 10):
        r.append(("DP engine", "protocol-5 command of %d DP%s: parse+dispatch" % (n, "s" if n > 1 else ""),
                  "dp_cmd_dispatch/%d" % n, [("cJSON parse, same text", "cjson_parse/%d" % n),
                                             ("work-queue hand-off alone", "workq_handoff")],
                  Goal(5, 18, on=0), Goal(1.2, 1.8, on=1)))
    r += [
        ("DP engine", "report of 10 DPs: checks, compose, hand-off, ack", "dp_report10",
         [("cJSON compose, same text", "cjson_compose10")], Goal(0.6, 1.0)),
        ("DP engine", "rate-rule check of a DP (its 3 rules)", "rate_rule_check",
         [("same comparisons inline", "rate_rule_inline")]),
    ]
    r += [
        ("Zigbee NCP link", "EZSP round trip through ASH and a pty", "ezsp_round_trip",
         [("bare echo of the same bytes", "pty_echo")]),
        ("Zigbee NCP link", "unasked NCP reset to NCP ready", "ncp_recovery",
         [("round trip x exchanges made", "@budget_")]),
        ("Zigbee NCP link", "NCP reset to DP command again (goal: ratio <= 1)", "ncp_reset_to_dp_command",
         [("exchanges: start-up to DP command", "@startup_")], "exchanges", Goal(None, 1)),
        ("Bluetooth NCP link", "BGAPI round trip through the transport and a pty", "ble_bgapi_round_trip",
         [("bare write and read of its bytes", "ble_pty_echo")], Goal(None, 3)),
        ("BLE central", "244-byte V4 notification: split, reassembly, decryption, dispatch", "ble_v4_notify_rx",
         [("bare AES-128-CBC of the same bytes", "ble_aes_cbc_224")], Goal(None, 4)),
        ("BLE side", 'one "ble_mgr" pass over 100 idle devices, join window open', "ble_mgr_loop_100",
         [("the 100 entries copied out under a mutex", "ble_entries_copy_100")], Goal(None, 3)),
        ("BLE side", "10-DP 0x8006 frame, central's callback to the report API", "ble_rx_dp_frame_10",
         [("the same DPs composed with cJSON", "ble_dps_cjson_10")], Goal(None, 2)),
        ("BLE side", "advertising report into the cache", "ble_adv_report_into_cache",
         [("the report copied under a mutex", "ble_adv_copy_locked")], Goal(None, 4)),
        # A kit device's frame through the NCP host task, the central and the manager's threads, at the
        # master's own log level (debug); the shares split it at the event's read out of the receive
        # pipe (the host task's idle sleep lies before it).
        ("BLE end to end", "kit 1-DP frame, pty to report entry: median (<= 1 ms)", BLE_KIT,
         [("AES-CBC decrypt + cJSON DP text", "ble_kit_frame_cbc_cjson")], Goal(None, 1000, on=None)),
        ("BLE end to end", "the same: p90", BLE_KIT, [], "p90_us"),
        ("BLE end to end", "  to the pipe read (host idle sleep): median", BLE_KIT, [], "to_pipe_read_median_us"),
        ("BLE end to end", "  to the pipe read: p90", BLE_KIT, [], "to_pipe_read_p90_us"),
        ("BLE end to end", "  pipe read to report entry: median", BLE_KIT, [], "after_pipe_read_median_us"),
        ("BLE end to end", "  pipe read to report entry: p90", BLE_KIT, [], "after_pipe_read_p90_us"),
        ("BLE end to end", "    to the central's frame callback: median", BLE_KIT, [], "pipe_read_to_central_median_us"),
        ("BLE end to end", "    central's callback to report entry: median", BLE_KIT, [], "central_to_report_median_us"),
        ("BLE end to end", "the same, log at error level: median", BLE_KIT_ERR,
         [("AES-CBC decrypt + cJSON DP text", "ble_kit_frame_cbc_cjson")]),
        ("BLE end to end", "  pipe read to report entry: median", BLE_KIT_ERR, [], "after_pipe_read_median_us"),
        ("BLE end to end", "    to the central's frame callback: median", BLE_KIT_ERR, [], "pipe_read_to_central_median_us"),
        ("BLE end to end", "    central's callback to report entry: median", BLE_KIT_ERR, [], "central_to_report_median_us"),
        ("Beacon receive", "v2 element: unmask, decryption, CRCs, replay check, queue", "beacon_v2_entry",
         [("one bare XXTEA block decryption", "xxtea_block_decrypt")], Goal(None, 4)),
        ("Beacon receive", "v1 element: duplicate filter and queue", "beacon_v1_entry",
         [("31 bytes copied under a mutex", "adv_copy_31")], Goal(None, 3)),
        ("Zigbee codecs", "XM controller 2 report of 10 attributes into DPs", "xm_ctrl2_report10",
         [("cJSON compose, same 10 DPs", "cjson_compose_ctrl2")], Goal(0.3, 0.6)),
        ("Zigbee codecs", "thermostat command of 10 DPs: 10 frames to the host", "thermostat_cmd10",
         [("cJSON parse, same command text", "cjson_parse_cmd10"), ("the 10 messages to the recorder bare", "bare_send10")],
         Goal(0.3, 0.5, on=0), Goal(10, 15, on=1)),
        ("Zigbee codecs", "light command of 1 DP: lookup, codec, frame to the host", "light_cmd/1",
         [("cJSON parse, same protocol-5 text", "zb_cjson_parse/1")], Goal(0.5, 0.9)),
        ("Zigbee codecs", "light command of 10 DPs: 10 frames to the host", "light_cmd/10",
         [("cJSON parse, same protocol-5 text", "zb_cjson_parse/10")], Goal(0.8, 0.9)),
        ("Zigbee codecs", "5-attribute light report to a recording sink", "light_report5",
         [("cJSON compose, same DPs", "zb_cjson_compose5")], Goal(0.05, 0.15)),
        ("Translation engine", "1-DP command through a 100-node file to its frame", "trans_cmd/1",
         [("built-in Zigbee light command of 1 DP", "light_cmd/1")], Goal(None, 3)),
        ("Translation engine", "10-DP command through a 100-node file: 10 frames", "trans_cmd/10",
         [("built-in Zigbee light command of 10 DPs", "light_cmd/10")], Goal(None, 3)),
        ("Translation engine", "5-attribute report through a 100-node file to DPs", "trans_report5",
         [("built-in Zigbee 5-attribute light report", "light_report5")], Goal(None, 3)),
        ("Scene engine", "report of a device no rule watches (100 rules loaded)", "scene_unwatched_report",
         [("cJSON parse, same text", "cjson_parse_report")]),
        ("Scene engine", "watched report: one rule run up to its command at the sender", "scene_watched_report_run",
         [("cJSON parse + pool post-and-wake", "cjson_parse_then_post_wake"),
          ("pool post-and-wake alone", "pool_post_wake")]),
    ]
    r += [
        ("Replacement", "compress a 1 MiB file (qx_tar_file_compress)", "qx_tar_compress_1mib",
         [("zlib compress2, same bytes in memory", "zlib_compress2_1mib")], Goal(None, 1.3)),
    ]
    gw, echo = E2E_GATEWAY, E2E_ECHO
    r += [
        ("End to end", "1000 protocol-5 commands, 128 devices: median", gw, [("bare echo, median", echo)], Goal(1.5, 2.1)),
        ("End to end", "1000 protocol-5 commands, 128 devices: p99", gw, [("bare echo, p99", echo)], "p99_us", Goal(None, 1.2)),
        ("End to end", "gateway's added latency per command (median)", gw, [("(gateway - echo)", echo)], "added"),
        ("End to end", "the same, log at warning level: median", E2E_GATEWAY_WARN, [("bare echo, median", echo)], Goal(1.2, 1.8)),
        ("End to end", "added latency at warning level (median)", E2E_GATEWAY_WARN, [("(gateway - echo)", echo)],
         "added"),
        ("Memory", "VmHWM idle, no devices", GW_IDLE,
         [("bare TLS MQTT client", ECHO_CLIENT)], "mem", Goal(0.7, 1.1)),
        ("Memory", "VmHWM idle, 128 bound devices", GW_STORED,
         [("bare TLS MQTT client", ECHO_CLIENT)], "mem"),
        ("Memory", "VmHWM after the 1000 commands, 128 devices", gw, [("bare echo client after them", echo)],
         "mem"),
        ("Memory", "start-up to cloud online, 128 stored devices", GW_STORED,
         [("bare client: start to subscribed", ECHO_CLIENT)]),
        ("Memory", "start-up to cloud online, no devices", GW_IDLE,
         [("bare client: start to subscribed", ECHO_CLIENT)]),
        ("Memory", "master binary: VmHWM online, idle, no devices", MASTER_RESTART,
         [("bare TLS MQTT client", ECHO_CLIENT), ("gateway layer alone (gw_node)", GW_IDLE)], "mem", Goal(2.5, 3.5)),
        ("Memory", "master binary: restart to cloud online", MASTER_RESTART,
         [("bare client: start to subscribed", ECHO_CLIENT), ("gateway layer alone (gw_node)", GW_IDLE)],
         Goal(None, 250000, on=None)),
        ("Zigbee end to end", "master: restart to cloud online, 128 lights", MASTER_ZB128,
         [("the same root without Zigbee", MASTER_NOZB128), ("master, no devices, no Zigbee", MASTER_RESTART)]),
        ("Zigbee end to end", "master: VmHWM, 128 joined lights, Zigbee up", MASTER_ZB128,
         [("the same root without Zigbee", MASTER_NOZB128), ("gw_node, 128 bound devices", GW_STORED)],
         "mem", Goal(None, 16 * 1000 * 1000 / 1024, on=None)),
        ("Zigbee end to end", "master: restart to Zigbee network services up", MASTER_ZB128, [], "zb_ready_us"),
        ("Master memory", "VmRSS online, idle, 128 Zigbee devs (<= 16 MiB)", MASTER_MEM128,
         [("no device", MASTER_MEM0)], "mem", Goal(None, 16 * 1024, on=None)),
        ("Master memory", "PSS, the same", MASTER_MEM128, [("no device", MASTER_MEM0)], "pss_kB"),
        ("Master memory", "VmHWM, translation engine started, its translated light", MASTER_TRANS,
         [("the root without the engine's settings", MASTER_NOTRANS)], "mem", Goal(None, 1.1)),
        ("Master memory", "VmHWM, Bluetooth gateway and engine started, two beacons and a kit device bound", MASTER_BT,
         [("the root without either settings file", MASTER_NOBT)], "mem", Goal(None, 1.1)),
        ("Master memory", "VmHWM, Bluetooth NCP link and central, 20 kit BLE devices bound", MASTER_BT_KITS,
         [("the root without its Bluetooth settings", MASTER_NOBT_KITS)], "mem"),
        ("Master memory", "  the Bluetooth share (the same less the root's, < 1 MiB)", MASTER_BT_KITS,
         [("(Bluetooth - root without its settings)", MASTER_NOBT_KITS)], "mem_added", Goal(None, 1024, on=None)),
    ]
    for share, what in (("lib_kB", "shared libraries"), ("bin_kB", "the master's own file"),
                        ("heap_kB", "main heap"), ("anon_kB", "other anonymous mappings"),
                        ("stack_kB", "thread stacks")):
        r.append(("Master memory", "  VmRSS share: %s" % what, MASTER_MEM128, [("no device", MASTER_MEM0)], share))
    r += [
        ("Zigbee end to end", "DP command: MQTT frame to EZSP frame, mean", ZB_CMD,
         [("cJSON parse + one 1208-byte datagram", "cjson_parse_datagram")], Goal(65, 90), Goal(400, 500, on=None)),
        ("Zigbee end to end", "the same: median", ZB_CMD, [], "p50_us"),
        ("Zigbee end to end", "the same: p99", ZB_CMD, [], "p99_us"),
        ("Zigbee end to end", "the same, a light driven by its translation file: mean", ZB_CMD_TRANS,
         [("the built-in light codec's, mean", ZB_CMD)], Goal(None, 1.3)),
        ("Zigbee end to end", "the same from the MQTT socket: PUBLISH at the gateway's socket to EZSP frame, mean",
         MQTT_SOCK_CMD, [("the MQTT receive entry's, mean", ZB_CMD)]),
        # The goal is on the MQTT receive entry's figure; the MQTT socket's, which like the LAN row
        # starts at a socket of the gateway (its thread's wake-up, the read and the decode before
        # the same frame processing), stands beside it to show what that step costs.
        ("Zigbee end to end", "the same from a LAN client: 3.5 frame at the gateway's socket to EZSP frame, mean",
         LAN_CMD, [("the MQTT socket's, mean", MQTT_SOCK_CMD), ("the MQTT receive entry's, mean", ZB_CMD)],
         Goal(None, 1.2, on=1)),
        ("Zigbee end to end", "the same from a LAN client: median", LAN_CMD,
         [("the MQTT socket's, median", MQTT_SOCK_CMD), ("the MQTT receive entry's, median", ZB_CMD)], "p50_us"),
    ]
    for name, what in ((ZB_DP_RADIOS, "128 lights, every radio on"), (ZB_DP_MASTER_128, "128 lights, Zigbee alone"),
                       (ZB_DP_MASTER, "8 lights, Zigbee alone")):
        r += [
            ("Zigbee end to end", "Zigbee DP command, the real master, %s: median" % what, name,
             [("zigbee-herdsman 0.57.4 ezsp, median", "@herdsman_"), ("one ASH frame at 115200 bit/s", "@frame_")],
             "median_us", Goal(None, 1.8, on=0), Goal(None, 0.4, on=1)),
            ("Zigbee end to end", "Zigbee DP command, the real master, %s: p99" % what, name,
             [("zigbee-herdsman 0.57.4 ezsp, p99", "@herdsman_p99_"), ("one ASH frame at 115200 bit/s", "@frame_")],
             "p99_us", Goal(None, 1, on=1)),
        ]
    r += [
        # A phone's LAN command to a light and the light's report back to it, beside the report of the
        # same command to the cloud (both timed at the master's sockets, in one run).
        ("LAN end to end", "LAN command to its report at the LAN client, the real master: median", LAN_REPORT_MASTER,
         [("the cloud's report of the same command, median", "@cloud_")], "median_us", Goal(None, 1.2)),
        ("LAN end to end", "LAN command to its report at the LAN client, the real master: p99", LAN_REPORT_MASTER,
         [("the cloud's report of the same command, p99", "@cloud_")], "p99_us"),
        ("Bluetooth end to end", "DP command to a v2 beacon, the real master: median (<= 1.5 ms)", BT_DP_MASTER,
         [("the Zigbee DP command's, median", ZB_DP_MASTER)], "median_us", Goal(None, 1500, on=None)),
        ("Bluetooth end to end", "DP command to a v2 beacon, the real master: p99", BT_DP_MASTER,
         [("the Zigbee DP command's, p99", ZB_DP_MASTER)], "p99_us"),
        ("Bluetooth end to end", "DP command to a kit BLE device, the real master: median (<= 1.5 ms)",
         BT_KIT_DP_MASTER, [("the Zigbee DP command's, median", ZB_DP_MASTER)], "median_us",
         Goal(None, 1500, on=None)),
        ("Bluetooth end to end", "DP command to a kit BLE device, the real master: p99", BT_KIT_DP_MASTER,
         [("the Zigbee DP command's, p99", ZB_DP_MASTER)], "p99_us"),
        ("Mesh end to end", "DP command to a SIG mesh light, the real master: median (<= 1.5 ms)", MESH_DP_MASTER,
         [("the Zigbee DP command's, median", ZB_DP_MASTER)], "median_us", Goal(None, 1500, on=None)),
        ("Mesh end to end", "DP command to a SIG mesh light, the real master: p99", MESH_DP_MASTER,
         [("the Zigbee DP command's, p99", ZB_DP_MASTER)], "p99_us"),
        ("Mesh end to end", "master: VmHWM, 128 bound mesh lights, Bluetooth NCP", MASTER_MESH128,
         [("the root without co-processor", MASTER_MESH128_BARE)], "mem"),
        ("Mesh end to end", "  the mesh share (the same less the root's, <= 1 MiB)", MASTER_MESH128,
         [("(mesh - root without co-processor)", MASTER_MESH128_BARE)], "mem_added", Goal(None, 1024, on=None)),
        ("Mesh end to end", "master: start to cloud online, 128 bound mesh lights", MESH_START128,
         [("the same, the mesh network without lights", MESH_START0)], Goal(None, 1.1)),
        ("Idle master", "every radio on, 128 lights: switches/s (<= 230)", RADIOS_IDLE_SWITCHES,
         [("bare echo client, switches/s", "@echo_")], "switches_per_s", Goal(None, 230, on=None, unit="/s")),
        # One row per thread name (the threads of one name summed), the busiest first.
        ("Idle master", "  %s", RADIOS_IDLE_SWITCHES, [], "threads:thr_"),
        ("Idle master", "Zigbee alone, 128 lights: switches/s", ZB_IDLE_SWITCHES,
         [("bare echo client, switches/s", "@echo_")], "switches_per_s"),
        ("Idle master", "  %s", ZB_IDLE_SWITCHES, [], "threads:thr_"),
    ]
    return r


def load(folder):
    """benchmark name -> entry (the median of repetitions when there are several)."""
    found = {}
    for f in sorted(os.listdir(folder)):
        if not (f.startswith("bench_") and f.endswith(".json")):
            continue
        with open(os.path.join(folder, f)) as fh:
            data = json.load(fh)
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    found[name] = b
            elif name not in found or found[name].get("run_type") != "aggregate":
                found[name] = b
    return found


def skipped_note(folder):
    """program name (bench_x -> x's benchmarks) -> why it did not run, from bench.sh's notes."""
    out = {}
    for f in os.listdir(folder):
        if f.startswith("bench_") and f.endswith(".skipped"):
            with open(os.path.join(folder, f)) as fh:
                why = fh.read().strip() or "skipped"
            for prefix in SKIP_PREFIXES.get(f[len("bench_"):-len(".skipped")], ()):
                out[prefix] = why
    return out


SKIP_PREFIXES = {"e2e": ("e2e_gateway", "e2e_gateway_warn", "e2e_echo", "gw_idle", "gw_stored", "echo_client",
                        "master_restart", "master_zigbee_restart", "master_stored_restart", "master_zb_dp_cmd", "master_lan_dp_report",
                        "master_zb_idle_switches", "master_memory", "master_trans_memory",
                        "master_bt_dp_cmd", "master_bt_memory", "master_bt_kit_dp_cmd", "master_bt_kits_memory",

                        "master_mesh_dp_cmd", "master_mesh_memory",
                        "master_mesh_start")}


def to_us(b):
    unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
    return b["real_time"] * unit


def figure(b, prefix="", measure="time"):
    """Time and counters of a benchmark, or of the baseline whose counters it carries under prefix."""
    if b is None:
        return None
    if b.get("error_occurred"):
        return {"error": b.get("error_message", "error")}
    if measure in ("mem", "mem_added") or measure.endswith("_kB"):
        key = "mem_kB" if measure in ("mem", "mem_added") else measure
        return {"mem_kB": b[key]} if key in b else None
    if measure == "exchanges":
        return {"count": b[prefix + "exchanges"]} if prefix + "exchanges" in b else None
    if measure == "switches_per_s":  # a baseline's rate is its counter prefix + "us", as its time is
        key = prefix + "us" if prefix else measure
        return {"rate": b[key]} if key in b else None
    if measure not in ("time", "added"):
        return {"time_us": b[prefix + measure]} if prefix + measure in b else None
    if prefix:
        if prefix + "us" not in b:
            return None
        f = {"time_us": b[prefix + "us"]}
    else:
        f = {"time_us": to_us(b)}
    for k in ("disk_B", "write_B", "dev_B", "fsyncs"):
        if prefix + k in b:
            f[k] = b[prefix + k]
    return f


def thread_rows(section, fig, name, b, prefix):
    """One row per counter prefix<thread name> of the benchmark (a rate per second),
    the busiest first; the thread count (counter "thrn_<name>") follows a name held by several."""
    if b is None or b.get("error_occurred"):
        return []
    shares = sorted(((v, k[len(prefix):]) for k, v in b.items() if k.startswith(prefix)), key=lambda x: (-x[0], x[1]))
    out = []
    for v, thread in shares:
        n = b.get("thrn_" + thread, 1)
        label = thread if n <= 1 else "%s (%d threads)" % (thread, n)
        out.append({"section": section, "figure": fig % label, "benchmark": name, "value": {"rate": v},
                    "baselines": [], "measure": prefix + thread})
    return out


def fmt_time(us):
    if us >= 1000:
        return "%.2f ms" % (us / 1000)
    if us >= 1:
        return "%.2f us" % us
    return "%.0f ns" % (us * 1000)


def fmt_num(v, digits=0):
    return "" if v is None else ("%.*f" % (digits, v))


def main():
    args = sys.argv[1:]
    check = "--check" in args
    args = [a for a in args if a != "--check"]
    folder, out = args[0], args[1]
    found = load(folder)
    table = []
    missing_note = {"mqtt_publish_encode": "not built (the MQTT codec is not on this branch)",
                    "mqtt_publish_decode": "not built (the MQTT codec is not on this branch)"}
    skipped = skipped_note(folder)
    for spec in rows():
        section, fig, name, bases = spec[:4]
        measure = next((x for x in spec[4:] if isinstance(x, str)), "time")
        goals = [x for x in spec[4:] if isinstance(x, Goal)]
        if name is None:
            table.append({"section": section, "figure": fig, "status": bases})
            continue
        b = found.get(name)
        if measure.startswith("threads:"):
            table += thread_rows(section, fig, name, b, measure[len("threads:"):])
            continue
        if b is None:
            table.append({"section": section, "figure": fig,
                          "status": missing_note.get(name) or skipped.get(name.split("/")[0]) or "not run"})
            continue
        value = figure(b, "", measure)
        if value is None:
            table.append({"section": section, "figure": fig, "status": "no figure"})
            continue
        row = {"section": section, "figure": fig, "benchmark": name, "value": value, "baselines": []}
        if measure != "time":
            row["measure"] = measure
        differed = False
        for bfig, bname in bases:
            if bname.startswith("@"):
                bb = figure(b, bname[1:], "time" if measure == "added" else measure)
                bname = name + " " + bname[1:] + "*"
            else:
                bb = figure(found.get(bname), "", measure)
            if measure in ("added", "mem_added"):
                k = "time_us" if measure == "added" else "mem_kB"
                if bb and k in bb and k in value:
                    row["value"] = value = {k: value[k] - bb[k]}
                    bb = None
                    differed = True
            key = {"mem": "mem_kB", "mem_added": "mem_kB", "exchanges": "count", "switches_per_s": "rate"}.get(measure, "mem_kB" if measure.endswith("_kB") else "time_us")
            ratio = None
            if bb and key in bb and key in row["value"] and bb[key] > 0:
                ratio = row["value"][key] / bb[key]
            row["baselines"].append({"figure": bfig, "benchmark": bname, "value": bb, "ratio": ratio})
        if measure in ("added", "mem_added") and not differed:
            goals = []  # a difference without its baseline is no figure to judge
        verdicts = [v for v in (g.verdict(row) for g in goals) if v]
        if verdicts:
            row["verdict"] = "miss" if any(v[0] == "miss" for v in verdicts) else \
                "below" if any(v[0] == "below" for v in verdicts) else "ok"
            row["goals"] = [v[1] for v in verdicts]
        table.append(row)

    cols = (("time", 10), ("written", 8), ("pages", 7), ("device", 7), ("syncs", 5))

    def cells(v):
        if "count" in v:
            return ["%.0f" % v["count"], "", "", "", ""]
        if "rate" in v:
            return ["%.1f /s" % v["rate"], "", "", "", ""]
        if "mem_kB" in v:
            return ["%.1f MiB" % (v["mem_kB"] / 1024), "", "", "", ""]
        return [fmt_time(v["time_us"]), fmt_num(v.get("write_B")), fmt_num(v.get("disk_B")),
                fmt_num(v.get("dev_B")), fmt_num(v.get("fsyncs"), 1) if "fsyncs" in v else ""]

    def line(c):
        return " ".join("%*s" % (w, t) for (_, w), t in zip(cols, c))

    fw, bw = 50, 34
    head = "%-*s %s  %-*s %s %6s" % (fw, "figure", line([n for n, _ in cols]), bw, "baseline", line([n for n, _ in cols]),
                                   "ratio")
    print(head)
    section = None
    for r in table:
        if r["section"] != section:
            section = r["section"]
            print("-- %s %s" % (section, "-" * (len(head) - len(section) - 4)))
        if "status" in r:
            print("%-*s %s" % (fw, r["figure"], r["status"]))
            continue
        v = r["value"]
        if "error" in v:
            print("%-*s error: %s" % (fw, r["figure"], v["error"]))
            continue
        left = "%-*s %s" % (fw, r["figure"], line(cells(v)))
        if not r["baselines"]:
            print(left)
        for i, bl in enumerate(r["baselines"]):
            bv = bl["value"]
            if r.get("measure") in ("added", "mem_added"):
                right = "%-*s" % (bw, bl["figure"])
            elif bv is None or "error" in bv:
                right = "%-*s %s" % (bw, bl["figure"], "not run" if bv is None else "error")
            else:
                right = "%-*s %s %6s" % (bw, bl["figure"], line(cells(bv)),
                                         "%.2f" % bl["ratio"] if bl["ratio"] is not None else "")
            print("%s  %s" % (left if i == 0 else " " * len(left), right))
        if "goals" in r:
            print("%-*s goal: %s" % (fw, "", "; ".join(r["goals"])))
    print("time: median per operation; end to end: of the 1000 commands, publish to answer at the local")
    print("cloud's agent; memory rows: peak resident memory (VmHWM), or the time from the process's start")
    print("to its cloud session (master binary: restarts of a root activated on the local cloud, with its")
    print("stored activation record, to \"net stat: online\"; its VmHWM 3 s later). written: bytes handed")
    print("to write calls; pages: page-cache bytes dirtied (whole folios); device: bytes the disk wrote")
    print("meanwhile (its file-system journal and other programs included); syncs: fsync/fdatasync calls;")
    print("ratio: figure / baseline figure. goal: the row's band, of a ratio (or of the figure, in us or")
    print("KiB): ok within it, MISS above it, below when better than the band expects (worth a look).")
    print("Zigbee DP command on the real master: each of 200 commands from")
    print("its TLS record at the master's socket to the sendUnicast frame read by the simulated NCP;")
    print("zigbee-herdsman: from its API call to the same. Switch rows: context switches (voluntary and")
    print("nonvoluntary) of all threads per second over 60 s, and each thread name's share.")
    print("exchanges: EZSP exchanges with the NCP (the reset and each command it answered).")
    print("Mesh DP command on the real master: each of 100 commands from its TLS record at the master's")
    print("socket to the generic client set (Generic OnOff) read by the simulated Bluetooth NCP. Its path")
    print("holds two idle polls of 10 ms (the reliable send queue's sender and the Bluetooth NCP host task),")
    print("about 10 ms on average, which dominate it. The mesh rows' 128 lights are provisioned and bound")
    print("through the cloud once per run, in one join window.")
    print("master memory: VmRSS and PSS of the release master online and idle, 5 s after its Zigbee network")
    print("services run, and the VmRSS of its mappings by kind (/proc/PID/smaps).")
    misses = [r["figure"] for r in table if r.get("verdict") == "miss"]
    met = sum(1 for r in table if r.get("verdict") in ("ok", "below"))
    print("verdict: %d rows meet their goal, %d miss it%s" % (met, len(misses), (": " + "; ".join(misses)) if misses else ""))
    with open(out, "w") as fh:
        json.dump({"rows": table}, fh, indent=1)
        fh.write("\n")
    return 1 if check and misses else 0


if __name__ == "__main__":
    sys.exit(main())
