// BLE sub-devices over the device list on a driven clock: the transmit queue (the central's send
// replaced by a recorder that numbers frames as the central does), the connection scheduler (over
// the real central, whose worker does not run), the advertising cache and BLE receive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ble_master.h"
#include "bt_test_util.h"
#include "core_standin.h"
#include "kora_gw_ble_adv.h"
#include "kora_gw_ble_conn.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_rx.h"
#include "smart_frame.h"
#include "kora_gw_ble_tx.h"
#include "pal_wake.h"
#include "uni_time.h"

namespace {

uint64_t g_now_ms = 7000000;
uint64_t test_clock() { return g_now_ms; }
void advance(uint32_t s) { g_now_ms += 1000ull * s; }

struct Sent {
    std::string mac;
    uint32_t ack;
    uint16_t cmd;
    std::string data;
    uint32_t sn;
};
std::vector<Sent> g_sent;
uint32_t g_sn;
int g_send_rc;
void (*g_during_send)(void);

int fake_send(const uint8_t mac[6], uint32_t ack, uint16_t cmd, const uint8_t *data, uint32_t len, void *ctx)
{
    if (g_send_rc)
        return g_send_rc;
    if (g_during_send)
        g_during_send();
    uint32_t sn = ++g_sn;
    kora_ble_tx_sent_cb(ctx, mac, cmd, sn); // the central numbers the frame while it sends
    g_sent.push_back({btt::hexs(mac, 6), ack, cmd, btt::hexs(data, len), sn});
    return 0;
}

std::vector<std::pair<int, std::string>> g_done;
void done_cb(int r, void *arg) { g_done.push_back({r, (const char *)arg}); }

uint8_t mac_of(int i, uint8_t out[6])
{
    const uint8_t m[6] = {0xDC, 0x23, 0x4D, 0x00, 0x01, (uint8_t)i};
    memcpy(out, m, 6);
    return 0;
}

std::string id_of(int i) { return "bleid" + std::to_string(i); }

class BleSub : public testing::Test {
protected:
    void SetUp() override { start(4); }
    void TearDown() override
    {
        kora_gw_ble_reset();
        ble_master_reset();
        kora_ble_tx_send_fn_set(nullptr);
        uni_time_set_ms_clock(nullptr);
    }
    void start(uint8_t max_link)
    {
        uni_time_set_ms_clock(test_clock);
        g_get_cmd = 0;
        ble_master_reset();
        ble_master_task_manual(1);
        kora_gw_ble_queue_manual(1);
        kora_gw_ble_mgr_manual(1);
        ASSERT_EQ(0, kora_gw_ble_start(max_link, 30));
        kora_ble_tx_send_fn_set(fake_send);
        g_sent.clear();
        g_done.clear();
        g_sn = 100;
        g_send_rc = 0;
        g_during_send = nullptr;
    }
    void restart(uint8_t max_link)
    {
        kora_gw_ble_reset();
        ble_master_reset();
        start(max_link);
    }
    // A scanned device of the list (bound when asked), in the given state.
    std::string dev(int i, int32_t st = BLE_CONN_UNCONNECT, uint8_t bond = 1)
    {
        ble_master_scan_info si;
        memset(&si, 0, sizeof(si));
        mac_of(i, si.mac);
        std::string id = id_of(i);
        strncpy((char *)si.uuid, id.c_str(), sizeof(si.uuid) - 1);
        si.version = 5;
        si.bond = bond;
        EXPECT_EQ(0, kora_ble_dev_scan_update(&si, -40));
        if (st != BLE_CONN_UNCONNECT)
            set_stat(id, st);
        return id;
    }
    void set_stat(const std::string &id, int32_t st)
    {
        ble_dev_node b = entry(id);
        b.conn_stat = st;
        ASSERT_EQ(0, kora_ble_dev_op(BLE_DEV_OP_STAT, id.c_str(), &b));
    }
    ble_dev_node entry(const std::string &id)
    {
        ble_dev_node d;
        memset(&d, 0, sizeof(d));
        EXPECT_EQ(0, kora_ble_dev_get_by_id(id.c_str(), &d)) << id;
        return d;
    }
    int32_t stat(const std::string &id) { return entry(id).conn_stat; }
    int conn(const std::string &id, int type)
    {
        ble_dev_node d = entry(id);
        return kora_ble_dev_connect(&d, type);
    }
    int link(const std::string &id, int type)
    {
        ble_dev_node d = entry(id);
        return kora_ble_dev_link_req(&d, type);
    }
    void set_field(const std::string &id, void (*f)(ble_dev_node *))
    {
        ble_dev_node b = entry(id);
        f(&b);
        ASSERT_EQ(0, kora_ble_dev_op(BLE_DEV_OP_SET, id.c_str(), &b));
    }
    void passes(int n)
    {
        for (int i = 0; i < n; i++)
            kora_ble_tx_proc();
    }
};

// ---- Transmit queue ----

TEST_F(BleSub, PlainCommandToAConnectedDeviceGoesAtOnceItsCallbackAbout3sLater)
{
    std::string id = dev(1, BLE_CONN_CONNECTED);
    const uint8_t q[2] = {0x01, 0x02};
    ASSERT_EQ(0, kora_ble_cmd_send(id.c_str(), 0x0003, q, 2, done_cb, (void *)"q"));
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(0x0003, g_sent[0].cmd);
    EXPECT_EQ("0102", g_sent[0].data);
    EXPECT_EQ(0u, g_sent[0].ack);
    EXPECT_EQ(1, kora_ble_tx_packet_num()); // only its callback waits
    passes(1);
    EXPECT_EQ(0, kora_ble_tx_packet_num());
    advance(2);
    passes(1);
    EXPECT_TRUE(g_done.empty()); // 2 s: not yet
    advance(1);
    passes(1);
    ASSERT_EQ(1u, g_done.size());
    EXPECT_EQ(0, g_done[0].first);
    EXPECT_EQ(1u, g_sent.size()); // never sent twice

    // A DP command of one 255-byte value (258 bytes) goes whole.
    std::vector<uint8_t> big(258, 0xA5);
    ASSERT_EQ(0, kora_ble_cmd_send(id.c_str(), 0x0002, big.data(), (uint32_t)big.size(), nullptr, nullptr));
    passes(1);
    ASSERT_EQ(2u, g_sent.size());
    EXPECT_EQ(516u, g_sent[1].data.size());
    // A send error of the central: -1; without a record kept, the callback still runs.
    g_send_rc = -6;
    EXPECT_EQ(-1, kora_ble_cmd_send(id.c_str(), 0x0005, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(-2, kora_ble_cmd_send(nullptr, 0x0003, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(-6, kora_ble_cmd_send("nobody", 0x0003, nullptr, 0, nullptr, nullptr));
}

TEST_F(BleSub, AcknowledgedCommandsAreResentAt10And20sAndDroppedAt30s)
{
    std::string id = dev(1, BLE_CONN_CONNECTED);
    const uint8_t dp[] = {0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x01, 0x01};
    ASSERT_EQ(0, kora_ble_cmd_send(id.c_str(), 0x0027, dp, sizeof(dp), done_cb, (void *)"dp"));
    EXPECT_TRUE(g_sent.empty()); // queued: the pass sends it
    passes(1);
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ("00000000010101000101", g_sent[0].data);
    // An answer of another command or number changes nothing.
    kora_ble_tx_sn_response(id.c_str(), 0x0002, g_sent[0].sn);
    kora_ble_tx_sn_response(id.c_str(), 0x0027, g_sent[0].sn + 1);
    const uint32_t at[] = {9, 10, 19, 20, 29, 30};
    const size_t sends[] = {1, 2, 2, 3, 3, 3};
    uint32_t t = 0;
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(at[i]);
        advance(at[i] - t);
        t = at[i];
        passes(2); // state back to new, then sent
        EXPECT_EQ(sends[i], g_sent.size());
    }
    EXPECT_EQ(0, kora_ble_tx_packet_num());
    advance(3);
    passes(1);
    ASSERT_EQ(1u, g_done.size()); // dropped: its callback with 0

    // Acknowledged by the number of its last send: finished, no resend.
    ASSERT_EQ(0, kora_ble_cmd_send(id.c_str(), 0x0002, dp, 4, nullptr, nullptr));
    passes(1);
    ASSERT_EQ(4u, g_sent.size());
    EXPECT_EQ(0x0002, g_sent[3].cmd);
    kora_ble_tx_sn_response(id.c_str(), 0x0002, g_sent[3].sn);
    passes(1);
    EXPECT_EQ(0, kora_ble_tx_packet_num());
    advance(10);
    passes(2);
    EXPECT_EQ(4u, g_sent.size());
}

TEST_F(BleSub, UnconnectedDeviceLinkRequestThenSentAnd49thRefused)
{
    std::string id = dev(1);
    for (int i = 0; i < 48; i++) {
        uint8_t b = (uint8_t)i;
        ASSERT_EQ(0, kora_ble_cmd_send(id.c_str(), 0x0027, &b, 1, nullptr, nullptr)) << i;
        if (i == 0) { // the first command asks for a link
            EXPECT_EQ(BLE_CONN_CONNECTING, stat(id));
        }
    }
    EXPECT_EQ(-1, kora_ble_cmd_send(id.c_str(), 0x0027, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(48, kora_ble_tx_packet_num());
    EXPECT_TRUE(g_sent.empty());
    kora_ble_conn_update_stat(id.c_str(), BLE_CONN_CONNECTED);
    passes(1);
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ("00", g_sent[0].data); // in arrival order, one a pass
    kora_ble_tx_sn_response(id.c_str(), 0x0027, g_sent[0].sn);
    passes(2);
    ASSERT_EQ(2u, g_sent.size());
    EXPECT_EQ("01", g_sent[1].data);
    EXPECT_EQ(47, kora_ble_tx_packet_num());

    // A connected device still gets its command when the queue is full; the callback at once.
    std::string id2 = dev(2, BLE_CONN_CONNECTED);
    for (int i = 0; i < 2; i++)
        kora_ble_cmd_send(id.c_str(), 0x0027, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(48, kora_ble_tx_packet_num());
    EXPECT_EQ(0, kora_ble_cmd_send(id2.c_str(), 0x0003, nullptr, 0, done_cb, (void *)"full"));
    EXPECT_EQ(3u, g_sent.size());
    ASSERT_EQ(1u, g_done.size());
    EXPECT_EQ("full", g_done[0].second);
}

TEST_F(BleSub, NeverDiscoveredDeviceHasItsQueueDroppedOnTheFirstPass)
{
    kora_bt_subdev_info rec;
    memset(&rec, 0, sizeof(rec));
    strcpy(rec.id, "stored1");
    strcpy(rec.sm_mac, "DC234D000109");
    rec.tp = 1;
    rec.sub_tp = 1;
    ASSERT_EQ(0, kora_ble_dev_list_add_from_ddi(&rec, 0));
    ASSERT_EQ(0, kora_ble_cmd_send("stored1", 0x0027, nullptr, 0, done_cb, (void *)"gone"));
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat("stored1")); // not discovered: no link asked for
    EXPECT_EQ(1, kora_ble_tx_packet_num());
    passes(1);
    EXPECT_EQ(0, kora_ble_tx_packet_num());
    advance(3);
    passes(1);
    ASSERT_EQ(1u, g_done.size());
    EXPECT_TRUE(g_sent.empty());
    // A device under upgrade takes no queued command; a mesh node none at all.
    set_field("stored1", [](ble_dev_node *d) { d->upgrade = 1; });
    EXPECT_EQ(-1, kora_ble_cmd_send("stored1", 0x0027, nullptr, 0, nullptr, nullptr));
    set_field("stored1", [](ble_dev_node *d) { d->upgrade = 0, d->mesh_node = 1; });
    EXPECT_EQ(-1, kora_ble_cmd_send("stored1", 0x0027, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(0, kora_ble_tx_packet_num());
}

// Later link requests come from the pass, at most one every 2 s after the device's last state
// change; the queue is given up after 10 of them.
TEST_F(BleSub, PassAsksForALinkEvery2sTenTimesAtMost)
{
    std::string id = dev(1);
    ASSERT_EQ(0, kora_ble_cmd_send(id.c_str(), 0x0027, nullptr, 0, done_cb, (void *)"x"));
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(id)); // the first request, from the command itself
    for (int n = 1; n <= 10; n++) {
        SCOPED_TRACE(n);
        set_stat(id, BLE_CONN_UNCONNECT); // the connection failed
        advance(1);
        passes(1);
        EXPECT_EQ(BLE_CONN_UNCONNECT, stat(id)); // 1 s after the failure: not yet
        advance(1);
        passes(1);
        EXPECT_EQ(BLE_CONN_CONNECTING, stat(id));
        EXPECT_EQ(1, kora_ble_tx_packet_num());
    }
    set_stat(id, BLE_CONN_UNCONNECT);
    passes(1);
    EXPECT_EQ(0, kora_ble_tx_packet_num());
    advance(3);
    passes(1);
    EXPECT_EQ(1u, g_done.size());
    EXPECT_TRUE(g_sent.empty());
}

// The queue dropped while the pass sends its command: the record outlives the send (the
// sanitizer sees any use after free), its callback runs once.
std::string g_clean_id;
void clean_now() { kora_ble_tx_pack_clean(g_clean_id.c_str()); }

TEST_F(BleSub, QueueDroppedDuringASend)
{
    std::string id = dev(1, BLE_CONN_CONNECTED);
    ASSERT_EQ(0, kora_ble_cmd_send(id.c_str(), 0x0027, nullptr, 0, done_cb, (void *)"a"));
    ASSERT_EQ(0, kora_ble_cmd_send(id.c_str(), 0x0027, nullptr, 0, done_cb, (void *)"b"));
    g_clean_id = id;
    g_during_send = clean_now;
    passes(1);
    g_during_send = nullptr;
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(0, kora_ble_tx_packet_num());
    ASSERT_EQ(2u, g_done.size());
    advance(5);
    passes(2);
    EXPECT_EQ(2u, g_done.size());
    EXPECT_EQ(1u, g_sent.size());
    // A dropped queue of a device that is not connected: callbacks at once, nothing sent.
    std::string id2 = dev(2);
    ASSERT_EQ(0, kora_ble_cmd_send(id2.c_str(), 0x0002, nullptr, 0, done_cb, (void *)"c"));
    kora_ble_tx_pack_clean(id2.c_str());
    EXPECT_EQ(3u, g_done.size());
    EXPECT_EQ(0, kora_ble_tx_packet_num());
}

TEST_F(BleSub, ExpiryAndAnswersWithTheDevicesNumber)
{
    std::string id = dev(1);
    ASSERT_EQ(0, kora_ble_cmd_send(id.c_str(), 0x0027, nullptr, 0, nullptr, nullptr));
    ASSERT_EQ(0, kora_ble_cmd_send(id.c_str(), 0x8006, nullptr, 0, nullptr, nullptr));
    advance(99);
    passes(1);
    EXPECT_EQ(2, kora_ble_tx_packet_num());
    advance(1);
    passes(1);
    EXPECT_EQ(0, kora_ble_tx_packet_num()); // 100 s after creation
    set_stat(id, BLE_CONN_CONNECTED);
    const uint8_t a[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    ASSERT_EQ(0, kora_ble_tx_ack_send(id.c_str(), (const uint8_t *)"\xDC\x23\x4D\x00\x01\x01", 77, 0x8006, a, 8));
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(77u, g_sent[0].ack);
    EXPECT_EQ("0102030405000000", g_sent[0].data);
    // Without a MAC (the proxy's answers name only the device): to the entry's address.
    ASSERT_EQ(0, kora_ble_tx_ack_send(id.c_str(), nullptr, 78, 0x8030, a, 2));
    ASSERT_EQ(2u, g_sent.size());
    EXPECT_EQ("DC234D000101", g_sent[1].mac);
    EXPECT_EQ(78u, g_sent[1].ack);
    EXPECT_EQ(-6, kora_ble_tx_ack_send("nobody", nullptr, 78, 0x8030, a, 2));
    EXPECT_EQ(-2, kora_ble_tx_ack_send(nullptr, nullptr, 78, 0x8030, a, 2));
}

// ---- Connection scheduler ----

TEST_F(BleSub, RefreshKeepsSlotsFree)
{
    struct {
        uint8_t max;
        int busy_refused;
    } rows[] = {{3, 2}, {5, 3}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.max);
        restart(r.max);
        for (int i = 0; i < r.busy_refused - 1; i++)
            dev(10 + i, i % 2 ? BLE_CONN_CONNECTING : BLE_CONN_CONNECTED);
        std::string a = dev(1), b = dev(2);
        EXPECT_EQ(0, conn(a, BLE_CONN_REQ_REFRESH));
        EXPECT_EQ(BLE_CONN_CONNECTING, stat(a));
        EXPECT_EQ(-1, conn(b, BLE_CONN_REQ_REFRESH));
        EXPECT_EQ(BLE_CONN_UNCONNECT, stat(b));
        EXPECT_EQ(0, conn(b, BLE_CONN_REQ_NORMAL)); // an ordinary one fits
    }
}

TEST_F(BleSub, UrgentRequestDuringADisconnectWaits)
{
    dev(1, BLE_CONN_DISCONNING);
    std::string a = dev(2), b = dev(3);
    EXPECT_EQ(-1, conn(a, BLE_CONN_REQ_URGENT));
    EXPECT_EQ(BLE_CONN_WAITING, stat(a));
    EXPECT_EQ(-1, conn(b, BLE_CONN_REQ_NORMAL));
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(b));
    // A waiting device is picked by the scheduler pass once the disconnect is over.
    kora_ble_conn_update_stat(id_of(1).c_str(), BLE_CONN_UNCONNECT);
    kora_ble_conn_sched_proc();
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(a));
    EXPECT_EQ(-2, kora_ble_dev_connect(nullptr, 0));
}

TEST_F(BleSub, AllSlotsConnectingUrgentEvictsTheLongestBoundAfter2s)
{
    restart(2);
    for (int i = 1; i <= 2; i++) {
        ASSERT_TRUE(btt::add_dev(id_of(i).c_str(), 1, 1, ("DC234D00010" + std::to_string(i)).c_str()));
        std::string id = dev(i);
        ASSERT_EQ(0, conn(id, BLE_CONN_REQ_NORMAL)); // at the central: started
        advance(1);
    }
    std::string c = dev(3), d = dev(4);
    EXPECT_EQ(-23, conn(c, BLE_CONN_REQ_NORMAL));
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(c)); // no eviction for an ordinary request
    EXPECT_EQ(-23, conn(d, BLE_CONN_REQ_URGENT));
    EXPECT_EQ(BLE_CONN_WAITING, stat(d));
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(id_of(1))); // 2 s in its state: kept
    advance(1);
    EXPECT_EQ(-23, conn(d, BLE_CONN_REQ_URGENT));
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(id_of(1))); // the longest connecting goes
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(id_of(2)));
}

TEST_F(BleSub, EvictionOfTheLongestConnectedOnlyAfterMoreThan2s)
{
    restart(1);
    ASSERT_TRUE(btt::add_dev(id_of(1).c_str(), 1, 1, "DC234D000101"));
    std::string a = dev(1, BLE_CONN_CONNECTED), b = dev(2);
    advance(2);
    EXPECT_EQ(-23, conn(b, BLE_CONN_REQ_NORMAL));
    EXPECT_EQ(BLE_CONN_WAITING, stat(b));
    EXPECT_EQ(BLE_CONN_CONNECTED, stat(a));
    advance(1);
    EXPECT_EQ(-23, conn(b, BLE_CONN_REQ_NORMAL));
    // The central has no link of it: straight back to unconnected, the slot is free.
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(a));
    kora_ble_conn_sched_proc();
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(b));
}

TEST_F(BleSub, ConnectedShortDevicesTimeOutLowPowerDespiteTheHold)
{
    std::string lp = dev(1, BLE_CONN_CONNECTED), plain = dev(2, BLE_CONN_CONNECTED);
    set_field(lp, [](ble_dev_node *d) { d->low_power = 1; });
    ASSERT_EQ(0, kora_ble_conn_hold_set(1));
    advance(29);
    kora_ble_conn_sched_proc();
    EXPECT_EQ(BLE_CONN_CONNECTED, stat(lp));
    advance(1);
    kora_ble_conn_sched_proc();
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(lp)); // disconnected (the central had no link)
    kora_ble_conn_sched_proc();
    EXPECT_EQ(BLE_CONN_CONNECTED, stat(plain)); // held
    // The hold flag ends 70 s after it was set; then the idle time counts from the last command.
    EXPECT_EQ(0, kora_ble_dev_heartbeat(plain.c_str()));
    advance(39);
    kora_ble_scan_timeout_proc();
    kora_ble_conn_sched_proc();
    EXPECT_EQ(BLE_CONN_CONNECTED, stat(plain));
    advance(1);
    kora_ble_scan_timeout_proc(); // 70 s: the flag is cleared
    kora_ble_conn_sched_proc();
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(plain));
    // Without the flag a connected device stays the hold time after its last command.
    std::string c = dev(3, BLE_CONN_CONNECTED);
    ASSERT_EQ(0, kora_ble_conn_hold_time_set(5));
    advance(4);
    EXPECT_EQ(0, kora_ble_dev_heartbeat(c.c_str()));
    advance(4);
    kora_ble_conn_sched_proc();
    EXPECT_EQ(BLE_CONN_CONNECTED, stat(c));
    advance(1);
    kora_ble_conn_sched_proc();
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(c));
    EXPECT_EQ(-2, kora_ble_conn_hold_time_set(0));
    EXPECT_EQ(-2, kora_ble_dev_heartbeat(nullptr));
}

TEST_F(BleSub, ConnectingDeviceTimesOutAfter90s)
{
    std::string a = dev(1);
    ASSERT_EQ(0, conn(a, 0));
    advance(89);
    kora_ble_conn_sched_proc();
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(a));
    advance(1);
    kora_ble_conn_sched_proc();
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(a));
}

TEST_F(BleSub, ScanTimeOutLowPowerStaysKeepSeenNever)
{
    std::string plain = dev(1), lp = dev(2), seen = dev(3), unbound = dev(4, BLE_CONN_UNCONNECT, 0);
    set_field(lp, [](ble_dev_node *d) { d->low_power = 1; });
    ASSERT_EQ(0, kora_ble_dev_keep_seen_set(seen.c_str(), 1));
    for (int s = 1; s <= 29; s++) {
        advance(1);
        kora_ble_scan_timeout_proc();
    }
    EXPECT_EQ(1, entry(plain).presence);
    advance(1);
    kora_ble_scan_timeout_proc();
    EXPECT_EQ(0, entry(plain).presence);
    EXPECT_EQ(0, entry(plain).discovered);
    EXPECT_EQ(1, entry(lp).presence);
    EXPECT_EQ(1, entry(unbound).presence); // only bound devices time out
    for (int s = 0; s < 200; s++) {
        advance(1);
        kora_ble_scan_timeout_proc();
    }
    EXPECT_EQ(1, entry(seen).presence);
    EXPECT_EQ(1, entry(seen).discovered);
}

// How long "ble_mgr" waits after a pass: until the first second in which one of its passes has
// something due, its 20 ms pause while a pass has work every pass, forever with nothing due.
TEST_F(BleSub, ManagerWaitsForTheFirstDueSecond)
{
    g_now_ms += (1000 - uni_time_get_uptime_ms() % 1000) % 1000; // at the start of a second
    g_get_cmd = 0;
    kora_gw_ble_init(0x02); // BLE on (no NCP host: the stack init is refused)
    kora_gw_ble_remote_stat_set(0);
    kora_gw_ble_mgr_step(); // takes the remote switch over: no scan reopen
    EXPECT_EQ(PAL_WAKE_FOREVER, kora_gw_ble_mgr_wait_ms()) << "nothing listed";
    std::string a = dev(1); // bound, present: offline after 30 s without a sighting
    EXPECT_EQ(30000u, kora_gw_ble_mgr_wait_ms());
    advance(4);
    EXPECT_EQ(26000u, kora_gw_ble_mgr_wait_ms());
    std::string b = dev(2, BLE_CONN_CONNECTED); // its idle time-out 30 s from now
    ble_dev_node e = entry(a);
    ASSERT_EQ(0, kora_ble_dev_scan_online(&e)); // a sighting moves its time-out on
    EXPECT_EQ(30000u, kora_gw_ble_mgr_wait_ms());
    advance(29);
    kora_gw_ble_mgr_step();
    EXPECT_EQ(BLE_CONN_CONNECTED, stat(b));
    EXPECT_EQ(1000u, kora_gw_ble_mgr_wait_ms());
    advance(1);
    kora_gw_ble_mgr_step();
    EXPECT_NE(BLE_CONN_CONNECTED, stat(b)) << "let go in the second it fell due";
    ASSERT_EQ(0, kora_ble_dev_del_by_id(b.c_str()));
    // A queued command to a device that is not connected: every pass looks at it.
    const uint8_t q[1] = {1};
    ASSERT_EQ(0, kora_ble_cmd_send(a.c_str(), 0x0027, q, 1, nullptr, nullptr));
    EXPECT_EQ(20u, kora_gw_ble_mgr_wait_ms());
    kora_ble_tx_pack_clean(a.c_str());
    // The scan reopen every 15 s once the remote switch is on again.
    kora_gw_ble_remote_stat_set(1);
    kora_gw_ble_mgr_step();
    EXPECT_EQ(15000u, kora_gw_ble_mgr_wait_ms());
    kora_gw_ble_remote_stat_set(0);
    kora_ble_bt_set_enable(0);
    EXPECT_EQ(PAL_WAKE_FOREVER, kora_gw_ble_mgr_wait_ms()) << "BLE off: until it is switched on";
}

TEST_F(BleSub, FailedConnectionRetriedTwiceMoreThan2sApart)
{
    std::string a = dev(1);
    ble_dev_node e = entry(a);
    ASSERT_EQ(0, kora_ble_dev_conn_fail_report(&e, BLE_CONN_UNCONNECT));
    EXPECT_EQ(1, entry(a).conn_fail);
    advance(1);
    kora_ble_scan_timeout_proc();
    advance(1);
    kora_ble_scan_timeout_proc();
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(a));
    advance(1);
    kora_ble_scan_timeout_proc();
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(a));
    ble_dev_node d = entry(a);
    EXPECT_EQ(1, d.retry);
    EXPECT_EQ(0, d.conn_fail);
    EXPECT_EQ(-6, kora_ble_dev_retry_connect("nobody"));
    EXPECT_EQ(-2, kora_ble_dev_retry_connect(nullptr));
}

TEST_F(BleSub, LinkRequestsAndUnboundClearing)
{
    std::string a = dev(1), u = dev(2, BLE_CONN_UNCONNECT, 0);
    kora_ble_dev_linkreq_permit_set(0);
    EXPECT_EQ(-1, link(a, 3));
    kora_ble_dev_linkreq_permit_set(1);
    EXPECT_EQ(0, link(a, 3));
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(a));
    EXPECT_EQ(0, link(a, 3)); // already under way
    // Joining ends: the unbound device that is not connected leaves the list.
    EXPECT_EQ(0, kora_ble_dev_join_permit_set(1));
    EXPECT_EQ(0, kora_ble_dev_join_permit_set(0));
    ble_dev_node tmp;
    EXPECT_EQ(-6, kora_ble_dev_get_by_id(u.c_str(), &tmp));
    EXPECT_EQ(0, kora_ble_dev_get_by_id(a.c_str(), &tmp));
    // Upgrade connections: marked, then connected urgently; the scheduler leaves it alone.
    std::string b = dev(3);
    EXPECT_EQ(0, kora_ble_device_upgrade_set(b.c_str()));
    EXPECT_EQ(1, entry(b).upgrade);
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(b));
    advance(100);
    kora_ble_conn_sched_proc();
    kora_ble_conn_sched_proc();
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(b));
    EXPECT_EQ(-6, kora_ble_device_upgrade_set("nobody"));
    kora_ble_dev_ota_disconnect(b.c_str()); // the central's answer for a link not yet up
    EXPECT_EQ(0, entry(b).upgrade);
    EXPECT_EQ(-6, kora_ble_dev_ota_disconnect(b.c_str()));
}

TEST_F(BleSub, RefreshAsksForKnownDevicesBatchOfThreeWithSlotsKeptFree)
{
    std::vector<std::string> ids;
    for (int i = 1; i <= 5; i++) {
        ASSERT_TRUE(btt::add_dev(id_of(i).c_str(), 1, 1, ("DC234D00010" + std::to_string(i)).c_str()));
        ids.push_back(dev(i));
        set_field(ids.back(), [](ble_dev_node *d) { d->known = 1; });
        advance(1);
    }
    set_field(ids[4], [](ble_dev_node *d) { d->low_power = 1; });
    kora_ble_dev_refresh();
    // Three picked, the latest first; with 4 links two stay free for other traffic.
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(ids[3]));
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(ids[2]));
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(ids[1]));
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(ids[0]));
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(ids[4])); // low-power: never refreshed
    // One id asked for: urgent, any free slot.
    const char *one[] = {ids[0].c_str()};
    EXPECT_EQ(0, kora_ble_dev_batch_connect(1, one));
    EXPECT_EQ(BLE_CONN_CONNECTING, stat(ids[0]));
    const char *two[] = {ids[3].c_str(), ids[1].c_str()};
    EXPECT_EQ(0, kora_ble_dev_batch_disconnect(2, two));
    EXPECT_EQ(BLE_CONN_UNCONNECT, stat(ids[3])); // the central had only started it
}

// ---- Advertising cache ----

std::vector<std::string> g_offers; // MAC, kind, RSSI and data of each sighting given to the scan path
void offer_rec(const ble_master_scan_report *rep)
{
    g_offers.push_back(btt::hexs(rep->mac, 6) + " " + std::to_string(rep->kind) + " " + std::to_string(rep->rssi) +
                       " " + btt::hexs(rep->data, rep->len));
}

class AdvCache : public BleSub {
protected:
    void SetUp() override
    {
        BleSub::SetUp();
        gs_bt_config cfg = {0, 0x01};
        kora_gw_bt_config_set(&cfg);
        kora_ble_adv_submit_fn_set(offer_rec);
        g_offers.clear();
    }
    void TearDown() override
    {
        kora_ble_adv_submit_fn_set(nullptr);
        BleSub::TearDown();
    }
    // A report of the kit's service data (bound or not), kind 0 advertisement or 1 scan response.
    void report(int i, uint32_t kind, int permit = 0, uint8_t bound = 0, uint8_t forbid = 0)
    {
        uint8_t d[4] = {0x03, 0x16, (uint8_t)kind, (uint8_t)i};
        pal_ble_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.type = PAL_BLE_EVT_ADV_REPORT;
        ev.adv.adv_type = kind;
        mac_of(i, ev.adv.addr);
        ev.adv.rssi = (int8_t)(-40 - i);
        ev.adv.data = d;
        ev.adv.data_len = sizeof(d);
        ble_master_adv_check chk;
        memset(&chk, 0, sizeof(chk));
        if (kind == 0) {
            chk.svc_uuid = 0xFD50;
            chk.adv_bond = bound;
            chk.forbid_conn = forbid;
        }
        kora_ble_adv_report_proc(&ev, permit, &chk);
    }
    void complete(int i, int permit = 1, uint8_t bound = 0, uint8_t forbid = 0)
    {
        report(i, 0, permit, bound, forbid);
        report(i, 1, permit, bound, forbid);
    }
    std::string mac(int i)
    {
        uint8_t m[6];
        mac_of(i, m);
        return btt::hexs(m, 6);
    }
    // One join pass a second later, with the BLE phase of the join window running.
    int join_pass()
    {
        advance(1);
        kora_gw_ble_join_stat_set(BT_JOIN_BE_RUNNING);
        g_offers.clear();
        return kora_ble_adv_add_from_cache();
    }
    std::string offered() { return g_offers.size() == 1 ? g_offers[0].substr(0, 12) : std::to_string(g_offers.size()); }
};

TEST_F(AdvCache, SightingIsCompleteWithItsScanResponse)
{
    report(1, 1); // a scan response alone
    EXPECT_EQ(0, kora_ble_adv_node_num());
    report(1, 0);
    uint8_t flags = 0;
    ASSERT_EQ(0, kora_ble_adv_node_get((const uint8_t *)"\xDC\x23\x4D\x00\x01\x01", &flags, nullptr, nullptr));
    EXPECT_EQ(1, flags);
    EXPECT_EQ(0, kora_gw_ble_queue_drain());
    report(1, 1);
    report(1, 1); // one offer waits per device
    EXPECT_EQ(1, kora_gw_ble_queue_drain());
    ASSERT_EQ(1u, g_offers.size());
    EXPECT_EQ(mac(1) + " 2 0 03160001" + "03160101", g_offers[0]);
    // While the join window runs, or when the device forbids connections, reports offer nothing.
    report(1, 1, 1);
    complete(2, 0, 0, 1);
    EXPECT_EQ(0, kora_gw_ble_queue_drain());
    // A listed device's node is dropped: its sightings start anew.
    EXPECT_EQ(2, kora_ble_adv_node_num());
    dev(1);
    EXPECT_EQ(1, kora_ble_adv_node_num());
}

TEST_F(AdvCache, JoinPassOffersFreshDevicesFirstThreeTimesAtMost)
{
    complete(1);
    EXPECT_EQ(0, join_pass());
    EXPECT_EQ(mac(1), offered());
    EXPECT_EQ(-1, kora_ble_adv_add_from_cache()); // once a second
    complete(2, 1, 1);                           // bound: never a candidate
    complete(3, 1, 0, 1);                        // forbids connections
    for (int s = 1; s < 10; s++)
        join_pass();
    EXPECT_EQ(0, join_pass()); // 10 s after the first offer
    EXPECT_EQ(mac(1), offered());
    complete(4);
    EXPECT_EQ(0, join_pass()); // the fresh device before the one offered twice
    EXPECT_EQ(mac(4), offered());
    for (int s = 0; s < 13; s++)
        join_pass();
    EXPECT_EQ(0, join_pass()); // 15 s after the second offer
    EXPECT_EQ(mac(1), offered());
    uint8_t cnt = 0;
    ASSERT_EQ(0, kora_ble_adv_node_get((const uint8_t *)"\xDC\x23\x4D\x00\x01\x01", nullptr, &cnt, nullptr));
    EXPECT_EQ(3, cnt);
    for (int s = 0; s < 60; s++) {
        join_pass();
        EXPECT_NE(mac(1), offered());
    }
    // Nothing left: the BLE phase ends on that pass.
    join_pass();
    EXPECT_EQ("0", offered());
    EXPECT_EQ(BT_JOIN_BE_STOP, kora_gw_ble_join_stat_get());
    // Joining stops: the counts start again.
    kora_ble_adv_join_cnt_clear();
    EXPECT_EQ(0, join_pass());
    EXPECT_EQ(mac(1), offered());
    // Not while a connection is under way, nor outside the BLE phase.
    dev(9, BLE_CONN_CONNECTING);
    EXPECT_EQ(-1, join_pass());
}

TEST_F(AdvCache, AgeingRemovalAndAFullCache)
{
    complete(1);
    advance(100);
    complete(2);
    kora_gw_ble_join_stat_set(BT_JOIN_FP_RUNNING);
    advance(200);
    kora_ble_adv_age_proc();
    EXPECT_EQ(2, kora_ble_adv_node_num()); // no ageing during fast provisioning
    kora_gw_ble_join_stat_set(BT_JOIN_FP_STOP);
    advance(179);
    kora_ble_adv_age_proc();
    EXPECT_EQ(2, kora_ble_adv_node_num());
    report(2, 0);
    advance(1);
    kora_ble_adv_age_proc();
    EXPECT_EQ(1, kora_ble_adv_node_num());
    // Removal lowers the count: the cache is cleared only when a 101st node would be added.
    for (int i = 10; i < 109; i++)
        report(i, 0);
    EXPECT_EQ(100, kora_ble_adv_node_num());
    uint8_t m[6];
    mac_of(10, m);
    kora_ble_adv_node_del(m);
    report(200, 0);
    EXPECT_EQ(100, kora_ble_adv_node_num());
    report(201, 0);
    EXPECT_EQ(1, kora_ble_adv_node_num());
}

// ---- BLE receive ----

std::vector<std::string> g_repts; // every report handed to the DP engine, as text
std::string dps_text(const obj_dp_data *d, uint32_t n)
{
    std::string t;
    for (uint32_t i = 0; i < n; i++) {
        if (i)
            t += ",";
        t += std::to_string(d[i].dpid) + ":" + std::to_string(d[i].type) + ":";
        t += d[i].type == PROP_STR ? std::string(d[i].value.dp_str) : std::to_string(d[i].value.dp_value);
        if (d[i].time_stamp)
            t += "@" + std::to_string(d[i].time_stamp);
    }
    return t;
}
int rept_tap(const dp_rept_cb_data *c)
{
    if (c->rept_type == DP_REPT_OBJ) {
        auto *r = (const obj_dp_rept *)c->rept;
        g_repts.push_back("obj " + dps_text(r->dps, r->dps_cnt));
    } else if (c->rept_type == DP_REPT_STAT) {
        auto *r = (const stat_dp_rept *)c->rept;
        g_repts.push_back("stat " + dps_text(r->dps, r->dps_cnt));
    } else if (c->rept_type == DP_REPT_RAW) {
        auto *r = (const raw_dp_rept *)c->rept;
        g_repts.push_back("raw " + std::to_string(r->dpid) + ":" + btt::hexs(r->data, r->len) +
                          (r->time_str ? std::string("@") + r->time_str : std::string()));
    }
    return 0;
}

class BleRx : public BleSub {
protected:
    void SetUp() override
    {
        BleSub::SetUp();
        static bool tapped = sf_reg_dev_matter_report_cb(rept_tap) == 0;
        ASSERT_TRUE(tapped);
        g_repts.clear();
        id_ = dev(1, BLE_CONN_CONNECTED);
        mac_of(1, mac_);
    }
    void TearDown() override
    {
        kora_gw_ble_rx_reset();
        BleSub::TearDown();
    }
    // A frame of the device through the middle event task's handler; the answer sent, if any.
    std::string frame(uint16_t cmd, const std::string &hex)
    {
        blepeer_bytes b = unhex(hex);
        size_t size = sizeof(gw_mid_ble_report) + b.size();
        std::vector<uint8_t> blk(size);
        auto *m = (gw_mid_ble_report *)blk.data();
        m->sn = 9;
        memcpy(m->mac, mac_, 6);
        m->cmd = cmd;
        m->len = (uint32_t)b.size();
        memcpy(m->data, b.data(), b.size());
        g_sent.clear();
        kora_gw_ble_mid_event_report(m, (uint32_t)size);
        if (g_sent.empty())
            return "none";
        char c[8];
        snprintf(c, sizeof c, "%04X", g_sent[0].cmd);
        return std::string(c) + " " + g_sent[0].data;
    }
    typedef std::vector<uint8_t> blepeer_bytes;
    static blepeer_bytes unhex(const std::string &h)
    {
        blepeer_bytes b;
        std::string s;
        for (char ch : h)
            if (ch != ' ')
                s += ch;
        for (size_t i = 0; i + 1 < s.size(); i += 2)
            b.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
        return b;
    }
    std::string id_;
    uint8_t mac_[6];
};

TEST_F(BleRx, DataPointFrames)
{
    struct {
        const char *what;
        uint16_t cmd;
        const char *data;
        const char *answer;
        std::vector<std::string> repts;
    } rows[] = {
        {"short, ending on an empty header", 0x8001, "01 01 00", "8001 00", {}},
        {"short value", 0x8001, "02 02 04 00000005", "8001 00", {"obj 2:1:5"}},
        {"short, value past the end", 0x8001, "02 02 09 00", "8001 01", {}},
        {"with time, type 0, 14 bytes", 0x8003, "00 31373030303030303030313233", "none", {}},
        {"with time, type 0, 15 bytes", 0x8003, "00 31373030303030303030313233 00", "8003 00", {}},
        {"with time, type 1", 0x8003, "01 6553F100 01 01 01 01", "8003 00", {"stat 1:0:1@1700000000"}},
        {"with time, unknown type", 0x8003, "02 6553F100 01 01 01 01", "none", {}},
        {"long, no report", 0x8006, "0102030405 00 03 01 01 0001 01", "8006 01020304050003" "00", {}},
        {"long, no answer", 0x8006, "0102030405 80 00 01 01 0001 01", "none", {"obj 1:0:1"}},
        {"long, too short", 0x8006, "0102030405 00 00", "none", {}},
        {"long, raw ones at once, objects together", 0x8006,
         "0000000000 00 00 01 00 0002 AABB 02 01 0001 01 03 00 0001 CC 04 04 0001 02 05 03 0002 6869",
         "8006 00000000000000" "00", {"raw 1:AABB", "raw 3:CC", "obj 2:0:1,4:3:2,5:2:hi"}},
        {"long, a length past the end", 0x8006, "0000000000 80 00 01 00 0001 AA 02 01 0009 01", "none",
         {"raw 1:AA"}},
        {"long with time, type 1", 0x8007, "0000000000 80 00 01 6553F100 01 00 0001 AA", "none",
         {"raw 1:AA@1700000000"}},
        {"long with time, type 0", 0x8007, "0000000000 80 00 00 31373030303030303031313233 02 02 0001 07", "none",
         {"stat 2:1:7@1700000001"}},
        {"long with time, flag 3", 0x8007, "0000000000 00 03 07 00000000 00", "8007 00000000000003" "00", {}},
        {"long with time, 12 bytes", 0x8007, "0000000000 00 00 01 00000000", "none", {}},
        {"weather: taken by the weather service", 0x8015, "01", "8015 00", {}},
        {"weather, second form", 0x8017, "01", "8015 ", {}},
        {"unknown", 0x8040, "01", "none", {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        g_repts.clear();
        EXPECT_EQ(r.answer, frame(r.cmd, r.data));
        EXPECT_EQ(r.repts, g_repts);
    }
}

TEST_F(BleRx, TimeAnswers)
{
    // The clock never set: zeros of the normal length, an empty table answer.
    EXPECT_EQ("8011 " + std::string(30, '0'), frame(0x8011, "00"));
    EXPECT_EQ("8012 " + std::string(18, '0'), frame(0x8012, "00"));
    EXPECT_EQ("8014 ", frame(0x8014, "00"));
    uni_time_set(999999990, UNI_TIME_SRC_SYNC);
    ASSERT_EQ(0, uni_set_time_zone("+05:30"));
    const SUM_ZONE_S zones[2] = {{999990000, 999999999}, {1000000000, 1000100000}};
    uni_set_sum_zone_tbl(zones, 2);
    // 13 digits with a leading 0 and "000", then 650: +05:30 and the summer hour.
    EXPECT_EQ("8011 " + btt::hexs((const uint8_t *)"0999999990000", 13) + "028A", frame(0x8011, "00"));
    std::string a = frame(0x8014, "00");
    EXPECT_EQ(5u + 2 * 53, a.size());
    EXPECT_EQ("8014 " + btt::hexs((const uint8_t *)"0999999990", 10) + "028A02" +
                  btt::hexs((const uint8_t *)"09999900000999999999", 20) +
                  btt::hexs((const uint8_t *)"10000000001000100000", 20),
              a);
    // 2001-09-09 01:46:30 UTC, a Sunday.
    EXPECT_EQ("8012 0109090"
              "1" "2E" "1E" "00" "028A",
              frame(0x8012, "00"));
    uni_set_time_zone("-05:00");
    uni_set_sum_zone_tbl(nullptr, 0);
    EXPECT_EQ(std::string("FE0C"), frame(0x8011, "00").substr(5 + 26));
}

TEST_F(BleRx, FormsAndAdvertisedDataPoints)
{
    uint8_t out[64];
    uint32_t n = 0;
    const uint8_t adv[] = {0x01, 0x11, 0x01};
    ASSERT_EQ(0, adv_dp_format_convert(adv, 3, out, &n));
    EXPECT_EQ("0101000101", btt::hexs(out, n));
    const uint8_t bad[] = {0x01, 0x10};
    EXPECT_EQ(-1, adv_dp_format_convert(bad, 2, out, &n)); // a length of 0
    const uint8_t sh[] = {0x02, 0x02, 0x04, 0x00, 0x00, 0x00, 0x05};
    ASSERT_EQ(0, kora_gw_ble_dp_from_v3(sh, sizeof(sh), out, &n));
    EXPECT_EQ("0202000400000005", btt::hexs(out, n));
    // Advertised DPs of the central: 21 bytes refused; with time, 4 bytes or less ignored.
    ble_gw_dev_entry e;
    memset(&e, 0, sizeof(e));
    memcpy(e.dev_id, id_.c_str(), id_.size());
    uint8_t big[21] = {0x01, 0x11, 0x01};
    kora_gw_ble_adv_dp_report(&e, big, 21, 0);
    kora_gw_ble_adv_dp_report(&e, adv, 3, 1);
    EXPECT_TRUE(g_repts.empty());
    kora_gw_ble_adv_dp_report(&e, adv, 3, 0);
    const uint8_t timed[] = {0x01, 0x11, 0x01, 0x65, 0x53, 0xF1, 0x00};
    kora_gw_ble_adv_dp_report(&e, timed, sizeof(timed), 1);
    EXPECT_EQ((std::vector<std::string>{"obj 1:0:1", "stat 1:0:1@1700000000"}), g_repts);
    // Roaming: a first raw DP is reported and the rest ignored; objects with the frame's time.
    g_repts.clear();
    const uint8_t roam[] = {0x01, 0x01, 0xAA, 0x02, 0x11, 0x01};
    kora_gw_ble_roam_adv_dp_report(id_.c_str(), roam, sizeof(roam), 77);
    const uint8_t roam2[] = {0x02, 0x11, 0x01, 0x01, 0x01, 0xAA};
    kora_gw_ble_roam_adv_dp_report(id_.c_str(), roam2, sizeof(roam2), 78);
    EXPECT_EQ((std::vector<std::string>{"raw 1:AA@77", "obj 2:0:1@78"}), g_repts);
    // The interceptor takes its DP; the first registration stays.
    g_repts.clear();
    kora_gw_ble_dp_intercept_reg(2, 1, [](const char *, const uint8_t *dp, uint8_t) { return dp[3] == 0 ? 1 : 0; });
    kora_gw_ble_dp_intercept_reg(1, 1, [](const char *, const uint8_t *, uint8_t) { return 1; });
    EXPECT_EQ("none", frame(0x8006, "0000000000 80 00 01 01 0001 01 02 01 0001 00"));
    EXPECT_EQ((std::vector<std::string>{"obj 1:0:1"}), g_repts);
    // The roaming debug filter.
    kora_gw_ble_roam_debug_set(1, "DC234D000101");
    EXPECT_EQ(1, kora_gw_ble_roam_debug_match(mac_));
    kora_gw_ble_roam_debug_set(1, "FF0000000000");
    EXPECT_EQ(1, kora_gw_ble_roam_debug_match((const uint8_t *)"\1\2\3\4\5\6"));
    kora_gw_ble_roam_debug_set(0, "DC234D000101");
    EXPECT_EQ(0, kora_gw_ble_roam_debug_get());
    EXPECT_EQ(0, kora_gw_ble_roam_debug_match(mac_));
}

TEST_F(BleRx, AcknowledgementOnTheCentralsThreadFinishesTheCommand)
{
    const uint8_t dp[4] = {1, 1, 0, 1};
    ASSERT_EQ(0, kora_ble_cmd_send(id_.c_str(), 0x0027, dp, 4, nullptr, nullptr));
    passes(1);
    ASSERT_EQ(1u, g_sent.size());
    kora_gw_ble_cmd_recv_cb(mac_, 0x0027, 3, g_sent[0].sn, dp, 4);
    passes(1);
    EXPECT_EQ(0, kora_ble_tx_packet_num());
    // Any other frame goes to the middle event task (not running here: dropped, freed).
    kora_gw_ble_cmd_recv_cb(mac_, 0x8001, 4, 0, dp, 3);
    kora_gw_ble_cmd_recv_cb(mac_, 0x8001, 4, 0, nullptr, 3);
}

} // namespace
