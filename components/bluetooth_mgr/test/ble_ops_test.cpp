// BLE sub-device management above the device list, without a radio: mesh nodes and proxies, the
// long-connection flag, the delayed online update of a moved device, binding and link status,
// the BLE adapter's operations, proxy remote controllers, roaming and the weather service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "ble_master.h"
#include "gw_ez_set.h"
#include "ble_side_stub.h"
#include "bt_test_util.h"
#include "core_standin.h"
#include "gw_cloud_post.h"
#include "kora_bt_gw_svc.h"
#include "kora_gw_ble_conn.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_ble_tx.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_mesh_ops.h"
#include "gw_async_task.h"
#include "gw_reli_http_report.h"
#include "nw_status_fixture.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "pkl_root.h"
#include "smart_frame.h"
#include "subdev_base.h"
#include "subdev_hb_ol.h"
#include "subdev_bind.h"
#include "subdev_http.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

namespace {

using bts::g_ans;
using bts::g_now_ms;
using bts::g_reqs;

ble_master_scan_info scanned(const uint8_t mac[6], const char *uuid, uint8_t version = 5)
{
    return bts::scanned(mac, uuid, 0, version);
}

kora_bt_subdev_info record(const char *id, const char *mac, const char *dev_key = "")
{
    kora_bt_subdev_info r;
    memset(&r, 0, sizeof(r));
    snprintf(r.id, sizeof(r.id), "%s", id);
    r.tp = 1;
    r.sub_tp = 1;
    snprintf(r.sm_mac, sizeof(r.sm_mac), "%s", mac);
    snprintf(r.sm_dev_key, sizeof(r.sm_dev_key), "%s", dev_key);
    return r;
}

std::vector<std::string> g_uploads;
int uploader(const char *text)
{
    g_uploads.push_back(text);
    return 0;
}

std::vector<std::string> g_binds;
void bind_notify(int kind, const char *id, int result)
{
    g_binds.push_back(std::to_string(kind) + ":" + id + ":" + std::to_string(result));
}

class BleOps : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, subdev_base_init());
        ASSERT_EQ(0, subdev_hb_ol_init()); // online states of the records made from here on
        ASSERT_EQ(0, subdev_bind_init());
    }
    void SetUp() override
    {
        g_uploads.clear();
        g_binds.clear();
        ASSERT_EQ(0, bts::ble_side_up());
    }
    void TearDown() override
    {
        kora_gw_bt_app_cbs_set(nullptr, nullptr);
        kora_gw_bt_reg_debug_log_upload(nullptr);
        bts::ble_side_down();
    }
    ble_dev_node entry(const char *id)
    {
        ble_dev_node d;
        memset(&d, 0, sizeof(d));
        EXPECT_EQ(0, kora_ble_dev_get_by_id(id, &d)) << id;
        return d;
    }
};

// Before any start the operations that other layers reach answer with their codes.
TEST(BleOpsUnstarted, OperationsAnswer)
{
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(-1, kora_ble_roam_adv_proc(mac, nullptr, 0));
    EXPECT_EQ(-6, kora_gw_ble_lqi_query("nobody"));
    EXPECT_EQ(-1, kora_ble_dev_proxy_set("00a1"));
    EXPECT_EQ(-6, kora_mesh_devcie_info_update("00a1"));
    EXPECT_EQ(0, kora_gw_ble_moved_dev_match("00a1"));
    EXPECT_EQ(-6, kora_gw_ble_dev_reset("nobody", 0));
    EXPECT_EQ(0, kora_gw_ble_dev_del("nobody", 1));
    EXPECT_EQ(-1, kora_gw_ble_conn_notify(nullptr));
    EXPECT_EQ(-1, kora_gw_ble_proxy_data_proc("nobody", 1, mac, 6));
    EXPECT_EQ(-4, kora_gw_bt_debug_log_upload("x"));
    EXPECT_EQ(0, kora_gw_ble_bind_notify("nobody", 0));
    recv_dp_query q = {};
    EXPECT_EQ(-2, kora_gw_ble_dp_query(&q, 0));
    kora_ble_roam_query_pass(); // nothing listed: nothing reported
    kora_gw_weather_expiry_check();
    EXPECT_EQ(0, kora_gw_weather_count());
}

TEST_F(BleOps, MeshNodesAndProxies)
{
    kora_bt_subdev_info r = record("00a1", "A1A2A3A4A5A6", "00112233445566778899aabbccddeeff");
    ASSERT_EQ(0, kora_ble_mesh_list_add(&r));
    ble_dev_node d = entry("00a1");
    EXPECT_EQ(1, d.mesh_node);
    EXPECT_EQ(1, d.known);
    EXPECT_EQ(1, d.si.bond);
    EXPECT_EQ(0x90, d.si.adv_flags);
    EXPECT_EQ(4, d.si.version);
    EXPECT_EQ("00112233445566778899AABBCCDDEEFF", btt::hexs(d.si.login_key, 16));
    EXPECT_EQ("A1A2A3A4A5A6", btt::hexs(d.si.mac, 6));
    EXPECT_EQ(0xFFFF, d.handles[0]);
    // The link information goes again only to a connected mesh node.
    EXPECT_EQ(-1, kora_mesh_devcie_info_update("00a1"));
    EXPECT_EQ(-6, kora_mesh_devcie_info_update("nobody"));
    ble_master_scan_info si = scanned((const uint8_t *)"\x01\x02\x03\x04\x05\x06", "plain-ble");
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    EXPECT_EQ(-4, kora_mesh_devcie_info_update("plain-ble"));
    // A proxy needs the node's sub-device record.
    EXPECT_EQ(-1, kora_ble_dev_proxy_set("00b2"));
    ASSERT_TRUE(btt::add_dev("00b2", 1, 0, "B1B2B3B4B5B6"));
    EXPECT_NE(-1, kora_ble_dev_proxy_set("00b2")); // handed to the central (no link there)
    EXPECT_EQ(-2, kora_ble_dev_proxy_set(nullptr));
}

// An upgrade of a mesh node that takes rapid provisioning tells every node (0xFFFF, 30) through
// the mesh side's table; other nodes and plain BLE devices send nothing.
std::vector<std::string> g_rapid;
TEST_F(BleOps, UpgradeOfARapidProvisioningMeshNode)
{
    kora_gw_bt_mesh_ops o;
    memset(&o, 0, sizeof o);
    o.rapid_prov_vendor_msg_send = [](uint16_t addr, uint16_t value) {
        g_rapid.push_back(std::to_string(addr) + ":" + std::to_string(value));
        return 0;
    };
    kora_gw_bt_mesh_ops_set(&o);
    g_rapid.clear();
    for (const char *id : {"up-rp", "up-mesh"}) {
        ASSERT_TRUE(btt::add_dev(id, 1, 0, id[3] == 'r' ? "A1A2A3A4A5B1" : "A1A2A3A4A5B2"));
        kora_bt_subdev_info r = record(id, id[3] == 'r' ? "A1A2A3A4A5B1" : "A1A2A3A4A5B2");
        ASSERT_EQ(0, kora_ble_mesh_list_add(&r));
    }
    kora_iot_get_dev_if("up-rp")->uddd2 |= 0x8000;
    EXPECT_NE(-6, kora_ble_device_upgrade_set("up-mesh"));
    EXPECT_TRUE(g_rapid.empty());
    EXPECT_NE(-6, kora_ble_device_upgrade_set("up-rp"));
    EXPECT_EQ((std::vector<std::string>{"65535:30"}), g_rapid);
    EXPECT_EQ(1, entry("up-rp").upgrade);
    // The same bit on a plain BLE device sends nothing.
    ASSERT_TRUE(btt::add_dev("up-ble", 1, 1, "A1A2A3A4A5B3"));
    kora_iot_get_dev_if("up-ble")->uddd2 |= 0x8000;
    ble_master_scan_info si = scanned((const uint8_t *)"\xA1\xA2\xA3\xA4\xA5\xB3", "up-ble");
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    EXPECT_NE(-6, kora_ble_device_upgrade_set("up-ble"));
    EXPECT_EQ(1u, g_rapid.size());
    // Without a mesh side nothing is sent and nothing fails.
    kora_gw_bt_mesh_ops_set(nullptr);
    EXPECT_EQ(0, kora_gw_bt_mesh_rapid_prov_vendor_msg_send(0xFFFF, 30));
}

// The online report's "nearby" ids, the whole scan record by MAC, the delete of an entry, and the
// list helpers of the transmit queue.
TEST_F(BleOps, NearbyIdsScanRecordAndListHelpers)
{
    const uint8_t m1[6] = {0x41, 0x41, 0x41, 0x41, 0x41, 0x01}, m2[6] = {0x41, 0x41, 0x41, 0x41, 0x41, 0x02};
    ble_master_scan_info a = scanned(m1, "near-1"), b = scanned(m2, "near-2");
    ASSERT_EQ(0, kora_ble_dev_scan_update(&a, -40)); // present by advertising
    ASSERT_EQ(0, kora_ble_dev_scan_update(&b, -40));
    kora_ble_conn_update_stat("near-2", BLE_CONN_CONNECTED); // present by its link
    kora_bt_subdev_info r = record("near-roam", "414141414103");
    ASSERT_EQ(0, kora_ble_dev_list_add_from_ddi(&r, 1));
    ble_dev_node rd = entry("near-roam");
    ASSERT_EQ(0, kora_ble_dev_scan_online(&rd)); // heard, but roaming
    SUBDEV_OL_EXT_SET set = nullptr;
    get_node_list_nearby_online(&set);
    ASSERT_NE(nullptr, set);
    uint32_t n = 0;
    ASSERT_EQ(0, gw_ez_set_get_num(set, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(0, gw_ez_set_find(set, "near-1"));
    gw_ez_set_destroy(set);

    ble_master_scan_info c = scanned(m1, "near-1");
    memcpy(c.pid, "newpid01", 8);
    c.login_key[0] = 0x5A;
    ASSERT_EQ(0, kora_ble_dev_scan_info_set_by_mac(m1, &c));
    ble_dev_node d = entry("near-1");
    EXPECT_EQ(0, memcmp(d.si.pid, "newpid01", 8));
    EXPECT_EQ(0x5A, d.si.login_key[0]); // the whole block, keys too
    EXPECT_EQ(-6, kora_ble_dev_scan_info_set_by_mac((const uint8_t *)"\0\0\0\0\0\0", &c));
    ASSERT_EQ(0, kora_ble_dev_del(&d));
    EXPECT_EQ(-6, kora_ble_dev_del(&d));
    EXPECT_EQ(0, kora_ble_dev_online_rpt_time_set("near-roam"));
    EXPECT_EQ((uint32_t)(uni_time_get_uptime_ms() / 1000), entry("near-roam").online_rpt_time);

    struct node {
        node *next;
        int v;
    } n1{nullptr, 1}, n2{nullptr, 2}, n3{nullptr, 3};
    node *head = &n1;
    ble_slist_append(head, &n2);
    ble_slist_append(head, &n3);
    EXPECT_EQ(&n3, n2.next);
    ble_slist_unlink((void **)&head, &n2);
    EXPECT_EQ(&n3, n1.next);
    EXPECT_EQ(nullptr, n2.next);
    ble_slist_unlink((void **)&head, &n1);
    EXPECT_EQ(&n3, head);
    ble_slist_unlink((void **)&head, &n2); // not listed: nothing
    EXPECT_EQ(&n3, head);
}

TEST_F(BleOps, LongConnectionDevicesAreNotShortConnections)
{
    ASSERT_TRUE(btt::add_dev("long-1", 1, 1, "C1C2C3C4C5C6"));
    ASSERT_TRUE(btt::add_dev("short-1", 1, 1, "C1C2C3C4C5C7"));
    kora_iot_get_dev_if("long-1")->uddd2 = BLE_DEV_LONG_CONN_BIT | 0x05;
    int lc = -1;
    ASSERT_EQ(0, kora_ble_dev_is_long_conn("long-1", &lc));
    EXPECT_EQ(1, lc);
    ASSERT_EQ(0, kora_ble_dev_is_long_conn("short-1", &lc));
    EXPECT_EQ(0, lc);
    EXPECT_EQ(-6, kora_ble_dev_is_long_conn("nobody", &lc));
    kora_bt_subdev_info a = record("long-1", "C1C2C3C4C5C6"), b = record("short-1", "C1C2C3C4C5C7");
    ASSERT_EQ(0, kora_ble_dev_list_add_from_ddi(&a, 0));
    ASSERT_EQ(0, kora_ble_dev_list_add_from_ddi(&b, 0));
    EXPECT_EQ(1, entry("long-1").long_conn);
    kora_ble_conn_update_stat("long-1", BLE_CONN_CONNECTED);
    kora_ble_conn_update_stat("short-1", BLE_CONN_CONNECTED);
    ble_dev_count_s n;
    ASSERT_EQ(0, kora_ble_dev_count(&n));
    EXPECT_EQ(2, n.connected);
    EXPECT_EQ(1, n.short_conn);
    // A bit that arrives later (the capability update) is taken into the entry.
    kora_iot_get_dev_if("short-1")->uddd2 = BLE_DEV_LONG_CONN_BIT;
    ASSERT_EQ(0, kora_ble_dev_long_conn_refresh("short-1"));
    ASSERT_EQ(0, kora_ble_dev_count(&n));
    EXPECT_EQ(0, n.short_conn);
}

TEST_F(BleOps, MovedDeviceOnlineAfterTheDelay)
{
    ASSERT_TRUE(btt::add_dev("moved-1", 1, 1, "D1D2D3D4D5D6"));
    // The topology update: queue dropped, offline reported, the entry made afresh; the marker
    // holds the whole id.
    ASSERT_EQ(0, kora_gw_ble_dev_change_notify("moved-1", 1));
    EXPECT_EQ(1, kora_gw_ble_moved_dev_match("moved-1"));
    EXPECT_EQ(0, kora_gw_ble_moved_dev_match(""));
    ble_dev_node d = entry("moved-1");
    EXPECT_EQ(0, d.discovered);
    int online = -1;
    ASSERT_EQ(0, gw_subdev_get_online_stat("moved-1", &online));
    EXPECT_EQ(0, online);
    // The bind's information update waits 100 ms while the marker holds the id.
    ble_master_scan_info si = scanned((const uint8_t *)"\xD1\xD2\xD3\xD4\xD5\xD6", "moved-1");
    ASSERT_EQ(0, kora_ble_dev_bind_info_update(&si));
    EXPECT_EQ(1, kora_ble_dev_delay_online_pending());
    kora_ble_dev_delay_online_proc(); // the timer's step
    EXPECT_EQ(0, kora_ble_dev_delay_online_pending());
    EXPECT_EQ(0, kora_gw_ble_moved_dev_match("moved-1"));
    ASSERT_EQ(0, gw_subdev_get_online_stat("moved-1", &online));
    EXPECT_EQ(1, online);
    // Without the marker nothing waits.
    ASSERT_EQ(0, kora_ble_dev_bind_info_update(&si));
    EXPECT_EQ(0, kora_ble_dev_delay_online_pending());
    // The cache delete removes the entry.
    ASSERT_EQ(0, kora_gw_ble_dev_change_notify("moved-1", 2));
    EXPECT_EQ(-6, kora_ble_dev_get_by_id("moved-1", &d));
}

TEST_F(BleOps, VersionTextsAndShortForm)
{
    struct {
        uint32_t v;
        const char *text;
    } vers[] = {{0x0102, "1.2"}, {0xFFFFFF, "255.255"}, {0x1000000, "0.0.0"}, {0x01020304, "2.3.4"}};
    for (auto &v : vers) {
        char b[11];
        kora_gw_ble_ver_to_str(v.v, b, sizeof(b));
        EXPECT_STREQ(v.text, b);
    }
    // Converted records (4-byte heads, little-endian length) to short-form entries (3-byte heads).
    auto v3 = [](const std::vector<uint8_t> &in, std::vector<uint8_t> *out) {
        out->assign(in.size() + 16, 0);
        uint32_t n = 0;
        int r = kora_gw_ble_dp_to_v3(in.data(), (uint32_t)in.size(), out->data(), &n);
        out->resize(r == 0 ? n : 0);
        return r;
    };
    std::vector<uint8_t> out;
    ASSERT_EQ(0, v3({0x01, 0x01, 0x01, 0x00, 0x01}, &out));
    EXPECT_EQ("010101", btt::hexs(out.data(), 3));
    EXPECT_EQ(4u, out.size());
    ASSERT_EQ(0, v3({0x02, 0x02, 0x04, 0x00, 0, 0, 0, 5, 0x03, 0x00, 0x00, 0x00}, &out));
    EXPECT_EQ("02020400000005030000", btt::hexs(out.data(), out.size()));
    std::vector<uint8_t> big = {0x07, 0x00, 0xFF, 0x00};
    big.resize(4 + 255, 0xAB);
    ASSERT_EQ(0, v3(big, &out));
    EXPECT_EQ(258u, out.size());
    big[2] = 0x00, big[3] = 0x01; // 256 bytes
    big.push_back(0xAB);
    EXPECT_EQ(-1, v3(big, &out));
    EXPECT_EQ(-1, v3({0x01, 0x01, 0x01}, &out));             // a head cut short
    EXPECT_EQ(-1, v3({0x01, 0x01, 0x05, 0x00, 0x01}, &out)); // a value past the end
}

TEST_F(BleOps, LongFramesCarryTheNextCounter)
{
    ble_master_scan_info si = scanned((const uint8_t *)"\x0A\x0B\x0C\x0D\x0E\x0F", "v5-dev", 5);
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    kora_ble_dev_counter_inc("v5-dev");
    ble_dev_node d = entry("v5-dev");
    const uint8_t rec[] = {0x05, 0x02, 0x04, 0x00, 0x00, 0x00, 0x01, 0x2C}; // DP 5 = 300
    uint16_t cmd = 0;
    uint8_t *f = nullptr;
    uint32_t len = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, kora_gw_ble_dp_frame_build(rec, sizeof(rec), &d, &cmd, &f, &len));
        EXPECT_EQ(0x0027, cmd);
        char want[40];
        snprintf(want, sizeof(want), "00%08X0502000400" "00012C", 1 + i);
        EXPECT_EQ(want, btt::hexs(f, len));
        pal_free(f);
        d = entry("v5-dev");
    }
    EXPECT_EQ(4u, d.counter);
    // Protocol 3: the short form.
    ble_master_scan_info s3 = scanned((const uint8_t *)"\x0A\x0B\x0C\x0D\x0E\x10", "v3-dev", 3);
    ASSERT_EQ(0, kora_ble_dev_scan_update(&s3, -40));
    d = entry("v3-dev");
    ASSERT_EQ(0, kora_gw_ble_dp_frame_build(rec, sizeof(rec), &d, &cmd, &f, &len));
    EXPECT_EQ(0x0002, cmd);
    EXPECT_EQ("05020400" "00012C", btt::hexs(f, len));
    pal_free(f);
    EXPECT_EQ(0u, entry("v3-dev").counter);
    // Three object DPs: three frames, the counter moved by three.
    recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)calloc(1, sizeof(recv_obj_dp_cmd) + 3 * sizeof(obj_dp_data));
    c->cid = (char *)"v5-dev";
    c->dps_cnt = 3;
    for (uint32_t i = 0; i < 3; i++) {
        c->dps[i].dpid = (uint8_t)(1 + i);
        c->dps[i].type = 1; // value
        c->dps[i].value.dp_value = (int32_t)i;
    }
    EXPECT_EQ(0, kora_gw_ble_dp_send(0, c));
    EXPECT_EQ(7u, entry("v5-dev").counter);
    c->cid = (char *)"nobody";
    EXPECT_EQ(-6, kora_gw_ble_dp_send(0, c));
    EXPECT_EQ(-2, kora_gw_ble_dp_send(2, c));
    free(c);
}

TEST_F(BleOps, DeleteOfASyncKindSendsNothingAndTheRssiQuery)
{
    ble_master_scan_info si = scanned((const uint8_t *)"\x11\x12\x13\x14\x15\x16", "rssi-dev");
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -57));
    EXPECT_EQ(0, kora_gw_ble_dev_del("rssi-dev", 1));
    EXPECT_EQ(1, kora_ble_dev_count_all()); // still listed
    ble_dev_node d = entry("rssi-dev");
    EXPECT_EQ(-57, kora_gw_ble_rssi_of(&d));
    g_now_ms += 179 * 1000;
    EXPECT_EQ(-57, kora_gw_ble_rssi_of(&d));
    g_now_ms += 1000; // heard 180 s ago
    EXPECT_EQ(-90, kora_gw_ble_rssi_of(&d));
    d.presence = 2; // connected: its own RSSI whatever the time
    EXPECT_EQ(-57, kora_gw_ble_rssi_of(&d));
    d.presence = 1;
    d.scan_time = (uint32_t)(g_now_ms / 1000) + 5; // a stamp in the future
    EXPECT_EQ(-90, kora_gw_ble_rssi_of(&d));
    EXPECT_EQ(0, kora_gw_ble_lqi_query("rssi-dev"));
    EXPECT_EQ(-6, kora_gw_ble_lqi_query("nobody"));
    EXPECT_EQ(-2, kora_gw_ble_lqi_query(""));
}

TEST_F(BleOps, ConnectionControl)
{
    // Bound devices of the home, online and heard: what a control message names.
    for (const char *id : {"cc-1", "cc-2"}) {
        uint8_t mac[6] = {0x21, 0x22, 0x23, 0x24, 0x25, (uint8_t)id[3]};
        char mac_text[13];
        snprintf(mac_text, sizeof(mac_text), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        ASSERT_TRUE(btt::add_dev(id, 1, 1, mac_text));
        ASSERT_EQ(0, kora_iot_dev_online_update(id, 1, 1));
        ble_master_scan_info si = scanned(mac, id);
        si.bond = 1;
        ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    }
    EXPECT_EQ(-1, kora_gw_ble_conn_notify("{not json"));
    EXPECT_EQ(0, kora_gw_ble_conn_notify("{\"nodeId\":[\"cc-1\"]}")); // no type: nothing
    EXPECT_EQ(0, kora_gw_ble_conn_notify("{\"type\":\"HEARTBEAT\",\"nodeId\":\"not an array\"}"));
    // CONNECT with refresh: 3 s later; a second request meanwhile is dropped.
    ASSERT_EQ(0, kora_gw_ble_conn_notify("{\"type\":\"CONNECT\",\"subdevRefresh\":\"enable\",\"nodeId\":[\"cc-1\"]}"));
    EXPECT_EQ(1, kora_gw_ble_delay_connect_pending());
    EXPECT_EQ(BLE_CONN_UNCONNECT, entry("cc-1").conn_stat);
    ASSERT_EQ(0, kora_gw_ble_conn_notify("{\"type\":\"CONNECT\",\"subdevRefresh\":\"enable\",\"nodeId\":[\"cc-2\"]}"));
    kora_gw_ble_delay_connect_cb(); // the timer's step
    EXPECT_EQ(0, kora_gw_ble_delay_connect_pending());
    EXPECT_NE(BLE_CONN_UNCONNECT, entry("cc-1").conn_stat);
    EXPECT_EQ(BLE_CONN_UNCONNECT, entry("cc-2").conn_stat);
    // CONNECT without refresh at once; the lan form refuses a null tree; the join window refuses.
    ASSERT_EQ(0, kora_gw_ble_conn_notify("{\"type\":\"CONNECT\",\"nodeId\":[\"cc-2\"]}"));
    EXPECT_NE(BLE_CONN_UNCONNECT, entry("cc-2").conn_stat);
    EXPECT_EQ(-2, kora_gw_ble_lan_ctrl(nullptr));
    kora_gw_ble_join_permit_set(1, 60);
    cJSON *root = cJSON_Parse("{\"type\":\"CONNECT\",\"nodeId\":[\"cc-1\"]}");
    EXPECT_EQ(-1, kora_gw_ble_lan_ctrl(root));
    cJSON_Delete(root);
    kora_gw_ble_join_permit_set(0, 0);
}

TEST_F(BleOps, KeysUploadOnlyWhenTheConfigurationAsks)
{
    ASSERT_TRUE(btt::add_dev("keys-1", 1, 1, "E1E2E3E4E5E6", "", 0, "LocalKey16bytes!"));
    snprintf(kora_iot_get_dev_if("keys-1")->sm_sec_key, 33, "%s", "SecKey16bytes!!!");
    ASSERT_TRUE(btt::add_dev("zb-1", 3, 0));
    std::string cfg = pkl_path_s("/appconfigs/ble_ncp.json");
    std::filesystem::create_directories(pkl_path_s("/appconfigs"));
    std::remove(cfg.c_str());
    EXPECT_EQ(-4, kora_gw_bt_debug_log_upload("x")); // empty slot
    kora_gw_bt_reg_debug_log_upload(uploader);
    EXPECT_EQ(0, kora_gw_ble_key_debug_upload_enabled());
    EXPECT_EQ(0, kora_gw_ble_net_info_upload(0, "keys-1"));
    EXPECT_TRUE(g_uploads.empty());
    std::ofstream(cfg) << "{\"key_debug_upload\":false}";
    EXPECT_EQ(0, kora_gw_ble_net_info_upload(0, "keys-1"));
    EXPECT_TRUE(g_uploads.empty());
    std::ofstream(cfg) << "{\"key_debug_upload\":true}";
    ASSERT_EQ(0, kora_gw_ble_net_info_upload(0, "keys-1"));
    ASSERT_EQ(1u, g_uploads.size());
    EXPECT_EQ("{\\\"login_key\\\":\\\"LocalKey16bytes!\\\",\\\"sec_key\\\":\\\"SecKey16bytes!!!\\\"}", g_uploads[0]);
    EXPECT_EQ(-1, kora_gw_ble_net_info_upload(0, "nobody"));
    EXPECT_EQ(-1, kora_gw_ble_net_info_upload(0, "zb-1"));
    EXPECT_EQ(-2, kora_gw_ble_net_info_upload(0, nullptr));
    ASSERT_EQ(0, kora_gw_ble_net_info_upload(1, nullptr));
    ASSERT_EQ(2u, g_uploads.size());
    EXPECT_NE(std::string::npos, g_uploads[1].find("\\\"mesh_src_addr\\\":0"));
    std::remove(cfg.c_str());
}

TEST_F(BleOps, BindNotifyAndCapability)
{
    kora_gw_bt_app_cbs_set(nullptr, bind_notify);
    // Refused by the cloud: the application hears 2 and the device is reset.
    EXPECT_EQ(0, kora_gw_ble_bind_notify("refused-1", -3));
    ASSERT_EQ(1u, g_binds.size());
    EXPECT_EQ("1:refused-1:2", g_binds[0]);
    // Accepted for a device not listed: taken from its record, no query.
    ASSERT_TRUE(btt::add_dev("cap-1", 1, 1, "F1F2F3F4F5F6"));
    EXPECT_EQ(0, kora_gw_ble_bind_notify("cap-1", 0));
    EXPECT_EQ("1:cap-1:1", g_binds.back());
    ble_dev_node d = entry("cap-1");
    int online = 0;
    ASSERT_EQ(0, gw_subdev_get_online_stat("cap-1", &online));
    EXPECT_EQ(1, online);
    // The capability goes into uddd2 once; 0 changes nothing.
    kora_iot_get_dev_if("cap-1")->bind = 1;
    d.bt_cap[0] = 0x03, d.bt_cap[1] = 0x20;
    kora_gw_ble_dev_cap_update(&d);
    EXPECT_EQ(0x2003u, kora_iot_get_dev_if("cap-1")->uddd2);
    EXPECT_EQ(1, entry("cap-1").long_conn);
    memset(d.bt_cap, 0, 3);
    kora_gw_ble_dev_cap_update(&d);
    EXPECT_EQ(0x2003u, kora_iot_get_dev_if("cap-1")->uddd2);
    EXPECT_EQ(-2, kora_gw_ble_bind_notify(nullptr, 0));
}

// A paired device is bound as a BLE sub-device: type 1, uddd its low-power flag, the version text
// of its firmware word, the MCU version as the one attribute unless it is 0.0.0; its join call
// names it "ble".
TEST_F(BleOps, BindRequestOfAPairedDevice)
{
    kora_gw_bt_app_cbs_set(nullptr, bind_notify);
    struct {
        const char *uuid;
        uint8_t low_power;
        uint8_t mcu[3];
        uint32_t fw;
        const char *ver;
        uint32_t attrs;
    } rows[] = {{"bind-lp-1", 1, {1, 2, 3}, 0x0203, "2.3", 1}, {"bind-nm-2", 0, {0, 0, 0}, 0x01020304, "2.3.4", 0}};
    uint8_t n = 0;
    for (auto &r : rows) {
        SCOPED_TRACE(r.uuid);
        uint8_t mac[6] = {0x31, 0x32, 0x33, 0x34, 0x35, n++};
        ble_master_scan_info si = scanned(mac, r.uuid);
        memcpy(si.mcu_ver, r.mcu, 3);
        ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
        ble_dev_node d = entry(r.uuid);
        d.low_power = r.low_power;
        d.fw_ver = r.fw;
        ASSERT_EQ(0, kora_gw_ble_dev_bind(&d));
        EXPECT_EQ("1:" + std::string(r.uuid) + ":0", g_binds.back());
        subdev_dev_if *rec = kora_iot_get_dev_if(r.uuid);
        ASSERT_NE(nullptr, rec);
        EXPECT_EQ(1, rec->tp);
        EXPECT_EQ(1, rec->sub_tp);
        EXPECT_EQ(r.low_power, rec->uddd);
        EXPECT_STREQ(r.ver, rec->sw_ver);
        ASSERT_EQ(r.attrs, rec->attr_num);
        if (r.attrs) {
            EXPECT_EQ(9, rec->attr[0].tp);
            EXPECT_STREQ("1.2.3", rec->attr[0].ver);
        }
        EXPECT_EQ(1, rec->bt_ext.pre_activated);
        char *body = http_ble_mesh_join_body(rec, "ble", nullptr);
        ASSERT_NE(nullptr, body);
        cJSON *j = cJSON_Parse(body);
        pal_free(body);
        EXPECT_STREQ("ble", cJSON_GetObjectItem(j, "type")->valuestring);
        EXPECT_STREQ(r.uuid, cJSON_GetObjectItem(j, "uuid")->valuestring);
        cJSON_Delete(j);
        EXPECT_EQ((int32_t)r.fw, entry(r.uuid).sw_ver);
    }
}

// The answers that go to the device, "cmd ack data" each.
std::vector<std::string> g_answers;
int answer_rec(const uint8_t *, uint32_t ack, uint16_t cmd, const uint8_t *data, uint32_t len, void *)
{
    char c[8];
    snprintf(c, sizeof c, "%04X", cmd);
    g_answers.push_back(std::string(c) + " " + std::to_string(ack) + " " + btt::hexs(data, len));
    return 0;
}

TEST_F(BleOps, ProxyRemoteControllers)
{
    ASSERT_TRUE(btt::add_dev("proxy-1", 1, 1, "A0A0A0A0A0A1"));
    ble_master_scan_info si = scanned((const uint8_t *)"\xA0\xA0\xA0\xA0\xA0\xA1", "proxy-1");
    si.bond = 1;
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    g_answers.clear();
    kora_ble_tx_send_fn_set(answer_rec);
    std::vector<uint8_t> items;
    for (int i = 0; i < 6; i++) {
        uint8_t it[10] = {(uint8_t)(i % 2), 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, (uint8_t)i, (uint8_t)(7 + i), 0xAB, 0x0C};
        items.insert(items.end(), it, it + 10);
    }
    EXPECT_EQ(-1, kora_gw_ble_proxy_data_proc("proxy-1", 9, items.data(), 60)); // six items
    EXPECT_EQ(-1, kora_gw_ble_proxy_data_proc("proxy-1", 9, items.data(), 15));
    EXPECT_EQ(-1, kora_gw_ble_proxy_data_proc("proxy-1", 9, items.data(), 0));
    EXPECT_EQ(-1, kora_gw_ble_proxy_data_proc("stranger", 9, items.data(), 10));
    // Five items: five posts in order, report for op 0, check for the others.
    void *r = kora_gw_ble_proxy_report_make("proxy-1", 9, items.data(), 50);
    ASSERT_NE(nullptr, r);
    g_ans["kora.device.fittings.active.report"] = "{}";
    g_ans["kora.device.fittings.active.check"] = "{}";
    EXPECT_EQ(0, kora_gw_ble_proxy_post_cb(r, 0));
    ASSERT_EQ(5u, g_reqs.size());
    EXPECT_EQ("kora.device.fittings.active.report", g_reqs[0].first);
    EXPECT_EQ("kora.device.fittings.active.check", g_reqs[1].first);
    EXPECT_EQ("{\"nodeId\":\"proxy-1\",\"type\":5,\"relation\":{\"mac\":\"c0c1c2c3c400\",\"s1\":\"ab0c\",\"group\":7}}",
              g_reqs[0].second);
    // One answer per item with the frame's number: op, MAC, group, 0 accepted.
    ASSERT_EQ(5u, g_answers.size());
    EXPECT_EQ("8030 9 00C0C1C2C3C4000700", g_answers[0]);
    EXPECT_EQ("8030 9 00C0C1C2C3C4040B00", g_answers[4]);
    kora_gw_ble_proxy_free_cb(r);
    // The second of three failing ends the report after it.
    g_reqs.clear();
    g_ans.erase("kora.device.fittings.active.check");
    r = kora_gw_ble_proxy_report_make("proxy-1", 9, items.data(), 30);
    g_answers.clear();
    EXPECT_EQ(-15, kora_gw_ble_proxy_post_cb(r, 0));
    EXPECT_EQ(2u, g_reqs.size());
    EXPECT_EQ((std::vector<std::string>{"8030 9 00C0C1C2C3C4000700", "8030 9 01C0C1C2C3C4010801"}), g_answers);
    kora_gw_ble_proxy_free_cb(r);
    kora_ble_tx_send_fn_set(nullptr);
}

// Weather: the cloud body from the device's codes, the answer from the cloud's values.
TEST_F(BleOps, WeatherBodyAndAnswer)
{
    auto body = [](const std::vector<uint8_t> &codes) {
        char *t = kora_gw_weather_body_build(codes.data(), (uint16_t)codes.size());
        std::string s = t ? t : "";
        cJSON_free(t);
        return s;
    };
    EXPECT_EQ("{\"codes\":[\"w.temp\",\"t\",\"t.local\"]}", body({6, 'w', '.', 't', 'e', 'm', 'p', 1, 't'}));
    EXPECT_EQ("{\"codes\":[\"t\",\"t.local\"]}", body({1, 't', 0, 1, 'p'}));   // a zero length ends the list
    EXPECT_EQ("{\"codes\":[\"t\",\"t.local\"]}", body({1, 't', 9, 'p', 'q'})); // so does one past the payload
    // Codes that would take the body past 1024 characters are left out.
    std::vector<uint8_t> many;
    for (int i = 0; i < 6; i++) {
        many.push_back(200);
        many.insert(many.end(), 200, (uint8_t)('a' + i));
    }
    std::string b = body(many);
    EXPECT_LE(b.size(), 1024u);
    EXPECT_NE(std::string::npos, b.find(std::string(200, 'd')));
    EXPECT_EQ(std::string::npos, b.find(std::string(200, 'e')));
    EXPECT_EQ(b.size() - 11, b.rfind("\"t.local\"]}"));

    cJSON *res = cJSON_Parse("{\"data\":{\"t\":21,\"p\":\"12\"}}");
    uint8_t out[1024];
    const uint8_t req2[] = {0x05, 0x02, 1, 't'};
    int n = kora_gw_weather_answer_build(res, 0x8018, req2, sizeof(req2), out);
    ASSERT_EQ(16, n);
    EXPECT_EQ("0502" "0174000400000015" "017001023132", btt::hexs(out, (size_t)n));
    n = kora_gw_weather_answer_build(res, 0x8016, req2, sizeof(req2), out);
    ASSERT_EQ(15, n);
    EXPECT_EQ("00" "0174000400000015" "017001023132", btt::hexs(out, (size_t)n));
    cJSON_Delete(res);
    res = cJSON_Parse("{\"data\":{\"b\":true,\"f\":false,\"n\":null,\"neg\":-2}}");
    n = kora_gw_weather_answer_build(res, 0x8016, nullptr, 0, out);
    EXPECT_EQ("00" "0162000101" "0166000100" "016E00" "036E656700" "04FFFFFFFE", btt::hexs(out, (size_t)n));
    cJSON_Delete(res);
    for (const char *bad : {"{}", "{\"data\":{}}", "{\"data\":[1]}"}) {
        res = cJSON_Parse(bad);
        EXPECT_EQ(-1, kora_gw_weather_answer_build(res, 0x8016, nullptr, 0, out)) << bad;
        cJSON_Delete(res);
    }
    // The answer stops growing past 949 bytes; an entry that would pass 1024 bytes is left out.
    cJSON *big = cJSON_CreateObject();
    cJSON *data = cJSON_AddObjectToObject(big, "data");
    for (int i = 0; i < 5; i++)
        cJSON_AddStringToObject(data, (std::string(200, (char)('k' + i))).c_str(), std::string(250, 'v').c_str());
    n = kora_gw_weather_answer_build(big, 0x8016, nullptr, 0, out);
    EXPECT_EQ(1 + 2 * 453, n); // a third entry of 453 bytes would pass 1024
    cJSON_Delete(big);
    // Requests refused before anything is kept.
    const uint8_t bad2[] = {0x01, 0x03, 1, 't'};
    EXPECT_EQ(-1, kora_dev_weather_request("w-dev", bad2, sizeof(bad2), 0x8018));
    EXPECT_EQ(-1, kora_dev_weather_request("w-dev", bad2, 0, 0x8016));
    EXPECT_EQ(-1, kora_dev_weather_request(nullptr, bad2, sizeof(bad2), 0x8016));
    EXPECT_EQ(0, kora_gw_weather_count());
}

// The cloud call runs on the reliable report queue: the same request within 10 minutes is
// answered from the cache, other codes or an expired answer ask the cloud again.
TEST_F(BleOps, WeatherCachedTenMinutes)
{
    ASSERT_EQ(0, bts::reli_up());
    auto weather_calls = [] {
        size_t n = 0;
        for (auto &r : g_reqs)
            n += r.first == "kora.device.public.weathers.get";
        return n;
    };
    auto settle = [&](size_t calls) { return bts::reli_settle([&] { return weather_calls() >= calls; }); };
    g_ans["kora.device.public.weathers.get"] = "{\"data\":{\"t\":21,\"p\":\"12\"}}";
    const uint8_t req[] = {1, 't', 1, 'p'};
    ASSERT_EQ(0, kora_dev_weather_request("w-dev", req, sizeof(req), 0x8016));
    EXPECT_EQ(-1, kora_dev_weather_request("w-dev", req, sizeof(req), 0x8016)); // in flight
    ASSERT_TRUE(settle(1));
    EXPECT_EQ("{\"codes\":[\"t\",\"p\",\"t.local\"]}", g_reqs.back().second);
    ASSERT_EQ(0, kora_dev_weather_request("w-dev", req, sizeof(req), 0x8016));
    EXPECT_EQ(0u, gw_reli_http_report_count()); // answered from the cache
    EXPECT_EQ(1u, weather_calls());
    const uint8_t other[] = {1, 'h'};
    ASSERT_EQ(0, kora_dev_weather_request("w-dev", other, sizeof(other), 0x8016));
    ASSERT_TRUE(settle(2));
    ASSERT_EQ(0, kora_dev_weather_request("w-dev", other, sizeof(other), 0x8016));
    EXPECT_EQ(0u, gw_reli_http_report_count());
    g_now_ms += 600 * 1000;
    ASSERT_EQ(0, kora_dev_weather_request("w-dev", other, sizeof(other), 0x8016));
    ASSERT_TRUE(settle(3));
    EXPECT_EQ(1, kora_gw_weather_count());
    // The expiry check drops an answer more than 599 s old.
    g_now_ms += 599 * 1000;
    kora_gw_weather_expiry_check();
    EXPECT_EQ(1, kora_gw_weather_count());
    g_now_ms += 1000;
    kora_gw_weather_expiry_check();
    EXPECT_EQ(0, kora_gw_weather_count());
    bts::reli_down();
}

// Roaming: the calibrated RSSI of each roaming device reported when it moved by more than 4.
std::mutex g_rep_mu;
std::vector<std::string> g_rep;
int rep_out(const char *t, uint8_t qos)
{
    std::lock_guard<std::mutex> g(g_rep_mu);
    g_rep.push_back(std::string(t) + (qos == 1 ? "" : " qos?"));
    return 0;
}
std::vector<std::string> roam_reports()
{
    std::lock_guard<std::mutex> g(g_rep_mu);
    std::vector<std::string> out;
    out.swap(g_rep);
    return out;
}
// The report's nodes in name order: "id=rssi,...".
std::string nodes_of(const std::string &text)
{
    cJSON *j = cJSON_Parse(text.c_str());
    std::vector<std::string> v;
    const cJSON *a = cJSON_GetObjectItem(j, "nodeIds");
    for (const cJSON *e = a ? a->child : nullptr; e; e = e->next)
        v.push_back(std::string(cJSON_GetObjectItem(e, "node")->valuestring) + "=" +
                    std::to_string((int)cJSON_GetObjectItem(e, "rssi")->valuedouble));
    std::string head = cJSON_GetObjectItem(j, "reqType") ? cJSON_GetObjectItem(j, "reqType")->valuestring : "";
    cJSON_Delete(j);
    std::sort(v.begin(), v.end());
    std::string s = head + ":";
    for (auto &x : v)
        s += x + ",";
    return s;
}

class BleRoam : public BleOps {
protected:
    void SetUp() override
    {
        BleOps::SetUp();
        ASSERT_EQ(0, kora_gw_bt_base_init());
        ASSERT_EQ(0, kora_ble_roam_start());
        kora_ble_roam_sender_set(rep_out);
        kora_ble_roam_manual(1);
        roam_reports();
    }
    void TearDown() override
    {
        kora_ble_roam_sender_set(nullptr);
        query("{\"opType\":0}");
        BleOps::TearDown();
    }
    // A roaming device listed with its five last samples.
    void roamer(const std::string &id, uint8_t n, int8_t rssi)
    {
        char mac[13];
        snprintf(mac, sizeof(mac), "E0E0E0E0%04X", n);
        ASSERT_TRUE(btt::add_dev(id.c_str(), 1, 4, mac));
        kora_bt_subdev_info r = record(id.c_str(), mac);
        r.sub_tp = 4;
        ASSERT_EQ(0, kora_ble_dev_list_add_from_ddi(&r, 1));
        seen(id, rssi);
    }
    void seen(const std::string &id, int8_t rssi)
    {
        ble_dev_node d = entry(id.c_str());
        for (int i = 0; i < 5; i++) {
            d.rssi = rssi;
            ASSERT_EQ(0, kora_ble_dev_op(BLE_DEV_OP_SCAN_SEEN, id.c_str(), &d));
        }
    }
    static int query(const char *text)
    {
        cJSON *j = cJSON_Parse(text);
        int r = kora_ble_roam_dev_query_handle(j);
        cJSON_Delete(j);
        return r;
    }
};

TEST_F(BleRoam, ReportsOnlyChangesAboveFour)
{
    EXPECT_EQ(-2, kora_ble_roam_dev_query_handle(nullptr));
    EXPECT_EQ(-8, query("{\"opType\":\"1\"}"));
    EXPECT_EQ(-8, query("{\"opType\":1}"));
    roamer("roam-a", 1, -60);
    roamer("roam-b", 2, -70);
    ASSERT_EQ(0, query("{\"opType\":1,\"timeOut\":30}"));
    kora_ble_roam_query_pass();
    auto r = roam_reports();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("roamDevQuery:roam-a=-60,roam-b=-70,", nodes_of(r[0]));
    seen("roam-a", -64); // 4: not reported
    seen("roam-b", -75); // 5: reported
    kora_ble_roam_query_pass();
    r = roam_reports();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("{\"reqType\":\"roamDevQuery\",\"nodeIds\":[{\"node\":\"roam-b\",\"rssi\":-75}]}", r[0]);
    // Unheard for 180 s: -100 once, then nothing while it stays unheard.
    g_now_ms += 179 * 1000;
    kora_ble_roam_query_pass();
    EXPECT_TRUE(roam_reports().empty());
    g_now_ms += 1000;
    kora_ble_roam_query_pass();
    r = roam_reports();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("roamDevQuery:roam-a=-100,roam-b=-100,", nodes_of(r[0]));
    kora_ble_roam_query_pass();
    EXPECT_TRUE(roam_reports().empty());
    // A stop clears the list: a pass reports nothing.
    ASSERT_EQ(0, query("{\"opType\":0}"));
    seen("roam-a", -30);
    kora_ble_roam_query_pass();
    EXPECT_TRUE(roam_reports().empty());
    EXPECT_EQ(14400u, kora_ble_roam_online_interval(0));
    EXPECT_EQ(20u, kora_ble_roam_online_interval(1));
}

TEST_F(BleRoam, FortyNodesOneReport)
{
    for (int i = 0; i < 40; i++)
        roamer("roam-" + std::to_string(100 + i), (uint8_t)(10 + i), -50);
    ASSERT_EQ(0, query("{\"opType\":1,\"timeOut\":30}"));
    kora_ble_roam_query_pass();
    auto r = roam_reports();
    ASSERT_EQ(1u, r.size());
    cJSON *j = cJSON_Parse(r[0].c_str());
    EXPECT_EQ(40, cJSON_GetArraySize(cJSON_GetObjectItem(j, "nodeIds")));
    cJSON_Delete(j);
}

TEST_F(BleRoam, AdvertisedDataPointsAndUnlistedMacs)
{
    const uint8_t stranger[6] = {0x99, 0x98, 0x97, 0x96, 0x95, 0x94};
    EXPECT_EQ(-2, kora_ble_roam_adv_proc(nullptr, nullptr, 0));
    EXPECT_EQ(-6, kora_ble_roam_adv_proc(stranger, nullptr, 0));
    // An unlisted MAC is asked about three times at most, 3 s apart at the least.
    EXPECT_EQ(-1, kora_ble_roam_unlisted_query(nullptr, stranger, 0)); // within 3 s of the first
    for (int i = 0; i < 2; i++) {
        g_now_ms += 3000;
        EXPECT_EQ(-1, kora_ble_roam_unlisted_query(nullptr, stranger, 0)); // the service's answer
    }
    g_now_ms += 3000;
    EXPECT_EQ(-1, kora_ble_roam_unlisted_query(nullptr, stranger, 0));
    // A listed roaming device's plain frame is reported once per new counter, stamped with the
    // counter; of a frame that begins with a raw DP only that DP goes.
    roamer("roam-dp", 3, -40);
    static std::vector<std::string> reps;
    reps.clear();
    static bool tapped = sf_reg_dev_matter_report_cb([](const dp_rept_cb_data *c) {
        if (c->rept_type == DP_REPT_OBJ) {
            auto *r = (const obj_dp_rept *)c->rept;
            for (uint32_t i = 0; i < r->dps_cnt; i++)
                reps.push_back(std::string(r->dev_id) + " obj " + std::to_string(r->dps[i].dpid) + ":" +
                               std::to_string(r->dps[i].type) + ":" + std::to_string(r->dps[i].value.dp_value) + "@" +
                               std::to_string(r->dps[i].time_stamp));
        } else if (c->rept_type == DP_REPT_RAW) {
            auto *r = (const raw_dp_rept *)c->rept;
            reps.push_back(std::string(r->dev_id) + " raw " + std::to_string(r->dpid) + ":" + btt::hexs(r->data, r->len) +
                           "@" + (r->time_str ? r->time_str : ""));
        }
        return 0;
    }) == 0;
    ASSERT_TRUE(tapped);
    auto adv = [](uint32_t counter, std::vector<uint8_t> dp) {
        std::vector<uint8_t> sd = {0x50, 0xFD, 0x58, 0x00, 0x20, 0x00, (uint8_t)(counter >> 24), (uint8_t)(counter >> 16),
                                   (uint8_t)(counter >> 8), (uint8_t)counter};
        sd.insert(sd.end(), dp.begin(), dp.end());
        std::vector<uint8_t> d = {0x02, 0x01, 0x06, (uint8_t)(sd.size() + 1), 0x16};
        d.insert(d.end(), sd.begin(), sd.end());
        return d;
    };
    ble_dev_node d = entry("roam-dp");
    for (uint32_t c : {5u, 5u, 4u, 6u}) {
        std::vector<uint8_t> a = adv(c, {0x01, 0x11, 0x01}); // DP 1, bool, 1 byte: true
        EXPECT_EQ(0, kora_ble_roam_adv_proc(d.si.mac, a.data(), (uint8_t)a.size()));
    }
    std::vector<uint8_t> a = adv(7, {0x02, 0x01, 0xAA, 0x03, 0x11, 0x01}); // raw DP 2 first, then DP 3
    EXPECT_EQ(0, kora_ble_roam_adv_proc(d.si.mac, a.data(), (uint8_t)a.size()));
    EXPECT_EQ((std::vector<std::string>{"roam-dp obj 1:0:1@5", "roam-dp obj 1:0:1@6", "roam-dp raw 2:AA@7"}), reps);
    EXPECT_EQ(7u, entry("roam-dp").seq_num);
    std::vector<uint8_t> cut = {0x02, 0x01, 0x06};
    EXPECT_EQ(-2, kora_ble_roam_adv_proc(d.si.mac, cut.data(), (uint8_t)cut.size()));
    kora_ble_roam_reset();
    EXPECT_EQ(-1, kora_ble_roam_adv_proc(d.si.mac, nullptr, 0));
}

} // namespace
