// Network and system reports as datagrams from the Python fake host through the receiver: link
// quality, route chains (parents, the "z3_lqi" record spooled by the real log-sequence service),
// route-table pages, the coordinator's version and the system-operate requests.
#include "kora_z3_nwk_report.h"

#include "z3_core_fixture.h"

#include "kora_cmd_utils.h"
#include "kora_z3_app.h"
#include "kora_z3_msg.h"
#include "log_seq.h"
#include "pal_workq_service.h"
#include "subdev_sdk_api.h"

#include <string>
#include <vector>

namespace {

using namespace zcf;

std::vector<uint8_t> chain(uint8_t index, const std::vector<std::pair<std::string, uint16_t>> &devs, int nodes = -1)
{
    std::vector<uint8_t> p = {index, 9, (uint8_t)(nodes < 0 ? devs.size() + 1 : nodes)};
    for (const auto &d : devs) {
        p.insert(p.end(), d.first.begin(), d.first.end());
        p.push_back((uint8_t)d.second);
        p.push_back((uint8_t)(d.second >> 8));
        p.push_back(0);
        p.push_back(0);
    }
    return p;
}

std::mutex g_mu;
std::vector<std::string> g_pages;
std::atomic<int> g_boot{0};

class NwkReports : public CoreFixture {
protected:
    static void SetUpTestSuite()
    {
        CoreFixture::SetUpTestSuite();
        ASSERT_EQ(0, pal_workq_init());
        ASSERT_EQ(0, log_seq_init("/data/"));
        ASSERT_EQ(0, kora_z3_nwk_report_init());
        z3_nwk_report_ops ops = {};
        ops.route_page_put = [](uint8_t page, uint8_t pages, uint8_t cnt, uint8_t total, const uint8_t (*eui)[8]) {
            std::lock_guard<std::mutex> g(g_mu);
            g_pages.push_back(std::to_string(page) + "/" + std::to_string(pages) + " " + std::to_string(cnt) + "/" +
                              std::to_string(total) + " " + zb_hex(std::vector<uint8_t>(eui[0], eui[0] + 8)) + " " +
                              zb_hex(std::vector<uint8_t>(eui[cnt ? cnt - 1 : 0], eui[cnt ? cnt - 1 : 0] + 8)));
        };
        kora_z3_nwk_report_set_ops(&ops);
    }
    std::string spooled()
    {
        std::string s;
        fx::read_file(root->at("/data/logseq0"), &s);
        return s;
    }
};

const char *kA = "00124b0000200001", *kB = "00124b0000200002", *kC = "00124b0000200003";

TEST_F(NwkReports, LinkQualityAndRouteChains)
{
    for (const char *id : {kA, kB, kC})
        if (!kora_iot_get_dev_if(id)) {
            ASSERT_TRUE(fx::subdev_add_local(3, id));
        }
    // Link quality of A: node 0x1234, RSSI -60, LQI 200.
    std::vector<uint8_t> q(38, 0);
    memcpy(q.data(), kA, 16);
    q[32] = (uint8_t)-60;
    q[33] = 200;
    q[34] = 0x34;
    q[35] = 0x12;
    ASSERT_TRUE(host->send(HOST_MSG_LQI_RPT, q));
    ASSERT_TRUE(wait_until([] { return kora_iot_get_dev_if(kA)->lqi == 200; }, 5000));
    EXPECT_EQ(0x1234, kora_iot_get_dev_if(kA)->node_id);
    EXPECT_EQ(-60, kora_iot_get_dev_if(kA)->rssi);
    kora_iot_get_dev_if(kB)->lqi = 90;

    // A 3-node chain: A's parent is B, B's the coordinator.
    snprintf(kora_iot_get_dev_if(kB)->fnode_dev_id, 26, "stale");
    kora_iot_get_dev_if(kB)->fnode_id = 0x7777;
    ASSERT_TRUE(host->send(HOST_MSG_ROUTE_CHAIN_RPT, chain(3, {{kA, 0x1234}, {kB, 0x5678}})));
    ASSERT_TRUE(wait_until([] { return kora_iot_get_dev_if(kA)->fnode_id == 0x5678; }, 5000));
    EXPECT_STREQ(kB, kora_iot_get_dev_if(kA)->fnode_dev_id);
    ASSERT_TRUE(wait_until([] { return kora_iot_get_dev_if(kB)->fnode_id == 0; }, 5000));
    EXPECT_STREQ("", kora_iot_get_dev_if(kB)->fnode_dev_id);
    EXPECT_EQ("", spooled()); // not a route-only chain: no record

    // Route only (index 0xFF): the "z3_lqi" record holds the time, each device and its link
    // quality, then "z3_gw".
    ASSERT_TRUE(host->send(HOST_MSG_ROUTE_CHAIN_RPT, chain(0xFF, {{kA, 0x1234}, {kB, 0x5678}})));
    ASSERT_TRUE(wait_until([this] { return !spooled().empty(); }, 5000));
    std::string line = spooled();
    EXPECT_NE(std::string::npos, line.find("[0:")) << line;
    EXPECT_NE(std::string::npos, line.find(std::string(" | 1:") + kA + " | 2:200 | 3:" + kB + " | 4:90 | 5:z3_gw]"))
        << line;

    // A chain claiming more nodes than the datagram's payload holds reads only what was received:
    // 60 entries claimed, the payload has room for 59; the last one received names C.
    std::vector<std::pair<std::string, uint16_t>> many;
    for (int i = 0; i < 58; i++)
        many.push_back({kB, 0x5678});
    many.push_back({kC, 0x9abc});
    std::vector<uint8_t> big = chain(3, many, 61);
    ASSERT_EQ(3u + 59 * 20, big.size());
    kora_iot_get_dev_if(kC)->fnode_id = 0x4444;
    ASSERT_TRUE(host->send(HOST_MSG_ROUTE_CHAIN_RPT, big));
    ASSERT_TRUE(wait_until([] { return kora_iot_get_dev_if(kC)->fnode_id == 0; }, 5000)); // the last one read

    // An unknown device stops the chain where it stands.
    kora_iot_get_dev_if(kA)->fnode_id = 0x1111;
    ASSERT_TRUE(host->send(HOST_MSG_ROUTE_CHAIN_RPT, chain(3, {{"00124b00002000ff", 1}, {kA, 0x1234}})));
    ASSERT_TRUE(host->send(HOST_MSG_LQI_RPT, q)); // a later message shows the chain was handled
    q[33] = 201;
    ASSERT_TRUE(host->send(HOST_MSG_LQI_RPT, q));
    ASSERT_TRUE(wait_until([] { return kora_iot_get_dev_if(kA)->lqi == 201; }, 5000));
    EXPECT_EQ(0x1111, kora_iot_get_dev_if(kA)->fnode_id);
}

TEST_F(NwkReports, RouteTablePages)
{
    auto page = [](uint8_t cnt_claimed, int entries) {
        std::vector<uint8_t> p = {3, 1, cnt_claimed, 250};
        for (int i = 0; i < entries; i++)
            for (int b = 0; b < 8; b++)
                p.push_back((uint8_t)(b == 0 ? i + 1 : 0xA0 + b));
        return p;
    };
    struct Case {
        const char *name;
        uint8_t claimed;
        int entries;
        std::string want;
    } cases[] = {
        {"two entries", 2, 2, "1/3 2/250 01a1a2a3a4a5a6a7 02a1a2a3a4a5a6a7"},
        {"a page stops at 100 entries", 120, 120, "1/3 100/250 01a1a2a3a4a5a6a7 64a1a2a3a4a5a6a7"},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_pages.clear();
        }
        ASSERT_TRUE(host->send(HOST_MSG_ROUTE_TABLE_EUI64_RPT, page(c.claimed, c.entries)));
        ASSERT_TRUE(wait_until([] {
            std::lock_guard<std::mutex> g(g_mu);
            return !g_pages.empty();
        }, 5000)) << c.name;
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(c.want, g_pages[0]) << c.name;
    }
    // Entries claimed past the datagram are not read: a raw datagram of 3 entries claiming 50.
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_pages.clear();
    }
    std::vector<uint8_t> raw = {(uint8_t)HOST_MSG_ROUTE_TABLE_EUI64_RPT, (uint8_t)(HOST_MSG_ROUTE_TABLE_EUI64_RPT >> 8), 0, 0};
    std::vector<uint8_t> p = page(50, 3);
    raw.insert(raw.end(), p.begin(), p.end());
    ASSERT_TRUE(host->send_raw(raw));
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> g(g_mu);
        return !g_pages.empty();
    }, 5000));
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ("1/3 3/250 01a1a2a3a4a5a6a7 03a1a2a3a4a5a6a7", g_pages[0]);
}

TEST_F(NwkReports, VersionAndSystemOperate)
{
    std::string v12 = "1.2.3.4.5.67";
    ASSERT_TRUE(host->send(HOST_MSG_COO_VER, std::vector<uint8_t>(v12.begin(), v12.end())));
    char ver[11] = {0};
    ASSERT_TRUE(wait_until([&ver] {
        kora_z3_msg_get_ncp_ver(ver);
        return std::string(ver) == "1.2.3.4.5.";
    }, 5000)) << ver;
    z3_ncp_reset_ops ops = {};
    ops.second = [] { g_boot++; };
    ASSERT_EQ(0, kora_z3_reg_ncp_reset_ops(&ops));
    ASSERT_TRUE(host->send(HOST_MSG_SYSTEM_OPERATE, {3, 0})); // stay out of the bootloader: nothing
    ASSERT_TRUE(host->send(HOST_MSG_SYSTEM_OPERATE, {3, 1}));
    ASSERT_TRUE(wait_until([] { return g_boot.load() == 1; }, 5000));
    ASSERT_TRUE(host->send(HOST_MSG_SYSTEM_OPERATE, {3, 1}));
    ASSERT_TRUE(wait_until([] { return g_boot.load() == 2; }, 5000));
}

TEST_F(NwkReports, DeviceCountTimerStartsOnTheFirstMaxCount)
{
    sdt::LogCapture log;
    kora_z3_dev_cnt_timer_cb(nullptr, nullptr);
    char want[48];
    snprintf(want, sizeof want, "gw_is_subdev_cnt_over_max = %d", gw_is_subdev_cnt_over_max());
    EXPECT_TRUE(log.has(want));
    EXPECT_TRUE(log.has(std::to_string(kora_iot_get_subdev_cnt())));
    // 0xFF01 (a tool's message, handed to the dispatch directly): the timer starts once.
    host_msg m;
    memset(&m, 0, sizeof m);
    m.id = HOST_MSG_SUBDEV_MAX_CNT;
    m.payload[0] = 120;
    kora_z3_msg_dispatch(&m, HOST_MSG_LEN);
    kora_z3_msg_dispatch(&m, HOST_MSG_LEN);
    auto count = [&log](const std::string &part) {
        std::string all = log.all();
        int n = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(2, count("sub-device max cnt set = 120"));
    EXPECT_EQ(1, count("device count timer started, every 5000 ms"));
}

} // namespace
