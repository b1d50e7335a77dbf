// Gateway side of the host link against the Python fake host on kernel-picked ports: datagrams
// byte for byte, the pauses of the senders, block-transfer diversion of large frames, the peer
// checks and the debug tool's port, and the receiver's dispatch.
#include "zb_fake_host.h"

#include "kora_z3_core.h"
#include "fault_replace.h"
#include "gw_msg_queue.h"
#include "kora_gw_replace.h"
#include "kora_z3_msg.h"
#include "pal_log.h"
#include "pkl_root.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "subdev_test_util.h"
#include "test_fixtures.h"
#include "zb_link_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

// Polls cond for at most limit_ms (a generous bound, never a speed check).
bool wait_until(const std::function<bool()> &cond, int limit_ms)
{
    // Returns as soon as cond holds. The sleeps may take longer than 1 ms each, so limit_ms counts
    // tries rather than exact time, and the check after the loop catches a change during the last
    // sleep.
    for (int i = 0; i < limit_ms; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

const char *kBlockDev = "00124b00aabbcc01";  // uddd2 bit 28: block transfer allowed
const char *kPlainDev = "00124b00aabbcc02";

// Guards g_calls: the handlers run on the link's own threads while the test thread polls the list.
std::mutex g_mu;
struct Call {
    uint32_t id;
    std::vector<uint8_t> payload;
};
std::vector<Call> g_calls;

// A handler is not told which id it was called for, so each id gets its own instance with the
// number built in. The payload is copied, as the buffer need not outlast the call.
template <uint32_t ID> void recorder(const uint8_t *p, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back({ID, std::vector<uint8_t>(p, p + len)});
}

// Returns a copy, so that a caller can walk it without the lock while further messages come in.
std::vector<Call> calls()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_calls;
}
void clear_calls()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.clear();
}
// Takes the lock through calls(), so it must not be called with g_mu held.
size_t count_of(uint32_t id)
{
    size_t n = 0;
    for (const Call &c : calls())
        n += c.id == id;
    return n;
}

std::vector<uint8_t> le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// Builds a frame for kBlockDev, whose EUI-64 is stored low byte first. The group id is set for
// address mode 1 alone. Only the pointer to data is kept, so the bytes must outlive the record.
z3_zcl_msg record(uint16_t cluster, uint8_t addr_mode, uint32_t broadcast, uint8_t *data, uint16_t len)
{
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    const uint8_t eui[8] = {0x01, 0xcc, 0xbb, 0xaa, 0x00, 0x4b, 0x12, 0x00}; // 00124b00aabbcc01
    memcpy(m.eui64, eui, 8);
    m.node_id = 0x1234;
    m.profile_id = 0x0104;
    m.cluster_id = cluster;
    m.group_id = addr_mode == 1 ? 0x4001 : 0;
    m.manufacturer_code = 0x1002;
    m.src_endpoint = 1;
    m.dst_endpoint = 2;
    m.cmd_type = 2;
    m.cmd_id = 0x01;
    m.addr_mode = addr_mode;
    m.dp_id = 7; // in memory only: zero in the message
    m.broadcast = broadcast;
    m.trace_seq = 0x01020304;
    m.trace_kind = 1;
    m.data = data;
    m.data_len = len;
    return m;
}

// Runs one link for the whole suite: the fake host, a debug tool peer, and a stranger whose port
// the link does not know. SetUp empties the host's queue, the recorded pauses and the recorded
// calls, so that each test sees its own traffic only. Other link state, such as the status or the
// radio channel, carries over, and tests set what they depend on.
class HostLink : public ::testing::Test {
protected:
    static fx::TempRoot *root;
    static ZbFakeHost *host;
    static zbl::HostPeer *tool;
    static zbl::HostPeer *stranger;
    static uint16_t gw_port;

    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        root = new fx::TempRoot();
        tool = new zbl::HostPeer();
        stranger = new zbl::HostPeer();
        // The debug setting names the tool's port.
        std::string cfg = root->at(ZB_GW_DEBUG_CFG_FILE);
        // Written before the link starts; DebugOnlyIdsComeOnlyFromTheToolPort relies on the link
        // having taken the tool's port from it.
        ASSERT_TRUE(fx::write_file(cfg, "{\"debug_tool_port\":" + std::to_string(tool->port()) + "}"));
        ASSERT_TRUE(fx::subdev_add_local(6, kBlockDev));
        ASSERT_TRUE(fx::subdev_add_local(6, kPlainDev));
        // kPlainDev stays without this bit, so the two registered devices differ in how large
        // frames are sent.
        kora_iot_get_dev_if(kBlockDev)->uddd2 = Z3_UDDD2_BLOCK_TRANSFER;
        // Before the channel is up a send fails rather than reporting success.
        uint8_t d[2] = {1, 2};
        z3_zcl_msg early = record(0x0006, 0, 0, d, sizeof d);
        EXPECT_EQ(-1, kora_z3_zcl_send(&early));
        EXPECT_EQ(-1, kora_z3_host_msg_send(HOST_MSG_COMM_CHECK, nullptr, 0));
        host = new ZbFakeHost();
        ASSERT_TRUE(host->start());
        ASSERT_EQ(0, delay_queue_init());
        // Returns the port the link is bound to, or 0 on failure; the host needs it as the address
        // for its own messages.
        gw_port = zbl::start_link(host->port());
        ASSERT_NE(0, gw_port);
        ASSERT_TRUE(host->peer(gw_port));
        kora_z3_msg_set_handler(HOST_MSG_ZCL_REPORT, recorder<HOST_MSG_ZCL_REPORT>);
        kora_z3_msg_set_handler(HOST_MSG_TIME_REQ, recorder<HOST_MSG_TIME_REQ>);
        kora_z3_msg_set_handler(HOST_MSG_USER_DEV_LEAVE, recorder<HOST_MSG_USER_DEV_LEAVE>);
        kora_z3_msg_set_handler(HOST_MSG_NETWORK_INFO, recorder<HOST_MSG_NETWORK_INFO>);
        kora_z3_msg_set_handler(HOST_MSG_ALL_DEV_REREAD, recorder<HOST_MSG_ALL_DEV_REREAD>);
        kora_z3_msg_set_handler(HOST_MSG_SUBDEV_MAX_CNT, recorder<HOST_MSG_SUBDEV_MAX_CNT>);
        kora_z3_msg_set_handler(HOST_MSG_DEV_BIND, recorder<HOST_MSG_DEV_BIND>);
    }
    static void TearDownTestSuite()
    {
        delete host;
        delete tool;
        delete stranger;
    }
    void SetUp() override
    {
        // A set-up that stopped early leaves gw_port at 0 and perhaps host null, so the test ends
        // here.
        ASSERT_NE(0, gw_port);
        host->drain();
        zbl::take_pauses();
        clear_calls();
    }
    // Waits until a message sent after the others has been dispatched: the receiver is in order.
    void settle()
    {
        // The count runs across tests, so the marker of an earlier settle() is not taken for this
        // one. The first byte 0xEE sets markers apart from the join record with 0x50 that another
        // test sends. Each settle() also adds one entry to the recorded calls.
        static uint8_t marker = 0;
        uint8_t mine = ++marker;
        ASSERT_TRUE(host->send(HOST_MSG_DEV_BIND, {0xEE, mine}));
        ASSERT_TRUE(wait_until([mine] {
            for (const Call &c : calls())
                if (c.id == HOST_MSG_DEV_BIND && c.payload[0] == 0xEE && c.payload[1] == mine)
                    return true;
            return false;
        }, 5000));
    }
};
fx::TempRoot *HostLink::root;
ZbFakeHost *HostLink::host;
zbl::HostPeer *HostLink::tool;
zbl::HostPeer *HostLink::stranger;
uint16_t HostLink::gw_port;

TEST_F(HostLink, ZclFrameGoesOutByteForByteWithItsPauses)
{
    uint8_t data[3] = {0xAA, 0xBB, 0xCC};
    struct Case {
        const char *name;
        uint16_t cluster;
        uint8_t addr_mode;
        uint32_t broadcast;
        uint32_t delay_word;
        std::vector<uint32_t> pauses;
    } cases[] = {
        {"unicast", 0x0006, 0, 0, 0, {100}},
        {"block-transfer cluster", 0xED00, 0, 0, 20, {20}},
        {"group", 0x0006, 1, 0, 0, {100, 180}},
        {"broadcast mode", 0x0006, 2, 0, 0, {100, 180}},
        {"broadcast flag", 0x0006, 0, 1, 0, {100, 180}},
    };
    // A delay word of 0 still means a pause of 100 before the next message; the block-transfer
    // cluster states 20, which replaces it. Group and broadcast frames add a second pause of 180,
    // and for these either the address mode or the broadcast flag is enough.
    for (const Case &c : cases) {
        z3_zcl_msg m = record(c.cluster, c.addr_mode, c.broadcast, data, sizeof data);
        ASSERT_EQ(0, kora_z3_zcl_send(&m)) << c.name;
        std::vector<uint8_t> d = host->recv();
        ASSERT_EQ((size_t)HOST_MSG_LEN, d.size()) << c.name;
        // The expected message is built by hand: id at 0, the 64-byte record at 4, data at 68 and
        // the delay word at 1204. Everything else must be zero, so stray bytes after the data
        // would show up.
        std::vector<uint8_t> want(HOST_MSG_LEN, 0);
        want[0] = 0x05;
        z3_zcl_msg wire = m;
        wire.dp_id = 0;
        memcpy(&want[4], &wire, 64);
        memcpy(&want[68], data, sizeof data);
        std::vector<uint8_t> dw = le32(c.delay_word);
        std::copy(dw.begin(), dw.end(), want.begin() + 1204);
        EXPECT_EQ(zb_hex(want), zb_hex(d)) << c.name;
        EXPECT_EQ(c.pauses, zbl::take_pauses()) << c.name;
    }
    // Field positions of the record as the message carries them.
    z3_zcl_msg m = record(0x0006, 1, 0, data, sizeof data);
    ASSERT_EQ(0, kora_z3_zcl_send(&m));
    std::vector<uint8_t> d = host->recv();
    ASSERT_EQ((size_t)HOST_MSG_LEN, d.size());
    EXPECT_EQ("01ccbbaa004b1200", zb_hex(std::vector<uint8_t>(d.begin() + 4, d.begin() + 12)));
    // Multi-byte fields go low byte first: node 0x1234 puts 0x34 at offset 8 of the record.
    EXPECT_EQ(0x34, d[4 + 8]);
    EXPECT_EQ(0x06, d[4 + 12]);
    EXPECT_EQ(0x01, d[4 + 14]); // group 0x4001
    EXPECT_EQ(0x40, d[4 + 15]);
    EXPECT_EQ(3, d[4 + 16]);    // data length
    EXPECT_EQ(0x02, d[4 + 18]); // manufacturer 0x1002
    EXPECT_EQ(2, d[4 + 22]);    // cmd_type
    EXPECT_EQ(1, d[4 + 24]);    // addr_mode
    EXPECT_EQ(0, d[4 + 27]);    // dp_id stays in memory
    EXPECT_EQ(0x04, d[4 + 56]); // trace_seq
    EXPECT_EQ(1, d[4 + 60]);    // trace_kind
}

// Changes the endpoint 2 that record() sets, so a 3 in the frame proves that the layout hook was
// asked.
int set_ep_3(uint8_t, z3_zcl_msg *m)
{
    m->dst_endpoint = 3;
    return 0;
}
int fail_ep(uint8_t, z3_zcl_msg *) { return -1; }
// Answers with the single index 2, which the sender adds to the base group: 0x4001 + 2 = 0x4003.
int grp_index_2(uint8_t, const z3_zcl_msg *, uint32_t idx[32], uint32_t *cnt)
{
    idx[0] = 2;
    *cnt = 1;
    return 0;
}
int grp_fail(uint8_t, const z3_zcl_msg *, uint32_t *, uint32_t *) { return -1; }

TEST_F(HostLink, DataPointFramesGoToTheDataPointsGroup)
{
    uint8_t data[2] = {1, 0};
    struct Case {
        const char *name;
        z3_dp_group_ops ops;
        uint8_t addr_mode;
        int ret;
        int dst_ep;      // in the frame, -1 when none is sent
        uint16_t group;  // in the frame
    } cases[] = {
        {"unicast, no layout", {nullptr, nullptr}, 0, 0, 2, 0},
        {"unicast, endpoint from the layout", {set_ep_3, grp_index_2}, 0, 0, 3, 0},
        {"group, base plus the index", {set_ep_3, grp_index_2}, 1, 0, 3, 0x4003},
        {"group, no group module", {set_ep_3, nullptr}, 1, -4, -1, 0},
        {"group, look-up fails", {set_ep_3, grp_fail}, 1, -1, -1, 0},
        {"layout fails", {fail_ep, grp_index_2}, 0, -1, -1, 0},
    };
    // The endpoint hook runs for unicast and group frames alike, and its failure stops the frame.
    // The group hook matters for address mode 1 only: without it the send gives -4, and when it
    // fails -1.
    for (const Case &c : cases) {
        kora_z3_zcl_dp_group_set_ops(&c.ops);
        z3_zcl_msg m = record(0x0006, c.addr_mode, 0, data, sizeof data);
        EXPECT_EQ(c.ret, kora_z3_zcl_send_by_dp_group(1, &m)) << c.name;
        // The sender writes the computed group into the caller's record for the time of the send,
        // so the base must be back on failure as well, or the next send would add the index to a
        // wrong base.
        EXPECT_EQ(c.addr_mode == 1 ? 0x4001 : 0, m.group_id) << c.name; // the base is put back
        // That nothing was sent can only be shown by waiting, so those cases use a short 200 ms
        // instead of the full limit.
        std::vector<uint8_t> d = host->recv(c.dst_ep < 0 ? 200 : 2000);
        if (c.dst_ep < 0) {
            EXPECT_TRUE(d.empty()) << c.name;
            continue;
        }
        ASSERT_EQ((size_t)HOST_MSG_LEN, d.size()) << c.name;
        EXPECT_EQ(c.dst_ep, d[4 + 21]) << c.name;
        EXPECT_EQ(c.group, (uint16_t)(d[4 + 14] | d[4 + 15] << 8)) << c.name;
    }
    // The ops belong to the local table above and must be taken out before it goes out of scope.
    kora_z3_zcl_dp_group_set_ops(nullptr);
    EXPECT_EQ(-1, kora_z3_zcl_send_by_dp_group(1, nullptr));
}

TEST_F(HostLink, LargeFramesByDeviceAndSize)
{
    static uint8_t data[Z3_ZCL_MSG_MAX_DATA + 1];
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = (uint8_t)i;
    const uint8_t unknown[8] = {0x99, 0x99, 0, 0, 0, 0, 0, 0};
    const uint8_t plain[8] = {0x02, 0xcc, 0xbb, 0xaa, 0x00, 0x4b, 0x12, 0x00};
    struct Case {
        const char *name;
        const uint8_t *eui; // null: the block-transfer device
        uint16_t len;
        int ret;
        bool datagram;
    } cases[] = {
        {"66 bytes, unknown device", unknown, 66, 0, true},
        {"67 bytes, block-transfer device", nullptr, 67, -1, false}, // diverted: block transfer not started here
        {"67 bytes, device without the bit", plain, 67, 0, true},
        {"67 bytes, unknown device", unknown, 67, -1, false},
        {"1136 bytes", plain, Z3_ZCL_MSG_MAX_DATA, 0, true},
        {"1137 bytes", plain, Z3_ZCL_MSG_MAX_DATA + 1, -1, false},
    };
    // Up to 66 bytes go out whatever the device. From 67 on the registry decides: with the
    // block-transfer bit the frame is diverted, without it a datagram is sent, and an unknown
    // device fails. More than 1136 bytes is refused even for the plain device.
    for (const Case &c : cases) {
        z3_zcl_msg m = record(0x0006, 0, 0, data, c.len);
        if (c.eui)
            memcpy(m.eui64, c.eui, 8);
        EXPECT_EQ(c.ret, kora_z3_zcl_send(&m)) << c.name;
        std::vector<uint8_t> d = host->recv(c.datagram ? 2000 : 200);
        EXPECT_EQ(c.datagram, !d.empty()) << c.name;
        if (c.datagram && d.size() == HOST_MSG_LEN) {
            EXPECT_EQ(0, memcmp(&d[68], data, c.len)) << c.name;
            // At 1136 bytes the data ends at 68 + 1136 = 1204, where the delay word begins, so
            // there is no zeroed rest to look at.
            if (68 + c.len < HOST_MSG_DELAY_OFS) {
                EXPECT_EQ(0, d[68 + c.len]) << c.name; // the zeroed rest
            }
        }
    }
    z3_zcl_msg m = record(0x0006, 0, 0, nullptr, 3);
    EXPECT_EQ(-1, kora_z3_zcl_send(&m)); // a length without data
    EXPECT_EQ(-1, kora_z3_zcl_send(nullptr));
    EXPECT_EQ(-1, kora_z3_host_msg_send(0x06, data, HOST_MSG_PAYLOAD_LEN + 1));
}

TEST_F(HostLink, CommandsCarryTheirPayloadAndPause)
{
    ASSERT_EQ(0, kora_z3_host_msg_send(HOST_MSG_COMM_CHECK, nullptr, 0));
    std::vector<uint8_t> d = host->recv();
    std::vector<uint8_t> want(HOST_MSG_LEN, 0);
    want[0] = 0x06;
    EXPECT_EQ(zb_hex(want), zb_hex(d));
    // The message has a delay word of 0, which gives the default pause of 100.
    EXPECT_EQ(std::vector<uint32_t>{100}, zbl::take_pauses());

    host_msg m;
    memset(&m, 0, sizeof m);
    m.id = HOST_MSG_SET_RADIO_CHANNEL;
    m.payload[0] = 15;
    m.delay = 250;
    ASSERT_EQ(0, kora_z3_MsgSendTo(&m));
    d = host->recv();
    ASSERT_EQ((size_t)HOST_MSG_LEN, d.size());
    EXPECT_EQ(0, memcmp(&m, d.data(), HOST_MSG_LEN));
    // A delay word other than 0 is itself the pause; the 100 is not added to it.
    EXPECT_EQ(std::vector<uint32_t>{250}, zbl::take_pauses());

    // The debug answer goes to the debug port, without a pause.
    kora_z3_msg_set_ports_for_test(host->port(), gw_port, tool->port());
    ASSERT_EQ(0, kora_z3_msg_send_aux(&m));
    host_msg got;
    uint16_t from = 0;
    EXPECT_EQ(HOST_MSG_LEN, tool->recv(&got, 2000, &from));
    EXPECT_EQ(gw_port, from); // sent from the bound socket
    EXPECT_TRUE(zbl::take_pauses().empty());
    kora_z3_msg_set_ports_for_test(host->port(), gw_port, host->port());
}

TEST_F(HostLink, VersionAndChannelAnswers)
{
    kora_z3_set_status(1);
    std::vector<uint8_t> ver = {'1', '.', '0', '.', '1', '2', 0};
    ASSERT_TRUE(host->send(HOST_MSG_NCP_VER, ver));
    settle();
    // Room for the ten characters that are kept and the terminator.
    char v[11];
    kora_z3_msg_get_ncp_ver(v);
    EXPECT_STREQ("1.0.12", v);
    // The first version received in status 1 moves the status on to 2.
    EXPECT_EQ(2u, kora_z3_get_status());

    // Not waiting for the version: only stored. A text of 11 or more characters keeps 10.
    kora_z3_set_status(3);
    // Twelve characters and no terminator of their own: the store must cut after "2.3.456789" and
    // end the text itself.
    ASSERT_TRUE(host->send(HOST_MSG_NCP_VER, {'2', '.', '3', '.', '4', '5', '6', '7', '8', '9', 'A', 'B'}));
    settle();
    kora_z3_msg_get_ncp_ver(v);
    EXPECT_STREQ("2.3.456789", v);
    EXPECT_EQ(3u, kora_z3_get_status());

    // A version from another port changes nothing.
    kora_z3_set_status(1);
    host_msg m;
    memset(&m, 0, sizeof m);
    m.id = HOST_MSG_NCP_VER;
    memcpy(m.payload, "9.9.9", 6);
    ASSERT_EQ(HOST_MSG_LEN, stranger->send(&m, sizeof m, gw_port));
    settle();
    kora_z3_msg_get_ncp_ver(v);
    EXPECT_STREQ("2.3.456789", v);
    EXPECT_EQ(1u, kora_z3_get_status());

    // Channel: stored from a message of more than 4 bytes only.
    ASSERT_TRUE(host->send(HOST_MSG_RADIO_CHANNEL, {20}));
    settle();
    EXPECT_EQ(20, kora_z3_get_radio_channel());
    ASSERT_TRUE(host->send_raw(le32(HOST_MSG_RADIO_CHANNEL)));
    // Five bytes, the id low byte first and the channel, are the shortest message that counts.
    ASSERT_TRUE(host->send_raw({0x16, 0x10, 0x00, 0x00, 25}));
    settle();
    EXPECT_EQ(25, kora_z3_get_radio_channel());
    // The id alone carries no channel; the 25 stored before must survive.
    std::vector<uint8_t> four = le32(HOST_MSG_RADIO_CHANNEL);
    ASSERT_TRUE(host->send_raw(four));
    settle();
    EXPECT_EQ(25, kora_z3_get_radio_channel());
}

TEST_F(HostLink, IncomingZclReachesTheUplinkOffTheReceiver)
{
    sdt::LogCapture log;
    std::vector<uint8_t> rec(64, 0);
    rec[0] = 0x01;
    rec[8] = 0x34, rec[9] = 0x12; // node
    rec[12] = 0x06;               // cluster
    rec[16] = 3;                  // data length
    std::vector<uint8_t> msg = rec;
    for (uint8_t b : {0x0A, 0x0B, 0x0C})
        msg.push_back(b);
    ASSERT_TRUE(host->send(HOST_MSG_ZCL_REPORT, msg));
    // The frame is handled off the receiver, so the marker of settle() would not prove that it is
    // done; the count itself is polled.
    ASSERT_TRUE(wait_until([] { return count_of(HOST_MSG_ZCL_REPORT) == 1; }, 5000));
    // The handler gets the record and the stated data only, 64 + 3 = 67 bytes, not the padded
    // message.
    EXPECT_EQ(zb_hex(msg), zb_hex(calls()[0].payload));
    EXPECT_TRUE(log.has("SUB_DEV | ZB_UP_GATEWAY | P:2 | zb_gateway_rcv | ERR:0 | [ nodeId:0x1234, "
                        "devId:0000000000000001, seqNum:0 ]"))
        << log.all();

    // A stated length past the datagram's end (68 + 3 + 1 bytes needed, 70 sent): dropped.
    clear_calls();
    std::vector<uint8_t> cut = le32(HOST_MSG_ZCL_REPORT);
    // The message has 67 bytes after the id, so taking 66 cuts off the last data byte while the
    // record still states 3.
    cut.insert(cut.end(), msg.begin(), msg.begin() + 66);
    ASSERT_TRUE(host->send_raw(cut));
    settle();
    EXPECT_EQ(0u, count_of(HOST_MSG_ZCL_REPORT));
    EXPECT_TRUE(log.has("zcl report dropped"));
    // A record with a length past the message's data room: dropped.
    std::vector<uint8_t> big = rec;
    // One more than the 1136 bytes that fit between offsets 68 and 1204.
    big[16] = 0x71, big[17] = 0x04; // 1137
    ASSERT_TRUE(host->send(HOST_MSG_ZCL_REPORT, big));
    settle();
    EXPECT_EQ(0u, count_of(HOST_MSG_ZCL_REPORT));
}

TEST_F(HostLink, DispatchRules)
{
    sdt::LogCapture log;
    // 0x1012 only while the network services run.
    kora_z3_set_network_ready(0);
    ASSERT_TRUE(host->send(HOST_MSG_USER_DEV_LEAVE, {1}));
    settle();
    EXPECT_EQ(0u, count_of(HOST_MSG_USER_DEV_LEAVE));
    kora_z3_set_network_ready(1);
    ASSERT_TRUE(host->send(HOST_MSG_USER_DEV_LEAVE, {1}));
    settle();
    EXPECT_EQ(1u, count_of(HOST_MSG_USER_DEV_LEAVE));
    kora_z3_set_network_ready(0);

    // Network information: its handler, a pause of 1000 ms, then the broadcast re-read.
    clear_calls();
    // Pauses recorded so far must not mix with the one pause checked below.
    zbl::take_pauses();
    ASSERT_TRUE(host->send(HOST_MSG_NETWORK_INFO, {0x41}));
    settle();
    std::vector<Call> c = calls();
    // Three entries at least: the network information, the re-read it triggers and the marker of
    // settle(). Their order is part of the check.
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ((uint32_t)HOST_MSG_NETWORK_INFO, c[0].id);
    EXPECT_EQ((size_t)HOST_MSG_LEN - 4, c[0].payload.size());
    EXPECT_EQ((uint32_t)HOST_MSG_ALL_DEV_REREAD, c[1].id);
    EXPECT_EQ(std::vector<uint32_t>{1000}, zbl::take_pauses());

    // Network data saved: the configuration backup timer, only with fault replacement enabled.
    ASSERT_TRUE(host->send(HOST_MSG_NETWORK_SAVED));
    settle();
    // Fault replacement is not enabled yet, so the same message must leave the timer alone; it is
    // sent again after enabling.
    EXPECT_EQ(0, fault_replace_backup_timer_is_running());
    EXPECT_FALSE(log.has("start config back up timer delay 7 days."));
    ASSERT_NE(nullptr, kora_gw_fault_zigbee_enable());
    ASSERT_EQ(0, kora_gw_replacement_zigbee_init("1.0.0"));
    ASSERT_TRUE(host->send(HOST_MSG_NETWORK_SAVED));
    settle();
    EXPECT_EQ(1, fault_replace_backup_timer_is_running());
    EXPECT_TRUE(log.has("start config back up timer delay 7 days."));

    // Unknown ids change nothing; the link goes on.
    clear_calls();
    ASSERT_TRUE(host->send(0x1234));
    settle();
    // The one call is the marker of settle(); the unknown id reached no recorder.
    EXPECT_EQ(1u, calls().size());
    EXPECT_TRUE(log.has("Waring: type: 0x1234 is ivaild."));

    // Delete result: the device id most significant byte first.
    ASSERT_TRUE(host->send(HOST_MSG_DEL_RESULT, {0x04, 0x03, 0x02, 0x01, 0x00, 0x4b, 0x12, 0x00, 1}));
    settle();
    EXPECT_TRUE(log.has("del_dev:00124b0001020304,result:1"));

    // Network parameters for the debug upload: never the network key.
    z3_net_info ni;
    memset(&ni, 0, sizeof ni);
    ni.channel = 15;
    ni.pan_id = 0x2345;
    memcpy(ni.ext_pan_id, "00124b0001020304", 16);
    // 0x5A is the letter Z, so a leaked key would show up as 5a5a5a5a in hex or as ZZZZ in plain
    // text, and both forms are searched for.
    memset(ni.network_key, 0x5A, sizeof ni.network_key);
    std::vector<uint8_t> nb((uint8_t *)&ni, (uint8_t *)&ni + sizeof ni);
    ASSERT_TRUE(host->send(HOST_MSG_NETWORK_INFO_DEBUG_RSP, nb));
    settle();
    EXPECT_TRUE(log.has("zigChannel:15,panId:0x2345,expanId:00124b0001020304"));
    EXPECT_EQ(std::string::npos, log.all().find("5a5a5a5a")) << log.all();
    EXPECT_EQ(std::string::npos, log.all().find("ZZZZ"));
}

TEST_F(HostLink, TimeRequestsLoseTheirLogFlagAfterTwentyRepeats)
{
    // Two more than the limit: the first 20 requests carry flag 1, numbers 21 and 22 carry 0. All
    // 22 must still reach the handler, as only the flag changes.
    for (int i = 0; i < 22; i++)
        ASSERT_TRUE(host->send(HOST_MSG_TIME_REQ));
    ASSERT_TRUE(wait_until([] { return count_of(HOST_MSG_TIME_REQ) == 22; }, 5000));
    std::vector<uint8_t> flags;
    for (const Call &c : calls())
        flags.push_back(c.payload.at(0));
    std::vector<uint8_t> want(20, 1);
    want.push_back(0);
    want.push_back(0);
    EXPECT_EQ(want, flags);
    // A different id in between starts the count again.
    settle();
    // Cleared after settle(), so that its marker, the different id that restarts the count, is not
    // the first entry read below.
    clear_calls();
    ASSERT_TRUE(host->send(HOST_MSG_TIME_REQ));
    ASSERT_TRUE(wait_until([] { return count_of(HOST_MSG_TIME_REQ) == 1; }, 5000));
    EXPECT_EQ(1, calls()[0].payload.at(0));
}

TEST_F(HostLink, DebugOnlyIdsComeOnlyFromTheToolPort)
{
    EXPECT_EQ(tool->port(), kora_z3_msg_get_tool_port());
    host_msg m;
    memset(&m, 0, sizeof m);
    m.id = HOST_MSG_SUBDEV_MAX_CNT;
    m.payload[0] = 50;
    struct Case {
        const char *name;
        bool from_tool;
        uint32_t id;
        size_t handled;
    } cases[] = {
        {"max count from the host", false, HOST_MSG_SUBDEV_MAX_CNT, 0},
        {"max count from the tool", true, HOST_MSG_SUBDEV_MAX_CNT, 1},
        {"join record from the tool", true, HOST_MSG_DEV_BIND, 0},
    };
    // The tool may set the maximum count and the host may not, while a join record counts from the
    // host only: settle() uses that same id from the host and gets through. The value 0x50 keeps
    // the markers out of the count.
    for (const Case &c : cases) {
        clear_calls();
        m.id = c.id;
        m.payload[0] = 0x50;
        if (c.from_tool)
            ASSERT_EQ(HOST_MSG_LEN, tool->send(&m, sizeof m, gw_port));
        else
            ASSERT_TRUE(host->send(c.id, {0x50}));
        settle();
        size_t n = 0;
        for (const Call &k : calls())
            n += k.id == c.id && k.payload[0] == 0x50;
        EXPECT_EQ(c.handled, n) << c.name;
    }
    // Handlers can be set for known message ids only; for others the call is refused.
    EXPECT_EQ(-1, kora_z3_msg_set_handler(0x1234, recorder<0x1234>));
}

// The gateway side's port held by another program (another master in this network namespace):
// the bind fails with the port and why named, and the running link keeps its socket.
TEST_F(HostLink, AGatewayPortTakenIsNamed)
{
    // This peer has already bound its port, so the link's own bind to the same port must fail.
    zbl::HostPeer holder;
    sdt::LogCapture log;
    kora_z3_msg_set_ports_for_test(host->port(), holder.port(), host->port());
    EXPECT_EQ(-1, kora_z3_msg_recv_sock_init());
    // Puts the real port back before any check, so that a failed expectation does not leave the
    // link pointing at the holder's port.
    kora_z3_msg_set_ports_for_test(host->port(), gw_port, host->port());
    EXPECT_TRUE(log.has("host link: cannot bind UDP 127.0.0.1:" + std::to_string(holder.port()) +
                        " (Address already in use)"))
        << log.all();
    EXPECT_EQ(gw_port, kora_z3_msg_get_gw_port());
    settle(); // the link still takes the host's messages
}

} // namespace
