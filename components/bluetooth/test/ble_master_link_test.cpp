// The central's link manager: connect requests, keys, the gateway's disconnect, the packet size,
// and the device-information and pairing requests as the Python kit device opens them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ble_master.h"
#include "core_standin.h"
#include "kora_bt_gw_svc.h"
#include "ble_peer_util.h"
#include "uni_time.h"

namespace {

using namespace blepeer;

uint64_t g_now_ms = 1000000;
uint64_t test_clock() { return g_now_ms; }

int g_ability_off;
void ability_off(uint32_t mask) { g_ability_off += (int)mask; }
const uint8_t kBeacon[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                             0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
int beacon(uint8_t *buf, uint32_t len)
{
    if (len < 16)
        return -2;
    memcpy(buf, kBeacon, 16);
    return 0;
}

class BleLink : public testing::Test {
protected:
    void SetUp() override
    {
        uni_time_set_ms_clock(test_clock);
        g_get_cmd = 0; // no NCP host: the radio refuses at once
        ble_master_reset();
        ble_master_task_manual(1); // the tests run the worker's cycle themselves
        ble_master_cbs c{};
        c.ability_off_cb = ability_off;
        ASSERT_EQ(0, kora_ble_master_start(&c));
        ble_master_owner_ops o{};
        o.beacon_key_get = beacon;
        ble_master_owner_set(&o);
        g_ability_off = 0;
    }
    void TearDown() override
    {
        ble_master_reset();
        ble_master_owner_set(nullptr);
        ble_master_cbs_install(nullptr);
        uni_time_set_ms_clock(nullptr);
    }
    static ble_master_scan_info info(uint8_t ver, uint8_t bond, bool second)
    {
        ble_master_scan_info si;
        memset(&si, 0, sizeof(si));
        si.version = ver;
        si.bond = bond;
        si.adv_flags = 0x50;
        memcpy(si.uuid, "uuid0123456789ab", 16);
        memcpy(si.pid, "product1", 8);
        memcpy(si.login_key, "LoginKey16bytes!", 16);
        if (second)
            memcpy(si.second_key, "SecKeySecKeySecK", 16);
        memcpy(si.virt_id, "vdevo1234567890abcdefg", 22);
        for (int i = 0; i < 16; i++) {
            si.conn_key[i] = (uint8_t)(0x10 + i);
            si.conn_iv[i] = (uint8_t)(0xA0 + i);
        }
        return si;
    }
};

const uint8_t kMac[6] = {0xDC, 0x23, 0x4D, 0, 0, 1};
const uint16_t kHandles[8] = {0x10, 0x12, 0xFFFF, 0x13, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

TEST_F(BleLink, ConnectRequests)
{
    ble_master_scan_info si = info(3, 0, false);
    EXPECT_EQ(-1, kora_ble_master_dev_add(kMac, &si, 0, kHandles)); // no max_link yet
    EXPECT_EQ(0, kora_ble_master_dev_exist(kMac));
    kora_ble_master_max_link_set(1);
    ASSERT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, kHandles));
    ble_link_node c;
    ASSERT_EQ(0, kora_ble_master_node_copy(kMac, &c));
    EXPECT_EQ((uint32_t)BLE_LINK_START, c.stat);
    EXPECT_EQ(1u, c.link_kind);
    EXPECT_EQ(1u, c.addr_type);
    EXPECT_EQ(20, c.mtu_size);
    EXPECT_EQ(BLE_MASTER_NO_HANDLE, c.conn_handle);
    EXPECT_EQ("4c6f67696e4b" + std::string(20, '0'), hex(c.sec->login_key, 16)); // 6 bytes without a second key
    EXPECT_EQ(0, c.sec->sec_key[0]);
    EXPECT_EQ(1, kora_ble_master_connecting());
    // A second request for the same MAC changes nothing; another MAC finds the list full.
    ble_master_scan_info other = info(5, 1, true);
    EXPECT_EQ(0, kora_ble_master_dev_add(kMac, &other, 0, kHandles));
    ASSERT_EQ(0, kora_ble_master_node_copy(kMac, &c));
    EXPECT_EQ(3, c.ble_ver);
    const uint8_t mac2[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(-1, kora_ble_master_dev_add(mac2, &other, 0, kHandles));
    kora_ble_master_max_link_set(2);
    ASSERT_EQ(0, kora_ble_master_dev_add(mac2, &other, 0, kHandles));
    ASSERT_EQ(0, kora_ble_master_node_copy(mac2, &c));
    EXPECT_EQ(hex((const uint8_t *)"LoginKey16bytes!", 16), hex(c.sec->login_key, 16));
    EXPECT_EQ(hex((const uint8_t *)"SecKeySecKeySecK", 16), hex(c.sec->sec_key, 16));
    EXPECT_EQ(0, c.mtu_size);
    EXPECT_EQ(-2, kora_ble_master_dev_add(nullptr, &si, 0, kHandles));
    EXPECT_EQ(0, kora_ble_master_dev_del(mac2));
    EXPECT_EQ(-6, kora_ble_master_dev_del(mac2));
}

TEST_F(BleLink, LoginKeysAndIdText)
{
    kora_ble_master_max_link_set(2);
    ble_master_scan_info si = info(4, 0, false);
    ASSERT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, kHandles));
    ble_link_node *n = nullptr;
    ble_master_lock();
    kora_ble_master_node_get(kMac, &n);
    ble_master_stat_set(n, BLE_LINK_WAIT_PAIR);
    ble_master_unlock();
    const char *id30 = "abcdefghijklmnopqrstuvwxyz0123";
    const uint8_t lk[16] = {'K', 'e', 'y', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd'};
    EXPECT_EQ(-1, kora_ble_master_login_key_set(kMac, lk, nullptr, nullptr, id30));
    ble_link_node c;
    kora_ble_master_node_copy(kMac, &c);
    EXPECT_EQ(0, memcmp(c.sec->virt_id, id30, 22)); // 22 bytes, no terminating zero
    EXPECT_EQ(0, memcmp(c.sec->login_key, lk, 6));
    ble_master_lock();
    ble_master_stat_set(n, BLE_LINK_BIND_WAIT);
    ble_master_unlock();
    const uint8_t sk[16] = {'S', 'K'};
    EXPECT_EQ(0, kora_ble_master_login_key_set(kMac, lk, sk, (const uint8_t *)"sign", "vid"));
    kora_ble_master_node_copy(kMac, &c);
    EXPECT_EQ((uint32_t)BLE_LINK_PAIR, c.stat);
    EXPECT_EQ(0, memcmp(c.sec->login_key, lk, 16));
    EXPECT_EQ(0, memcmp(c.sec->sign4, "sign", 4));
    EXPECT_STREQ("vid", (const char *)c.sec->virt_id);
    const uint8_t none[6] = {9};
    EXPECT_EQ(-6, kora_ble_master_login_key_set(none, lk, nullptr, nullptr, "x"));
    EXPECT_EQ(-2, kora_ble_master_login_key_set(kMac, nullptr, nullptr, nullptr, "x"));
}

int g_done = 99;
void done(void *, int r) { g_done = r; }

TEST_F(BleLink, GatewayDisconnectByState)
{
    kora_ble_master_max_link_set(4);
    ble_master_scan_info si = info(3, 1, false);
    ASSERT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, kHandles));
    ble_link_node *n = nullptr;
    ble_master_lock();
    kora_ble_master_node_get(kMac, &n);
    ble_master_stat_set(n, BLE_LINK_WAIT_CONNECT);
    ble_master_unlock();
    EXPECT_EQ(1, kora_ble_master_wait_connect());
    EXPECT_EQ(-1, kora_ble_master_dev_disconnect(kMac, nullptr, done));
    EXPECT_EQ(-1, g_done);
    ble_master_lock();
    ble_master_stat_set(n, BLE_LINK_WAIT_CLOSE);
    ble_master_unlock();
    EXPECT_EQ(0, kora_ble_master_dev_disconnect(kMac, nullptr, done));
    EXPECT_EQ(0, g_done);
    ble_master_lock();
    ble_master_stat_set(n, BLE_LINK_SESSION_OPEN);
    ble_master_unlock();
    EXPECT_EQ(0, kora_ble_master_dev_disconnect(kMac, nullptr, done));
    ble_link_node c;
    kora_ble_master_node_copy(kMac, &c);
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, c.stat);
    EXPECT_EQ(1, c.local_disc);
    ble_master_lock();
    ble_master_stat_set(n, BLE_LINK_START);
    ble_master_unlock();
    EXPECT_EQ(-1, kora_ble_master_dev_disconnect(kMac, nullptr, done));
    EXPECT_EQ(-6, g_done);
    EXPECT_EQ(0, kora_ble_master_dev_exist(kMac));
    EXPECT_EQ(-6, kora_ble_master_dev_disconnect(kMac, nullptr, done));
    EXPECT_EQ(-6, g_done);
    EXPECT_STREQ("UNKNOW", kora_ble_master_stat_str(14));
    EXPECT_STREQ("CONN_WAIT_COMM", kora_ble_master_stat_str(13));
}

TEST_F(BleLink, PacketSizeAndInfoRequestWait)
{

    NEED_PEER();
    kora_ble_master_max_link_set(2);
    ble_master_scan_info si = info(4, 0, false);
    ASSERT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, kHandles));
    ble_link_node *n = nullptr;
    ble_master_lock();
    kora_ble_master_node_get(kMac, &n);
    n->conn_handle = 7;
    const uint8_t r6[6] = {1, 2, 3, 4, 5, 6};
    memcpy(n->sec->dev_rand, r6, 6);
    uint8_t buf[256];
    EXPECT_EQ(-1, ble_master_info_req_build(n, buf, sizeof(buf))); // starts the wait for the MTU
    g_now_ms += 2000;
    EXPECT_EQ(-1, ble_master_info_req_build(n, buf, sizeof(buf)));
    g_now_ms += 1000; // more than 2 s
    int len = ble_master_info_req_build(n, buf, sizeof(buf));
    ble_node_sec sec = *n->sec;
    ble_master_unlock();
    ASSERT_GT(len, 17);
    EXPECT_EQ(1, buf[0]); // not bound: mode 1, the connect key and IV
    std::string words = hex(sec.conn_key, 16) + " " + hex(sec.conn_iv, 16) + " " + hex(sec.info_key, 32) + " " +
                        hex(sec.dev_rand, 6) + " " + hex(sec.login_key, 16) + " " + std::to_string(sec.login_key_16) +
                        " " + std::to_string(sec.proto_ver) + " " + hex(sec.sec_key, 16) + " " +
                        hex(sec.secret_key_11, 16);
    auto ans = peer({"open 1 " + words + " " + hex(buf, len)});
    ASSERT_EQ(1u, ans.size());
    EXPECT_EQ("000000010000000000000002" "0014", ans[0].substr(0, 28)); // seq 1, command 0, size 20

    struct {
        uint32_t mesh;
        uint8_t ver;
        uint16_t mtu;
        uint16_t size;
    } rows[] = {{0, 4, 517, 244}, {0, 4, 100, 97}, {1, 3, 100, 97}, {0, 3, 23, 20}};
    for (auto &r : rows) {
        ble_master_lock();
        n->mesh_node = r.mesh;
        n->ble_ver = r.ver;
        ble_master_unlock();
        EXPECT_EQ(0, kora_ble_master_mtu_set(7, r.mtu));
        ble_link_node c;
        kora_ble_master_node_copy_by_handle(7, &c);
        EXPECT_EQ(r.size, c.mtu_size);
    }
    EXPECT_EQ(-6, kora_ble_master_mtu_set(8, 100));
    uint8_t mac[6];
    EXPECT_EQ(0, kora_ble_master_mac_get_by_handle(7, mac));
    EXPECT_EQ(0, memcmp(mac, kMac, 6));
}

TEST_F(BleLink, SecurePairingRequestOpensAtTheDevice)
{
    NEED_PEER();
    kora_ble_master_max_link_set(2);
    ble_master_scan_info si = info(5, 1, true);
    si.safe_enc_flag = si.safe_enc_use_flag = 1;
    ASSERT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, kHandles));
    ble_link_node *n = nullptr;
    ble_master_lock();
    kora_ble_master_node_get(kMac, &n);
    n->en_beacon_key = 1;
    memcpy(n->sec->sign4, "sgn4", 4);
    const uint8_t r6[6] = {6, 5, 4, 3, 2, 1};
    memcpy(n->sec->dev_rand, r6, 6);
    n->sec->login_key_16 = 1;
    uint8_t buf[256];
    int len = ble_master_pair_req_build(n, buf, sizeof(buf));
    ble_node_sec sec = *n->sec;
    ble_master_unlock();
    ASSERT_GT(len, 0);
    EXPECT_EQ(15, buf[0]);
    EXPECT_EQ(1, sec.sec_pair);
    EXPECT_EQ(hex(sec.gen_key, 16), hex(sec.session_key, 16));
    std::string words = hex(sec.conn_key, 16) + " " + hex(sec.conn_iv, 16) + " " + hex(sec.info_key, 32) + " " +
                        hex(sec.dev_rand, 6) + " " + hex(sec.login_key, 16) + " 1 " + std::to_string(sec.proto_ver) +
                        " " + hex(sec.sec_key, 16) + " " + hex(sec.secret_key_11, 16);
    auto ans = peer({"open 15 " + words + " " + hex(buf, len),
                     "pair sec_bk " + hex((const uint8_t *)sec.uuid, 16) + " " + hex(sec.login_key, 16) + " " +
                         hex(sec.virt_id, 22) + " " + hex(kBeacon, 16) + " " + hex(sec.sec_key, 16) + " " +
                         hex(sec.sign4, 4)});
    ASSERT_EQ(2u, ans.size());
    ASSERT_EQ(2 * (98 + 14), (int)ans[0].size());
    EXPECT_EQ("0001" "0062", ans[0].substr(16, 8)); // command 1, 98 bytes
    EXPECT_EQ(ans[1], ans[0].substr(24, 2 * 98));

    // Without the beacon key the request is not built.
    ble_master_owner_set(nullptr);
    ble_master_lock();
    EXPECT_EQ(0, ble_master_pair_req_build(n, buf, sizeof(buf)));
    ble_master_unlock();
}

TEST_F(BleLink, CloudState)
{
    kora_ble_master_cloud_stat_set(0);
    EXPECT_EQ(0, g_ability_off); // unchanged
    kora_ble_master_cloud_stat_set(1);
    EXPECT_EQ(0, kora_ble_master_cloud_check(0x40));
    kora_ble_master_cloud_stat_set(0);
    EXPECT_EQ(0x40, g_ability_off);
    EXPECT_EQ(-5, kora_ble_master_cloud_check(0x41));
    EXPECT_EQ(0, kora_ble_master_cloud_check(1));
}

struct Evt {
    uint8_t mac[6];
    uint32_t code, value;
};
std::vector<Evt> g_evts;
void link_evt(const uint8_t mac[6], uint32_t code, uint32_t value, const void *)
{
    Evt e;
    memcpy(e.mac, mac, 6);
    e.code = code;
    e.value = value;
    g_evts.push_back(e);
    // The callback may call back into the central: the list lock is not held.
    kora_ble_master_dev_exist(mac);
}

TEST_F(BleLink, ClearAllReportsEveryLinkOnce)
{
    ble_master_cbs c{};
    c.link_event_cb = link_evt;
    kora_ble_master_start(&c);
    g_evts.clear();
    kora_ble_master_clear_all(0x13);
    EXPECT_TRUE(g_evts.empty());
    kora_ble_master_max_link_set(3);
    ble_master_scan_info si = info(3, 1, false);
    const uint8_t m2[6] = {2, 2, 2, 2, 2, 2};
    ASSERT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, kHandles));
    ASSERT_EQ(0, kora_ble_master_dev_add(m2, &si, 0, kHandles));
    ble_link_node *n = nullptr;
    ble_master_lock();
    kora_ble_master_node_get(kMac, &n);
    ble_master_stat_set(n, BLE_LINK_SESSION_OPEN);
    n->local_disc = 1;
    ble_master_unlock();
    kora_ble_master_clear_all(0x13);
    ASSERT_EQ(2u, g_evts.size());
    EXPECT_EQ(0, memcmp(g_evts[0].mac, kMac, 6));
    EXPECT_EQ((uint32_t)BLE_MASTER_EVT_DISCONNECTED, g_evts[0].code);
    EXPECT_EQ(0x30013u, g_evts[0].value);
    EXPECT_EQ(0x13u, g_evts[1].value);
    EXPECT_EQ(0, kora_ble_master_dev_exist(kMac));
    EXPECT_EQ(0, kora_ble_master_dev_exist(m2));
    // The list is empty and counted down: two more fit again.
    EXPECT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, kHandles));
}

TEST_F(BleLink, ProxySet)
{
    kora_ble_master_max_link_set(2);
    ble_master_scan_info si = info(3, 1, false);
    ASSERT_EQ(0, kora_ble_master_dev_add(kMac, &si, 1, kHandles)); // a direct link
    ble_link_node *n = nullptr;
    ble_master_lock();
    kora_ble_master_node_get(kMac, &n);
    ble_master_stat_set(n, BLE_LINK_SESSION_OPEN);
    ble_master_unlock();
    EXPECT_EQ(-1, kora_ble_master_proxy_set(kMac, 5));
    const uint16_t proxy[8] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x20, 0x22, 0xFFFF, 0xFFFF};
    const uint8_t m2[6] = {3, 3, 3, 3, 3, 3};
    ASSERT_EQ(0, kora_ble_master_dev_add(m2, &si, 1, proxy));
    ble_master_lock();
    kora_ble_master_node_get(m2, &n);
    EXPECT_EQ(2u, n->link_kind);
    ble_master_stat_set(n, BLE_LINK_SESSION_OPEN);
    ble_master_unlock();
    EXPECT_EQ(-4, kora_ble_master_proxy_set(m2, 5)); // the mesh port does not support it
    const uint8_t none[6] = {7};
    EXPECT_EQ(-6, kora_ble_master_proxy_set(none, 5));
    EXPECT_EQ(-2, kora_ble_master_proxy_set(nullptr, 5));
}

int walk_devs(kora_bt_subdev_walk_cb cb, void *arg)
{
    kora_bt_subdev_info a{}, b{}, c{};
    strcpy(a.id, "wrongtype");
    a.tp = 1;
    a.sub_tp = 0;
    strcpy(a.sm_mac, "DC234D000001");
    strcpy(b.id, "other");
    b.tp = b.sub_tp = 1;
    strcpy(b.sm_mac, "AABBCCDDEEFF");
    strcpy(c.id, "right");
    c.tp = c.sub_tp = 1;
    strcpy(c.sm_mac, "DC234D000001");
    for (auto *d : {&a, &b, &c})
        if (int r = cb(d, arg))
            return r;
    return 0;
}

TEST_F(BleLink, BoundDeviceLookup)
{
    kora_bt_gw_svc_set_subdev(nullptr, walk_devs, nullptr);
    kora_bt_subdev_info out{};
    ASSERT_EQ(0, kora_ble_master_bound_dev_find(kMac, &out));
    EXPECT_STREQ("right", out.id);
    const uint8_t none[6] = {1};
    EXPECT_EQ(-6, kora_ble_master_bound_dev_find(none, &out));
    EXPECT_EQ(-6, kora_ble_master_bound_dev_find(nullptr, &out));
    kora_bt_gw_svc_set_subdev(nullptr, nullptr, nullptr);
}

pal_ble_peer ev_peer(const uint8_t mac[6], uint16_t conn, const uint16_t h[8])
{
    pal_ble_peer p;
    memset(&p, 0, sizeof(p));
    p.conn_handle = conn;
    uint16_t *slots[] = {&p.write_handle, &p.notify_handle, &p.read_handle, &p.cccd_handle,
                         &p.h_2b12,       &p.h_2add,        &p.h_2a26,      &p.spare};
    for (int i = 0; i < 8; i++)
        *slots[i] = h ? h[i] : 0xFFFF;
    memcpy(p.addr, mac, 6);
    p.addr_type = 1;
    return p;
}

uint32_t g_ver;
void ver_cb(const uint8_t *, uint32_t v, const uint8_t *) { g_ver = v; }

class BleConn : public BleLink {
protected:
    void SetUp() override
    {
        BleLink::SetUp();
        ble_master_cbs c{};
        c.link_event_cb = link_evt;
        c.version_update_cb = ver_cb;
        kora_ble_master_start(&c);
        kora_ble_master_max_link_set(4);
        g_evts.clear();
    }
    ble_link_node *add(const uint8_t mac[6], const uint16_t *handles, uint32_t stat, uint32_t mesh = 0,
                       uint8_t ver = 4)
    {
        ble_master_scan_info si = info(ver, 1, false);
        EXPECT_EQ(0, kora_ble_master_dev_add(mac, &si, mesh, handles));
        ble_link_node *n = nullptr;
        ble_master_lock();
        kora_ble_master_node_get(mac, &n);
        ble_master_stat_set(n, stat);
        ble_master_unlock();
        return n;
    }
    uint32_t stat_of(const uint8_t mac[6])
    {
        ble_link_node c;
        return kora_ble_master_node_copy(mac, &c) == 0 ? c.stat : 0xFF;
    }
};

TEST_F(BleConn, ConnectAndDiscovery)
{
    const uint8_t m1[6] = {1, 1, 1, 1, 1, 1}, m2[6] = {2, 2, 2, 2, 2, 2}, m3[6] = {3, 3, 3, 3, 3, 3};
    add(m1, kHandles, BLE_LINK_WAIT_CONNECT);
    add(m2, nullptr, BLE_LINK_WAIT_CONNECT);
    add(m3, kHandles, BLE_LINK_WAIT_CLOSE);
    pal_ble_peer e1 = ev_peer(m1, 5, nullptr), e2 = ev_peer(m2, 6, nullptr), e3 = ev_peer(m3, 7, nullptr);
    EXPECT_EQ(0, kora_ble_master_gatt_event_handle(&e1, 0, 0, 0));
    EXPECT_EQ((uint32_t)BLE_LINK_CONN_WAIT_COMM, stat_of(m1));
    EXPECT_EQ(0, kora_ble_master_gatt_event_handle(&e2, 0, 0, 0));
    ble_link_node c;
    kora_ble_master_node_copy(m2, &c);
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CONNECT, c.stat); // waits for the discovery
    EXPECT_EQ(6u, c.conn_handle);
    EXPECT_EQ(1u, c.addr_type);
    EXPECT_EQ(0, kora_ble_master_gatt_event_handle(&e3, 0, 0, 0));
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, stat_of(m3));
    ASSERT_EQ(3u, g_evts.size());
    EXPECT_EQ((uint32_t)BLE_MASTER_EVT_CONNECTED, g_evts[0].code);

    // Discovery that finds only the proxy write characteristic.
    const uint16_t proxy[8] = {0xFFFF, 0x21, 0xFFFF, 0x23, 0x30, 0x32, 0xFFFF, 0xFFFF};
    pal_ble_peer d2 = ev_peer(m2, 6, proxy);
    EXPECT_EQ(0, kora_ble_master_gatt_event_handle(&d2, 3, 0, 0));
    kora_ble_master_node_copy(m2, &c);
    EXPECT_EQ(2u, c.link_kind);
    EXPECT_EQ((uint32_t)BLE_LINK_CONN_WAIT_COMM, c.stat);
    // Discovery that finds neither: the link is closed and reported as failed.
    const uint8_t m4[6] = {4, 4, 4, 4, 4, 4};
    add(m4, nullptr, BLE_LINK_WAIT_CONNECT);
    pal_ble_peer d4 = ev_peer(m4, 8, nullptr);
    g_evts.clear();
    EXPECT_EQ(-1, kora_ble_master_gatt_event_handle(&d4, 3, 0, 0));
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, stat_of(m4));
    ASSERT_EQ(1u, g_evts.size());
    EXPECT_EQ((uint32_t)BLE_MASTER_EVT_CONN_FAILED, g_evts[0].code);
    // A failed connect removes the node and reports the radio's status.
    g_evts.clear();
    EXPECT_EQ(-1, kora_ble_master_gatt_event_handle(&e1, 0, -1, 0x3E));
    EXPECT_EQ(0, kora_ble_master_dev_exist(m1));
    ASSERT_EQ(1u, g_evts.size());
    EXPECT_EQ((uint32_t)BLE_MASTER_EVT_DISCONNECTED, g_evts[0].code);
    EXPECT_EQ(0x3Eu, g_evts[0].value);
    // Events for a MAC without a node.
    const uint8_t none[6] = {9, 9, 9, 9, 9, 9};
    pal_ble_peer en = ev_peer(none, 9, nullptr);
    EXPECT_EQ(-6, kora_ble_master_gatt_event_handle(&en, 0, 0, 0));
    EXPECT_EQ(-6, kora_ble_master_gatt_event_handle(&en, 0, -1, 0));
}

TEST_F(BleConn, DisconnectionValues)
{
    const uint8_t m1[6] = {1, 1, 1, 1, 1, 1}, m2[6] = {2, 2, 2, 2, 2, 2};
    ble_link_node *n1 = add(m1, kHandles, BLE_LINK_SESSION_OPEN);
    ble_link_node *n2 = add(m2, kHandles, BLE_LINK_SESSION_OPEN);
    ble_master_lock();
    n1->conn_handle = 5;
    n2->conn_handle = 6;
    ble_master_unlock();
    pal_ble_peer e1 = ev_peer(m1, 5, nullptr), e2 = ev_peer(m2, 6, nullptr);
    EXPECT_EQ(0, kora_ble_master_gatt_event_handle(&e1, 1, 0, 0x13));
    EXPECT_EQ(0, kora_ble_master_dev_disconnect(m2, nullptr, nullptr));
    EXPECT_EQ(0, kora_ble_master_gatt_event_handle(&e2, 1, 0, 0x13));
    ASSERT_EQ(2u, g_evts.size());
    EXPECT_EQ(0x20013u, g_evts[0].value);
    EXPECT_EQ(0x10013u, g_evts[1].value); // WAIT_CLOSE after the gateway's disconnect
    // Handle 0xFFFE: every link at once, whatever else the event holds.
    add(m1, kHandles, BLE_LINK_PAIR);
    add(m2, kHandles, BLE_LINK_START);
    g_evts.clear();
    const uint8_t junk[6] = {7, 7, 7, 7, 7, 7};
    pal_ble_peer all = ev_peer(junk, 0xFFFE, nullptr);
    EXPECT_EQ(0, kora_ble_master_gatt_event_handle(&all, 1, -5, 0x08));
    EXPECT_EQ(2u, g_evts.size());
    EXPECT_EQ(0, kora_ble_master_dev_exist(m1));
    EXPECT_EQ(0, kora_ble_master_dev_exist(m2));
}

TEST_F(BleConn, MeshFirmwareRevision)
{
    const uint8_t m1[6] = {1, 1, 1, 1, 1, 1};
    const uint16_t h[8] = {0x10, 0x12, 0xFFFF, 0x13, 0xFFFF, 0xFFFF, 0x40, 0xFFFF};
    ble_link_node *n = add(m1, h, BLE_LINK_MESH_VER_WAIT, 1);
    ble_master_lock();
    n->conn_handle = 5;
    ble_master_unlock();
    EXPECT_EQ(-1, kora_ble_master_read_rsp_handle(5, 0x41, (const uint8_t *)"1.12", 4));
    EXPECT_EQ(-6, kora_ble_master_read_rsp_handle(6, 0x40, (const uint8_t *)"1.12", 4));
    EXPECT_EQ(0, kora_ble_master_read_rsp_handle(5, 0x40, (const uint8_t *)"1.12", 4));
    EXPECT_EQ(0x0102u, g_ver);
    EXPECT_EQ((uint32_t)BLE_LINK_CONN_WAIT_COMM, stat_of(m1));
    ASSERT_EQ(1u, g_evts.size());
    EXPECT_EQ((uint32_t)BLE_MASTER_EVT_SESSION_OPEN, g_evts[0].code);
    EXPECT_EQ(-1, kora_ble_master_read_rsp_handle(5, 0x40, (const uint8_t *)"1.02", 4)); // not waiting now
    ble_master_lock();
    ble_master_stat_set(n, BLE_LINK_MESH_VER_WAIT);
    ble_master_unlock();
    EXPECT_EQ(-1, kora_ble_master_read_rsp_handle(5, 0x40, (const uint8_t *)"1.", 2));
    EXPECT_EQ(0, kora_ble_master_read_rsp_handle(5, 0x40, (const uint8_t *)"1.02", 4));
    EXPECT_EQ(0x0002u, g_ver);
}

Bytes plain_frame(uint32_t seq, uint16_t cmd, const Bytes &data)
{
    uint8_t h[12];
    qx_blep_head_set(h, seq, 0, cmd, (uint16_t)data.size());
    Bytes f(data.size() + 14);
    uint32_t n = (uint32_t)f.size();
    qx_blep_pack_data(h, f.data(), &n, data.data(), (uint32_t)data.size());
    return f;
}

struct Rx {
    uint16_t cmd = 0;
    Bytes data;
    int calls = 0;
};
Rx g_rx;
void rx_cb(const uint8_t *, uint16_t cmd, uint32_t, uint32_t, const uint8_t *d, uint32_t len)
{
    g_rx.cmd = cmd;
    g_rx.data.assign(d, d + len);
    g_rx.calls++;
}

class BleRx : public BleConn {
protected:
    void SetUp() override
    {
        BleConn::SetUp();
        ble_master_cbs c{};
        c.link_event_cb = link_evt;
        c.data_recv_cb = rx_cb;
        kora_ble_master_start(&c);
        g_rx = Rx{};
    }
    // The device seals a frame under the key; the notification goes through the link's receive path.
    int deliver(ble_link_node *n, const uint8_t key[16], uint8_t mode, const Bytes &frame)
    {
        auto ans = peer({"seal " + hex(key, 16) + " 41424344454647484950515253545556 " + std::to_string(mode) + " " +
                         hex(frame)});
        EXPECT_EQ(1u, ans.size());
        if (ans.size() != 1)
            return -100;
        Bytes enc = unhex(ans[0]);
        qx_blep_subpkg st{};
        int r = 0, rr;
        do {
            rr = qx_blep_subpkg_encode(&st, 2, enc.data(), (uint32_t)enc.size(), 20);
            ble_master_rx_evt ev = {(uint16_t)n->conn_handle, n->char_handles[1]};
            r = kora_ble_master_rx_handle(&ev, st.pkt, st.pkt_len);
        } while (rr == 3);
        return r;
    }
};

TEST_F(BleRx, DeviceInformationAnswer)
{
    NEED_PEER();
    const uint8_t m1[6] = {1, 1, 1, 1, 1, 1};
    ble_link_node *n = add(m1, kHandles, BLE_LINK_WAIT_GET_INFO, 0, 5);
    ble_master_lock();
    n->conn_handle = 5;
    n->bound = 1;
    for (int i = 0; i < 16; i++)
        n->sec->gen_key[i] = (uint8_t)(0x70 + i);
    uint8_t key[16];
    memcpy(key, n->sec->gen_key, 16);
    ble_master_unlock();
    Bytes info(88, 0);
    info[0] = 0x01, info[1] = 0x02, info[2] = 5, info[3] = 0, info[4] = 0x02 | 0x10;
    for (int i = 0; i < 6; i++)
        info[6 + i] = (uint8_t)(0xD0 + i);
    info[77] = 1, info[78] = 2, info[79] = 3, info[85] = 9;
    ASSERT_EQ(0, deliver(n, key, 4, plain_frame(1, 0x0000, info)));
    ble_link_node c;
    kora_ble_master_node_copy(m1, &c);
    EXPECT_EQ((uint32_t)BLE_LINK_GET_LOGIN_KEY, c.stat); // bound, flag bit 3 clear: no handshake
    EXPECT_EQ(0, c.advc_enc);
    EXPECT_EQ(1, c.en_beacon_key);
    EXPECT_EQ(0x0102u, c.sec->soft_ver);
    EXPECT_EQ(0x0500, c.sec->proto_ver);
    EXPECT_EQ("d0d1d2d3d4d5", hex(c.sec->dev_rand, 6));
    EXPECT_EQ(9, c.sec->extra_ver[0]);
    // Flags 0x0A on a bound device: the handshake starts at GET_CERT_1 and the state stays.
    ble_master_lock();
    ble_master_stat_set(n, BLE_LINK_WAIT_GET_INFO);
    ble_master_unlock();
    info[4] = 0x0A;
    ASSERT_EQ(0, deliver(n, key, 4, plain_frame(2, 0x0000, info)));
    kora_ble_master_node_copy(m1, &c);
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_GET_INFO, c.stat);
    EXPECT_EQ(1, c.advc_enc);
    EXPECT_EQ(1u, c.advc_enc_stat);
    // Certificate answers: a 100-byte second answer keeps no certificate; a 64-byte third waits.
    Bytes c2(100, 0);
    ASSERT_EQ(0, deliver(n, key, 4, plain_frame(3, 0x0016, c2)));
    kora_ble_master_node_copy(m1, &c);
    EXPECT_EQ(5u, c.advc_enc_stat);
    EXPECT_EQ(nullptr, c.sec->dev_cert);
    ASSERT_EQ(0, deliver(n, key, 4, plain_frame(4, 0x0017, Bytes(64, 0))));
    kora_ble_master_node_copy(m1, &c);
    EXPECT_EQ(5u, c.advc_enc_stat);
    Bytes c3(65, 0x33);
    c3[0] = 0;
    ASSERT_EQ(0, deliver(n, key, 4, plain_frame(5, 0x0017, c3)));
    kora_ble_master_node_copy(m1, &c);
    EXPECT_EQ(7u, c.advc_enc_stat);
    ASSERT_NE(nullptr, c.sec->enc_rand);
    EXPECT_EQ(0x33, c.sec->enc_rand[63]);
    // Wrong key: dropped, state kept.
    uint8_t wrong[16] = {0};
    EXPECT_NE(0, deliver(n, wrong, 4, plain_frame(6, 0x0000, info)));
    // Another handle than the notify characteristic.
    ble_master_rx_evt ev = {5, 0x99};
    uint8_t b[4] = {0};
    EXPECT_EQ(-1, kora_ble_master_rx_handle(&ev, b, 4));
    ble_master_rx_evt none = {77, 0x12};
    EXPECT_EQ(-6, kora_ble_master_rx_handle(&none, b, 4));
}

TEST_F(BleRx, PairingAnswerAndSessionData)
{
    NEED_PEER();
    const uint8_t m1[6] = {1, 1, 1, 1, 1, 1};
    ble_link_node *n = add(m1, kHandles, BLE_LINK_WAIT_PAIR, 0, 4);
    ble_master_lock();
    n->conn_handle = 5;
    n->bound = 0;
    for (int i = 0; i < 16; i++) {
        n->sec->gen_key[i] = (uint8_t)(0x20 + i);
        n->sec->session_key[i] = (uint8_t)(0x40 + i);
    }
    uint8_t gk[16], sk[16];
    memcpy(gk, n->sec->gen_key, 16);
    memcpy(sk, n->sec->session_key, 16);
    ble_master_unlock();
    g_evts.clear();
    ASSERT_EQ(0, deliver(n, gk, 2, plain_frame(1, 0x0001, {0})));
    EXPECT_EQ((uint32_t)BLE_LINK_SESSION_OPEN, stat_of(m1));
    ASSERT_EQ(1u, g_evts.size());
    EXPECT_EQ((uint32_t)BLE_MASTER_EVT_SESSION_NEW, g_evts[0].code);
    // A session frame from the device, mode 5 under the session key, to the owner.
    Bytes dp = {0x01, 0x01, 0x00, 0x01, 0x01};
    ASSERT_EQ(0, deliver(n, sk, 5, plain_frame(2, 0x8002, dp)));
    EXPECT_EQ(1, g_rx.calls);
    EXPECT_EQ(0x8002, g_rx.cmd);
    EXPECT_EQ(hex(dp), hex(g_rx.data));
    // In CONN_WAIT_COMM a frame is not opened and counts as command 0.
    ble_master_lock();
    ble_master_stat_set(n, BLE_LINK_CONN_WAIT_COMM);
    ble_master_unlock();
    EXPECT_EQ(0, deliver(n, sk, 5, plain_frame(3, 0x8002, dp)));
    EXPECT_EQ(1, g_rx.calls);
}

TEST_F(BleRx, SendPathsRefuse)
{
    const uint8_t m1[6] = {1, 1, 1, 1, 1, 1};
    ble_link_node *n = add(m1, kHandles, BLE_LINK_SESSION_OPEN, 0, 4);
    uint8_t f[4] = {1, 2, 3, 4};
    EXPECT_EQ(-2, kora_ble_send_data(nullptr, f, 4, 0));
    EXPECT_EQ(-2, kora_ble_send_data(n, f, 0, 0));
    EXPECT_EQ(-1, kora_ble_send_data(n, f, 4, 0)); // no radio: the write fails
    Bytes big(2003, 0);
    EXPECT_EQ(-1, kora_ble_master_data_send(m1, 0, 2, big.data(), (uint32_t)big.size(), nullptr));
    const uint8_t none[6] = {9};
    EXPECT_EQ(-6, kora_ble_master_data_send(none, 0, 2, f, 4, nullptr));
    EXPECT_EQ(-2, kora_ble_master_data_send(nullptr, 0, 2, f, 4, nullptr));
    EXPECT_EQ(-6, kora_master_dev_info_set(none));
}

} // namespace

namespace {

// The worker's cycle on the driven clock; the radio refuses every call (no NCP host).
int g_login_rc;
std::vector<std::string> g_login_reqs;
int login_req(const uint8_t *, const uint8_t *req)
{
    g_login_reqs.push_back(hex(req, 40));
    return g_login_rc;
}

class BleTask : public BleConn {
protected:
    void SetUp() override
    {
        BleConn::SetUp();
        g_login_rc = 0;
        g_login_reqs.clear();
    }
    // Runs one cycle after moving the clock on by ms.
    void cycle(uint64_t ms = 0)
    {
        g_now_ms += ms;
        ble_master_task_cycle();
    }
    // One cycle a second until the node's state changes or limit seconds have passed; the seconds
    // taken.
    int seconds_until_change(const uint8_t mac[6], int limit)
    {
        uint32_t st = stat_of(mac);
        for (int s = 1; s <= limit; s++) {
            cycle(1000);
            if (stat_of(mac) != st)
                return s;
        }
        return -1;
    }
    void set(ble_link_node *n, uint32_t stat, uint32_t handle)
    {
        ble_master_lock();
        ble_master_stat_set(n, stat);
        n->conn_handle = handle;
        ble_master_unlock();
    }
    std::vector<uint32_t> codes()
    {
        std::vector<uint32_t> r;
        for (auto &e : g_evts)
            r.push_back(e.code);
        return r;
    }
};

const uint8_t kM1[6] = {1, 1, 1, 1, 1, 1}, kM2[6] = {2, 2, 2, 2, 2, 2};
using V = std::vector<uint32_t>;

TEST_F(BleTask, ConnectStarterOneAtATime)
{
    add(kM1, kHandles, BLE_LINK_WAIT_CONNECT);
    add(kM2, nullptr, BLE_LINK_START);
    cycle(15);
    EXPECT_EQ((uint32_t)BLE_LINK_START, stat_of(kM2)); // waits while another connects
    EXPECT_TRUE(g_evts.empty());
    ASSERT_EQ(0, kora_ble_master_dev_del(kM1));
    // The refused connect call removes the node with the disconnection event, never a link.
    cycle(15);
    EXPECT_EQ(0, kora_ble_master_dev_exist(kM2));
    ASSERT_EQ(1u, g_evts.size());
    EXPECT_EQ((uint32_t)BLE_MASTER_EVT_DISCONNECTED, g_evts[0].code);
    EXPECT_EQ(0, memcmp(g_evts[0].mac, kM2, 6));
    EXPECT_EQ(0u, g_evts[0].value);
}

TEST_F(BleTask, WaitConnectLimits)
{
    struct {
        uint8_t conn_timeout;
        uint32_t handle;
        int seconds;
        V evts;
        uint32_t after;
    } rows[] = {
        {0, BLE_MASTER_NO_HANDLE, 11, {BLE_MASTER_EVT_DISCONNECTED}, 0xFF},
        {20, BLE_MASTER_NO_HANDLE, 22, {BLE_MASTER_EVT_DISCONNECTED}, 0xFF},
        {0, 5, 11, {BLE_MASTER_EVT_CONN_FAILED}, BLE_LINK_WAIT_CLOSE},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.conn_timeout);
        g_evts.clear();
        kora_ble_master_conn_timeout_set(r.conn_timeout);
        cycle(1000); // the sweep's second starts with the node
        ble_link_node *n = add(kM1, kHandles, BLE_LINK_WAIT_CONNECT);
        set(n, BLE_LINK_WAIT_CONNECT, r.handle);
        EXPECT_EQ(r.seconds, seconds_until_change(kM1, 30));
        EXPECT_EQ(r.evts, codes());
        EXPECT_EQ(r.after, stat_of(kM1));
        kora_ble_master_dev_del(kM1);
    }
}

TEST_F(BleTask, StepTimeOutsCloseTheLinkThenItsWait)
{
    // Bound devices wait 5 s per step, others 8 s; then 5 s for the disconnection.
    struct {
        uint32_t stat;
        uint8_t bond;
        int seconds;
    } rows[] = {{BLE_LINK_WAIT_PAIR, 1, 6},     {BLE_LINK_WAIT_PAIR, 0, 9}, {BLE_LINK_WAIT_GET_INFO, 0, 9},
                {BLE_LINK_MESH_VER_WAIT, 1, 6}, {BLE_LINK_SESSION_OPEN, 1, -1}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.stat);
        g_evts.clear();
        cycle(1000);
        ble_master_scan_info si = info(4, r.bond, false);
        ASSERT_EQ(0, kora_ble_master_dev_add(kM1, &si, 0, kHandles));
        ble_link_node *n = nullptr;
        ble_master_lock();
        kora_ble_master_node_get(kM1, &n);
        ble_master_unlock();
        set(n, r.stat, 5);
        EXPECT_EQ(r.seconds, seconds_until_change(kM1, 12));
        if (r.seconds < 0) {
            EXPECT_TRUE(g_evts.empty());
            kora_ble_master_dev_del(kM1);
            continue;
        }
        EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, stat_of(kM1));
        EXPECT_EQ(V{BLE_MASTER_EVT_CONN_FAILED}, codes());
        EXPECT_EQ(6, seconds_until_change(kM1, 12)); // the disconnection event never came
        EXPECT_EQ(0xFFu, stat_of(kM1));
        EXPECT_EQ((V{BLE_MASTER_EVT_CONN_FAILED, BLE_MASTER_EVT_DISCONNECTED}), codes());
    }
}

TEST_F(BleTask, BindWait)
{
    ble_link_node *up = add(kM1, kHandles, BLE_LINK_BIND_WAIT);
    set(up, BLE_LINK_BIND_WAIT, 5);
    EXPECT_EQ(16, seconds_until_change(kM1, 20));
    EXPECT_EQ(V{BLE_MASTER_EVT_CONN_FAILED}, codes());
    kora_ble_master_dev_del(kM1);
    g_evts.clear();
    // Without a link: closed silently, removed when the close wait runs out.
    add(kM2, kHandles, BLE_LINK_BIND_WAIT);
    EXPECT_EQ(16, seconds_until_change(kM2, 20));
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, stat_of(kM2));
    EXPECT_TRUE(g_evts.empty());
    EXPECT_EQ(6, seconds_until_change(kM2, 10));
    EXPECT_EQ(V{BLE_MASTER_EVT_DISCONNECTED}, codes());
}

TEST_F(BleTask, LoginKeyStep)
{
    // A bound mesh node opens its session at once with the mode-5 key.
    ble_link_node *m = add(kM1, kHandles, BLE_LINK_GET_LOGIN_KEY, 1);
    ble_master_lock();
    const uint8_t r6[6] = {1, 2, 3, 4, 5, 6};
    memcpy(m->sec->dev_rand, r6, 6);
    ble_master_unlock();
    cycle(15);
    EXPECT_EQ((uint32_t)BLE_LINK_SESSION_OPEN, stat_of(kM1));
    EXPECT_EQ(V{BLE_MASTER_EVT_SESSION_OPEN}, codes());
    ble_node_sec expect = *m->sec;
    ASSERT_EQ(1, qx_blep_gen_key(5, &expect));
    EXPECT_EQ(0, memcmp(expect.gen_key, m->sec->session_key, 16));
    kora_ble_master_dev_del(kM1);

    add(kM1, kHandles, BLE_LINK_GET_LOGIN_KEY); // bound: the next pass pairs
    cycle(15);
    EXPECT_EQ((uint32_t)BLE_LINK_PAIR, stat_of(kM1));
    kora_ble_master_dev_del(kM1);

    // Not bound: the owner is asked with the uuid and pid record, or the link fails.
    ble_master_cbs c{};
    c.link_event_cb = link_evt;
    c.login_key_req_cb = login_req;
    kora_ble_master_start(&c);
    struct {
        int rc;
        bool cb;
        uint32_t after;
        V evts;
    } rows[] = {{0, true, BLE_LINK_BIND_WAIT, {}},
                {-1, true, BLE_LINK_WAIT_CLOSE, {BLE_MASTER_EVT_CONN_FAILED}},
                {0, false, BLE_LINK_WAIT_CLOSE, {BLE_MASTER_EVT_CONN_FAILED}}};
    for (auto &r : rows) {
        g_evts.clear();
        g_login_reqs.clear();
        g_login_rc = r.rc;
        c.login_key_req_cb = r.cb ? login_req : nullptr;
        kora_ble_master_start(&c);
        ble_master_scan_info si = info(4, 0, false);
        ASSERT_EQ(0, kora_ble_master_dev_add(kM2, &si, 0, kHandles));
        ble_link_node *n = nullptr;
        ble_master_lock();
        kora_ble_master_node_get(kM2, &n);
        ble_master_unlock();
        set(n, BLE_LINK_GET_LOGIN_KEY, 5);
        cycle(15);
        EXPECT_EQ(r.after, stat_of(kM2));
        EXPECT_EQ(r.evts, codes());
        if (r.cb) {
            ASSERT_EQ(1u, g_login_reqs.size());
            EXPECT_EQ(hex((const uint8_t *)"uuid0123456789ab", 16) + std::string(20, '0') +
                          hex((const uint8_t *)"product1", 8) + std::string(12, '0'),
                      g_login_reqs[0]);
        }
        kora_ble_master_dev_del(kM2);
    }
}

TEST_F(BleTask, CommWaitThenInfoRequest)
{
    ble_link_node *n = add(kM1, kHandles, BLE_LINK_CONN_WAIT_COMM, 0, 4);
    set(n, BLE_LINK_CONN_WAIT_COMM, 5);
    cycle(100);
    EXPECT_EQ((uint32_t)BLE_LINK_CONN_WAIT_COMM, stat_of(kM1));
    cycle(1); // more than 100 ms: the request waits for the packet size
    EXPECT_EQ((uint32_t)BLE_LINK_GET_INFO, stat_of(kM1));
    cycle(15);
    EXPECT_EQ((uint32_t)BLE_LINK_GET_INFO, stat_of(kM1));
    EXPECT_TRUE(g_evts.empty());
    // The packet size is known: the request goes out, the refusing radio fails the link.
    EXPECT_EQ(0, kora_ble_master_mtu_set(5, 247));
    cycle(15);
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, stat_of(kM1));
    EXPECT_EQ(V{BLE_MASTER_EVT_CONN_FAILED}, codes());
}

TEST_F(BleTask, CertificateWaitHoldsThePass)
{
    ble_link_node *a = add(kM1, kHandles, BLE_LINK_WAIT_GET_INFO);
    add(kM2, kHandles, BLE_LINK_GET_LOGIN_KEY);
    ble_master_lock();
    a->advc_enc = 1;
    a->advc_enc_stat = 2; // waits for the device's answer to the first certificate step
    ble_master_unlock();
    cycle(15);
    EXPECT_EQ((uint32_t)BLE_LINK_GET_LOGIN_KEY, stat_of(kM2));
    ble_master_lock();
    a->advc_enc_stat = 1; // a step to run: this build cannot, so the link fails
    ble_master_unlock();
    cycle(15);
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, stat_of(kM1));
    EXPECT_EQ(V{BLE_MASTER_EVT_CONN_FAILED}, codes());
    cycle(15);
    EXPECT_EQ((uint32_t)BLE_LINK_PAIR, stat_of(kM2));
}

TEST_F(BleTask, FirmwareReadAndFailureOfAGoneNode)
{
    ble_link_node *n = add(kM1, kHandles, BLE_LINK_MESH_FW_VER, 1);
    set(n, BLE_LINK_MESH_FW_VER, 5);
    cycle(15); // the read is refused by the radio
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, stat_of(kM1));
    EXPECT_EQ(V{BLE_MASTER_EVT_CONN_FAILED}, codes());
    ble_link_node copy;
    ASSERT_EQ(0, kora_ble_master_node_copy(kM1, &copy));
    kora_ble_master_dev_del(kM1);
    g_evts.clear();
    ble_master_conn_fail(&copy, BLE_MASTER_ERR_TIMEOUT);
    EXPECT_TRUE(g_evts.empty());
}

TEST_F(BleTask, StateTimeAheadOfTheClockCountsAsExpired)
{
    ble_link_node n;
    memset(&n, 0, sizeof(n));
    n.stat_time = uni_time_get_uptime_ms();
    EXPECT_EQ(0, ble_master_stat_expired(&n, 5000));
    g_now_ms += 5000;
    EXPECT_EQ(0, ble_master_stat_expired(&n, 5000)); // more than the limit is needed
    g_now_ms += 1;
    EXPECT_EQ(1, ble_master_stat_expired(&n, 5000));
    n.stat_time = uni_time_get_uptime_ms() + 10000;
    EXPECT_EQ(1, ble_master_stat_expired(&n, 5000));
}

} // namespace
