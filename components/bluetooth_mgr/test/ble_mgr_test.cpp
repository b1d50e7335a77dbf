// BLE sub-device management: the device list, the services the central reads through its table,
// the pre-bind keys from the cloud, link status and the cloud link's loss.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "ble_master.h"
#include "ble_peer_util.h"
#include "core_standin.h"
#include "gw_cloud_post.h"
#include "kora_bt_gw_svc.h"
#include "ble_side_stub.h"
#include "kora_gw_ble_adv.h"
#include "kora_gw_ble_mgmt.h"
#include "uni_time.h"

namespace {

using bts::g_ans;
using bts::g_now_ms;
using bts::g_reqs;
using bts::scanned;

const uint8_t kMac[6] = {0xDC, 0x23, 0x4D, 0x00, 0x00, 0x01};

std::string hexs(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

class BleMgr : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, bts::ble_side_up()); }
    void TearDown() override { bts::ble_side_down(); }
    ble_dev_node entry(const uint8_t mac[6])
    {
        ble_dev_node d;
        memset(&d, 0, sizeof(d));
        EXPECT_EQ(0, kora_ble_dev_node_get_by_mac(mac, &d));
        return d;
    }
};

TEST_F(BleMgr, DeviceList)
{
    EXPECT_EQ(0, kora_ble_dev_mgmt_init(0, 30)); // started already: a second init changes nothing
    ble_master_scan_info si = scanned(kMac, "uuid0123456789ab");
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    ble_dev_node d = entry(kMac);
    EXPECT_STREQ("uuid0123456789ab", d.id);
    EXPECT_EQ(0xFFFFFFFFu, d.seq_num);
    EXPECT_EQ(0xFFFF, d.handles[7]);
    EXPECT_EQ(1, d.presence);
    // The cloud's keys are kept when the device is seen again.
    // (no link at the central yet: stored here, refused there)
    ASSERT_EQ(-6, kora_ble_dev_login_key_set("uuid0123456789ab", "LocalKey16bytes!", "SecKey16bytes!!!",
                                              (const uint8_t *)"\x0a\x0b\x0c\x0d", "vdevo123"));
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -50));
    d = entry(kMac);
    EXPECT_EQ(0, memcmp(d.si.login_key, "LocalKey16bytes!", 16));
    EXPECT_EQ(0, memcmp(d.si.second_key, "SecKey16bytes!!!", 16));
    EXPECT_STREQ("vdevo123", (const char *)d.si.virt_id);
    EXPECT_EQ(-50, d.rssi);
    // Key texts of other lengths are refused.
    EXPECT_EQ(-2, kora_ble_dev_login_key_set("uuid0123456789ab", "short", nullptr, nullptr, "v"));
    EXPECT_EQ(-2, kora_ble_dev_login_key_set("uuid0123456789ab", "LocalKey16bytes!", "15characters...", nullptr,
                                             "v"));
    EXPECT_EQ(-6, kora_ble_dev_login_key_set("nobody", "LocalKey16bytes!", nullptr, nullptr, "v"));
    // Counters: any while none is stored, then only higher ones (unsigned).
    EXPECT_EQ(1, kora_ble_dev_seq_num_is_new("uuid0123456789ab", 0));
    EXPECT_EQ(0, kora_ble_dev_seq_num_set("uuid0123456789ab", 7));
    EXPECT_EQ(0, kora_ble_dev_seq_num_is_new("uuid0123456789ab", 7));
    EXPECT_EQ(1, kora_ble_dev_seq_num_is_new("uuid0123456789ab", 0x80000000u));
    EXPECT_EQ(0, kora_ble_dev_seq_num_is_new("nobody", 9));
    // The same id replaces its entry; the 101st entry is refused.
    ble_master_scan_info other = scanned((const uint8_t *)"\x01\x02\x03\x04\x05\x06", "uuid0123456789ab");
    ASSERT_EQ(0, kora_ble_dev_scan_update(&other, -40));
    EXPECT_EQ(1, kora_ble_dev_count_all());
    ble_dev_node tmp;
    EXPECT_EQ(-6, kora_ble_dev_node_get_by_mac(kMac, &tmp));
    for (int i = 1; i < KORA_BLE_DEV_MAX; i++) {
        uint8_t m[6] = {9, 9, 9, 9, (uint8_t)(i >> 8), (uint8_t)i};
        ble_master_scan_info s = scanned(m, ("dev" + std::to_string(i)).c_str());
        ASSERT_EQ(0, kora_ble_dev_scan_update(&s, 0));
    }
    EXPECT_EQ(KORA_BLE_DEV_MAX, kora_ble_dev_count_all());
    ble_master_scan_info last = scanned((const uint8_t *)"\x07\x07\x07\x07\x07\x07", "dev1");
    EXPECT_EQ(-1, kora_ble_dev_scan_update(&last, 0));
    EXPECT_EQ(0, kora_ble_dev_del_by_id("dev1"));
    EXPECT_EQ(-6, kora_ble_dev_del_by_id("dev1"));
    EXPECT_STREQ("UNKNOW", kora_ble_conn_stat_name(6));
}

// The central reads these through its service table, filled by the start.
TEST_F(BleMgr, ServicesOfTheCentral)
{
    EXPECT_GE(kora_gw_bt_log_level_get(), 0);
    struct {
        const char *cmd;
        int rc;
        int flag;
    } adds[] = {
        {"{\"data\":{\"time\":5,\"ble_safe_v2\":true}}", 0, 1},
        {"{\"other\":1}", 0, 1},                                 // no "data": unchanged
        {"{\"data\":{\"ble_safe_v2\":false}}", -8, 1},           // no "time": unchanged
        {"{\"data\":{\"time\":0,\"ble_safe_v2\":true}}", 0, 0},  // time 0 clears it
        {"{\"data\":{\"time\":9,\"ble_safe_v2\":true}}", 0, 1},
        {"{\"data\":{\"time\":9}}", 0, 0},
    };
    for (auto &a : adds) {
        SCOPED_TRACE(a.cmd);
        cJSON *root = cJSON_Parse(a.cmd);
        EXPECT_EQ(a.rc, kora_gw_ble_secure_add_evt_cb(root));
        cJSON_Delete(root);
        EXPECT_EQ(a.flag, kora_gw_ble_safe_v2_get());
    }
    EXPECT_EQ(-2, kora_gw_ble_secure_add_evt_cb(nullptr));

    uint8_t key[16];
    EXPECT_EQ(-6, gw_beacon_key_get(key, sizeof(key)));
    const uint8_t bk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    kora_gw_ble_beacon_key_set(bk);
    EXPECT_EQ(-2, gw_beacon_key_get(key, 15));
    ASSERT_EQ(0, gw_beacon_key_get(key, 16));
    EXPECT_EQ(0, memcmp(key, bk, 16));

    ble_master_scan_info si = scanned(kMac, "uuid0123456789ab");
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    ble_gw_dev_entry e;
    ASSERT_EQ(0, kora_ble_dev_get_by_mac(kMac, &e));
    EXPECT_EQ(0, strncmp(e.dev_id, "uuid0123456789ab", 26));
    EXPECT_EQ(0xFFFFFFFFu, e.seq);
    EXPECT_EQ(-6, kora_ble_dev_get_by_mac((const uint8_t *)"\0\0\0\0\0\1", &e));
    EXPECT_EQ(1, kora_ble_dev_seq_check(kMac, 0));
    EXPECT_EQ(0, kora_ble_dev_seq_set(kMac, 100));
    EXPECT_EQ(0, kora_ble_dev_seq_check(kMac, 100));
    EXPECT_EQ(1, kora_ble_dev_seq_check(kMac, 101));
    EXPECT_EQ(0, kora_ble_dev_seq_check((const uint8_t *)"\0\0\0\0\0\1", 101)); // absent
    EXPECT_EQ(-6, kora_ble_dev_seq_set((const uint8_t *)"\0\0\0\0\0\1", 101));

    EXPECT_EQ(0, kora_gw_ble_scan_debug_match(kMac));
    kora_gw_ble_scan_debug_set(1, "dc234d000001");
    EXPECT_EQ(1, kora_gw_ble_scan_debug_match(kMac));
    kora_gw_ble_scan_debug_set(1, "FFFFFFFFFFFF"); // no wildcard here
    EXPECT_EQ(0, kora_gw_ble_scan_debug_match(kMac));
    kora_gw_ble_scan_debug_set(0, nullptr);
    EXPECT_EQ(0, kora_gw_ble_scan_debug_get());
}

// A device waiting for its keys: the request goes out on the reliable report queue; the answer's keys reach
// the central, which moves on to pairing.
TEST_F(BleMgr, PreBindKeysReachTheCentral)
{
    ble_master_scan_info si = scanned(kMac, "uuid0123456789ab");
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    ASSERT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, nullptr));
    ble_link_node *n = nullptr;
    ble_master_lock();
    kora_ble_master_node_get(kMac, &n);
    ble_master_stat_set(n, BLE_LINK_BIND_WAIT);
    ble_master_unlock();

    uint8_t req[40] = {0};
    memcpy(req, "uuid0123456789ab", 16);
    memcpy(req + 26, "product1", 8);
    EXPECT_EQ(-7, kora_gw_ble_prebind_req_cb(kMac, nullptr));
    ASSERT_EQ(0, bts::reli_up());
    g_ans["kora.device.blu.preactive"] = "{\"uuid\":\"uuid0123456789ab\",\"localKey\":\"LocalKey16bytes!\","
                                         "\"secKey\":\"SecKey16bytes!!!\",\"sign\":\"0a0b0c0dEEFF\","
                                         "\"devId\":\"vdevo1234567890abcdefghij\"}";
    ASSERT_EQ(0, kora_gw_ble_prebind_req_cb(kMac, req));
    EXPECT_TRUE(g_reqs.empty()); // queued, not sent from the central's thread
    ASSERT_TRUE(bts::reli_settle([] { return !g_reqs.empty(); }));
    ASSERT_EQ(1u, g_reqs.size());
    EXPECT_EQ("kora.device.blu.preactive", g_reqs[0].first);
    EXPECT_EQ("{\"mac\":\"DC234D000001\",\"pid\":\"product1\",\"uuid\":\"uuid0123456789ab\",\"type\":3,"
              "\"protocolOpt\":{}}",
              g_reqs[0].second);
    ble_link_node c;
    ASSERT_EQ(0, kora_ble_master_node_copy(kMac, &c));
    EXPECT_EQ((uint32_t)BLE_LINK_PAIR, c.stat);
    EXPECT_EQ(0, memcmp(c.sec->login_key, "LocalKey16bytes!", 16));
    EXPECT_EQ(0, memcmp(c.sec->sec_key, "SecKey16bytes!!!", 16));
    EXPECT_EQ("0a0b0c0d", hexs(c.sec->sign4, 4));
    EXPECT_EQ(0, memcmp(c.sec->virt_id, "vdevo1234567890abcdefg", 22)); // 22 bytes, no zero

    // A 15-character secKey is not used: the login key takes 6 characters.
    ble_master_lock();
    kora_ble_master_node_get(kMac, &n);
    ble_master_stat_set(n, BLE_LINK_BIND_WAIT);
    memset(n->sec->login_key, 0, 16);
    memset(n->sec->sec_key, 0, 16);
    ble_master_unlock();
    g_ans["kora.device.blu.preactive"] = "{\"uuid\":\"uuid0123456789ab\",\"localKey\":\"Local7Key\","
                                         "\"secKey\":\"SecKey15bytes!!\",\"devId\":\"vdev2\"}";
    g_reqs.clear();
    ASSERT_EQ(0, kora_gw_ble_prebind_req_cb(kMac, req));
    ASSERT_TRUE(bts::reli_settle([] { return !g_reqs.empty(); }));
    ASSERT_EQ(0, kora_ble_master_node_copy(kMac, &c));
    EXPECT_EQ((uint32_t)BLE_LINK_PAIR, c.stat);
    EXPECT_EQ("4c6f63616c37" + std::string(20, '0'), hexs(c.sec->login_key, 16));
    EXPECT_EQ(0, c.sec->sec_key[0]);

    // A malformed answer is tried twice, then given up.
    for (const char *bad : {"{\"uuid\":\"uuid0123456789ab\",\"localKey\":\"LocalKey16bytes!\"}",
                            "{\"uuid\":\"\",\"localKey\":\"LocalKey16bytes!\",\"devId\":\"x\"}",
                            "{\"uuid\":\"uuid0123456789ab\",\"localKey\":\"Key5!\",\"devId\":\"x\"}", "[]"}) {
        SCOPED_TRACE(bad);
        g_ans["kora.device.blu.preactive"] = bad;
        g_reqs.clear();
        ASSERT_EQ(0, kora_gw_ble_prebind_req_cb(kMac, req));
        ASSERT_TRUE(bts::reli_settle([] { return g_reqs.size() >= 2; }));
        EXPECT_EQ(2u, g_reqs.size());
    }
    bts::reli_down();
}

TEST_F(BleMgr, LinkStatus)
{
    // A session event of a device the owner does not know: the central drops the link.
    ble_master_scan_info si = scanned(kMac, "uuid0123456789ab");
    ASSERT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, nullptr));
    ble_link_node *n = nullptr;
    ble_master_lock();
    kora_ble_master_node_get(kMac, &n);
    ble_master_stat_set(n, BLE_LINK_SESSION_OPEN);
    n->conn_handle = 3;
    ble_master_unlock();
    kora_gw_ble_status_report_cb(kMac, BLE_MASTER_EVT_SESSION_NEW, 0, nullptr);
    ble_link_node c;
    ASSERT_EQ(0, kora_ble_master_node_copy(kMac, &c));
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, c.stat);
    ble_master_reset();
    kora_ble_master_max_link_set(4);

    // A known device: connected with the link report's information; a closed link keeps it seen.
    si.com_ability = 0x40;
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    ble_master_dev_evt_info info;
    memset(&info, 0, sizeof(info));
    memcpy(info.pid, "prodNEW1", 8);
    info.soft_ver = 0x010203;
    info.extra_ver[0] = 7;
    info.mcu_ver[0] = 1, info.mcu_ver[1] = 2, info.mcu_ver[2] = 3;
    kora_gw_ble_status_report_cb(kMac, BLE_MASTER_EVT_SESSION_NEW, 0, &info);
    ble_dev_node d = entry(kMac);
    EXPECT_EQ(BLE_CONN_CONNECTED, d.conn_stat);
    EXPECT_EQ(2, d.presence);
    EXPECT_EQ(0x010203u, d.fw_ver);
    EXPECT_EQ(7, d.bt_cap[0]);
    EXPECT_EQ(0, memcmp(d.si.pid, "prodNEW1", 8));
    kora_gw_ble_status_report_cb(kMac, BLE_MASTER_EVT_CONNECTED, 0, nullptr);
    EXPECT_EQ(1, entry(kMac).keep_seen);

    // The cloud link lost: connected devices with the ability are disconnected.
    ASSERT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, nullptr));
    ble_master_lock();
    kora_ble_master_node_get(kMac, &n);
    ble_master_stat_set(n, BLE_LINK_SESSION_OPEN);
    n->conn_handle = 3;
    ble_master_unlock();
    kora_ble_dev_line_off(0x40);
    EXPECT_EQ(BLE_CONN_DISCONNING, entry(kMac).conn_stat);
    ASSERT_EQ(0, kora_ble_master_node_copy(kMac, &c));
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, c.stat);

    // Versions, handles and the link key are stored; the same version twice changes nothing.
    const uint8_t mcu[3] = {4, 5, 6};
    kora_gw_ble_version_update_cb(kMac, 0x0105, mcu);
    EXPECT_EQ(0x0105, entry(kMac).sw_ver);
    const uint16_t h[8] = {0x10, 0x12, 0xFFFF, 0x13, 0xFFFF, 0xFFFF, 0x20, 0xFFFF};
    kora_gw_ble_handle_set_cb(kMac, h, 2);
    d = entry(kMac);
    EXPECT_EQ(0x20, d.handles[6]);
    EXPECT_EQ(1, d.handle_class);
    const uint8_t lk[16] = {0};
    kora_gw_ble_link_key_cb(kMac, lk); // a zero key is not stored
    EXPECT_EQ(0, entry(kMac).secure_auth_key[15]);
    const uint8_t lk2[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    kora_gw_ble_link_key_cb(kMac, lk2);
    EXPECT_EQ(16, entry(kMac).secure_auth_key[15]);

    // A failed link of a device that is not a bound sub-device removes it.
    kora_gw_ble_status_report_cb(kMac, BLE_MASTER_EVT_DISCONNECTED, 1u << 16, nullptr);
    ble_dev_node tmp;
    EXPECT_EQ(-6, kora_ble_dev_node_get_by_mac(kMac, &tmp));
}

// Broadcast data points of a bound device through the whole BLE side: screened, opened with the
// device's login key (AES-CCM, made by the Python kit device), reported once per new counter.
std::vector<std::string> g_dps;
void adv_dp(const char *id, const uint8_t *dp, uint8_t len, uint8_t)
{
    g_dps.push_back(std::string(id) + " " + hexs(dp, len));
}
int subdev_get(const char *id, kora_bt_subdev_info *out)
{
    if (strcmp(id, "uuid0123456789ab") != 0)
        return -6;
    memset(out, 0, sizeof(*out));
    strcpy(out->sm_dev_key, "LocalKey16bytes!");
    return 0;
}

TEST_F(BleMgr, BroadcastDataPointsOnceEachCounter)
{
    NEED_PEER();
    ble_master_scan_info si = scanned(kMac, "uuid0123456789ab", 1);
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    kora_ble_conn_update_stat("uuid0123456789ab", BLE_CONN_CONNECTED); // no connection request here
    kora_bt_gw_svc_set_subdev(subdev_get, nullptr, nullptr);
    kora_gw_ble_app_cbs app = {nullptr, adv_dp};
    kora_gw_ble_app_cbs_set(&app);
    g_dps.clear();
    // Version 5, bound; extension byte: data points; encryption byte: type 1 (login key).
    auto adv = [](uint32_t counter, const std::string &sealed) {
        blepeer::Bytes sd = {0x50, 0xFD, 0x58, 0x00, 0x20, 0x20, (uint8_t)(counter >> 24), (uint8_t)(counter >> 16),
                             (uint8_t)(counter >> 8), (uint8_t)counter};
        blepeer::Bytes ct = blepeer::unhex(sealed);
        sd.insert(sd.end(), ct.begin(), ct.end());
        blepeer::Bytes d = {0x02, 0x01, 0x06, (uint8_t)(sd.size() + 1), 0x16};
        d.insert(d.end(), sd.begin(), sd.end());
        return d;
    };
    auto seal = [](uint32_t counter) {
        auto a = blepeer::peer({"ccm " + blepeer::hex((const uint8_t *)"LocalK", 6) + " 0x5800 " +
                                std::to_string(counter) + " 0101000101"});
        return a.size() == 1 ? a[0] : std::string();
    };
    std::string s7 = seal(7), s8 = seal(8);
    ASSERT_FALSE(s7.empty());
    struct {
        uint32_t counter;
        std::string sealed;
        size_t reports;
    } rows[] = {
        {7, s7, 1},
        {7, s7, 1},                                               // the same counter: dropped silently
        {6, seal(6), 1},                                          // an older one too
        {8, s8.substr(0, s8.size() - 2) + (s8.back() == '0' ? "1" : "0"), 1}, // a wrong MIC
        {8, s8, 2},
    };
    // Reports reach the advertising cache as the stack events hand them on, with the central's
    // parse; the cache passes data points on once it holds the advertisement and the scan response.
    auto feed = [](uint32_t kind, const blepeer::Bytes &d) {
        pal_ble_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.type = PAL_BLE_EVT_ADV_REPORT;
        ev.adv.adv_type = kind;
        memcpy(ev.adv.addr, kMac, 6);
        ev.adv.rssi = -40;
        ev.adv.data = (uint8_t *)d.data();
        ev.adv.data_len = (uint8_t)d.size();
        ble_master_scan_report rep = {0, {0}, kind, -40, d.data(), (uint8_t)d.size()};
        memcpy(rep.mac, kMac, 6);
        ble_master_adv_check chk;
        memset(&chk, 0, sizeof(chk));
        if (kind == 0) {
            ASSERT_EQ(1, kora_ble_master_adv_check(&rep, &chk));
        }
        kora_ble_adv_report_proc(&ev, 0, &chk);
    };
    feed(0, adv(7, s7));
    EXPECT_TRUE(g_dps.empty()); // no scan response yet
    feed(1, {0x03, 0x09, 'k', 'i'});
    for (auto &r : rows) {
        SCOPED_TRACE(r.counter);
        feed(0, adv(r.counter, r.sealed));
        EXPECT_EQ(r.reports, g_dps.size());
    }
    ASSERT_EQ(2u, g_dps.size());
    EXPECT_EQ("uuid0123456789ab 0101000101", g_dps[0]);
    EXPECT_EQ(8u, entry(kMac).seq_num);
    kora_bt_gw_svc_set_subdev(nullptr, nullptr, nullptr);
}

} // namespace

namespace {

int walk_two(kora_bt_subdev_walk_cb cb, void *arg)
{
    kora_bt_subdev_info r;
    memset(&r, 0, sizeof r);
    const struct {
        const char *id;
        uint8_t sub_tp;
        const char *mac;
    } recs[] = {{"stored-ble", 1, "A1A2A3A4A5A6"}, {"stored-roam", 4, "B1B2B3B4B5B6"}, {"stored-mesh", 0, "C1C2C3C4C5C6"}};
    for (auto &x : recs) {
        snprintf(r.id, sizeof r.id, "%s", x.id);
        r.tp = 1;
        r.sub_tp = x.sub_tp;
        snprintf(r.sm_mac, sizeof r.sm_mac, "%s", x.mac);
        memcpy(r.sm_sec_key, "SecKeyOfStored16", 16);
        cb(&r, arg);
    }
    return 0;
}

TEST_F(BleMgr, StoredRecordsListedRssiRingAndDispatcher)
{
    kora_gw_ble_reset();
    kora_bt_gw_svc_set_subdev(nullptr, walk_two, nullptr);
    ASSERT_EQ(0, kora_gw_ble_start(4, 30));
    EXPECT_EQ(2, kora_ble_dev_count_all()); // BLE and roaming records; the mesh node is not loaded here
    ble_dev_node d = entry((const uint8_t *)"\xA1\xA2\xA3\xA4\xA5\xA6");
    EXPECT_STREQ("stored-ble", d.id);
    EXPECT_EQ(1, d.known);
    EXPECT_EQ(1, d.si.bond);
    EXPECT_EQ(0, memcmp(d.si.second_key, "SecKeyOfStored16", 16));
    EXPECT_EQ(1, entry((const uint8_t *)"\xB1\xB2\xB3\xB4\xB5\xB6").roaming);
    kora_bt_gw_svc_set_subdev(nullptr, nullptr, nullptr);

    // The RSSI ring keeps the last five samples, the count keeps growing.
    const char *long_id = "0123456789abcdefghijklmno"; // 25 characters
    ble_master_scan_info si = scanned(kMac, long_id);
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    ble_dev_node c = entry(kMac);
    for (int8_t r = -1; r >= -6; r--) {
        c.rssi = r;
        EXPECT_EQ(0, kora_ble_dev_scan_online(&c));
    }
    c = entry(kMac);
    EXPECT_EQ(7u, c.rssi_cnt);
    const int8_t ring[5] = {-5, -6, -2, -3, -4};
    EXPECT_EQ(0, memcmp(ring, c.rssi_ring, 5));
    EXPECT_EQ(1, c.discovered);
    // The whole id comes back by MAC, not its first 16 characters.
    char id[26];
    ASSERT_EQ(0, kora_ble_dev_id_get_by_mac(kMac, id));
    EXPECT_STREQ(long_id, id);
    EXPECT_EQ(-6, kora_ble_dev_id_get_by_mac((const uint8_t *)"\0\0\0\0\0\1", id));
    // The dispatcher.
    ble_dev_node b = c;
    EXPECT_EQ(-2, kora_ble_dev_op(99, long_id, &b));
    EXPECT_EQ(-6, kora_ble_dev_op(BLE_DEV_OP_GET, "nobody", &b));
    EXPECT_EQ(-2, kora_ble_dev_op(BLE_DEV_OP_GET, long_id, nullptr));
    ASSERT_EQ(0, kora_ble_dev_keep_seen_set(long_id, 1));
    b.conn_fail = 1;
    b.retry = 2;
    ASSERT_EQ(0, kora_ble_dev_op(BLE_DEV_OP_FAIL, long_id, &b));
    c = entry(kMac);
    EXPECT_EQ(0, c.conn_fail); // two retries made: both cleared
    EXPECT_EQ(0, c.retry);
    EXPECT_EQ(0, c.keep_seen);
    b.conn_stat = BLE_CONN_WAITING;
    ASSERT_EQ(0, kora_ble_dev_op(BLE_DEV_OP_STAT, long_id, &b));
    EXPECT_EQ(1, kora_ble_dev_conn_busy());
    ble_dev_count_s n;
    ASSERT_EQ(0, kora_ble_dev_count(&n));
    EXPECT_EQ(1, n.waiting);
    EXPECT_EQ(3, n.total);
    // A state change to NONE only refreshes the time; connected marks the device bound and present.
    g_now_ms += 5000;
    ASSERT_EQ(0, kora_ble_conn_update_stat(long_id, BLE_CONN_NONE));
    c = entry(kMac);
    EXPECT_EQ(BLE_CONN_WAITING, c.conn_stat);
    ASSERT_EQ(0, kora_ble_conn_update_stat(long_id, BLE_CONN_CONNECTED));
    c = entry(kMac);
    EXPECT_EQ(2, c.presence);
    EXPECT_EQ(1, c.si.bond);
    EXPECT_EQ(0, kora_ble_dev_handle_reset(long_id));
    EXPECT_EQ(-6, kora_ble_dev_handle_reset("nobody"));
    EXPECT_EQ(0, kora_ble_dev_op(BLE_DEV_OP_DEL, long_id, nullptr));
    EXPECT_EQ(2, kora_ble_dev_count_all());
}

} // namespace
