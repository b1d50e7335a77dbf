// ZCL frames on the host: message 0x0005 into one send (header, node lookup, broadcast, ZDO),
// refusals with their trace codes, the rejoin hold on the driven clock, the send-status marks, the
// interview's frame builders and the Basic version parser.
#include "zb_host_fixture.h"

#include "framework/zcl-core.h"

#include <string.h>

#include <string>
#include <vector>

using namespace zbh;

namespace {

const uint8_t k_eui[8] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00};
const char *k_dev = "00124b0012345678";

struct Sent {
    bool zdo;
    z3_zcl_msg rec;
    std::string frame;
};
std::vector<Sent> g_sent;
int g_send_status;
uint16_t g_node;        // find_node_id answer for the device (any endpoint but 7)
uint16_t g_node_any;    // its answer for endpoint 255
int g_ep_found;         // find_endpoint finds endpoint 9 of node 0x2222
int g_find_calls;
uint16_t g_join_node = 0xFFFF;

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

int f_send_zcl(const PAL_ZG_ZCL_SEND_S *m)
{
    g_sent.push_back({false, m->rec, hex(m->rec.data, m->rec.data_len)});
    return g_send_status;
}
int f_send_zdo(const PAL_ZG_ZDO_SEND_S *m)
{
    g_sent.push_back({true, m->rec, hex(m->rec.data, m->rec.data_len)});
    return 0;
}
uint16_t f_find_node(const char *id, uint8_t ep)
{
    g_find_calls++;
    if (strcmp(id, k_dev) != 0)
        return 0xFFFF;
    return ep == 0xFF ? g_node_any : ep == 7 ? 0xFFFF : g_node;
}
int f_find_ep(const PAL_ZG_EP_QUERY_S *, PAL_ZG_EP_RESULT_S *r)
{
    if (!g_ep_found)
        return 1;
    r->endpoint = 9;
    r->node_id = 0x2222;
    return 0;
}
int f_next_seq(void) { return 0x2C; }
uint16_t f_join_node(const char *) { return g_join_node; }

class HostZcl : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        KORA_HOST_API_OPS_S o = fake_ops();
        o.send_zcl = f_send_zcl;
        o.send_zdo = f_send_zdo;
        o.find_node_id = f_find_node;
        o.find_endpoint = f_find_ep;
        o.get_zcl_next_seq = f_next_seq;
        kora_host_api_set_ops_for_test(&o);
        g_sent.clear();
        g_send_status = 0;
        g_node = 0x1A2B;
        g_node_any = 0x1A2B;
        g_ep_found = 0;
        g_find_calls = 0;
        g_join_node = 0xFFFF;
        kora_gw_host_rejoin_clear();
        kora_gw_host_globals()->flow_ctrl = 0;
        kora_gw_host_globals()->net_down = 0;
    }
    void TearDown() override
    {
        kora_gw_host_rejoin_clear();
        HostTest::TearDown();
    }
    static z3_zcl_msg on_req()
    {
        z3_zcl_msg r;
        memset(&r, 0, sizeof(r));
        memcpy(r.eui64, k_eui, 8);
        r.cluster_id = 0x0006;
        r.dst_endpoint = 1;
        r.cmd_type = 2;
        r.cmd_id = 0x01;
        r.trace_seq = 7;
        r.trace_kind = 1;
        return r;
    }
    static std::vector<uint8_t> payload(const z3_zcl_msg &r, const std::vector<uint8_t> &data)
    {
        std::vector<uint8_t> p(Z3_ZCL_MSG_WIRE_LEN);
        memcpy(p.data(), &r, Z3_ZCL_MSG_WIRE_LEN);
        p.insert(p.end(), data.begin(), data.end());
        return p;
    }
    static int handle(const z3_zcl_msg &r, const std::vector<uint8_t> &data = {})
    {
        std::vector<uint8_t> p = payload(r, data);
        return kora_gw_host_zcl_cmd_handle(p.data(), (uint32_t)p.size());
    }
};

TEST_F(HostZcl, RequestsBecomeOneSend)
{
    const struct {
        const char *what;
        void (*edit)(z3_zcl_msg &);
        std::vector<uint8_t> data;
        bool zdo;
        const char *frame;
        uint16_t node;
        uint8_t ep, addr_mode;
    } cases[] = {
        {"On", [](z3_zcl_msg &) {}, {}, false, "11 2C 01", 0x1A2B, 1, 0},
        {"On, Default Response wanted", [](z3_zcl_msg &r) { r.want_default_rsp = 1; }, {}, false, "01 2C 01",
         0x1A2B, 1, 0},
        {"On, manufacturer 0x1002", [](z3_zcl_msg &r) { r.manufacturer_code = 0x1002; }, {}, false,
         "15 02 10 2C 01", 0x1A2B, 1, 0},
        {"Move to Level with its data", [](z3_zcl_msg &r) { r.cluster_id = 8; r.cmd_id = 4; r.data_len = 3; },
         {0x80, 0x0A, 0x00}, false, "11 2C 04 80 0A 00", 0x1A2B, 1, 0},
        {"Read Attributes", [](z3_zcl_msg &r) { r.cmd_type = 1; r.cmd_id = 0; r.data_len = 4; },
         {0x04, 0x00, 0x05, 0x00}, false, "10 2C 00 04 00 05 00", 0x1A2B, 1, 0},
        {"Configure Reporting", [](z3_zcl_msg &r) { r.cmd_type = 1; r.cmd_id = 6; r.data_len = 2; },
         {0xAA, 0xBB}, false, "10 2C 06 AA BB", 0x1A2B, 1, 0},
        {"broadcast word", [](z3_zcl_msg &r) { r.broadcast = 1; }, {}, false, "11 2C 01", 0xFFFF, 1, 2},
        {"broadcast address mode", [](z3_zcl_msg &r) { r.addr_mode = 2; }, {}, false, "11 2C 01", 0xFFFF, 1, 2},
        {"group", [](z3_zcl_msg &r) { r.addr_mode = 1; r.group_id = 0x0102; }, {}, false, "11 2C 01", 0x1A2B, 1, 1},
        {"endpoint unknown, any endpoint", [](z3_zcl_msg &r) { r.dst_endpoint = 7; r.any_endpoint = 1; }, {},
         false, "11 2C 01", 0x1A2B, 7, 0},
        {"endpoint unknown, step 2", [](z3_zcl_msg &r) { r.dst_endpoint = 7; }, {}, false, "11 2C 01", 0x1A2B, 7,
         0},
        {"ZDO Active_EP_req", [](z3_zcl_msg &r) { r.cmd_type = 3; r.cluster_id = 5; r.data_len = 3; },
         {0x01, 0x2B, 0x1A}, true, "01 2B 1A", 0x1A2B, 0xFF, 0},
        {"rex lock frame, command type 3 on 0x0FA0",
         [](z3_zcl_msg &r) { r.cmd_type = 3; r.cluster_id = 0x0FA0; r.cmd_id = 0; r.data_len = 4; },
         {0x01, 0x11, 0x05, 0x00}, false, "11 2C 00 01 11 05 00", 0x1A2B, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_sent.clear();
        z3_zcl_msg r = on_req();
        c.edit(r);
        ASSERT_EQ(handle(r, c.data), 0);
        ASSERT_EQ(g_sent.size(), 1u);
        const Sent &s = g_sent[0];
        EXPECT_EQ(s.zdo, c.zdo);
        EXPECT_EQ(s.frame, c.frame);
        EXPECT_EQ(s.rec.node_id, c.node);
        EXPECT_EQ(s.rec.dst_endpoint, c.ep);
        EXPECT_EQ(s.rec.addr_mode, c.addr_mode);
        EXPECT_EQ(0, memcmp(s.rec.eui64, k_eui, 8));
        EXPECT_EQ(s.rec.trace_seq, 7u);
        EXPECT_EQ(s.rec.profile_id, 0) << "the send fills the profile from the source endpoint";
    }
    EXPECT_EQ(log_count("SUB_DEV | ZB_DW_HOST | P:2 | zb_host_rev_data_cmd | ERR:0 | [ devId:00124b0012345678, seqNum:7 ]"),
              13);
}

TEST_F(HostZcl, BroadcastNeedsNoLookup)
{
    z3_zcl_msg r = on_req();
    r.broadcast = 1;
    ASSERT_EQ(handle(r), 0);
    EXPECT_EQ(g_find_calls, 0);
}

TEST_F(HostZcl, NodeOfTheJoinTableAndOfTheEndpointSearch)
{
    g_node = g_node_any = 0xFFFF;
    z3_zcl_msg r = on_req();
    EXPECT_EQ(handle(r), 255) << "nobody knows the device";
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(log_count(" Waring:Don't find node id by 00124b0012345678 . step 2."), 1);

    KORA_GW_HOST_CORE_HOOKS_S h{};
    h.join_table_node_id = f_join_node;
    kora_gw_host_set_core_hooks(&h);
    EXPECT_EQ(handle(r), 255) << "the join table has no record either";
    g_join_node = 0x3333;
    ASSERT_EQ(handle(r), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].rec.node_id, 0x3333);
    kora_gw_host_set_core_hooks(nullptr);

    g_ep_found = 1;
    ASSERT_EQ(handle(r), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].rec.node_id, 0x2222);
    EXPECT_EQ(g_sent[1].rec.dst_endpoint, 9);
    EXPECT_EQ(log_count(" change dest endpoint, old:1, new:9."), 1);
}

TEST_F(HostZcl, RefusedRequests)
{
    z3_zcl_msg r = on_req();
    r.data_len = 1;
    std::vector<uint8_t> p = payload(r, {});
    EXPECT_EQ(kora_gw_host_zcl_cmd_handle(p.data(), 64), 255);
    EXPECT_EQ(log_count("zb_host_rev_data_cmd | ERR:-12817 | [ devId:00124b0012345678, seqNum:7 ]"), 1);
    EXPECT_EQ(kora_gw_host_zcl_cmd_handle(p.data(), 63), 255);
    EXPECT_EQ(log_count(" Error: recv SlabsCmdAps len[63] error."), 1);
    r = on_req();
    r.cmd_type = 4;
    EXPECT_EQ(handle(r), 2);
    EXPECT_EQ(log_count("Waring:Don't support cmd type = 0x4."), 1);
    // A frame that does not fit the 255-byte buffer: 3 header bytes and 252 data bytes fit, 253 not.
    r = on_req();
    r.data_len = 252;
    EXPECT_EQ(handle(r, std::vector<uint8_t>(252, 0x5A)), 0);
    r.data_len = 253;
    EXPECT_EQ(handle(r, std::vector<uint8_t>(253, 0x5A)), 255);
    r.manufacturer_code = 0x1002;
    r.data_len = 251;
    EXPECT_EQ(handle(r, std::vector<uint8_t>(251, 0x5A)), 255);
    EXPECT_EQ(g_sent.size(), 1u);
}

TEST_F(HostZcl, RejoinHoldsFramesThreeSeconds)
{
    ASSERT_EQ(kora_gw_host_rejoin_add("00124B0012345678"), 0); // case does not matter
    EXPECT_EQ(kora_gw_host_rejoin_count(), 1);
    advance_s(2);
    EXPECT_EQ(handle(on_req()), 255);
    EXPECT_EQ(log_count("zb_host_rev_data_cmd | ERR:-12818 |"), 1);
    EXPECT_TRUE(g_sent.empty());
    kora_gw_host_rejoin_add(k_dev); // a second rejoin refreshes the entry
    EXPECT_EQ(kora_gw_host_rejoin_count(), 1);
    advance_s(3);
    EXPECT_EQ(handle(on_req()), 255) << "3 s after the refresh still held";
    advance_s(1);
    EXPECT_EQ(handle(on_req()), 0);
    EXPECT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(kora_gw_host_rejoin_count(), 0) << "the old entry is removed";
    EXPECT_EQ(kora_gw_host_rejoin_check(nullptr, 3), 1);
    EXPECT_EQ(kora_gw_host_rejoin_remove(""), -1);
    EXPECT_EQ(log_count("Param is null."), 2);
}

TEST_F(HostZcl, SendStatusesMarkTheLink)
{
    const struct {
        int status;
        uint8_t flow_ctrl, net_down;
    } cases[] = {{0x00, 0, 0}, {0x18, 1, 0}, {0x22, 1, 0}, {0xA1, 1, 0}, {0x91, 0, 1}, {0x66, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
        g->flow_ctrl = g->net_down = 0;
        g_send_status = c.status;
        ASSERT_EQ(handle(on_req()), 0);
        EXPECT_EQ(g->flow_ctrl, c.flow_ctrl);
        EXPECT_EQ(g->net_down, c.net_down);
        // A ZDO send leaves the marks alone.
        g->flow_ctrl = g->net_down = 0;
        z3_zcl_msg r = on_req();
        r.cmd_type = 3;
        ASSERT_EQ(handle(r), 0);
        EXPECT_EQ(g->flow_ctrl + g->net_down, 0);
    }
}

TEST_F(HostZcl, ArrivesOverTheLink)
{
    std::vector<uint8_t> p = payload(on_req(), {});
    ASSERT_GT(gw->send(HOST_MSG_ZCL_SEND, p.data(), p.size()), 0);
    for (int i = 0; i < 20 && g_sent.empty(); i++)
        poll();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].frame, "11 2C 01");
}

TEST_F(HostZcl, InterviewFrameBuilders)
{
    const uint16_t ids[] = {0x0004, 0x0005, 0x0001};
    EXPECT_EQ(kora_gw_host_zcl_read_attr(k_eui, 1, 0x1A2B, 0x0000, ids, 3), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].frame, "10 2C 00 04 00 05 00 01 00");
    EXPECT_EQ(g_sent[0].rec.node_id, 0x1A2B);
    EXPECT_EQ(log_count(" nodeId:0x1a2b."), 1);

    const uint8_t v = 0x42;
    uint8_t seq = 0;
    EXPECT_EQ(kora_gw_host_zcl_write_attr(k_eui, 1, 0x1A2B, 0x0000, 0xFFE0, 0x21, &v, &seq), 1);
    EXPECT_EQ(g_sent.size(), 1u) << "only type 0x20 is sent";
    EXPECT_EQ(kora_gw_host_zcl_write_attr(k_eui, 1, 0x1A2B, 0x0000, 0xFFE0, 0x20, &v, &seq), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].frame, "10 2C 02 E0 FF 20 42");
    EXPECT_EQ(g_sent[1].rec.no_aps_retry, 1u);
    EXPECT_EQ(seq, 0x2C);

    const uint8_t recs[] = {0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x2C, 0x01};
    g_send_status = 0x18;
    EXPECT_EQ(kora_gw_host_zcl_config_report_send(k_dev, 1, 0x1A2B, 0x0006, recs, sizeof(recs)), 0x18);
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[2].frame, "10 2C 06 00 00 00 10 01 00 2C 01");
    EXPECT_EQ(0, memcmp(g_sent[2].rec.eui64, k_eui, 8));
    EXPECT_EQ(kora_gw_host_globals()->flow_ctrl, 1);
    EXPECT_EQ(kora_gw_host_zcl_config_report_send("not-an-eui", 1, 0x1A2B, 0x0006, recs, sizeof(recs)), 1);
}

TEST(HostBasicVer, VersionAndPowerOnFlag)
{
    const struct {
        const char *what;
        uint8_t cmd;
        std::vector<uint8_t> payload;
        int rc;
        uint8_t ver, second;
    } cases[] = {
        {"report with both", 0x0A, {0x01, 0x00, 0x20, 0x45, 0xE4, 0xFF, 0x20, 0x01}, 0, 0x45, 0x01},
        {"report without the flag", 0x0A, {0x01, 0x00, 0x20, 0x46}, 0, 0x46, 0xEE},
        {"read response, flag ignored", 0x01, {0x01, 0x00, 0x00, 0x20, 0x47, 0xE4, 0xFF, 0x00, 0x20, 0x01}, 0, 0x47,
         0xEE},
        {"no version", 0x0A, {0x05, 0x00, 0x42, 0x01, 'x'}, -1, 0xEE, 0xEE},
        {"failed read", 0x01, {0x01, 0x00, 0x86}, -1, 0xEE, 0xEE},
        {"other command", 0x02, {0x01, 0x00, 0x20, 0x45}, -1, 0xEE, 0xEE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t ver = 0xEE, second = 0xEE;
        EXPECT_EQ(kora_gw_host_basic_ver_get(&ver, c.payload.data(), (uint16_t)c.payload.size(), c.cmd, &second),
                  c.rc);
        EXPECT_EQ(ver, c.ver);
        EXPECT_EQ(second, c.second);
    }
    EXPECT_EQ(log_count(" basic don't handle cmd:0x2."), 1);
}

} // namespace
