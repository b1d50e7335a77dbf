// Route chain and LQI collection over the host API: Mgmt_Lqi requests to the chain's relays or to
// every relay of the source-route table, the coordinator's own neighbours to report slot 15, the
// relay limit and source-route walks that loop; the route-chain and CCA messages of the host link.
#include "kora_gw_host_lqi.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"
#include "zb_host_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

using namespace zbh;

namespace {

// Runs the route-chain and LQI code against a fake host API and checks what it sends and reports.
// The fakes below record LQI requests and slot 15 reports in file-level vectors and serve
// s_neighbors as the coordinator's neighbour table. A test sets routes and neighbours, makes its
// call, then reads the vectors. The Lqi tests call the functions directly, while the HostParts
// tests send host messages and poll the link. The chain outlives a test, so both fixtures clear it
// in TearDown.
std::vector<uint16_t> s_lqi_requests;
struct Reported {
    uint8_t eui64[8];
    uint16_t node_id;
    int8_t rssi;
    uint8_t lqi;
    uint16_t forwarder;
};
std::vector<Reported> s_reports;
std::vector<PAL_ZG_NEIGHBOR_S> s_neighbors;

// Returning 0 makes the caller log the request as a success. No reply is delivered here, so only a
// first request, from table index 0, is expected.
int lqi_request(uint16_t node, uint8_t start)
{
    EXPECT_EQ(start, 0);
    s_lqi_requests.push_back(node);
    return 0;
}
int neighbor_count(void) { return (int)s_neighbors.size(); }
int neighbor_get(uint8_t i, PAL_ZG_NEIGHBOR_S *e)
{
    if (i >= s_neighbors.size())
        return -1;
    *e = s_neighbors[i];
    return 0;
}
int lqi_report(const uint8_t *eui64, uint16_t node, int8_t rssi, uint8_t lqi, uint16_t forwarder)
{
    Reported r;
    memcpy(r.eui64, eui64, 8);
    r.node_id = node;
    r.rssi = rssi;
    r.lqi = lqi;
    r.forwarder = forwarder;
    s_reports.push_back(r);
    return 0;
}

PAL_ZG_NEIGHBOR_S neighbor(uint16_t node, uint8_t lqi)
{
    PAL_ZG_NEIGHBOR_S n{};
    n.short_id = node;
    n.average_lqi = lqi;
    return n;
}

class Lqi : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_reset();
        // -1 is no node id, so EUI-64 lookups work until a test names a node that fails.
        fake().eui_fail_node = -1;
        KORA_HOST_API_OPS_S o = fake_ops();
        o.send_lqi_table_request = lqi_request;
        o.coo_neighbor_table_count_get = neighbor_count;
        o.coo_neighbor_get = neighbor_get;
        kora_host_api_set_ops_for_test(&o);
        ZG_HOST_REPORT_CBS_S cbs{};
        // The cast takes the signature out of compile-time checking: lqi_report's parameters must
        // be kept in step with the call made through slot 15.
        cbs.slot[15] = (ZG_HOST_CB_FN)lqi_report;
        pal_zigbee_host_set_report_cbs(0, &cbs);
        s_lqi_requests.clear();
        s_reports.clear();
        s_neighbors.clear();
        kora_gw_host_route_chain_clear();
        log_clear();
    }
    void TearDown() override
    {
        kora_gw_host_route_chain_clear();
        ZG_HOST_REPORT_CBS_S none{};
        pal_zigbee_host_set_report_cbs(0, &none);
        kora_host_api_set_ops_for_test(nullptr);
    }
    // A source-route table: destination and closer index per entry.
    void table(const std::vector<std::pair<uint16_t, uint8_t>> &rows)
    {
        // Rows of an earlier, longer table stay in the arrays, so route_size marks the end. A
        // closer index is a position in rows, and 0xFF ends the route.
        fake().route_size = (int)rows.size();
        for (size_t i = 0; i < rows.size(); i++) {
            fake().route_dst[i] = rows[i].first;
            fake().route_next[i] = rows[i].second;
        }
    }
};

TEST(LqiRssi, Estimate)
{
    // LQI 0 and 2 both give -81 and 3 gives -80, which pins the rounding at the low end as well as
    // the top value.
    const struct {
        uint8_t lqi;
        int8_t rssi;
    } cases[] = {{128, -36}, {255, 10}, {0, -81}, {2, -81}, {3, -80}, {200, -10}};
    for (const auto &c : cases)
        EXPECT_EQ(kora_gw_host_lqi_to_rssi(c.lqi), c.rssi) << (int)c.lqi;
}

TEST_F(Lqi, ChainOfOneRelay)
{
    EXPECT_EQ(kora_gw_host_route_chain_next_hop(0x5001, 0x1234), -6) << "empty chain";
    ASSERT_EQ(kora_gw_host_route_chain_append(0x5001, 1), 0);
    ASSERT_EQ(kora_gw_host_route_chain_append(0x1234, 0), 0);
    ASSERT_EQ(kora_gw_host_route_chain_append(0x0000, 0), 0);
    EXPECT_EQ(kora_gw_host_route_chain_count(), 3u);
    // Only two nodes side by side in append order give 0. The chain is 0x5001, 0x1234, 0x0000, so
    // 0x5001 to 0x0000 skips the relay, 0x1234 to 0x5001 runs backwards, and both give -6.
    EXPECT_EQ(kora_gw_host_route_chain_next_hop(0x5001, 0x1234), 0);
    EXPECT_EQ(kora_gw_host_route_chain_next_hop(0x1234, 0x0000), 0);
    EXPECT_EQ(kora_gw_host_route_chain_next_hop(0x5001, 0x0000), -6);
    EXPECT_EQ(kora_gw_host_route_chain_next_hop(0x1234, 0x5001), -6);

    // 0x7777 is a neighbour outside the chain and must bring no report. 0x1234 is the relay next
    // to the coordinator: its LQI 128 is reported as RSSI -36 with forwarder 0.
    s_neighbors = {neighbor(0x7777, 90), neighbor(0x1234, 128)};
    EXPECT_EQ(kora_gw_host_lqi_chain_request(0x5001), 0);
    EXPECT_EQ(s_lqi_requests, (std::vector<uint16_t>{0x1234}));
    ASSERT_EQ(s_reports.size(), 1u) << "only the coordinator's entry of the relay before it";
    EXPECT_EQ(s_reports[0].node_id, 0x1234);
    EXPECT_EQ(s_reports[0].rssi, -36);
    EXPECT_EQ(s_reports[0].lqi, 128);
    EXPECT_EQ(s_reports[0].forwarder, 0);
    EXPECT_EQ(s_reports[0].eui64[0], 0x34);
    EXPECT_EQ(s_reports[0].eui64[1], 0x12);
    EXPECT_EQ(log_count("Only LqiTblRequest success 0x1234 startindex=0"), 1);
}

TEST_F(Lqi, ChainRefusals)
{
    EXPECT_EQ(kora_gw_host_lqi_chain_request(0x5001), -1);
    EXPECT_EQ(log_count("not exist source route table."), 1);
    // With entries in the chain the call gets past the empty check and fails on its start node:
    // 0x5002 is not the head, 0x5001.
    kora_gw_host_route_chain_append(0x5001, 1);
    kora_gw_host_route_chain_append(0x0000, 0);
    EXPECT_EQ(kora_gw_host_lqi_chain_request(0x5002), -1);
    EXPECT_EQ(log_count("source route table start node not equal."), 1);
    EXPECT_TRUE(s_lqi_requests.empty());
    kora_gw_host_route_chain_clear();
    EXPECT_EQ(kora_gw_host_route_chain_count(), 0u);
    EXPECT_EQ(kora_gw_host_route_chain_next_hop(0x5001, 0x0000), -6);
}

TEST_F(Lqi, AllNodes)
{
    struct Case {
        const char *what;
        std::vector<std::pair<uint16_t, uint8_t>> rows;
        std::vector<uint16_t> requests;
        const char *log;
    };
    // In the shared case 0x5001 leads to index 1, 0x1234, where 0xFF ends the walk; 0x5002 leads
    // to index 3, 0x2222, and then to index 1 again. 0x1234 is asked once, and requests follow the
    // order of first meeting. In the looping case each node is the other's closer hop, so both are
    // asked as relays.
    std::vector<Case> cases = {
        {"empty table", {}, {}, "RelayNodes amount:0"},
        {"two devices sharing a relay",
         {{0x5001, 1}, {0x1234, 0xFF}, {0x5002, 3}, {0x2222, 1}},
         {0x1234, 0x2222},
         "RelayNodes amount:2"},
        {"closer indexes that loop", {{0x5001, 1}, {0x1234, 0}}, {0x1234, 0x5001}, "source route of 0x5001 loops"},
    };
    // 250 and 251 relays on one source route.
    for (int relays : {250, 251}) {
        Case c;
        c.what = relays == 250 ? "250 relays" : "251 relays";
        c.rows.push_back({0x5001, 1});
        // Row 0 is the device, so relay i sits at index i and points to i + 1. Even with 251
        // relays the highest index is 251, clear of the 0xFF end mark.
        for (int i = 1; i <= relays; i++) {
            c.rows.push_back({(uint16_t)(0x1000 + i), (uint8_t)(i == relays ? 0xFF : i + 1)});
            // For 251 relays the expected list stays empty: past the limit no relay is asked, not
            // even the first 250.
            if (relays == 250)
                c.requests.push_back((uint16_t)(0x1000 + i));
        }
        c.log = relays == 250 ? "RelayNodes amount:250" : "Nodes Num too much!!";
        cases.push_back(c);
    }
    s_neighbors = {neighbor(0x1234, 255), neighbor(0x7777, 0)};
    fake().eui_fail_node = 0x7777;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s_lqi_requests.clear();
        s_reports.clear();
        log_clear();
        table(c.rows);
        // The call returns 0 in all these cases, and the neighbour reports checked below come even
        // with no relay or too many.
        EXPECT_EQ(kora_gw_host_lqi_all_request(), 0);
        EXPECT_EQ(s_lqi_requests, c.requests);
        EXPECT_EQ(log_count(c.log), 1);
        ASSERT_EQ(s_reports.size(), 1u) << "every coordinator neighbour whose EUI-64 is known";
        EXPECT_EQ(s_reports[0].rssi, 10);
        EXPECT_EQ(log_count("Not found nodeid to eui64:7777."), 1);
    }
}

// The host's parts behind the host link: the route-chain query (0x20F3) builds the chain and asks
// its relay, and the CCA level (0x2012) becomes the NCP's threshold.
std::vector<uint8_t> s_cca;
int cca_set(uint8_t threshold)
{
    s_cca.push_back(threshold);
    return 0;
}

class HostParts : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        fake().eui_fail_node = -1;
        KORA_HOST_API_OPS_S o = fake_ops();
        o.send_lqi_table_request = lqi_request;
        o.coo_neighbor_table_count_get = neighbor_count;
        o.coo_neighbor_get = neighbor_get;
        o.set_ncp_cca = cca_set;
        kora_host_api_set_ops_for_test(&o);
        KORA_GW_HOST_PART_OPS_S p{};
        pal_zg_slabs_part_ops_fill(&p);
        kora_gw_host_set_part_ops(&p);
        ZG_HOST_REPORT_CBS_S cbs{};
        cbs.slot[15] = (ZG_HOST_CB_FN)lqi_report;
        pal_zigbee_host_set_report_cbs(0, &cbs);
        s_lqi_requests.clear();
        s_reports.clear();
        s_cca.clear();
        memcpy(fake().ncp_ver, "1.0.8", 6);
        host_msg m;
        poll(); // the version report of the first pass
        // Takes the version report off the link, so that the first message a test receives is the
        // answer to its own query.
        gw->recv(&m, 500);
    }
    void TearDown() override
    {
        kora_gw_host_route_chain_clear();
        kora_gw_host_set_part_ops(nullptr);
        HostTest::TearDown();
    }
};

TEST_F(HostParts, RouteChainQueryAsksTheRelay)
{
    fake().find_node = 0x5001;
    fake().ncp_node = 0x0000;
    fake().route_size = 2;
    fake().route_dst[0] = 0x5001;
    fake().route_next[0] = 1;
    fake().route_dst[1] = 0x1234;
    fake().route_next[1] = 0xFF;
    s_neighbors = {neighbor(0x1234, 128)};
    uint8_t q[34] = {0};
    // The EUI-64 travels as sixteen hex digits from offset 2; the bytes after it stay zero.
    memcpy(q + 2, "00124b0000005001", 16);
    gw->send(HOST_MSG_ROUTE_TABLE, q, sizeof(q));
    host_msg m;
    ASSERT_TRUE(poll_recv(&m));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_ROUTE_TABLE);
    EXPECT_EQ(m.payload[2], 3) << "device, relay, coordinator";
    EXPECT_EQ(kora_gw_host_route_chain_count(), 3u);
    EXPECT_EQ(kora_gw_host_route_chain_next_hop(0x1234, 0x0000), 0);
    EXPECT_EQ(s_lqi_requests, (std::vector<uint16_t>{0x1234}));
    ASSERT_EQ(s_reports.size(), 1u);
    EXPECT_EQ(s_reports[0].node_id, 0x1234);
}

TEST_F(HostParts, CcaLevelMessage)
{
    fake().info.manufacturer_id = 0x2020;
    const uint8_t level = 2;
    gw->send(HOST_MSG_SET_NCP_CCA, &level, 1);
    poll(3);
    EXPECT_EQ(s_cca, (std::vector<uint8_t>{0xE6}));
    // With this id the same level must not reach cca_set, so the list keeps the single entry from
    // the first message.
    fake().info.manufacturer_id = 3;
    gw->send(HOST_MSG_SET_NCP_CCA, &level, 1);
    poll(3);
    EXPECT_EQ(s_cca.size(), 1u) << "no threshold for an unknown NCP type";
}

} // namespace
