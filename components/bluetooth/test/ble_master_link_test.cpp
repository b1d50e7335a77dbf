// The central's link manager: connect requests, keys, the gateway's disconnect, the packet size,
// and the device-information and pairing requests as the Python kit device opens them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <map>

#include <cjson/cJSON.h>
#include <mbedtls/aes.h>

#include "ble_master.h"
#include "ble_master_advc.h"
#include "gw_cloud_post.h"
#include "gw_cntl.h"
#include "kora_gw_bt_hex.h"
#include "pal_system.h"
#include "core_standin.h"
#include "kora_bt_gw_svc.h"
#include "ble_peer_util.h"
#include "uni_time.h"

namespace {

using namespace blepeer;

// The one clock of these tests. Nothing sets it back between tests, so time only moves forward
// from one test to the next, and a test that needs a whole second has to round up to it itself.
uint64_t g_now_ms = 1000000;
// Time stands still until a test adds to g_now_ms, which is what lets the limits below be checked
// to the millisecond.
uint64_t test_clock() { return g_now_ms; }

// A sum of the masks and not the last one, so a report given twice would show: 0x40 twice reads
// 0x80.
int g_ability_off;
void ability_off(uint32_t mask) { g_ability_off += (int)mask; }
// The device side gets these same 16 bytes in the secure pairing test, so both ends work out the
// pairing data from one beacon key.
const uint8_t kBeacon[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                             0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
// The owner's key source. It writes nothing unless all 16 bytes fit, and returns 0 once the key is
// in buf.
int beacon(uint8_t *buf, uint32_t len)
{
    if (len < 16)
        return -2;
    memcpy(buf, kBeacon, 16);
    return 0;
}

// Base of the other fixtures. It starts the manager on the driven clock with a radio that refuses,
// so a test puts nodes into a state by hand and looks at what the manager does from there.
class BleLink : public testing::Test {
protected:
    // The clock is swapped before the reset and the start, so any time those calls read is already
    // the driven one. The counter is cleared last, after everything that could report to it.
    void SetUp() override
    {
        uni_time_set_ms_clock(test_clock);
        g_get_cmd = 0; // no NCP host: the radio refuses at once
        ble_master_reset();
        ble_master_task_manual(1); // the tests run the worker's cycle themselves
        ble_master_cbs c{};
        c.ability_off_cb = ability_off;
        ASSERT_EQ(0, kora_ble_master_start(&c));
        // Only the beacon key is offered here. BleAdvc later installs a set of its own that has
        // only work_post, so its tests run without a beacon key.
        ble_master_owner_ops o{};
        o.beacon_key_get = beacon;
        ble_master_owner_set(&o);
        g_ability_off = 0;
    }
    // The clock goes last, so the reset still runs on driven time. The null pointers take this
    // test's callbacks out again, so that no later test calls into them.
    void TearDown() override
    {
        ble_master_reset();
        ble_master_owner_set(nullptr);
        ble_master_cbs_install(nullptr);
        uni_time_set_ms_clock(nullptr);
    }
    // Static, since the thread in the idle-worker test builds a record without a fixture object.
    // bond 0 gives a device that still has to be bound; second decides whether it has a second
    // key.
    static ble_master_scan_info info(uint8_t ver, uint8_t bond, bool second)
    {
        ble_master_scan_info si;
        // Everything not set below stays zero. That matters for second_key: left at zero it counts
        // as absent, and the manager then keeps only part of the login key.
        memset(&si, 0, sizeof(si));
        si.version = ver;
        si.bond = bond;
        si.adv_flags = 0x50;
        // Exactly 16 bytes, copied without a terminating zero, so the field has to be read by
        // length and not as a string. The login key and the 22-byte virt_id are copied the same
        // way.
        memcpy(si.uuid, "uuid0123456789ab", 16);
        memcpy(si.pid, "product1", 8);
        memcpy(si.login_key, "LoginKey16bytes!", 16);
        if (second)
            memcpy(si.second_key, "SecKeySecKeySecK", 16);
        memcpy(si.virt_id, "vdevo1234567890abcdefg", 22);
        // Two runs that do not overlap, 0x10 to 0x1F and 0xA0 to 0xAF, so a key and an IV taken
        // for each other cannot open a frame at the device.
        for (int i = 0; i < 16; i++) {
            si.conn_key[i] = (uint8_t)(0x10 + i);
            si.conn_iv[i] = (uint8_t)(0xA0 + i);
        }
        return si;
    }
};

// As text this is DC234D000001, the address two of the records in walk_devs carry.
const uint8_t kMac[6] = {0xDC, 0x23, 0x4D, 0, 0, 1};
// Slots in the order of ev_peer: write, notify, read, cccd and so on, with 0xFFFF for a
// characteristic that is not there. The write slot makes this a direct link, and the 0x12 in slot
// 1 is the handle notifications have to come from.
const uint16_t kHandles[8] = {0x10, 0x12, 0xFFFF, 0x13, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

TEST_F(BleLink, ConnectRequests)
{
    ble_master_scan_info si = info(3, 0, false);
    EXPECT_EQ(-1, kora_ble_master_dev_add(kMac, &si, 0, kHandles)); // no max_link yet
    // dev_exist answers yes or no, so 0 means there is no node, while 0 from the calls around it
    // means success. The refused request has left nothing behind.
    EXPECT_EQ(0, kora_ble_master_dev_exist(kMac));
    kora_ble_master_max_link_set(1);
    ASSERT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, kHandles));
    ble_link_node c;
    ASSERT_EQ(0, kora_ble_master_node_copy(kMac, &c));
    EXPECT_EQ((uint32_t)BLE_LINK_START, c.stat);
    EXPECT_EQ(1u, c.link_kind);
    EXPECT_EQ(1u, c.addr_type);
    // A version 3 node starts with a packet size of 20; the version 5 node further down starts
    // with 0.
    EXPECT_EQ(20, c.mtu_size);
    EXPECT_EQ(BLE_MASTER_NO_HANDLE, c.conn_handle);
    // "LoginK" is 4c6f67696e4b, and the 20 zero digits are the other ten bytes of the field. The
    // second node, which has a second key, keeps all 16 bytes.
    EXPECT_EQ("4c6f67696e4b" + std::string(20, '0'), hex(c.sec->login_key, 16)); // 6 bytes without a second key
    EXPECT_EQ(0, c.sec->sec_key[0]);
    // A node counts as connecting from the moment it is added, while it is still in START.
    EXPECT_EQ(1, kora_ble_master_connecting());
    // A second request for the same MAC changes nothing; another MAC finds the list full.
    ble_master_scan_info other = info(5, 1, true);
    EXPECT_EQ(0, kora_ble_master_dev_add(kMac, &other, 0, kHandles));
    ASSERT_EQ(0, kora_ble_master_node_copy(kMac, &c));
    EXPECT_EQ(3, c.ble_ver);
    const uint8_t mac2[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(-1, kora_ble_master_dev_add(mac2, &other, 0, kHandles));
    // The limit can be raised while links exist: the MAC just refused fits now, and the first node
    // stays as it was.
    kora_ble_master_max_link_set(2);
    ASSERT_EQ(0, kora_ble_master_dev_add(mac2, &other, 0, kHandles));
    ASSERT_EQ(0, kora_ble_master_node_copy(mac2, &c));
    EXPECT_EQ(hex((const uint8_t *)"LoginKey16bytes!", 16), hex(c.sec->login_key, 16));
    EXPECT_EQ(hex((const uint8_t *)"SecKeySecKeySecK", 16), hex(c.sec->sec_key, 16));
    EXPECT_EQ(0, c.mtu_size);
    // A null MAC is a bad argument, -2, which is kept apart from a full list, -1, and from a MAC
    // without a node, -6. The last comes back when the same node is deleted a second time.
    EXPECT_EQ(-2, kora_ble_master_dev_add(nullptr, &si, 0, kHandles));
    EXPECT_EQ(0, kora_ble_master_dev_del(mac2));
    EXPECT_EQ(-6, kora_ble_master_dev_del(mac2));
}

// Follows the owner's answer to the login key request twice, first in a state that does not expect
// it and then in BIND_WAIT, where it moves the link on to PAIR.
TEST_F(BleLink, LoginKeysAndIdText)
{
    kora_ble_master_max_link_set(2);
    ble_master_scan_info si = info(4, 0, false);
    ASSERT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, kHandles));
    // This test reads and writes the live node only with the list lock held; its checks go through
    // node_copy.
    ble_link_node *n = nullptr;
    ble_master_lock();
    kora_ble_master_node_get(kMac, &n);
    ble_master_stat_set(n, BLE_LINK_WAIT_PAIR);
    ble_master_unlock();
    const char *id30 = "abcdefghijklmnopqrstuvwxyz0123";
    const uint8_t lk[16] = {'K', 'e', 'y', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd'};
    // Outside BIND_WAIT the answer is -1, yet the key and the id have been stored, as the next
    // checks show. A caller must not take -1 to mean that nothing changed.
    EXPECT_EQ(-1, kora_ble_master_login_key_set(kMac, lk, nullptr, nullptr, id30));
    ble_link_node c;
    kora_ble_master_node_copy(kMac, &c);
    EXPECT_EQ(0, memcmp(c.sec->virt_id, id30, 22)); // 22 bytes, no terminating zero
    // Without a second key only the first 6 bytes of the login key are compared; with one, as
    // below, all 16 are.
    EXPECT_EQ(0, memcmp(c.sec->login_key, lk, 6));
    ble_master_lock();
    ble_master_stat_set(n, BLE_LINK_BIND_WAIT);
    ble_master_unlock();
    // Two letters and 14 zero bytes still make a second key, since it is not zero throughout.
    const uint8_t sk[16] = {'S', 'K'};
    EXPECT_EQ(0, kora_ble_master_login_key_set(kMac, lk, sk, (const uint8_t *)"sign", "vid"));
    kora_ble_master_node_copy(kMac, &c);
    EXPECT_EQ((uint32_t)BLE_LINK_PAIR, c.stat);
    EXPECT_EQ(0, memcmp(c.sec->login_key, lk, 16));
    EXPECT_EQ(0, memcmp(c.sec->sign4, "sign", 4));
    // The longer id left 22 characters in this field. The short one has to end in a zero of its
    // own, or the old tail would show through as "viddefgh" and so on.
    EXPECT_STREQ("vid", (const char *)c.sec->virt_id);
    const uint8_t none[6] = {9};
    EXPECT_EQ(-6, kora_ble_master_login_key_set(none, lk, nullptr, nullptr, "x"));
    // The node exists here, so the -2 comes from the missing key alone.
    EXPECT_EQ(-2, kora_ble_master_login_key_set(kMac, nullptr, nullptr, nullptr, "x"));
}

// Starts at a value that no check expects, so a callback that never ran cannot pass the first one.
int g_done = 99;
void done(void *, int r) { g_done = r; }

// The same call made in each kind of state. The result and what the callback is told are checked
// apart, because they need not be equal.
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
    // The connection is still being made, so there is nothing to close yet. The request is
    // refused, the callback hears of it at once, and the node stays.
    EXPECT_EQ(-1, kora_ble_master_dev_disconnect(kMac, nullptr, done));
    EXPECT_EQ(-1, g_done);
    ble_master_lock();
    ble_master_stat_set(n, BLE_LINK_WAIT_CLOSE);
    ble_master_unlock();
    // A link already on its way down counts as done: the callback gets 0 and nothing more is
    // started.
    EXPECT_EQ(0, kora_ble_master_dev_disconnect(kMac, nullptr, done));
    EXPECT_EQ(0, g_done);
    ble_master_lock();
    ble_master_stat_set(n, BLE_LINK_SESSION_OPEN);
    ble_master_unlock();
    // An open session goes to WAIT_CLOSE and not away at once. local_disc records that the gateway
    // ended it, which later shows in the value of the disconnection event.
    EXPECT_EQ(0, kora_ble_master_dev_disconnect(kMac, nullptr, done));
    ble_link_node c;
    kora_ble_master_node_copy(kMac, &c);
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, c.stat);
    EXPECT_EQ(1, c.local_disc);
    ble_master_lock();
    ble_master_stat_set(n, BLE_LINK_START);
    ble_master_unlock();
    // In START no connection exists, so the node is simply removed. The caller gets -1 while the
    // callback gets -6, the code for a MAC without a node.
    EXPECT_EQ(-1, kora_ble_master_dev_disconnect(kMac, nullptr, done));
    EXPECT_EQ(-6, g_done);
    EXPECT_EQ(0, kora_ble_master_dev_exist(kMac));
    EXPECT_EQ(-6, kora_ble_master_dev_disconnect(kMac, nullptr, done));
    EXPECT_EQ(-6, g_done);
    // 13 is the last state with a name; numbers past it give this fixed text, spelled as it
    // stands.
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
    // No radio connects here, so the handle is set by hand. The packet size and the lookups
    // further down find the node by this 7.
    n->conn_handle = 7;
    const uint8_t r6[6] = {1, 2, 3, 4, 5, 6};
    memcpy(n->sec->dev_rand, r6, 6);
    uint8_t buf[256];
    EXPECT_EQ(-1, ble_master_info_req_build(n, buf, sizeof(buf))); // starts the wait for the MTU
    g_now_ms += 2000;
    // Exactly 2000 ms have passed, and the wait ends only after more than that, so the request is
    // still held back.
    EXPECT_EQ(-1, ble_master_info_req_build(n, buf, sizeof(buf)));
    g_now_ms += 1000; // more than 2 s
    // The wait only delays. No packet size has been reported by now, and the request is built all
    // the same.
    int len = ble_master_info_req_build(n, buf, sizeof(buf));
    // A copy made under the lock, so that the exchange with the device side below does not hold
    // the list.
    ble_node_sec sec = *n->sec;
    ble_master_unlock();
    ASSERT_GT(len, 17);
    EXPECT_EQ(1, buf[0]); // not bound: mode 1, the connect key and IV
    // The device side reads these words by position: connect key, IV, info key, device random,
    // login key, its 16-byte flag, protocol version, second key and secret_key_11. It needs the
    // link's own values to derive the same frame key.
    std::string words = hex(sec.conn_key, 16) + " " + hex(sec.conn_iv, 16) + " " + hex(sec.info_key, 32) + " " +
                        hex(sec.dev_rand, 6) + " " + hex(sec.login_key, 16) + " " + std::to_string(sec.login_key_16) +
                        " " + std::to_string(sec.proto_ver) + " " + hex(sec.sec_key, 16) + " " +
                        hex(sec.secret_key_11, 16);
    auto ans = peer({"open 1 " + words + " " + hex(buf, len)});
    ASSERT_EQ(1u, ans.size());
    // The first 24 digits are the 12-byte head: sequence 00000001, ack 00000000, command 0000 and
    // data length 0002. The data follow as 0014, which is the 20.
    EXPECT_EQ("000000010000000000000002" "0014", ans[0].substr(0, 28)); // seq 1, command 0, size 20

    // Three bytes of the MTU go to the ATT header, so 100 leaves 97 and 23 leaves 20. The result
    // is capped at 244: 517 would leave 514. The third row shows a mesh node of version 3 getting
    // its full 97 as well.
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
        // Reported by connection handle, the way the radio knows a link. Each row changes the same
        // live node, so a size from the row before must be replaced.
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

// Builds the pairing request of a bound version 5 device with a second key, and has the device
// side both open it and work out its contents independently.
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
    // 0 from this builder means that no request was made, unlike the -1 of the information
    // request, which means wait.
    int len = ble_master_pair_req_build(n, buf, sizeof(buf));
    // Copied after the build, because the build itself fills in sec_pair and the keys checked
    // below.
    ble_node_sec sec = *n->sec;
    ble_master_unlock();
    ASSERT_GT(len, 0);
    EXPECT_EQ(15, buf[0]);
    EXPECT_EQ(1, sec.sec_pair);
    // In this mode the key made for the request is also kept as the session key.
    EXPECT_EQ(hex(sec.gen_key, 16), hex(sec.session_key, 16));
    std::string words = hex(sec.conn_key, 16) + " " + hex(sec.conn_iv, 16) + " " + hex(sec.info_key, 32) + " " +
                        hex(sec.dev_rand, 6) + " " + hex(sec.login_key, 16) + " 1 " + std::to_string(sec.proto_ver) +
                        " " + hex(sec.sec_key, 16) + " " + hex(sec.secret_key_11, 16);
    // The first command opens the sealed frame. The second has the device side compute the pairing
    // data from the single values, so the comparison below does not rest on the manager's own
    // arithmetic.
    auto ans = peer({"open 15 " + words + " " + hex(buf, len),
                     "pair sec_bk " + hex((const uint8_t *)sec.uuid, 16) + " " + hex(sec.login_key, 16) + " " +
                         hex(sec.virt_id, 22) + " " + hex(kBeacon, 16) + " " + hex(sec.sec_key, 16) + " " +
                         hex(sec.sign4, 4)});
    ASSERT_EQ(2u, ans.size());
    // A plain frame is a 12-byte head, the data and a 2-byte CRC: 98 + 14 = 112 bytes, or 224 hex
    // digits.
    ASSERT_EQ(2 * (98 + 14), (int)ans[0].size());
    // Sequence and ack take the first 16 digits, so command and length start at 16 and the data at
    // 24. 0x0062 is 98.
    EXPECT_EQ("0001" "0062", ans[0].substr(16, 8)); // command 1, 98 bytes
    EXPECT_EQ(ans[1], ans[0].substr(24, 2 * 98));

    // A key that begins with a zero byte is a key; one of zeros alone is none.
    for (bool leading_zero : {true, false}) {
        ble_master_lock();
        // The first round gives 00 01 02 to 0F, which a test of the first byte alone would take
        // for no key.
        for (int i = 0; i < 16; i++)
            n->sec->sec_key[i] = leading_zero ? (uint8_t)i : 0;
        int l = ble_master_pair_req_build(n, buf, sizeof(buf));
        ble_master_unlock();
        if (leading_zero)
            EXPECT_GT(l, 0);
        else
            EXPECT_EQ(0, l);
    }

    // Without the beacon key the request is not built.
    ble_master_owner_set(nullptr);
    ble_master_lock();
    EXPECT_EQ(0, ble_master_pair_req_build(n, buf, sizeof(buf)));
    ble_master_unlock();
}

// Going offline switches off what needs the cloud. Bit 0x40 stands for such an ability here and
// bit 1 for one that works without it.
TEST_F(BleLink, CloudState)
{
    kora_ble_master_cloud_stat_set(0);
    // The cloud state was already 0, and setting the same state again reports nothing.
    EXPECT_EQ(0, g_ability_off); // unchanged
    kora_ble_master_cloud_stat_set(1);
    EXPECT_EQ(0, kora_ble_master_cloud_check(0x40));
    kora_ble_master_cloud_stat_set(0);
    // Since the callback adds up its masks, this also shows that going online reported nothing and
    // going offline reported just once.
    EXPECT_EQ(0x40, g_ability_off);
    // One bit that needs the cloud is enough to refuse the whole mask: 0x41 fails over its 0x40,
    // although 1 alone passes below.
    EXPECT_EQ(-5, kora_ble_master_cloud_check(0x41));
    EXPECT_EQ(0, kora_ble_master_cloud_check(1));
}

// One link event as the owner got it, kept in order of arrival so a test can check both the count
// and the sequence.
struct Evt {
    uint8_t mac[6];
    uint32_t code, value;
};
std::vector<Evt> g_evts;
// The MAC is copied into the record, so a test can still compare it after the node is gone. The
// last argument is dropped.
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
    // A second start puts in a new set of callbacks, and the fixtures below rely on this to add
    // theirs on top of the base set-up.
    kora_ble_master_start(&c);
    g_evts.clear();
    // With no link in the list there is nothing to report, whatever the reason.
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
    // Together with the open session this gives the first link both marks that the event value can
    // carry; the second link stays in START and has neither.
    n->local_disc = 1;
    ble_master_unlock();
    kora_ble_master_clear_all(0x13);
    ASSERT_EQ(2u, g_evts.size());
    // Links are reported in the order they were added.
    EXPECT_EQ(0, memcmp(g_evts[0].mac, kMac, 6));
    EXPECT_EQ((uint32_t)BLE_MASTER_EVT_DISCONNECTED, g_evts[0].code);
    // The reason sits in the low half. Above it, 0x20000 says that a session was open and 0x10000
    // that the gateway ended it: 0x20000 + 0x10000 + 0x13 = 0x30013. The link in START below gives
    // the bare 0x13.
    EXPECT_EQ(0x30013u, g_evts[0].value);
    EXPECT_EQ(0x13u, g_evts[1].value);
    EXPECT_EQ(0, kora_ble_master_dev_exist(kMac));
    EXPECT_EQ(0, kora_ble_master_dev_exist(m2));
    // The list is empty and counted down: two more fit again.
    EXPECT_EQ(0, kora_ble_master_dev_add(kMac, &si, 0, kHandles));
}

// Only a link over the proxy characteristics can take this call; both links are in an open
// session, so the kind of link alone makes the difference.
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
    // The direct slots 0 to 3 are empty and slots 4 and 5 filled, which is what gives link_kind 2
    // below.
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

// Three records that tell the two conditions apart: the right MAC with the wrong type, the right
// type with another MAC, and at last both right. A lookup that checked only the MAC would stop at
// the first.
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
    // A non-zero answer from the callback ends the walk and is passed on. The records live on this
    // function's stack, so the callback has to copy what it wants to keep.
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
    // A null MAC is treated like an unknown one here, with -6 and not the -2 of the other calls.
    EXPECT_EQ(-6, kora_ble_master_bound_dev_find(nullptr, &out));
    // TearDown does not touch the gateway service, so the walker has to be taken out here.
    kora_bt_gw_svc_set_subdev(nullptr, nullptr, nullptr);
}

// Builds a radio event for one peer. A null h leaves all eight handles at 0xFFFF, as in an event
// that comes before any discovery.
pal_ble_peer ev_peer(const uint8_t mac[6], uint16_t conn, const uint16_t h[8])
{
    pal_ble_peer p;
    memset(&p, 0, sizeof(p));
    p.conn_handle = conn;
    // Maps slot numbers to the named fields, so the same eight-entry arrays serve for dev_add and
    // for events. A change of this order would put handles on the wrong characteristics in every
    // test that passes them.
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

// Adds the recording of events and room for four links, and lets a test place a node directly in
// any state.
class BleConn : public BleLink {
protected:
    void SetUp() override
    {
        // The base comes first, because it resets the manager and would undo the callbacks and the
        // link limit set after it.
        BleLink::SetUp();
        ble_master_cbs c{};
        c.link_event_cb = link_evt;
        c.version_update_cb = ver_cb;
        kora_ble_master_start(&c);
        kora_ble_master_max_link_set(4);
        g_evts.clear();
    }
    // dev_add leaves a node in START; the state is then set directly, without the steps that would
    // normally lead there. The device is bonded here, so tests that need an unbound one change the
    // node or call dev_add themselves.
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
    // 0xFF stands for no node. The states end at 13, so it cannot be mistaken for one, and a
    // removed node shows up as a change of state.
    uint32_t stat_of(const uint8_t mac[6])
    {
        ble_link_node c;
        return kora_ble_master_node_copy(mac, &c) == 0 ? c.stat : 0xFF;
    }
};

// Takes the radio's events through connecting and discovery. The second argument is the kind of
// event, 0 for a connection, 1 for a disconnection and 3 for a discovery; the third is its result
// and the last the radio's status.
TEST_F(BleConn, ConnectAndDiscovery)
{
    const uint8_t m1[6] = {1, 1, 1, 1, 1, 1}, m2[6] = {2, 2, 2, 2, 2, 2}, m3[6] = {3, 3, 3, 3, 3, 3};
    // m1 already has its handles and can go on as soon as it is connected, m2 has none and needs a
    // discovery first, and m3 is being closed when its connection comes in.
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
    // All three connections are reported, also the one that found its link closing, although that
    // one stays in WAIT_CLOSE.
    ASSERT_EQ(3u, g_evts.size());
    EXPECT_EQ((uint32_t)BLE_MASTER_EVT_CONNECTED, g_evts[0].code);

    // Discovery that finds only the proxy write characteristic.
    const uint16_t proxy[8] = {0xFFFF, 0x21, 0xFFFF, 0x23, 0x30, 0x32, 0xFFFF, 0xFFFF};
    pal_ble_peer d2 = ev_peer(m2, 6, proxy);
    // Slot 4 is filled but the direct write slot is not, so the link becomes a proxy link, kind 2,
    // and can leave WAIT_CONNECT.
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
    // The node has already gone past WAIT_CONNECT, and a failed connection still removes it. No
    // session was open and the gateway ended nothing, so the status 0x3E arrives without any mark
    // above it.
    EXPECT_EQ(-1, kora_ble_master_gatt_event_handle(&e1, 0, -1, 0x3E));
    EXPECT_EQ(0, kora_ble_master_dev_exist(m1));
    ASSERT_EQ(1u, g_evts.size());
    EXPECT_EQ((uint32_t)BLE_MASTER_EVT_DISCONNECTED, g_evts[0].code);
    EXPECT_EQ(0x3Eu, g_evts[0].value);
    // Events for a MAC without a node.
    const uint8_t none[6] = {9, 9, 9, 9, 9, 9};
    pal_ble_peer en = ev_peer(none, 9, nullptr);
    // Without a node the answer is the same -6 for a good and for a failed connection.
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
    // The gateway's own disconnect takes m2 out of SESSION_OPEN and sets local_disc before the
    // radio's event arrives.
    EXPECT_EQ(0, kora_ble_master_dev_disconnect(m2, nullptr, nullptr));
    EXPECT_EQ(0, kora_ble_master_gatt_event_handle(&e2, 1, 0, 0x13));
    ASSERT_EQ(2u, g_evts.size());
    // m1 was in an open session that the other side ended: 0x20000 + 0x13. m2 had already left the
    // open state, so only the gateway's mark is set there, 0x10000 + 0x13.
    EXPECT_EQ(0x20013u, g_evts[0].value);
    EXPECT_EQ(0x10013u, g_evts[1].value); // WAIT_CLOSE after the gateway's disconnect
    // Handle 0xFFFE: every link at once, whatever else the event holds.
    add(m1, kHandles, BLE_LINK_PAIR);
    add(m2, kHandles, BLE_LINK_START);
    g_evts.clear();
    const uint8_t junk[6] = {7, 7, 7, 7, 7, 7};
    pal_ble_peer all = ev_peer(junk, 0xFFFE, nullptr);
    // The MAC has no node and the result is an error, yet both links go and the call succeeds: the
    // special handle is looked at before the rest.
    EXPECT_EQ(0, kora_ble_master_gatt_event_handle(&all, 1, -5, 0x08));
    EXPECT_EQ(2u, g_evts.size());
    EXPECT_EQ(0, kora_ble_master_dev_exist(m1));
    EXPECT_EQ(0, kora_ble_master_dev_exist(m2));
}

// A mesh node's firmware version arrives as text through a read answer, which is taken only from
// the right handle and only while the node waits for it.
TEST_F(BleConn, MeshFirmwareRevision)
{
    const uint8_t m1[6] = {1, 1, 1, 1, 1, 1};
    // Slot 6 holds the characteristic that is read, so 0x40 is the one handle an answer may come
    // from.
    const uint16_t h[8] = {0x10, 0x12, 0xFFFF, 0x13, 0xFFFF, 0xFFFF, 0x40, 0xFFFF};
    ble_link_node *n = add(m1, h, BLE_LINK_MESH_VER_WAIT, 1);
    ble_master_lock();
    n->conn_handle = 5;
    ble_master_unlock();
    EXPECT_EQ(-1, kora_ble_master_read_rsp_handle(5, 0x41, (const uint8_t *)"1.12", 4));
    EXPECT_EQ(-6, kora_ble_master_read_rsp_handle(6, 0x40, (const uint8_t *)"1.12", 4));
    EXPECT_EQ(0, kora_ble_master_read_rsp_handle(5, 0x40, (const uint8_t *)"1.12", 4));
    // The two digits after the dot become one byte each: "1.12" gives 0x01 and 0x02. In the same
    // way "1.02" gives 0x0002 below.
    EXPECT_EQ(0x0102u, g_ver);
    EXPECT_EQ((uint32_t)BLE_LINK_CONN_WAIT_COMM, stat_of(m1));
    ASSERT_EQ(1u, g_evts.size());
    EXPECT_EQ((uint32_t)BLE_MASTER_EVT_SESSION_OPEN, g_evts[0].code);
    EXPECT_EQ(-1, kora_ble_master_read_rsp_handle(5, 0x40, (const uint8_t *)"1.02", 4)); // not waiting now
    ble_master_lock();
    ble_master_stat_set(n, BLE_LINK_MESH_VER_WAIT);
    ble_master_unlock();
    // Too short to hold both digits. The refusal leaves the node waiting, which is why the full
    // text after it is taken without setting the state again.
    EXPECT_EQ(-1, kora_ble_master_read_rsp_handle(5, 0x40, (const uint8_t *)"1.", 2));
    EXPECT_EQ(0, kora_ble_master_read_rsp_handle(5, 0x40, (const uint8_t *)"1.02", 4));
    EXPECT_EQ(0x0002u, g_ver);
}

// Builds the frame before it is sealed. The 14 extra bytes are the 12-byte head and the 2-byte
// CRC; the ack number is left at 0.
Bytes plain_frame(uint32_t seq, uint16_t cmd, const Bytes &data)
{
    uint8_t h[12];
    qx_blep_head_set(h, seq, 0, cmd, (uint16_t)data.size());
    Bytes f(data.size() + 14);
    uint32_t n = (uint32_t)f.size();
    qx_blep_pack_data(h, f.data(), &n, data.data(), (uint32_t)data.size());
    return f;
}

// The last frame handed to the owner. The call count tells a frame that was dropped from one that
// brought the same contents again.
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

// Plays the device's side of a link: the kit seals a frame, and the fixture feeds it in as
// notifications.
class BleRx : public BleConn {
protected:
    void SetUp() override
    {
        BleConn::SetUp();
        ble_master_cbs c{};
        c.link_event_cb = link_evt;
        c.data_recv_cb = rx_cb;
        // This set of callbacks takes the place of BleConn's, so version updates are not recorded
        // here.
        kora_ble_master_start(&c);
        g_rx = Rx{};
    }
    // The device seals a frame under the key; the notification goes through the link's receive path.
    int deliver(ble_link_node *n, const uint8_t key[16], uint8_t mode, const Bytes &frame)
    {
        // The 16-byte IV is fixed, so the same key, mode and frame are sealed the same way in each
        // run.
        auto ans = peer({"seal " + hex(key, 16) + " 41424344454647484950515253545556 " + std::to_string(mode) + " " +
                         hex(frame)});
        EXPECT_EQ(1u, ans.size());
        if (ans.size() != 1)
            return -100;
        // The sealed frame is cut into packets of at most 20 bytes. The encoder returns 3 as long
        // as another piece follows, and st carries the position from call to call.
        Bytes enc = unhex(ans[0]);
        qx_blep_subpkg st{};
        int r = 0, rr;
        do {
            rr = qx_blep_subpkg_encode(&st, 2, enc.data(), (uint32_t)enc.size(), 20);
            // Every piece carries the link's connection handle and its notify handle; a packet
            // from any other characteristic would be refused.
            ble_master_rx_evt ev = {(uint16_t)n->conn_handle, n->char_handles[1]};
            r = kora_ble_master_rx_handle(&ev, st.pkt, st.pkt_len);
        } while (rr == 3);
        // The result of the last piece, since the frame is complete and can be judged only then.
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
    // No request was built in this test, so the key it would have made is put in by hand, and the
    // device seals its answer under a copy of the same bytes.
    for (int i = 0; i < 16; i++)
        n->sec->gen_key[i] = (uint8_t)(0x70 + i);
    uint8_t key[16];
    memcpy(key, n->sec->gen_key, 16);
    ble_master_unlock();
    Bytes info(88, 0);
    // Bytes 0 and 1 are the software version, 0x0102, bytes 2 and 3 the protocol version, 0x0500,
    // byte 4 holds flags and bytes 6 to 11 the device's random. Here the flags are 0x12, with bit
    // 3 clear.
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
    // 0x0A is 0x08 + 0x02, so bit 3 is now set and the certificate handshake has to come before
    // the login key.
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
    // The second answer moves the handshake to 5 even without a certificate; an unbound device
    // would fail over that in the next step.
    EXPECT_EQ(5u, c.advc_enc_stat);
    EXPECT_EQ(nullptr, c.sec->dev_cert);
    ASSERT_EQ(0, deliver(n, key, 4, plain_frame(4, 0x0017, Bytes(64, 0))));
    kora_ble_master_node_copy(m1, &c);
    EXPECT_EQ(5u, c.advc_enc_stat);
    // One leading byte and 64 bytes of encrypted random, the shortest answer that is taken. The 64
    // bytes before it were one too few and left the handshake at 5.
    Bytes c3(65, 0x33);
    c3[0] = 0;
    ASSERT_EQ(0, deliver(n, key, 4, plain_frame(5, 0x0017, c3)));
    kora_ble_master_node_copy(m1, &c);
    EXPECT_EQ(7u, c.advc_enc_stat);
    ASSERT_NE(nullptr, c.sec->enc_rand);
    // The random starts after the leading byte, so its last byte, 63, is byte 64 of the answer.
    EXPECT_EQ(0x33, c.sec->enc_rand[63]);
    // Wrong key: dropped, state kept.
    uint8_t wrong[16] = {0};
    EXPECT_NE(0, deliver(n, wrong, 4, plain_frame(6, 0x0000, info)));
    // Another handle than the notify characteristic.
    ble_master_rx_evt ev = {5, 0x99};
    uint8_t b[4] = {0};
    // The connection is known but the characteristic is not, so -1; below the characteristic would
    // fit but connection 77 has no node, so -6.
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
    // add() makes bonded nodes. An unbound one is needed here because its first pairing is
    // reported as SESSION_NEW.
    n->bound = 0;
    for (int i = 0; i < 16; i++) {
        // Two different keys: the pairing answer is sealed under gen_key and the data of the
        // session under session_key, so a mix-up would not open either.
        n->sec->gen_key[i] = (uint8_t)(0x20 + i);
        n->sec->session_key[i] = (uint8_t)(0x40 + i);
    }
    uint8_t gk[16], sk[16];
    memcpy(gk, n->sec->gen_key, 16);
    memcpy(sk, n->sec->session_key, 16);
    ble_master_unlock();
    g_evts.clear();
    // A single data byte of 0 is the device's consent to the pairing, and it opens the session.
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
    // The call reports success although nothing was opened, so the unchanged call count is the
    // proof that the owner got no data.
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
    // The arguments are good this time, so the -1 is the radio's refusal and not the -2 of a
    // missing node or an empty frame.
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
// Each request as 80 hex digits, for the fixed 40-byte record the owner is handed.
std::vector<std::string> g_login_reqs;
int login_req(const uint8_t *, const uint8_t *req)
{
    g_login_reqs.push_back(hex(req, 40));
    return g_login_rc;
}

// Runs the worker's passes one by one on the driven clock. The radio refuses everything, so a step
// that sends ends in a failed link and thereby shows that it was reached.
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
        // A node that disappears changes to 0xFF and so ends the count too. As a limit has to be
        // exceeded and the clock moves in whole seconds, a limit of 5 s comes out as 6. -1 means
        // that nothing changed.
        uint32_t st = stat_of(mac);
        for (int s = 1; s <= limit; s++) {
            cycle(1000);
            if (stat_of(mac) != st)
                return s;
        }
        return -1;
    }
    // State and handle change under one hold of the lock. The handle decides how a failure ends:
    // with one the link must be closed, without one the node can go at once.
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
    // Deleting a node this way reports nothing, so the one event counted below belongs to kM2.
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
    // The setting 0 stands for the built-in limit, seen to end at 11 s, and 20 is seen to end at
    // 22 s. Without a connection handle the node is removed and reported as disconnected; with one
    // it fails and goes to WAIT_CLOSE.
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
        // This pass uses up the sweep of the current second, so the first second counted below is
        // a full one for the new node.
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
        // Not through add(), which always makes a bonded device, while the rows need both kinds.
        ble_master_scan_info si = info(4, r.bond, false);
        ASSERT_EQ(0, kora_ble_master_dev_add(kM1, &si, 0, kHandles));
        ble_link_node *n = nullptr;
        ble_master_lock();
        kora_ble_master_node_get(kM1, &n);
        ble_master_unlock();
        set(n, r.stat, 5);
        EXPECT_EQ(r.seconds, seconds_until_change(kM1, 12));
        // An open session has no time limit: nothing changed and nothing was reported in 12 s, and
        // the node is removed by hand.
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
    // The limit is 15 s and has to be exceeded, hence 16. This one is longer than the other steps
    // and the same for a bonded device.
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
    // Closing was silent, but the removal is still reported, so the owner learns of the end
    // exactly once.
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
    // The mode-5 key is derived once more on a copy of the record and compared with what the
    // manager stored. The copy keeps the live node's gen_key untouched, and qx_blep_gen_key
    // answers 1 for success.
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
    // The owner may accept, refuse or not have a callback at all. The last two end alike, in a
    // failed link, and only an accepted request goes on to BIND_WAIT.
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
            // The 40-byte record: 16 bytes of uuid, 10 zero bytes, 8 bytes of pid and 6 zero
            // bytes, which makes 32 + 20 + 16 + 12 = 80 digits.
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
    // Exactly 100 ms are not enough; the next millisecond is.
    cycle(100);
    EXPECT_EQ((uint32_t)BLE_LINK_CONN_WAIT_COMM, stat_of(kM1));
    cycle(1); // more than 100 ms: the request waits for the packet size
    EXPECT_EQ((uint32_t)BLE_LINK_GET_INFO, stat_of(kM1));
    // A request that still waits for the packet size is no failure: the state stays and no event
    // is sent.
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
    // kM2 was ready to move on to PAIR, but the pass stops at the link that waits in its
    // handshake.
    EXPECT_EQ((uint32_t)BLE_LINK_GET_LOGIN_KEY, stat_of(kM2));
    ble_master_lock();
    a->advc_enc_stat = 1; // the one-byte first message: the refusing radio fails the link
    ble_master_unlock();
    cycle(15);
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, stat_of(kM1));
    EXPECT_EQ(V{BLE_MASTER_EVT_CONN_FAILED}, codes());
    // The failing link took up the whole pass before this one. Now that it is in WAIT_CLOSE, the
    // pass gets through to kM2.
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
    // The copy still looks like a live link, but its MAC is no longer in the list, so no second
    // failure is reported for it.
    ble_master_conn_fail(&copy, BLE_MASTER_ERR_TIMEOUT);
    EXPECT_TRUE(g_evts.empty());
}

// The worker between its passes, on the standing clock: a request of another thread ends an idle
// wait at once, and an idle worker with only open sessions has nothing due at all.
TEST_F(BleTask, AnIdleWorkerTakesARequestOfAnotherThreadAtOnce)
{
    cycle(1000);
    g_now_ms += 1000; // idle for a second since its last pass
    EXPECT_EQ(BLE_MASTER_IDLE_NONE, ble_master_task_idle_ms()) << "no link: only a change ends the wait";
    add(kM2, kHandles, BLE_LINK_SESSION_OPEN);
    EXPECT_EQ(BLE_MASTER_IDLE_NONE, ble_master_task_idle_ms()) << "an open session waits on nothing";
    // Launched as async, so the wait really runs on a thread of its own; a deferred one would
    // start only when its result is asked for.
    auto w = std::async(std::launch::async, [] { return ble_master_task_wait(); });
    // The request may come before the other thread has begun to wait. It has to end the wait in
    // either order, so a change must be remembered and not only signalled.
    std::thread([] {
        ble_master_scan_info si = BleLink::info(3, 0, false);
        kora_ble_master_dev_add(kM1, &si, 0, kHandles);
    }).join();
    // Real seconds, not the driven clock, which stands still here. They are only an upper bound,
    // since the wait should end at once.
    ASSERT_EQ(std::future_status::ready, w.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(1, w.get()) << "the new link ended the wait, not a time-out";
    EXPECT_EQ(0u, ble_master_task_idle_ms());
    uint64_t before = g_now_ms;
    cycle();
    EXPECT_EQ(0, kora_ble_master_dev_exist(kM1)) << "its connection was tried (and refused)";
    // The whole way from the request to the connection attempt has taken no driven time.
    EXPECT_EQ(before, g_now_ms);
}

// Under a burst the passes keep their period: each acts on one link, the next starts 15 ms after.
TEST_F(BleTask, PassesStayAPeriodApartWhileLinksWaitForWork)
{
    add(kM1, kHandles, BLE_LINK_GET_LOGIN_KEY); // bound: each pass moves one on to PAIR
    add(kM2, kHandles, BLE_LINK_GET_LOGIN_KEY);
    cycle(1000);
    EXPECT_EQ((uint32_t)BLE_LINK_PAIR, stat_of(kM1));
    // The pass stopped after moving the first link, so the second waits for the next one.
    EXPECT_EQ((uint32_t)BLE_LINK_GET_LOGIN_KEY, stat_of(kM2));
    EXPECT_EQ(15u, ble_master_task_idle_ms());
    g_now_ms += 14;
    EXPECT_EQ(1u, ble_master_task_idle_ms());
    g_now_ms += 1;
    EXPECT_EQ(0u, ble_master_task_idle_ms());
}

// A time-out due while the worker waits is its wait's end, to the millisecond; the sweep of a
// link's state time-outs runs once a second, at the second's start.
TEST_F(BleTask, ATimeOutDueWhileIdleEndsTheWaitOnTime)
{
    cycle(1000);
    g_now_ms += 500;
    ble_link_node *n = add(kM1, kHandles, BLE_LINK_CONN_WAIT_COMM, 0, 4);
    set(n, BLE_LINK_CONN_WAIT_COMM, 5);
    EXPECT_EQ(101u, ble_master_task_idle_ms()) << "more than 100 ms in its state";
    g_now_ms += 100;
    EXPECT_EQ(1u, ble_master_task_idle_ms());
    g_now_ms += 1;
    EXPECT_EQ(0u, ble_master_task_idle_ms());
    cycle();
    EXPECT_EQ((uint32_t)BLE_LINK_GET_INFO, stat_of(kM1));
    kora_ble_master_dev_del(kM1);

    // A link that waits for its close: passes only at each second's start until it is removed.
    g_now_ms = (g_now_ms / 1000 + 1) * 1000;
    cycle();
    uint64_t start = g_now_ms;
    add(kM2, kHandles, BLE_LINK_WAIT_CLOSE);
    int passes = 0;
    // The bound on passes ends the loop even if the node is never removed.
    while (kora_ble_master_dev_exist(kM2) && passes < 20) {
        uint32_t t = ble_master_task_idle_ms();
        ASSERT_GT(t, 0u);
        ASSERT_LE(t, 1000u);
        // Moves the clock by exactly what the worker would sleep. A 0 here would mean a worker
        // that spins, which the check above rules out.
        g_now_ms += t;
        EXPECT_EQ(0u, g_now_ms % 1000) << "at a second's start";
        cycle();
        passes++;
    }
    EXPECT_EQ(0, kora_ble_master_dev_exist(kM2));
    EXPECT_EQ(6, passes) << "removed by the first sweep after its 5 s";
    // After 5000 ms the limit is reached but not exceeded, so the sweep at 6000 ms is the one that
    // removes the node.
    EXPECT_EQ(6000u, g_now_ms - start);
}

TEST_F(BleTask, StateTimeAheadOfTheClockCountsAsExpired)
{
    ble_link_node n;
    // A node outside the list, with only its state time set, as this check needs nothing else.
    memset(&n, 0, sizeof(n));
    n.stat_time = uni_time_get_uptime_ms();
    EXPECT_EQ(0, ble_master_stat_expired(&n, 5000));
    g_now_ms += 5000;
    EXPECT_EQ(0, ble_master_stat_expired(&n, 5000)); // more than the limit is needed
    g_now_ms += 1;
    EXPECT_EQ(1, ble_master_stat_expired(&n, 5000));
    // The state seems to begin 10 s in the future, as after a clock set back. It counts as expired
    // at once, so a link cannot hang until the clock has caught up.
    n.stat_time = uni_time_get_uptime_ms() + 10000;
    EXPECT_EQ(1, ble_master_stat_expired(&n, 5000));
}

} // namespace

namespace {

// The cloud as a recorder: every request's API name, version and body; answers by API name (the
// "result" as JSON text; absent: the call fails with -15).
struct CloudReq {
    // A version or body the request leaves out is recorded as empty text.
    std::string api, ver, body;
};
std::vector<CloudReq> g_cloud_reqs;
std::map<std::string, std::string> g_cloud_ans;
int cloud_sender(const gw_cloud_req *req, cJSON **result)
{
    // Recorded before the answer is looked up, so a call that fails is seen as well.
    g_cloud_reqs.push_back({req->api, req->ver ? req->ver : "", req->body ? req->body : ""});
    auto it = g_cloud_ans.find(req->api);
    if (it == g_cloud_ans.end())
        return -15;
    // The parsed tree goes to the caller, which has to delete it. A caller that wants no result
    // gets none built.
    if (result)
        *result = cJSON_Parse(it->second.c_str());
    return 0;
}

// The owner's queue: jobs wait until the test runs them.
std::vector<std::pair<void (*)(void *), void *>> g_jobs;
// Takes the job without running it, so a test can look at the link while the answer is still
// outstanding.
int work_post(void (*fn)(void *), void *arg)
{
    g_jobs.push_back({fn, arg});
    return 0;
}
void run_jobs()
{
    // Works on a copy with the queue already emptied: a job that posts another one adds to the new
    // queue, not to the list being walked, and that job waits for the next call.
    auto jobs = g_jobs;
    g_jobs.clear();
    for (auto &j : jobs)
        j.first(j.second);
}

std::string hexs(int n, int from) // n bytes from, from + 1, ... as upper-case hex
{
    Bytes b;
    for (int i = 0; i < n; i++)
        b.push_back((uint8_t)(from + i));
    std::string h = hex(b);
    // hex() gives lower case, while the cloud's texts are made in upper case here, so the decoding
    // is tried with the other one.
    for (auto &c : h)
        c = (char)toupper(c);
    return h;
}

// The words of an open command in the order the device side reads them, the same as in the tests
// above that write them out.
std::string sec_words(const ble_node_sec &s)
{
    return hex(s.conn_key, 16) + " " + hex(s.conn_iv, 16) + " " + hex(s.info_key, 32) + " " + hex(s.dev_rand, 6) +
           " " + hex(s.login_key, 16) + " " + std::to_string(s.login_key_16) + " " + std::to_string(s.proto_ver) +
           " " + hex(s.sec_key, 16) + " " + hex(s.secret_key_11, 16);
}

// Adds a recorded cloud and a queue that the test empties itself, so each handshake step can be
// seen before and after its cloud call.
class BleAdvc : public BleTask {
protected:
    void SetUp() override
    {
        BleTask::SetUp();
        g_cloud_reqs.clear();
        g_cloud_ans.clear();
        g_jobs.clear();
        gw_cloud_set_sender(cloud_sender);
        ble_master_owner_ops o{};
        o.work_post = work_post;
        ble_master_owner_set(&o);
    }
    void TearDown() override
    {
        // Runs before the sender is taken out, because a leftover job may still call the cloud.
        for (auto &j : g_jobs) // jobs never run still free their copies
            j.first(j.second);
        g_jobs.clear();
        gw_cloud_set_sender(nullptr);
        BleTask::TearDown();
    }
    // A version-5 device in WAIT_GET_INFO whose handshake starts at stat st.
    ble_link_node *dev(const uint8_t mac[6], uint8_t bound, uint32_t st)
    {
        ble_link_node *n = add(mac, kHandles, BLE_LINK_WAIT_GET_INFO, 0, 5);
        ble_master_lock();
        n->bound = bound;
        n->conn_handle = 9;
        n->advc_enc = 1;
        n->advc_enc_stat = st;
        // The version and the random would normally come from the device's information answer,
        // which these tests leave out.
        n->sec->proto_ver = 0x0500;
        for (int i = 0; i < 6; i++)
            n->sec->dev_rand[i] = (uint8_t)(0x31 + i);
        ble_master_unlock();
        return n;
    }
    uint32_t advc_of(const uint8_t mac[6])
    {
        ble_link_node c;
        return kora_ble_master_node_copy(mac, &c) == 0 ? c.advc_enc_stat : 0xFF;
    }
};

TEST_F(BleAdvc, StatNames)
{
    EXPECT_STREQ("GET_CERT_0", kora_ble_master_advc_stat_name(0));
    EXPECT_STREQ("WAIT_CERT_4", kora_ble_master_advc_stat_name(8));
    EXPECT_STREQ("UNKNOW", kora_ble_master_advc_stat_name(9));
}

TEST_F(BleAdvc, MessagesOpenAtTheDevice)
{
    NEED_PEER();
    ble_link_node *n = dev(kM1, 0, 0);
    // Only 64 bytes of an encrypted value go into a message, so enc is made 70 long to show that
    // the rest is cut off. The patterns of the buffers start at different values to tell them
    // apart.
    Bytes pub(65), sig(64), enc(70), rnd = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};
    for (int i = 0; i < 70; i++) {
        if (i < 65)
            pub[i] = (uint8_t)(0x40 + i);
        if (i < 64)
            sig[i] = (uint8_t)(0x90 + i);
        enc[i] = (uint8_t)i;
    }
    // Expected frame for each builder call. An unbound device is addressed in mode 2 and a bound
    // one in mode 5; refused calls have no frame, so their rows stay empty.
    struct Row {
        const char *what;
        uint8_t bound;
        int rc;
        uint8_t mode;
        std::string head; // sequence, ack, command and data length of the plain frame
        Bytes data;
    };
    // 1 + 65 + 64 = 130 bytes, the 0082 in the head of the first row. The second message has 1 +
    // 64 = 65, or 0041, and the third 1 + 6 = 7.
    Bytes c1 = {1};
    c1.insert(c1.end(), pub.begin(), pub.end());
    c1.insert(c1.end(), sig.begin(), sig.end());
    Bytes c2 = {0};
    c2.insert(c2.end(), enc.begin(), enc.begin() + 64);
    Bytes c3 = {0};
    c3.insert(c3.end(), rnd.begin(), rnd.end());
    std::vector<Row> rows = {
        {"cert1", 0, 0, 2, "000000070000000000150082", c1},
        {"cert1 bound", 1, 0, 5, "000000080000000000150001", {0}},
        {"cert2", 0, 0, 2, "000000090000000000160041", c2},
        {"cert2 bound", 1, 0, 5, "0000000a0000000000160041", c2},
        {"cert3", 0, 0, 2, "0000000b0000000000170007", c3},
        {"cert3 bound", 1, 0, 5, "0000000c0000000000170007", c3},
        {"short key", 0, -2, 0, "", {}},
        {"short signature", 0, -2, 0, "", {}},
        {"short encryptedVal", 0, -2, 0, "", {}},
        {"short cloud random", 0, -2, 0, "", {}},
    };
    ble_master_lock();
    // The number is raised before it is used, so the first message carries 7. Six messages are
    // built, which takes it to 12.
    n->tx_seq = 6;
    ble_master_unlock();
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string w = r.what;
        uint8_t out[256];
        uint32_t len = 0;
        ble_master_lock();
        n->bound = r.bound;
        // Cleared for each row, so a refused message that still stored a random would be seen.
        memset(n->sec->cloud_rand, 0, 6);
        int rc;
        if (w == "cert1")
            rc = kora_ble_master_get_cert1_build(n, pub.data(), 65, sig.data(), 64, 1, out, &len);
        else if (w == "cert1 bound")
            rc = kora_ble_master_get_cert1_build(n, nullptr, 0, nullptr, 0, 0, out, &len);
        else if (w == "short key")
            rc = kora_ble_master_get_cert1_build(n, pub.data(), 64, sig.data(), 64, 1, out, &len);
        else if (w == "short signature")
            rc = kora_ble_master_get_cert1_build(n, pub.data(), 65, sig.data(), 63, 1, out, &len);
        else if (w.rfind("cert2", 0) == 0)
            rc = kora_ble_master_get_cert2_build(n, pub.data(), 6, enc.data(), 70, out, &len);
        else if (w == "short encryptedVal")
            rc = kora_ble_master_get_cert2_build(n, pub.data(), 6, enc.data(), 63, out, &len);
        else if (w == "short cloud random")
            rc = kora_ble_master_get_cert3_build(n, rnd.data(), 5, out, &len);
        else
            rc = kora_ble_master_get_cert3_build(n, rnd.data(), 6, out, &len);
        // Taken under the same hold of the lock as the build, so the key material fits exactly
        // this message.
        ble_node_sec sec = *n->sec;
        uint32_t seq = n->tx_seq;
        ble_master_unlock();
        EXPECT_EQ(r.rc, rc);
        if (rc != 0) {
            EXPECT_EQ(0, sec.cloud_rand[0]);
            continue;
        }
        EXPECT_EQ(r.mode, out[0]);
        EXPECT_EQ(std::stoul(r.head.substr(0, 8), nullptr, 16), seq);
        auto ans = peer({"open " + std::to_string(r.mode) + " " + sec_words(sec) + " " + hex(out, len)});
        ASSERT_EQ(1u, ans.size());
        EXPECT_EQ(r.head + hex(r.data), ans[0].substr(0, ans[0].size() - 4)); // CRC checked by the peer
        if (w.rfind("cert3", 0) == 0) {
            // The third message keeps the random it sent, as the device's last answer is checked
            // against it.
            EXPECT_EQ(hex(rnd), hex(sec.cloud_rand, 6));
        }
    }
    ble_link_node c;
    kora_ble_master_node_copy(kM1, &c);
    EXPECT_EQ(12u, c.tx_seq); // refused messages take no sequence number
}

TEST_F(BleAdvc, CloudCalls)
{
    // On success the calls hand out buffers that the caller frees with pal_free. The pointers are
    // set back to null each time, so a later check can tell that nothing was handed out.
    uint8_t *a = nullptr, *b = nullptr;
    uint32_t al = 0, bl = 0;
    // Server certificate: both hex texts, or -9 with nothing handed out.
    g_cloud_ans["kora.device.sec.servercert.fetch"] = "{\"publicKey\":\"" + hexs(65, 1) + "\",\"caSignature\":\"" +
                                                      hexs(64, 2) + "\"}";
    ASSERT_EQ(0, kora_ble_http_server_cert_fetch(&a, &al, &b, &bl));
    EXPECT_EQ(65u, al);
    EXPECT_EQ(64u, bl);
    // hexs(65, 1) runs from 1 to 65 and hexs(64, 2) from 2 to 65, so both last bytes are 65 only
    // if the whole text was decoded.
    EXPECT_EQ(65, a[64]);
    EXPECT_EQ(65, b[63]);
    pal_free(a), pal_free(b), a = b = nullptr;
    ASSERT_EQ(1u, g_cloud_reqs.size());
    EXPECT_EQ("1.0", g_cloud_reqs[0].ver);
    EXPECT_EQ("", g_cloud_reqs[0].body);
    g_cloud_ans["kora.device.sec.servercert.fetch"] = "{\"publicKey\":\"0102\"}";
    // One of the two texts is missing. The first must not be handed out alone, or its buffer would
    // have no owner.
    EXPECT_EQ(-9, kora_ble_http_server_cert_fetch(&a, &al, &b, &bl));
    EXPECT_EQ(nullptr, a);
    g_cloud_ans.erase("kora.device.sec.servercert.fetch");
    EXPECT_EQ(-15, kora_ble_http_server_cert_fetch(&a, &al, &b, &bl)); // the call's own error

    // Random: upper-case hex in the fixed format; more than 16 bytes are refused unsent.
    const uint8_t r6[6] = {0x0a, 0xbc, 0xde, 0xf0, 0x12, 0x34};
    g_cloud_ans["kora.device.sec.random.encrypt"] = "{\"originalVal\":\"0abcdef01234\",\"encryptedVal\":\"" +
                                                    hexs(64, 0) + "\"}";
    g_cloud_reqs.clear();
    ASSERT_EQ(0, kora_ble_http_random_encrypt(r6, 6, &a, &al, &b, &bl));
    EXPECT_EQ("{\"random\":\"0ABCDEF01234\"}", g_cloud_reqs[0].body);
    EXPECT_EQ(6u, al);
    EXPECT_EQ(64u, bl);
    pal_free(a), pal_free(b), a = b = nullptr;
    uint8_t r17[17] = {0};
    EXPECT_EQ(-2, kora_ble_http_random_encrypt(r17, 17, &a, &al, &b, &bl));
    // Still the one request from before: the length is checked before anything is sent.
    EXPECT_EQ(1u, g_cloud_reqs.size());
    g_cloud_ans["kora.device.sec.random.encrypt"] = "{\"originalVal\":\"0abcdef01234\"}";
    EXPECT_EQ(-9, kora_ble_http_random_encrypt(r6, 6, &a, &al, &b, &bl));

    // Certificate validation: uuid and base64 certificate in that order; 12 hex digits are used.
    const uint8_t cert[5] = {'h', 'e', 'l', 'l', 'o'};
    // The result must be a JSON string with at least 12 hex digits, in either case. Sixteen digits
    // are cut to 12, which gives 6 bytes; 11 digits or a bare true give -8.
    struct {
        const char *result;
        int rc;
        const char *rand;
    } vals[] = {{"\"a1B2c3D4e5F6\"", 0, "a1b2c3d4e5f6"},
                {"\"A1B2C3D4E5F6FFEE\"", 0, "a1b2c3d4e5f6"},
                {"\"A1B2C3D4E5F\"", -8, ""},
                {"true", -8, ""}};
    for (auto &v : vals) {
        SCOPED_TRACE(v.result);
        g_cloud_ans["kora.device.sec.devcert.validate"] = v.result;
        g_cloud_reqs.clear();
        // The uuid is taken by its length: the XX after the 16th character must not show up in the
        // request.
        EXPECT_EQ(v.rc, kora_ble_http_dev_cert_validate("uuid0123456789abXX", 16, cert, 5, &a, &al));
        EXPECT_EQ("{\"uuid\":\"uuid0123456789ab\",\"devCert\":\"aGVsbG8=\"}", g_cloud_reqs[0].body);
        if (v.rc == 0) {
            EXPECT_EQ(v.rand, hex(a, al));
            pal_free(a), a = nullptr;
        }
    }
    g_cloud_reqs.clear();
    kora_ble_http_dev_cert_validate("uuid0123456789ab", 16, nullptr, 0, &a, &al);
    pal_free(a), a = nullptr;
    EXPECT_EQ("{\"uuid\":\"uuid0123456789ab\",\"devCert\":\"\"}", g_cloud_reqs[0].body);

    // Signature check: only the boolean true passes.
    const uint8_t cr[6] = {1, 2, 3, 4, 5, 0xAB};
    uint8_t sig[64];
    // The pattern repeats every 16 bytes, so the expected text is the same 32 digits four times.
    for (int i = 0; i < 64; i++)
        sig[i] = (uint8_t)(0xC0 + i % 16);
    for (auto ans : {"true", "false", "\"true\"", "1"}) {
        SCOPED_TRACE(ans);
        g_cloud_ans["kora.device.sec.devcert.ppk.validate"] = ans;
        g_cloud_reqs.clear();
        EXPECT_EQ(std::string(ans) == "true" ? 0 : -2,
                  kora_ble_http_dev_cert_ppk_validate("uuid0123456789ab", 16, cr, 6, sig, 64));
        std::string eh;
        for (int i = 0; i < 4; i++)
            eh += "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF";
        EXPECT_EQ("{\"uuid\":\"uuid0123456789ab\",\"random\":\"0102030405AB\",\"encryptedRandom\":\"" + eh + "\"}",
                  g_cloud_reqs[0].body);
    }

    // uuid by MAC: the 32-byte text under the gateway id's first 16 bytes, in two ECB blocks.
    const uint8_t mac[6] = {0xDC, 0x23, 0x4D, 0x00, 0x00, 0x01};
    // The answer holds 20 characters, of which 16 and a terminating zero fit here.
    char uuid[17];
    g_cloud_ans["kora.device.sub.info"] = "{\"uuid\":\"abcdefghijklmnopqrst\"}";
    g_cloud_reqs.clear();
    ASSERT_EQ(0, kora_ble_http_sub_info_get(mac, uuid));
    EXPECT_STREQ("abcdefghijklmnop", uuid);
    cJSON *body = cJSON_Parse(g_cloud_reqs[0].body.c_str());
    ASSERT_NE(nullptr, body);
    ASSERT_EQ(1, cJSON_GetArraySize(body));
    const char *ed = cJSON_GetObjectItem(body, "encryptData")->valuestring;
    // 64 digits are 32 bytes, two AES blocks. The text is exactly that long, so it needs no
    // padding.
    ASSERT_EQ(64u, strlen(ed));
    Bytes ct = unhex(ed);
    // A gateway id shorter than 16 bytes leaves the rest of the key at zero.
    uint8_t key[16] = {0};
    const char *gid = get_gw_dev_id();
    if (gid)
        memcpy(key, gid, strnlen(gid, 16));
    // One byte more than the two blocks, so the decrypted text ends in a zero and can be compared
    // as a string.
    uint8_t plain[33] = {0};
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_dec(&ctx, key, 128);
    mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, ct.data(), plain);
    mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, ct.data() + 16, plain + 16);
    mbedtls_aes_free(&ctx);
    EXPECT_STREQ("{\"mac\":\"dc234d000001\",\"mk\":\"00\"}", (const char *)plain);
    cJSON_Delete(body);
    g_cloud_ans["kora.device.sub.info"] = "{\"devId\":\"x\"}";
    EXPECT_EQ(-1, kora_ble_http_sub_info_get(mac, uuid));
    g_cloud_ans.erase("kora.device.sub.info");
    // A failed call gives the same -1 as an answer without a uuid; the cloud's own -15 is not
    // passed on here, unlike for the server certificate.
    EXPECT_EQ(-1, kora_ble_http_sub_info_get(mac, uuid));
    EXPECT_EQ(-2, kora_ble_http_sub_info_get(nullptr, uuid));
}

TEST_F(BleAdvc, HexHelpers)
{
    uint8_t b[2];
    // The length counts bytes, not digits: 2 reads the four digits of "0aFf", in either case.
    kora_gw_bt_str_to_hex(b, "0aFf", 2);
    EXPECT_EQ(0x0A, b[0]);
    EXPECT_EQ(0xFF, b[1]);
    // Four digits and the terminating zero.
    char t[5];
    kora_gw_bt_hex_to_str_upper(t, b, 2);
    EXPECT_STREQ("0AFF", t);
    uint8_t *p = nullptr;
    uint32_t n = 0;
    // An odd number of digits cannot make whole bytes and is refused.
    EXPECT_EQ(-2, kora_gw_bt_str_to_hex_alloc("abc", &p, &n));
    EXPECT_EQ(-2, kora_gw_bt_str_to_hex_alloc(nullptr, &p, &n));
    ASSERT_EQ(0, kora_gw_bt_str_to_hex_alloc("00aB7f", &p, &n));
    EXPECT_EQ("00ab7f", hex(p, n));
    pal_free(p);
}

// The steps run on the owner's queue, never under the node-list mutex: a step leaves the link in
// its WAIT_CERT stat with one job queued and no cloud call made yet.
TEST_F(BleAdvc, StepsWaitForTheCloudOffTheLinkThread)
{
    ble_link_node *n = dev(kM1, 0, BLE_ADVC_GET_CERT_0);
    cycle(15);
    EXPECT_EQ((uint32_t)BLE_ADVC_WAIT_CERT_1, advc_of(kM1));
    EXPECT_EQ(1u, g_jobs.size());
    EXPECT_TRUE(g_cloud_reqs.empty());
    EXPECT_TRUE(g_evts.empty());
    cycle(15); // waiting: nothing more
    // The second pass finds the link waiting and must not post the same step again.
    EXPECT_EQ(1u, g_jobs.size());
    // The cloud's key has 64 bytes: the attempt ends, no message takes a sequence number.
    g_cloud_ans["kora.device.sec.servercert.fetch"] = "{\"publicKey\":\"" + hexs(64, 1) + "\",\"caSignature\":\"" +
                                                      hexs(64, 2) + "\"}";
    uint32_t seq0 = n->tx_seq;
    run_jobs();
    ASSERT_EQ(1u, g_cloud_reqs.size());
    EXPECT_EQ("kora.device.sec.servercert.fetch", g_cloud_reqs[0].api);
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_CLOSE, stat_of(kM1));
    EXPECT_EQ(V{BLE_MASTER_EVT_CONN_FAILED}, codes());
    ble_link_node c;
    kora_ble_master_node_copy(kM1, &c);
    EXPECT_EQ(seq0, c.tx_seq);
    kora_ble_master_dev_del(kM1);

    // A good answer builds the message (a sequence number) and sends it: the radio refuses here.
    g_evts.clear();
    n = dev(kM1, 0, BLE_ADVC_GET_CERT_0);
    g_cloud_ans["kora.device.sec.servercert.fetch"] = "{\"publicKey\":\"" + hexs(65, 1) + "\",\"caSignature\":\"" +
                                                      hexs(64, 2) + "\"}";
    cycle(15);
    seq0 = n->tx_seq;
    // The job builds the message and then fails to send it, so the sequence number is used up
    // although nothing reached the device.
    run_jobs();
    kora_ble_master_node_copy(kM1, &c);
    EXPECT_EQ(seq0 + 1, c.tx_seq);
    EXPECT_EQ(V{BLE_MASTER_EVT_CONN_FAILED}, codes());
    kora_ble_master_dev_del(kM1);

    // The answer of a closed link, or of an earlier connection of the same device, is dropped.
    g_evts.clear();
    dev(kM1, 0, BLE_ADVC_GET_CERT_0);
    cycle(15);
    // The link is gone before its job runs, so the job has to look the node up again and not keep
    // a pointer to it.
    kora_ble_master_dev_del(kM1);
    run_jobs();
    EXPECT_TRUE(g_evts.empty());
    dev(kM1, 0, BLE_ADVC_GET_CERT_0);
    cycle(15);
    // The job of the first connection is put aside and then run against the second. MAC, state and
    // step are the same for both, so the answer has to be matched by something that differs
    // between connections.
    auto old = g_jobs;
    g_jobs.clear();
    kora_ble_master_dev_del(kM1);
    n = dev(kM1, 0, BLE_ADVC_GET_CERT_0);
    cycle(15);
    seq0 = n->tx_seq;
    for (auto &j : old)
        j.first(j.second);
    kora_ble_master_node_copy(kM1, &c);
    // Nothing was built for the new connection, which still waits for the answer to its own job.
    EXPECT_EQ(seq0, c.tx_seq);
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_GET_INFO, c.stat);
    EXPECT_TRUE(g_evts.empty());
}

TEST_F(BleAdvc, LaterSteps)
{
    // Step 2 sends the device's random; step 3 of an unbound device needs its certificate.
    ble_link_node *n = dev(kM1, 0, BLE_ADVC_GET_CERT_2);
    ble_master_lock();
    // The random from the device's first answer, set by hand; it goes to the cloud as upper-case
    // hex.
    memcpy(n->sec->cert_rand, "\x01\x02\x03\x0a\x0b\x0c", 6);
    ble_master_unlock();
    cycle(15);
    EXPECT_EQ((uint32_t)BLE_ADVC_WAIT_CERT_2, advc_of(kM1));
    run_jobs();
    ASSERT_EQ(1u, g_cloud_reqs.size());
    EXPECT_EQ("{\"random\":\"0102030A0B0C\"}", g_cloud_reqs[0].body);
    EXPECT_EQ(V{BLE_MASTER_EVT_CONN_FAILED}, codes()); // no answer from the cloud
    kora_ble_master_dev_del(kM1);
    g_evts.clear();
    dev(kM1, 0, BLE_ADVC_GET_CERT_3);
    cycle(15);
    EXPECT_TRUE(g_jobs.empty()); // "cert not exist."
    EXPECT_EQ(V{BLE_MASTER_EVT_CONN_FAILED}, codes());
    kora_ble_master_dev_del(kM1);

    // A bound device validates with an empty certificate and keeps the cloud's random.
    g_evts.clear();
    g_cloud_reqs.clear();
    n = dev(kM1, 1, BLE_ADVC_GET_CERT_3);
    ble_master_lock();
    // Replaces the uuid of the scan record, so the request shows that the node's own field is
    // used.
    memcpy(n->sec->uuid, "uuidABCDEFGHIJKL", 16);
    ble_master_unlock();
    g_cloud_ans["kora.device.sec.devcert.validate"] = "\"0A0B0C0D0E0F\"";
    cycle(15);
    run_jobs();
    EXPECT_EQ("{\"uuid\":\"uuidABCDEFGHIJKL\",\"devCert\":\"\"}", g_cloud_reqs[0].body);
    ble_link_node c;
    kora_ble_master_node_copy(kM1, &c);
    // The radio refuses the message afterwards, but the random has been stored by then.
    EXPECT_EQ("0a0b0c0d0e0f", hex(c.sec->cloud_rand, 6));
    kora_ble_master_dev_del(kM1);

    // The last check: false leaves the link waiting until the step time-out; true moves on to
    // the login key without a message.
    g_evts.clear();
    n = dev(kM1, 1, BLE_ADVC_GET_CERT_4);
    ble_master_lock();
    // The test never frees this buffer: from here on it belongs to the node.
    n->sec->enc_rand = (uint8_t *)pal_malloc(64);
    memset(n->sec->enc_rand, 0x5A, 64);
    n->sec->enc_rand_len = 64;
    ble_master_unlock();
    g_cloud_ans["kora.device.sec.devcert.ppk.validate"] = "false";
    cycle(15);
    EXPECT_EQ((uint32_t)BLE_ADVC_WAIT_CERT_4, advc_of(kM1));
    run_jobs();
    // A refused signature neither fails the link nor reports anything at this point; the link
    // simply does not move on.
    EXPECT_EQ((uint32_t)BLE_LINK_WAIT_GET_INFO, stat_of(kM1));
    EXPECT_TRUE(g_evts.empty());
    EXPECT_EQ(6, seconds_until_change(kM1, 10)); // bound: 5 s
    EXPECT_EQ(V{BLE_MASTER_EVT_CONN_FAILED}, codes());
    kora_ble_master_dev_del(kM1);
    g_evts.clear();
    n = dev(kM1, 1, BLE_ADVC_GET_CERT_4);
    ble_master_lock();
    n->sec->enc_rand = (uint8_t *)pal_malloc(64);
    memset(n->sec->enc_rand, 0x5A, 64);
    n->sec->enc_rand_len = 64;
    uint32_t seq0 = n->tx_seq;
    ble_master_unlock();
    g_cloud_ans["kora.device.sec.devcert.ppk.validate"] = "true";
    cycle(15);
    run_jobs();
    kora_ble_master_node_copy(kM1, &c);
    EXPECT_EQ((uint32_t)BLE_LINK_GET_LOGIN_KEY, c.stat);
    // The last step has nothing to tell the device, so no sequence number is taken.
    EXPECT_EQ(seq0, c.tx_seq);
    EXPECT_TRUE(g_evts.empty());
}

TEST_F(BleAdvc, WithoutTheOwnersQueueTheAttemptEnds)
{
    // With no owner there is nowhere to post a job. The step fails the link and does not make the
    // cloud call itself, which would block the link thread.
    ble_master_owner_set(nullptr);
    dev(kM1, 0, BLE_ADVC_GET_CERT_0);
    cycle(15);
    EXPECT_EQ(V{BLE_MASTER_EVT_CONN_FAILED}, codes());
    EXPECT_TRUE(g_cloud_reqs.empty());
}

} // namespace
