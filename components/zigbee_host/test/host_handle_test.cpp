// Gateway command handlers of the host, as one table of cases against the test's UDP peers.
#include "kora_gw_host_priv.h"
#include "uni_time.h"
#include "zb_host_fixture.h"

#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace zbh;

namespace {

class HandleTest : public HostTest {
public:
    void SetUp() override
    {
        root_.reset(new fx::TempRoot(true));
        tool_.reset(new Peer());
        ASSERT_TRUE(tool_->ok());
        mkdir(root_->at("/appconfigs").c_str(), 0755);
        ASSERT_TRUE(fx::write_file(root_->at(ZB_HOST_DEBUG_CFG_FILE),
                                   "{\"debug_tool_port\":" + std::to_string(tool_->port()) + "}"));
        HostTest::SetUp();
        ASSERT_EQ(kora_gw_host_get_tool_port(), tool_->port());
        mkdir(root_->at("/zbh").c_str(), 0755);
        mkdir(root_->at("/zbh/backup").c_str(), 0755);
        ZG_HOST_PATH_S p{};
        p.backup_dir = "/zbh/backup";
        ASSERT_EQ(kora_gw_host_set_path(&p), 0);
    }
    void TearDown() override
    {
        HostTest::TearDown();
        tool_.reset();
        root_.reset();
    }

public:
    // Sends a command from the gateway peer and runs one pass.
    void cmd(uint32_t id, const void *payload = nullptr, size_t plen = 0, size_t len = HOST_MSG_LEN)
    {
        gw->send(id, payload, plen, len);
        poll();
    }
    bool got(Peer *p, host_msg *m) { return p->recv(m, 300); }
    bool none(Peer *p)
    {
        host_msg m;
        return !p->recv(&m, 20);
    }
    std::unique_ptr<fx::TempRoot> root_;
    std::unique_ptr<Peer> tool_;
};

void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// The hop the fake stack's EUI-64 gives a node: text of bytes {lo, hi, a2..a7} most significant first.
std::string hop(uint16_t node)
{
    char t[17];
    uint8_t e[8] = {(uint8_t)node, (uint8_t)(node >> 8), 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    for (int i = 0; i < 8; i++)
        snprintf(t + 2 * i, 3, "%02x", e[7 - i]);
    std::string h(t, 16);
    h.push_back((char)(node & 0xFF));
    h.push_back((char)(node >> 8));
    h.push_back(0);
    h.push_back(0);
    return h;
}

void route_table(int n, uint16_t first, int loop_to = -1)
{
    FakeState &f = fake();
    f.route_size = n;
    for (int i = 0; i < n; i++) {
        f.route_dst[i] = (uint16_t)(first + i);
        f.route_next[i] = (uint8_t)(i + 1 < n ? i + 1 : (loop_to >= 0 ? loop_to : 255));
    }
}

struct Case {
    const char *name;
    std::function<void(HandleTest &t)> run;
};

const Case k_cases[] = {
    {"two opens 5 s apart reach the stack once, both set the state",
     [](HandleTest &t) {
         uint8_t p[2];
         put16(p, 60);
         t.cmd(HOST_MSG_PERMIT_JOIN, p, 2);
         advance_s(5);
         put16(p, 170);
         t.cmd(HOST_MSG_PERMIT_JOIN, p, 2);
         FakeState &f = fake();
         ASSERT_EQ(f.enable_pj_n, 1);
         EXPECT_EQ(f.enable_pj_secs[0], 60);
         EXPECT_EQ(kora_gw_host_globals()->permit_join_state, 2);
         ASSERT_EQ(f.net_status_kept_n, 2);
         EXPECT_EQ(f.net_status_kept[0], 1);
         EXPECT_EQ(f.net_status_kept[1], 2);
         advance_s(9);
         put16(p, 30);
         t.cmd(HOST_MSG_PERMIT_JOIN, p, 2);
         EXPECT_EQ(f.enable_pj_n, 2) << "9 s after the last open";
         EXPECT_EQ(log_count("ERR:0 |[ msg:zigbee host rev add cmd . Net open succ.]"), 3);
     }},
    {"0xFFFF closes joining and keeps the state, 0 clears it",
     [](HandleTest &t) {
         uint8_t p[2];
         put16(p, 60);
         t.cmd(HOST_MSG_PERMIT_JOIN, p, 2);
         put16(p, 0xFFFF);
         t.cmd(HOST_MSG_PERMIT_JOIN, p, 2);
         FakeState &f = fake();
         EXPECT_EQ(f.calls[ZBH_SLOT(disable_permit_join)], 1);
         EXPECT_EQ(f.calls[ZBH_SLOT(permit_join_gp)], 2);
         EXPECT_EQ(kora_gw_host_globals()->permit_join_state, 1);
         EXPECT_EQ(f.net_status_kept[f.net_status_kept_n - 1], 1);
         put16(p, 0);
         t.cmd(HOST_MSG_PERMIT_JOIN, p, 2);
         EXPECT_EQ(kora_gw_host_globals()->permit_join_state, 0);
         // The close forgot the last open: a new open reaches the stack at once.
         put16(p, 60);
         t.cmd(HOST_MSG_PERMIT_JOIN, p, 2);
         EXPECT_EQ(f.enable_pj_n, 2);
     }},
    {"a 5-byte permit join logs trace -12826 and opens nothing",
     [](HandleTest &t) {
         uint8_t p[1] = {60};
         t.cmd(HOST_MSG_PERMIT_JOIN, p, 1, 5);
         EXPECT_EQ(log_count("Error: recv msg len[5] error."), 1);
         EXPECT_EQ(log_count("SUB_DEV | ZB_ADD_HOST | P:2 | zb_host_join_open_add | ERR:-12826 |"), 1);
         EXPECT_EQ(fake().enable_pj_n, 0);
     }},
    {"0x2003 answers to the debug port and the gateway, without the key",
     [](HandleTest &t) {
         FakeState &f = fake();
         memcpy(f.info.node_eui_str, "00124b0001020304", 17);
         memset(f.info.network_key, 0x5A, 16);
         f.info.channel = 15;
         kora_gw_host_set_net_status(Z3_NET_UP);
         t.cmd(HOST_MSG_NETWORK_INFO_DEBUG);
         z3_net_info want = f.info;
         memset(want.network_key, 0, 16);
         want.net_status = 3;
         host_msg expect = make_msg(HOST_MSG_NETWORK_INFO_DEBUG_RSP, &want, sizeof(want));
         host_msg m;
         ASSERT_TRUE(t.got(t.aux, &m));
         EXPECT_TRUE(same_bytes(m, expect));
         ASSERT_TRUE(t.got(t.gw, &m));
         EXPECT_TRUE(same_bytes(m, expect));
     }},
    {"0x2011 from the tool answers \"%s --> %04x\" to the debug port only",
     [](HandleTest &t) {
         fake().find_node = 0x1A2B;
         const char id[] = "0011223344556677";
         t.gw->send(HOST_MSG_NODEID_DEBUG, id, 16);
         t.poll();
         EXPECT_TRUE(t.none(t.aux)) << "refused from the gateway port";
         host_msg req = make_msg(HOST_MSG_NODEID_DEBUG, id, 16);
         t.tool_->send_raw(&req, sizeof(req), g_host_port);
         t.poll();
         host_msg m;
         ASSERT_TRUE(t.got(t.aux, &m));
         const char text[] = "0011223344556677 --> 1a2b";
         EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_NODEID_DEBUG_RSP, text, sizeof(text))));
         EXPECT_TRUE(t.none(t.gw));
         // Ids the gateway side sends are not taken from the tool's port.
         host_msg other = make_msg(HOST_MSG_COMM_CHECK);
         t.tool_->send_raw(&other, sizeof(other), g_host_port);
         t.poll();
         EXPECT_EQ(fake().calls[ZBH_SLOT(get_ncp_ver)], 1) << "only the version task's read";
     }},
    {"0x2008 from the tool answers its result byte to the debug port",
     [](HandleTest &t) {
         host_msg req = make_msg(HOST_MSG_COO_UPDATE_DEBUG);
         t.tool_->send_raw(&req, sizeof(req), g_host_port);
         t.poll();
         host_msg m;
         ASSERT_TRUE(t.got(t.aux, &m));
         uint8_t r = 7;
         EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_COO_UPDATE_DEBUG_RSP, &r, 1)));
     }},
    {"a scan of 200 results keeps 170 (1021 bytes in 0x1015)",
     [](HandleTest &t) {
         uint8_t p[4];
         put32(p, 0x07FFF800);
         t.cmd(HOST_MSG_NETWORK_SCAN, p, 4);
         ASSERT_EQ(fake().calls[ZBH_SLOT(network_scan)], 1);
         t.cmd(HOST_MSG_NETWORK_SCAN, p, 4);
         EXPECT_EQ(fake().calls[ZBH_SLOT(network_scan)], 1) << "a second start while one runs";
         const ZG_HOST_REPORT_CBS_S *cbs = pal_zigbee_host_get_report_cbs();
         ASSERT_TRUE(cbs->network_scan_cb && cbs->network_scan_status);
         std::vector<uint8_t> want(1, 170);
         for (int i = 0; i < 200; i++) {
             cbs->network_scan_cb((uint16_t)(0x1000 + i), (uint8_t)(11 + i % 16), (int8_t)-40, (uint8_t)i);
             if (i < 170) {
                 uint8_t e[6] = {(uint8_t)(0x1000 + i), (uint8_t)((0x1000 + i) >> 8), (uint8_t)(11 + i % 16),
                                 (uint8_t)-40, (uint8_t)i, 0};
                 want.insert(want.end(), e, e + 6);
             }
         }
         cbs->network_scan_status(0);
         ASSERT_EQ(want.size(), 1021u);
         host_msg m;
         ASSERT_TRUE(t.got(t.gw, &m));
         EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_SCAN_RESULT, want.data(), want.size())));
         EXPECT_EQ(log_count("kora_host_network_scan_cb out of range"), 30);
         t.cmd(HOST_MSG_NETWORK_SCAN, p, 4);
         EXPECT_EQ(fake().calls[ZBH_SLOT(network_scan)], 2) << "a new scan after the end";
     }},
    {"100 reachable routes give one page, 101 two",
     [](HandleTest &t) {
         route_table(100, 0x100);
         t.cmd(HOST_MSG_ROUTE_TABLE_EUI64);
         host_msg m;
         ASSERT_TRUE(t.got(t.gw, &m));
         EXPECT_EQ(m.payload[0], 1);
         EXPECT_EQ(m.payload[2], 100);
         EXPECT_EQ(m.payload[3], 100);
         EXPECT_TRUE(t.none(t.gw));
         route_table(102, 0x100);
         fake().eui_fail_node = 0x100 + 7; // one entry without an EUI-64 is not kept
         t.cmd(HOST_MSG_ROUTE_TABLE_EUI64);
         ASSERT_TRUE(t.got(t.gw, &m));
         EXPECT_EQ(m.payload[0], 2);
         EXPECT_EQ(m.payload[1], 0);
         EXPECT_EQ(m.payload[2], 100);
         EXPECT_EQ(m.payload[3], 101);
         ASSERT_TRUE(t.got(t.gw, &m));
         uint8_t page[4 + 8] = {2, 1, 1, 101, 0x65, 0x01, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
         EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_ROUTE_TABLE_EUI64, page, sizeof(page))));
     }},
    {"an RF test with 0xFF stops without a report",
     [](HandleTest &t) {
         z3_rf_test_info rf{};
         rf.type = 1;
         rf.numPackets = 5;
         rf.length = 2;
         t.cmd(HOST_MSG_RF_TEST, &rf, sizeof(rf));
         EXPECT_EQ(kora_gw_host_globals()->rf_test_running, 1u);
         rf.type = 0xFF;
         t.cmd(HOST_MSG_RF_TEST, &rf, sizeof(rf));
         EXPECT_EQ(kora_gw_host_globals()->rf_test_running, 0u);
         EXPECT_EQ(fake().calls[ZBH_SLOT(start_rf_test)], 2);
         t.poll(100);
         EXPECT_TRUE(t.none(t.gw));
         EXPECT_EQ(fake().calls[ZBH_SLOT(get_rf_test_result)], 0);
     }},
    {"a route chain is sent with its hops and count",
     [](HandleTest &t) {
         // Entry 1 is the device; it goes through entry 3, then entry 0, to the coordinator.
         FakeState &f = fake();
         f.route_size = 4;
         uint16_t dst[4] = {0x0A0A, 0x1111, 0x5555, 0x3333};
         uint8_t next[4] = {255, 3, 255, 0};
         memcpy(f.route_dst, dst, sizeof(dst));
         memcpy(f.route_next, next, sizeof(next));
         f.find_node = 0x1111;
         f.ncp_node = 0;
         uint8_t p[2 + 16];
         put16(p, 0);
         memcpy(p + 2, "0011223344556677", 16);
         t.cmd(HOST_MSG_ROUTE_TABLE, p, sizeof(p));
         std::string want;
         want.push_back(1);
         want.push_back(4);
         want.push_back(4);
         want += hop(0x1111) + hop(0x3333) + hop(0x0A0A);
         host_msg m;
         ASSERT_TRUE(t.got(t.gw, &m));
         EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_ROUTE_TABLE, want.data(), want.size())));
         EXPECT_EQ(log_count("0x0000 (Me)"), 1);
     }},
    {"route chains over a looping table or of 70 hops end bounded, counts true",
     [](HandleTest &t) {
         uint8_t p[2 + 16];
         put16(p, 0xFFFF);
         memcpy(p + 2, "0011223344556677", 16);
         // 0 -> 1 -> 2 -> 1 -> ...: the walk stops after as many steps as the table has entries.
         route_table(3, 0x200, 1);
         fake().find_node = 0x200;
         t.cmd(HOST_MSG_ROUTE_TABLE, p, sizeof(p));
         host_msg m;
         ASSERT_TRUE(t.got(t.gw, &m));
         std::string want;
         want.push_back((char)255);
         want.push_back(3);
         want.push_back(5);
         want += hop(0x200) + hop(0x201) + hop(0x202) + hop(0x201);
         EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_ROUTE_TABLE, want.data(), want.size())));
         EXPECT_EQ(log_count("loops"), 1);
         // A chain of 70 hops: the 59 that fit are sent.
         route_table(70, 0x300);
         fake().find_node = 0x300;
         t.cmd(HOST_MSG_ROUTE_TABLE, p, sizeof(p));
         ASSERT_TRUE(t.got(t.gw, &m));
         EXPECT_EQ(m.payload[2], 60);
         EXPECT_EQ(std::string((char *)m.payload + 3 + 58 * 20, 20), hop(0x300 + 58));
         for (int i = 3 + 59 * 20; i < HOST_MSG_PAYLOAD_LEN; i++)
             ASSERT_EQ(m.payload[i], 0) << i;
         EXPECT_EQ(m.delay, 0u);
     }},
    {"0x03 without the valid flag saves, with it does not, off the coordinator refuses",
     [](HandleTest &t) {
         FakeState &f = fake();
         f.info_keep_node_id = false;
         f.info.node_id = 0;
         t.cmd(HOST_MSG_NETWORK_INFO_REQ);
         host_msg m;
         ASSERT_TRUE(t.got(t.gw, &m));
         z3_net_info want = f.info;
         EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_NETWORK_INFO, &want, sizeof(want))));
         ASSERT_EQ(f.save_n, 1);
         EXPECT_EQ(f.save_kinds[0], 0);
         ASSERT_TRUE(fx::write_file(t.root_->at("/zbh/backup/zigbee_net_valid_flag"), "1"));
         t.cmd(HOST_MSG_NETWORK_INFO_REQ);
         EXPECT_EQ(f.save_n, 1);
         EXPECT_EQ(log_count("Network info has saved."), 1);
         f.info.node_id = 0x1234;
         t.cmd(HOST_MSG_NETWORK_INFO_REQ);
         EXPECT_EQ(log_count("Error:Network info save error, nodeid:0x1234."), 1);
     }},
    {"install code: the record goes to the stack, enable 0 closes",
     [](HandleTest &t) {
         uint8_t p[40] = {0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
         memset(p + 8, 0xC5, 18);
         put32(p + 28, 0x102);
         put32(p + 32, 3);
         put32(p + 36, 1);
         t.cmd(HOST_MSG_INSTALL_CODE, p, sizeof(p), 43);
         EXPECT_EQ(fake().calls[ZBH_SLOT(install_code_info)], 0) << "43 bytes are too short";
         t.cmd(HOST_MSG_INSTALL_CODE, p, sizeof(p));
         EXPECT_EQ(fake().calls[ZBH_SLOT(install_code_info)], 1);
         EXPECT_EQ(kora_gw_host_globals()->permit_join_state, 1);
         put32(p + 36, 0);
         t.cmd(HOST_MSG_INSTALL_CODE, p, sizeof(p));
         EXPECT_EQ(fake().calls[ZBH_SLOT(disable_permit_join)], 1);
         EXPECT_EQ(kora_gw_host_globals()->permit_join_state, 0);
     }},
    {"channel answer only for 11..26",
     [](HandleTest &t) {
         fake().channel = 10;
         t.cmd(HOST_MSG_GET_RADIO_CHANNEL);
         EXPECT_TRUE(t.none(t.gw));
         EXPECT_EQ(log_count(" Error: Invalid Channel: 10. "), 1);
         fake().channel = 26;
         t.cmd(HOST_MSG_GET_RADIO_CHANNEL);
         host_msg m;
         ASSERT_TRUE(t.got(t.gw, &m));
         uint8_t c = 26;
         EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_RADIO_CHANNEL, &c, 1)));
     }},
    {"0x07 in process mode moves the gateway layer's clock and zone",
     [](HandleTest &t) {
         uint8_t p[16];
         put32(p, 1700000000);
         put32(p + 4, 1700003600);
         put32(p + 8, 1700000000);
         put32(p + 12, 3600);
         t.cmd(HOST_MSG_DATE_TIME, p, sizeof(p));
         EXPECT_EQ(kora_gw_host_globals()->uni_time, 1700000000u);
         EXPECT_EQ(kora_gw_host_globals()->local_time, 1700003600u);
         uint32_t now = uni_time_get_posix();
         EXPECT_GE(now, 1700000000u);
         EXPECT_LE(now, 1700000001u);
         int zone = 0;
         uni_get_time_zone_seconds(&zone);
         EXPECT_EQ(zone, 3600);
     }},
    {"short commands are dropped with their log",
     [](HandleTest &t) {
         uint8_t p[16] = {0};
         t.cmd(HOST_MSG_CREATE_NETWORK, p, 16, 19);
         EXPECT_EQ(kora_gw_host_globals()->form_req, 0);
         EXPECT_EQ(log_count("Error: recv msg len[19] error."), 1);
         t.cmd(HOST_MSG_DEV_DEL, p, 16, 25);
         EXPECT_EQ(fake().calls[ZBH_SLOT(delete_device)], 0);
         t.cmd(HOST_MSG_SET_RADIO_POWER, p, 1, 4);
         EXPECT_EQ(fake().calls[ZBH_SLOT(set_radio_power)], 0);
         t.cmd(HOST_MSG_NETWORK_SCAN, p, 4, 7);
         EXPECT_EQ(log_count(" network_scan_req recv msg len[7] error, expect [8]."), 1);
     }},
    {"forced power is kept and applied; 0 only disables",
     [](HandleTest &t) {
         int8_t pw = 17;
         t.cmd(HOST_MSG_SET_FORCE_RADIO_POWER, &pw, 1);
         EXPECT_EQ(kora_gw_host_globals()->tx_power, 17);
         ASSERT_EQ(fake().radio_n, 1);
         EXPECT_EQ(fake().radio_powers[0], 17);
         pw = 0;
         t.cmd(HOST_MSG_SET_FORCE_RADIO_POWER, &pw, 1);
         EXPECT_EQ(fake().radio_n, 1);
         EXPECT_EQ(kora_gw_host_globals()->tx_power, 17);
         EXPECT_EQ(log_count("host force_tx_power disable."), 1);
     }},
    {"comm check: nothing for an empty version or a failed read",
     [](HandleTest &t) {
         t.cmd(HOST_MSG_COMM_CHECK);
         EXPECT_TRUE(t.none(t.gw));
         fake().ncp_ver_rc = 255;
         t.cmd(HOST_MSG_COMM_CHECK);
         EXPECT_TRUE(t.none(t.gw));
         EXPECT_EQ(log_count("pal_zigbee_host_get_ncp_ver error 255"), 1);
     }},
};

} // namespace

TEST_F(HandleTest, Cases)
{
    for (const Case &c : k_cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.run(*this);
    }
}
