// Device discovery queue on the driven clock (the framework's 50 ms event): the full queue, the
// back-off of message-limit statuses, the age limit, the ZDO answers that drive the interview and
// the device table they fill; the device table's node-id change, delete, export and network down.
#include "zb_host_fixture.h"

#include "framework/af-event.h"
#include "framework/ash-host.h"
#include "framework/device-table-discovery.h"
#include "framework/device-table.h"
#include "framework/zcl-core.h"

#include <string.h>

#include <vector>

using namespace zbh;

namespace {

uint64_t g_ms = 5000000;
uint64_t test_clock() { return g_ms; }

struct ZdoSent {
    uint16_t node, cluster, options;
    std::vector<uint8_t> payload;
};
std::vector<ZdoSent> g_zdo;
uint8_t g_status;
int g_new_device, g_active_count, g_endpoint_done;

uint8_t f_zdo_send(uint16_t node, uint16_t cluster, const uint8_t *p, uint8_t len, uint16_t options)
{
    g_zdo.push_back({node, cluster, options, std::vector<uint8_t>(p, p + len)});
    return g_status;
}

const uint8_t k_eui[8] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00};

class Discovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        af_event_set_clock(test_clock);
        dt_discovery_init();
        kora_dt_import(nullptr, 0);
        dt_discovery_hooks h{};
        h.zdo_send = f_zdo_send;
        h.new_device = [](const uint8_t *eui, uint16_t node) {
            g_new_device++;
            char t[17];
            kora_gw_host_eui_text(eui, t);
            emAfDeviceTableDiscoveryStart(node, t);
        };
        h.active_ep = [](const uint8_t *, uint16_t, uint8_t count, const uint8_t *) { g_active_count = count; };
        h.endpoint_done = [](const uint8_t *, uint16_t, uint16_t) { g_endpoint_done++; };
        dt_discovery_set_hooks(&h);
        g_zdo.clear();
        g_status = 0;
        g_new_device = g_active_count = g_endpoint_done = 0;
        log_clear();
    }
    void TearDown() override
    {
        dt_discovery_set_hooks(nullptr);
        dt_discovery_init();
        af_event_set_clock(nullptr);
    }
    // n ticks of the framework's clock, running the due events each time.
    static void tick(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            g_ms += DT_TICK_MS;
            af_run_events();
        }
    }
    static dt_task task(uint16_t node, uint8_t ep = 0, uint8_t state = 0)
    {
        dt_task t;
        memset(&t, 0, sizeof(t));
        memcpy(t.eui64, k_eui, 8);
        t.node_id = node;
        t.endpoint = ep;
        t.state = state;
        return t;
    }
};

TEST_F(Discovery, QueueHolds128)
{
    for (int i = 0; i < DT_QUEUE_SIZE; i++) {
        dt_task t = task((uint16_t)(0x100 + i));
        ASSERT_EQ(addQueue(&t), 1);
    }
    dt_task t = task(0x0999);
    EXPECT_EQ(addQueue(&t), 0);
    EXPECT_EQ(dt_queue_count(), DT_QUEUE_SIZE);
    EXPECT_EQ(log_count("addQueue fail, queue is full. queueSize == 128."), 1);
}

TEST_F(Discovery, MessageLimitBacksOff)
{
    g_status = 0x72;
    dt_task t = task(0x1A2B);
    addQueue(&t);
    std::vector<int> delays;
    for (int i = 0; i < 2000 && delays.size() < 5; i++) {
        size_t before = g_zdo.size();
        tick();
        if (g_zdo.size() > before)
            delays.push_back(dt_queue_at(0)->delay + 1); // the tick already aged it once
    }
    EXPECT_EQ(delays, (std::vector<int>{20, 20, 60, 60, 20}));
}

TEST_F(Discovery, SilentDeviceGoneAfter1200Ticks)
{
    dt_task t = task(0x1A2B);
    addQueue(&t);
    tick(1200);
    ASSERT_EQ(dt_queue_count(), 1);
    EXPECT_GT(g_zdo.size(), 20u) << "asked again and again";
    EXPECT_EQ(g_zdo[0].cluster, ZDO_ACTIVE_EP_REQ);
    EXPECT_EQ(g_zdo[0].payload.size(), 3u);
    tick();
    EXPECT_EQ(dt_queue_count(), 0);
    EXPECT_EQ(log_count("delete taskQueue timeout, nodeId:0x1A2B ep:0."), 1);
    size_t sent = g_zdo.size();
    tick(100);
    EXPECT_EQ(g_zdo.size(), sent) << "an empty queue leaves the event inactive";
}

TEST_F(Discovery, InterviewFillsTheDeviceTable)
{
    // Trust-centre join (unsecured join) then the announce.
    deviceTableTrustCenterJoinCallback(0x1A2B, k_eui, 0x0000, 1, 1);
    const uint8_t ann[] = {0x01, 0x2B, 0x1A, 0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00, 0x8E};
    ZDOMessageReceived(0x1A2B, ZDO_DEVICE_ANNOUNCE, ann, sizeof(ann), 0xC8);
    EXPECT_EQ(g_new_device, 1);
    tick();
    ASSERT_EQ(g_zdo.size(), 1u);
    EXPECT_EQ(g_zdo[0].payload[1], 0x2B);
    // A failed answer is ignored; the whole one makes two tasks in state 2 with delay 0.
    const uint8_t bad[] = {g_zdo[0].payload[0], 0x80, 0x2B, 0x1A, 0x00};
    ZDOMessageReceived(0x1A2B, ZDO_ACTIVE_EP_RSP, bad, sizeof(bad), 0xC8);
    EXPECT_EQ(dt_queue_at(0)->state, DT_TASK_ACTIVE_EP_WAIT);
    const uint8_t eps[] = {g_zdo[0].payload[0], 0x00, 0x2B, 0x1A, 0x02, 0x01, 0x02};
    ZDOMessageReceived(0x1A2B, ZDO_ACTIVE_EP_RSP, eps, sizeof(eps), 0xC8);
    EXPECT_EQ(g_active_count, 2);
    ASSERT_EQ(dt_queue_count(), 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(dt_queue_at((uint8_t)i)->state, DT_TASK_SIMPLE_DESC);
        EXPECT_EQ(dt_queue_at((uint8_t)i)->delay, 0);
    }
    tick(2);
    ASSERT_EQ(g_zdo.size(), 3u);
    EXPECT_EQ(g_zdo[1].cluster, ZDO_SIMPLE_DESC_REQ);
    EXPECT_EQ(g_zdo[1].options, 0x1000);
    // Endpoint 1: 25 input clusters (20 kept), 1 output cluster found after all 25.
    std::vector<uint8_t> sd = {0x05, 0x00, 0x2B, 0x1A, 0, 0x01, 0x04, 0x01, 0x02, 0x04, 0x01, 25};
    for (int c = 0; c < 25; c++) {
        sd.push_back((uint8_t)(0x10 + c));
        sd.push_back(0x00);
    }
    sd.push_back(1);
    sd.push_back(0x19);
    sd.push_back(0x00);
    sd[4] = (uint8_t)(sd.size() - 5);
    ZDOMessageReceived(0x1A2B, ZDO_SIMPLE_DESC_RSP, sd.data(), (uint16_t)sd.size(), 0xC8);
    EXPECT_EQ(log_count("cluster count is out of limit, 25 -> 20"), 1);
    uint16_t idx = kora_dt_index_from_eui64_endpoint(k_eui, 1);
    ASSERT_NE(idx, DT_NULL_INDEX);
    const PAL_ZG_DEVICE_TABLE_S *e = emberAfDeviceTableFindDeviceTableEntry(idx);
    EXPECT_EQ(e->node_id, 0x1A2B);
    EXPECT_EQ(e->device_id, 0x0402);
    EXPECT_EQ(e->state, DT_STATE_JOINED);
    EXPECT_EQ(e->cluster_ids[19], 0x0010 + 19);
    EXPECT_EQ(e->cluster_out_start, 20);
    EXPECT_EQ(g_endpoint_done, 1);
    EXPECT_EQ(dt_queue_count(), 1);
    // A Simple Descriptor whose lists run past the message is ignored.
    const uint8_t cut[] = {0x06, 0x00, 0x2B, 0x1A, 0x0A, 0x02, 0x04, 0x01, 0x00, 0x01, 0x01, 0x05, 0x00};
    ZDOMessageReceived(0x1A2B, ZDO_SIMPLE_DESC_RSP, cut, sizeof(cut), 0xC8);
    EXPECT_EQ(dt_queue_count(), 1);
    EXPECT_EQ(kora_dt_index_from_eui64_endpoint(k_eui, 2), DT_NULL_INDEX);
}

TEST_F(Discovery, InvalidEuiNeverQueued)
{
    EXPECT_EQ(emAfDeviceTableDiscoveryStart(0x1A2B, "ffffffffffffffff"), -1);
    EXPECT_EQ(emAfDeviceTableDiscoveryStart(0x1A2B, "xyz"), -1);
    const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    NewDeviceJoinHandler(0x1A2B, ff, 0);
    EXPECT_EQ(dt_queue_count(), 0);
    EXPECT_EQ(g_new_device, 0);
}

TEST_F(Discovery, KnownDeviceWithNewNodeId)
{
    PAL_ZG_DEVICE_TABLE_S t[3];
    for (int i = 0; i < 3; i++) {
        memset(&t[i], 0xFF, sizeof(t[i]));
        t[i].node_id = 0x1111;
        t[i].endpoint = (uint8_t)(i + 1);
        memcpy(t[i].eui64, k_eui, 8);
        t[i].state = DT_STATE_JOINED;
        t[i].join_flag = 0;
    }
    kora_dt_import(t, 3);
    int fresh = 0;
    static int *s_fresh;
    s_fresh = &fresh;
    dt_discovery_hooks h{};
    h.zdo_send = f_zdo_send;
    h.fresh = [](const uint8_t *, int, uint8_t) { (*s_fresh)++; };
    dt_discovery_set_hooks(&h);
    const uint8_t ann[] = {0x01, 0x22, 0x22, 0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00, 0x8E};
    ZDOMessageReceived(0x2222, ZDO_DEVICE_ANNOUNCE, ann, sizeof(ann), 0xC8);
    EXPECT_EQ(fresh, 1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(emberAfDeviceTableGetNodeIdFromIndex((uint16_t)i), 0x2222);
    EXPECT_EQ(log_count("Node ID Change:  was 1111, is 2222"), 1);
    EXPECT_EQ(dt_queue_count(), 0) << "a known device is not interviewed again";
}

// A Mgmt_Lqi_rsp page: status, total, start, then count records of 22 bytes (node id at 16, LQI at 21).
std::vector<uint8_t> lqi_page(uint8_t status, uint8_t total, uint8_t start, const std::vector<uint16_t> &nodes)
{
    std::vector<uint8_t> m = {0x42, status, total, start, (uint8_t)nodes.size()};
    for (size_t i = 0; i < nodes.size(); i++) {
        std::vector<uint8_t> r(22, 0);
        r[16] = (uint8_t)nodes[i], r[17] = (uint8_t)(nodes[i] >> 8);
        r[21] = (uint8_t)(i == 0 ? 255 : 0);
        m.insert(m.end(), r.begin(), r.end());
    }
    return m;
}

struct LqiSeen {
    uint16_t node;
    uint8_t lqi;
    int8_t rssi;
    uint16_t source;
};
std::vector<LqiSeen> g_lqi;

TEST_F(Discovery, LqiTableIsWalkedPageByPage)
{
    dt_discovery_hooks h{};
    h.zdo_send = f_zdo_send;
    h.lqi = [](uint16_t node, uint8_t lqi, int8_t rssi, uint16_t source) { g_lqi.push_back({node, lqi, rssi, source}); };
    dt_discovery_set_hooks(&h);
    g_lqi.clear();
    // First page of a table of 5: entries 0 and 1; the next page starts at 2.
    std::vector<uint8_t> p = lqi_page(0, 5, 0, {0x1111, 0x2222});
    ZDOMessageReceived(0x3333, 0x8031, p.data(), (uint16_t)p.size(), 0xC8);
    ASSERT_EQ(g_lqi.size(), 2u);
    EXPECT_EQ(g_lqi[0].node, 0x1111);
    EXPECT_EQ(g_lqi[0].lqi, 255);
    EXPECT_EQ(g_lqi[0].rssi, 10) << "LQI 255 estimates 10 dBm";
    EXPECT_EQ(g_lqi[1].rssi, -81) << "LQI 0 estimates -81 dBm";
    EXPECT_EQ(g_lqi[1].source, 0x3333);
    ASSERT_EQ(g_zdo.size(), 1u);
    EXPECT_EQ(g_zdo[0].node, 0x3333);
    EXPECT_EQ(g_zdo[0].cluster, 0x0031);
    EXPECT_EQ(g_zdo[0].options, 0x0040);
    ASSERT_EQ(g_zdo[0].payload.size(), 2u);
    EXPECT_EQ(g_zdo[0].payload[1], 2) << "start index of the next page";
    // The last page ends the walk.
    p = lqi_page(0, 5, 2, {0x4444, 0x5555, 0x6666});
    ZDOMessageReceived(0x3333, 0x8031, p.data(), (uint16_t)p.size(), 0xC8);
    EXPECT_EQ(g_lqi.size(), 5u);
    EXPECT_EQ(g_zdo.size(), 1u);
    EXPECT_EQ(log_count(">>>LQI>>>LqiTblRequest done ======== 0x3333 ============"), 1);
    // Refused pages: a failed status, a length other than the records, an empty page of a longer
    // table (it would ask for itself again).
    const struct {
        const char *what;
        std::vector<uint8_t> msg;
    } refused[] = {
        {"status", lqi_page(0x84, 5, 0, {0x1111})},
        {"one byte short", [] { auto m = lqi_page(0, 5, 0, {0x1111}); m.pop_back(); return m; }()},
        {"one byte long", [] { auto m = lqi_page(0, 5, 0, {0x1111}); m.push_back(0); return m; }()},
        {"header only", {0x42, 0x00, 0x05}},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        ZDOMessageReceived(0x3333, 0x8031, c.msg.data(), (uint16_t)c.msg.size(), 0xC8);
        EXPECT_EQ(g_lqi.size(), 5u);
        EXPECT_EQ(g_zdo.size(), 1u);
    }
    p = lqi_page(0, 5, 2, {});
    ZDOMessageReceived(0x3333, 0x8031, p.data(), (uint16_t)p.size(), 0xC8);
    EXPECT_EQ(g_zdo.size(), 1u) << "an empty page ends the walk";
}

TEST_F(Discovery, BindResponseCarriesTheSendersEui)
{
    PAL_ZG_DEVICE_TABLE_S t;
    memset(&t, 0xFF, sizeof(t));
    t.node_id = 0x1A2B;
    t.endpoint = 1;
    memcpy(t.eui64, k_eui, 8);
    t.state = DT_STATE_JOINED;
    kora_dt_import(&t, 1);
    static uint8_t s_eui[8], s_seq, s_status;
    static int s_calls;
    s_calls = 0;
    dt_discovery_hooks h{};
    h.zdo_send = f_zdo_send;
    h.bind_rsp = [](const uint8_t *eui, uint8_t seq, uint8_t status) {
        memcpy(s_eui, eui, 8);
        s_seq = seq;
        s_status = status;
        s_calls++;
    };
    dt_discovery_set_hooks(&h);
    const uint8_t rsp[] = {0x17, 0x8C};
    ZDOMessageReceived(0x1A2B, 0x8021, rsp, sizeof(rsp), 0xC8);
    ASSERT_EQ(s_calls, 1);
    EXPECT_EQ(0, memcmp(s_eui, k_eui, 8));
    EXPECT_EQ(s_seq, 0x17);
    EXPECT_EQ(s_status, 0x8C);
    ZDOMessageReceived(0x1A2B, 0x8021, rsp, 1, 0xC8);
    EXPECT_EQ(s_calls, 1) << "a response without its status";
    kora_dt_import(nullptr, 0);
}

TEST(DeviceTable, DeleteExportNetworkDown)
{
    PAL_ZG_DEVICE_TABLE_S t[4];
    for (int i = 0; i < 4; i++) {
        memset(&t[i], 0xFF, sizeof(t[i]));
        t[i].node_id = i < 3 ? 0x1111 : 0x3333;
        t[i].endpoint = (uint8_t)(i + 1);
        memcpy(t[i].eui64, k_eui, 8);
        t[i].eui64[0] = i < 3 ? 0x78 : 0x79;
    }
    kora_dt_import(t, 4);
    EXPECT_EQ(kora_dt_count(), 4u);
    PAL_ZG_DEVICE_TABLE_S out[2];
    EXPECT_EQ(kora_dt_export(out, 2), 2);
    EXPECT_EQ(log_count("ERROR: device table ectype table full 2"), 1);
    kora_dt_delete_device(0);
    EXPECT_EQ(kora_dt_count(), 1u) << "all three endpoints of the node";
    EXPECT_EQ(kora_dt_node_id_from_eui64(t[3].eui64), 0x3333);
    kora_dt_fault_replace_set(true);
    kora_dt_network_down(0x91, 0);
    EXPECT_EQ(kora_dt_count(), 1u);
    EXPECT_FALSE(kora_dt_fault_replace_get());
    kora_dt_network_down(0x91, 2);
    EXPECT_EQ(kora_dt_count(), 1u) << "a network still there";
    kora_dt_network_down(0x91, 0);
    EXPECT_EQ(kora_dt_count(), 0u);
}

} // namespace
