// The host-side join interview driven by scripted host callbacks on a driven clock: the join table,
// the Basic reads and answers, the endpoints and descriptors, the device-type probes, the kit
// product identification, the hand-over of the join record (a real UDP peer in the gateway side's
// place), binding, Configure Reporting, the private writes and the supervisor's repeats.
#include "kora_gw_host_device_join.h"

#include "kora_base_utilities.h"
#include "pal_log.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// Time moves only when a test calls one of the advance functions, so waits of seconds or minutes
// are exact and cost no real time. Atomic, so that it may also be read from another thread.
std::atomic<uint64_t> g_ms{1000000000};
uint64_t read_clock() { return g_ms.load(); }
void advance_s(uint32_t s) { g_ms += (uint64_t)s * 1000; }
void advance_ms(uint32_t ms) { g_ms += ms; }

// Pairs are separated by one space with none in front of the first, the exact form in which the
// expected payloads are written. b holds a space, two digits and the terminator.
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

// Spaces may stand anywhere between pairs. The loop needs two characters, so a single digit left
// at the end is dropped.
std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size();) {
        if (h[i] == ' ') {
            i++;
            continue;
        }
        v.push_back((uint8_t)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
        i += 2;
    }
    return v;
}

// ---- The stand-in for the stack: ZCL sends, bind requests and the host API calls ----

struct Frame {
    uint16_t node, cluster;
    uint8_t ep, cmd, seq;
    std::string payload; // after the 3-byte ZCL header
};
std::vector<Frame> g_frames;
std::vector<z3_bind_req> g_binds;
// A status is used up by one request. {0, 0x72} lets the first bind through and refuses the
// second, and from then on requests succeed.
std::vector<int> g_bind_statuses; // statuses of the next bind requests (sent only on 0), then 0
std::vector<std::string> g_std_proc, g_force, g_deleted;
int g_send_status = 0;
uint8_t g_seq = 0x40;

std::vector<int> g_send_statuses; // statuses of the next ZCL sends (sent only on 0), then g_send_status

// A refused send returns before the frame is stored, so g_frames lists just what would have gone
// on air and a test can count retries from it.
int f_send_zcl(const PAL_ZG_ZCL_SEND_S *m)
{
    if (!g_send_statuses.empty()) {
        int st = g_send_statuses.front();
        g_send_statuses.erase(g_send_statuses.begin());
        if (st != 0)
            return st;
    }
    const z3_zcl_msg &r = m->rec;
    // The ZCL header taken here is three bytes, frame control, sequence number and command, so the
    // payload starts at data[3]. A frame with a manufacturer code in its header would not fit this
    // split.
    Frame f{r.node_id, r.cluster_id, r.dst_endpoint, r.data[2], r.data[1], hex(r.data + 3, r.data_len - 3u)};
    g_frames.push_back(f);
    // With PANEL_ZCL_FRAMES set, the frame also goes to the independent decoders.
    if (const char *path = getenv("PANEL_ZCL_FRAMES"))
        if (FILE *o = fopen(path, "a")) {
            fprintf(o, "%04X\t1\t%02X\t%s\n", f.cluster, f.cmd, f.payload.c_str());
            fclose(o);
        }
    return g_send_status;
}
// Runs from 0xFF to 1 and leaves out 0. Every frame therefore has a sequence number that a write
// response can be matched against.
int f_next_seq(void) { return g_seq = (uint8_t)(g_seq == 0xFF ? 1 : g_seq + 1); }
int f_bind(const PAL_ZG_BIND_REQ_S *r)
{
    if (!g_bind_statuses.empty()) {
        int st = g_bind_statuses.front();
        g_bind_statuses.erase(g_bind_statuses.begin());
        if (st != 0)
            return st;
    }
    g_binds.push_back(*r);
    return 0;
}
// Reads the request by byte offset: 16 id characters from offset 0 and the node id low byte first
// at 18. For node 0x1234 the stored text ends in :4660.
int f_delete(const PAL_ZG_DEL_DEV_S *r)
{
    const uint8_t *b = (const uint8_t *)r;
    g_deleted.push_back(std::string((const char *)b, 16) + ":" + std::to_string(b[18] | b[19] << 8));
    return 0;
}
int f_std_proc(uint16_t, const char *id)
{
    g_std_proc.push_back(id);
    return 0;
}
int f_force(uint16_t, const char *id)
{
    g_force.push_back(id);
    return 0;
}
// A non-zero value makes the network information unavailable, which holds back the binding because
// the coordinator's address is then unknown.
int g_info_rc = 0;
int f_info(z3_net_info *i)
{
    memset(i, 0, sizeof(*i));
    if (g_info_rc != 0)
        return g_info_rc;
    memcpy(i->node_eui_str, "00124b0001020304", 16);
    return 0;
}

// The same address as k_id, stored least significant byte first as it comes over the air: read
// backwards the bytes give 00124b0000000001. k_coo relates to the address that f_info returns in
// the same way.
const uint8_t k_eui[8] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x4B, 0x12, 0x00};
const char *k_id = "00124b0000000001";
const uint16_t k_node = 0x1234;
const uint8_t k_coo[8] = {0x04, 0x03, 0x02, 0x01, 0x00, 0x4B, 0x12, 0x00};

// A Basic read answer: name, ZCL version 3, application version 0x45, model, power source; 0xFFFE refused.
std::string basic_answer(const std::string &manu, const std::string &model, uint8_t power)
{
    // Each record is the attribute id low byte first, a status of 0, the type and the value;
    // strings (type 0x42) carry a length byte. The refused 0xFFFE at the end has only its id and
    // status 0x86, with neither type nor value.
    std::vector<uint8_t> b = {0x04, 0x00, 0x00, 0x42, (uint8_t)manu.size()};
    b.insert(b.end(), manu.begin(), manu.end());
    std::vector<uint8_t> rest = {0x00, 0x00, 0x00, 0x20, 0x03, 0x01, 0x00, 0x00, 0x20, 0x45,
                                 0x05, 0x00, 0x00, 0x42, (uint8_t)model.size()};
    b.insert(b.end(), rest.begin(), rest.end());
    b.insert(b.end(), model.begin(), model.end());
    std::vector<uint8_t> tail = {0x07, 0x00, 0x00, 0x30, power, 0xFE, 0xFF, 0x86};
    b.insert(b.end(), tail.begin(), tail.end());
    return hex(b.data(), b.size());
}

// The socket and the host's start are shared by the whole suite, while the join table, the
// recorded calls and the scripted statuses are renewed for each test.
class HostJoin : public ::testing::Test {
protected:
    static inline int gw_fd = -1;

    static void SetUpTestSuite()
    {
        uni_time_set_ms_clock(read_clock);
        ASSERT_EQ(0, kora_base_utilities_init());
        pal_log_set_level(LOG_LEVEL_DEBUG);
        // The gateway side is a real UDP socket on the loopback address. Port 0 lets the system
        // choose, and getsockname reads the choice back so the host can be told where to send.
        gw_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001u);
        ASSERT_EQ(0, bind(gw_fd, (sockaddr *)&a, sizeof(a)));
        socklen_t l = sizeof(a);
        getsockname(gw_fd, (sockaddr *)&a, &l);
        kora_gw_host_set_ports_for_test((uint16_t)fx::free_udp_port(), ntohs(a.sin_port), 0);
        KORA_HOST_API_OPS_S o;
        // Zeroed first, so the operations that are not filled in below stay null.
        memset(&o, 0, sizeof(o));
        o.send_zcl = f_send_zcl;
        o.get_zcl_next_seq = f_next_seq;
        o.send_bind_request = f_bind;
        o.delete_device = f_delete;
        o.dev_join_standard_procedure = f_std_proc;
        o.device_table_force_update = f_force;
        o.get_network_info = f_info;
        kora_host_api_set_ops_for_test(&o);
        kora_gw_host_proc_init();
        kora_gw_host_link_core_heard_for_test(); // the test reads the gateway port itself
    }
    static void TearDownTestSuite()
    {
        kora_host_api_set_ops_for_test(nullptr);
        close(gw_fd);
    }
    void SetUp() override
    {
        // The table is cleared before the recorders, and the socket is drained last, so whatever a
        // preceding test left behind cannot count as a result of the next one.
        kora_gw_host_join_table_reset();
        // Null puts the default catalogue back after a test that installed its own.
        kora_gw_host_join_catalogue_set(nullptr);
        // An empty coordinator address makes each test fetch it again through f_info, which the
        // on/off test needs to show the wait.
        kora_gw_host_globals()->coo_eui_str[0] = 0;
        kora_gw_host_globals()->tx_power = 0;
        pal_zigbee_host_set_subdev_safemode(0, 0);
        g_frames.clear();
        g_binds.clear();
        g_bind_statuses.clear();
        g_send_statuses.clear();
        g_std_proc.clear();
        g_force.clear();
        g_deleted.clear();
        g_send_status = 0;
        g_info_rc = 0;
        msgs();
    }
    void TearDown() override { kora_gw_host_join_table_reset(); }

    // The host messages the gateway side got since the last call.
    static std::vector<host_msg> msgs()
    {
        std::vector<host_msg> v;
        pollfd p{gw_fd, POLLIN, 0};
        // Reading ends after 20 ms without a datagram, so a check that nothing was sent takes that
        // long. Messages already read are gone, and each call returns only new ones.
        while (poll(&p, 1, 20) > 0) {
            host_msg m;
            memset(&m, 0, sizeof(m));
            if (recv(gw_fd, &m, sizeof(m), 0) != HOST_MSG_LEN)
                ADD_FAILURE() << "every host message is 1208 bytes";
            v.push_back(m);
        }
        return v;
    }
    static z3_dev_join_info rec_of(const host_msg &m)
    {
        z3_dev_join_info r;
        // Copied out of the byte payload, so that the record can be read without regard to
        // alignment.
        memcpy(&r, m.payload, sizeof(r));
        return r;
    }
    // Looks the entry up anew each time, because the supervisor may have deleted it in between. It
    // is null once the entry is gone, so check the count before following it.
    static z3_join_table_entry *entry() { return get_dev_z3_table(k_id); }
    // A Read Attributes Response from the device (zero_eui: a sender the device table does not know).
    static void answer(uint16_t cluster, const std::string &payload, uint16_t mfg = 0, bool zero_eui = false)
    {
        // The node id is always filled in. With zero_eui set, it is the only thing by which the
        // interview can find the entry.
        z3_zcl_msg m;
        memset(&m, 0, sizeof(m));
        if (!zero_eui)
            memcpy(m.eui64, k_eui, 8);
        m.node_id = k_node;
        m.cluster_id = cluster;
        m.cmd_type = 1;
        m.cmd_id = 0x01;
        m.manufacturer_code = mfg;
        std::vector<uint8_t> p = unhex(payload);
        kora_gw_host_read_rsp_dispatch(&m, cluster, p.data(), (uint16_t)p.size());
    }
    static int desc(uint8_t ep, uint16_t devid, std::vector<uint16_t> clusters)
    {
        z3_simple_desc d;
        memset(&d, 0, sizeof(d));
        memcpy(d.eui64, k_eui, 8);
        d.node_id = k_node;
        d.endpoint = ep;
        d.profile_id = 0x0104;
        d.device_id = devid;
        // Clusters beyond Z3_JOIN_MAX_CLUSTER are dropped, and the count is limited in the same
        // way so that it never exceeds the filled slots.
        for (size_t i = 0; i < clusters.size() && i < Z3_JOIN_MAX_CLUSTER; i++)
            d.cluster[i] = clusters[i];
        d.cluster_num = (uint8_t)(clusters.size() < Z3_JOIN_MAX_CLUSTER ? clusters.size() : Z3_JOIN_MAX_CLUSTER);
        return kora_gw_host_simple_desc_handle(&d);
    }
    // The clusters of the bind requests and of the Configure Reporting commands the state-6 passes
    // send, endpoint by endpoint.
    struct Sent {
        std::vector<uint16_t> binds, reports;
    };
    // Endpoints are numbered from 1 in the order given. If the host refuses the endpoint list, the
    // result stays empty and the caller's comparison fails.
    static Sent bind_phase_of(const std::vector<std::vector<uint16_t>> &eps)
    {
        Sent out;
        std::vector<uint8_t> nums;
        for (size_t i = 0; i < eps.size(); i++)
            nums.push_back((uint8_t)(i + 1));
        if (kora_gw_host_active_ep_handle(k_eui, (uint8_t)nums.size(), nums.data()) != 0)
            return out;
        for (size_t i = 0; i < eps.size(); i++)
            desc(nums[i], 0x0302, eps[i]); // a sensor kind without a probe
        // Drops the reads of the interview, so the frames examined below come only from the
        // passes.
        g_frames.clear();
        // One endpoint uses one pass for its binds and the next for its reporting; four passes are
        // enough for the two-endpoint row of the table that uses this.
        for (int pass = 0; pass < 4; pass++)
            kora_gw_host_join_supervisor();
        for (const z3_bind_req &b : g_binds)
            out.binds.push_back(b.cluster_id);
        // Command 0x06 is Configure Reporting. Other frames of these passes, such as attribute
        // writes with command 0x02, are left out.
        for (const Frame &f : g_frames)
            if (f.cmd == 0x06)
                out.reports.push_back(f.cluster);
        return out;
    }
    // A device of another maker through its Basic interview (0xFFC0 refused) to state 3.
    static void foreign_basic(const std::string &manu = "Acme", uint8_t power = 1)
    {
        // An ASSERT in a helper ends only the helper, so after a failure here the calling test
        // still runs on.
        ASSERT_EQ(0, kora_z3_FastDevJoinCb_handle(k_eui, k_node));
        answer(0x0000, basic_answer(manu, "M1", power));
        ASSERT_EQ((uint32_t)Z3_JOIN_ST_FFC0, entry()->dev_if.dev_status);
        // Attribute 0xFFC0 answered with status 0x86, unsupported: the device has no combined
        // name, and the interview goes on to the endpoints.
        answer(0x0000, "C0 FF 86");
        ASSERT_EQ((uint32_t)Z3_JOIN_ST_EP, entry()->dev_if.dev_status);
    }
};

TEST_F(HostJoin, JoinTableFindsByIdWithoutCaseNewestFirst)
{
    z3_dev_join_info r;
    memset(&r, 0, sizeof(r));
    // Stored in upper case and looked up in lower case below, which shows that the comparison
    // ignores case.
    snprintf(r.EuiStr, sizeof(r.EuiStr), "00124B00000000AA");
    r.nodeId = 0x0A0A;
    z3_join_table_entry *a = add_dev_z3_table(&r);
    // The same record is changed and added again. The first entry is still found under its old id,
    // so the table keeps a copy and not the caller's record.
    r.nodeId = 0x0B0B;
    snprintf(r.EuiStr, sizeof(r.EuiStr), "00124b00000000bb");
    z3_join_table_entry *b = add_dev_z3_table(&r);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b, kora_gw_host_join_table_head());
    EXPECT_EQ(2, kora_gw_host_join_table_count());
    EXPECT_EQ(a, get_dev_z3_table("00124b00000000aa"));
    // One digit short: a prefix must not match.
    EXPECT_EQ(nullptr, get_dev_z3_table("00124b00000000a"));
    EXPECT_EQ(nullptr, get_dev_z3_table(nullptr));
    EXPECT_EQ(b, get_dev_z3_table_by_nodeid(0x0B0B));
    EXPECT_EQ(0, a->cBindEnd);
    EXPECT_EQ(nullptr, add_dev_z3_table(nullptr));
    // Deleting an unknown id counts as success and leaves the table alone; only a null id is an
    // error.
    EXPECT_EQ(0, del_dev_z3_table("00124b00000000cc"));
    EXPECT_EQ(2, kora_gw_host_join_table_count());
    EXPECT_EQ(-1, del_dev_z3_table(nullptr));
    EXPECT_EQ(0, del_dev_z3_table("00124B00000000BB"));
    EXPECT_EQ(1, kora_gw_host_join_table_count());
    EXPECT_EQ(a, kora_gw_host_join_table_head());
}

TEST_F(HostJoin, KitProductGoesOverOnItsNameThenWithItsDescriptors)
{
    ASSERT_EQ(0, kora_z3_FastDevJoinCb_handle(k_eui, k_node));
    ASSERT_EQ(1u, g_frames.size());
    EXPECT_EQ(0x0000, g_frames[0].cluster);
    // Endpoint 0xFF addresses all endpoints, as the device has not yet listed its own.
    EXPECT_EQ(0xFF, g_frames[0].ep);
    EXPECT_EQ(k_node, g_frames[0].node);
    // One read asks for six attributes, low byte first, with the manufacturer name 0x0004 in
    // front, followed by 0x0000, 0x0001, 0x0005, 0x0007 and 0xFFFE.
    EXPECT_EQ("04 00 00 00 01 00 05 00 07 00 FE FF", g_frames[0].payload);
    EXPECT_EQ((uint32_t)Z3_JOIN_ST_BASIC, entry()->dev_if.dev_status);

    // The name is enough to identify a kit product, so the record is handed over before a single
    // endpoint is known.
    answer(0x0000, basic_answer("_QXST10_QX1234AB", "QX1234AB", 1));
    std::vector<host_msg> m = msgs();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ((uint32_t)HOST_MSG_DEV_BIND, m[0].id);
    z3_dev_join_info r = rec_of(m[0]);
    EXPECT_STREQ(k_id, r.EuiStr);
    EXPECT_EQ(1u, r.dev_status);
    EXPECT_EQ(1, r.isFastJoin);
    // The copy sent carries 1 while the table entry ends at 2 once the message has gone out; an
    // entry that stays at 1 is sent again by the supervisor.
    EXPECT_EQ(1u, r.send_status); // set before the copy
    EXPECT_EQ(0x0E100000u, r.uddd);
    EXPECT_STREQ("QX1234AB", r.product_id);
    EXPECT_STREQ("1.0.5", r.version);
    EXPECT_STREQ("_QXST10_QX1234AB", r.manuName);
    EXPECT_EQ(0x03, r.zclver);
    // One bit for each answered attribute: five were answered and 0xFFFE was refused, hence 0x1F.
    // With all six it would be 0x3F, and both count as complete.
    EXPECT_EQ(0x1F, r.ucFullBasicFlag);
    EXPECT_EQ((uint32_t)Z3_JOIN_ST_EP, entry()->dev_if.dev_status);
    EXPECT_EQ(2u, entry()->dev_if.send_status);
    EXPECT_EQ(std::vector<std::string>{k_id}, g_std_proc);
    EXPECT_EQ(std::vector<std::string>{k_id}, g_force);

    const uint8_t eps[] = {1};
    ASSERT_EQ(0, kora_gw_host_active_ep_handle(k_eui, 1, eps));
    // The last missing descriptor completes the interview. Since the record has already gone over
    // once, the gateway side now gets a descriptor message and not a second bind message.
    ASSERT_EQ(0, desc(1, 0x0100, {0x0000, 0x0006}));
    m = msgs();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ((uint32_t)HOST_MSG_DEV_DESC, m[0].id);
    EXPECT_EQ(0x0006, rec_of(m[0]).cluster[0][1]);
    EXPECT_EQ((uint32_t)Z3_JOIN_ST_BIND, entry()->dev_if.dev_status);
    // A descriptor that comes again in state 6 sends the record again.
    ASSERT_EQ(0, desc(1, 0x0100, {0x0000, 0x0006}));
    m = msgs();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ((uint32_t)HOST_MSG_DEV_DESC, m[0].id);
}

TEST_F(HostJoin, ForeignIasSensorIsProbedForItsZoneType)
{
    // Power source 3 is a battery, which later decides that no tx-power write is sent.
    foreign_basic("Acme", 3);
    ASSERT_EQ(2u, g_frames.size());
    EXPECT_EQ("C0 FF", g_frames[1].payload);
    EXPECT_STREQ("Acme", entry()->dev_if.manuName);
    EXPECT_TRUE(msgs().empty()); // not identified: nothing goes over before the descriptors
    const uint8_t eps[] = {1};
    ASSERT_EQ(0, kora_gw_host_active_ep_handle(k_eui, 1, eps));
    // Device id 0x0402 does not tell which kind of sensor this is, so state 5 follows with a read
    // of cluster 0x0500 and the record waits for the answer.
    ASSERT_EQ(0, desc(1, 0x0402, {0x0000, 0x0001, 0x0003, 0x0500}));
    ASSERT_EQ(3u, g_frames.size());
    EXPECT_EQ(0x0500, g_frames[2].cluster);
    EXPECT_EQ(1, g_frames[2].ep);
    // Asks for attributes 0x0000 and 0x0001; the second is the zone type, from which the sub-type
    // is taken.
    EXPECT_EQ("00 00 01 00", g_frames[2].payload);
    EXPECT_EQ((uint32_t)Z3_JOIN_ST_PROBE, entry()->dev_if.dev_status);

    // Zone type 0x002C, sent as 2C 00, becomes ucType 5. The answer comes without an EUI-64, so
    // the entry has to be found by its node id.
    answer(0x0500, "00 00 00 30 01 01 00 00 31 2C 00", 0, true);
    std::vector<host_msg> m = msgs();
    ASSERT_EQ(1u, m.size()) << "the answer is consumed, not forwarded";
    EXPECT_EQ((uint32_t)HOST_MSG_DEV_BIND, m[0].id);
    z3_dev_join_info r = rec_of(m[0]);
    EXPECT_EQ(6u, r.dev_status);
    EXPECT_EQ(5, r.ucType);
    EXPECT_EQ(1, r.ucIsTypeVaild);
    EXPECT_EQ(0, r.isFastJoin);
    const z3_dev_join_info zero{};
    // Compares the raw bytes from uddd up to the field resetFactoryFlag. The range comes from the
    // field offsets, so a field inserted between the two is covered as well.
    EXPECT_EQ(0, memcmp(&r.uddd, &zero.uddd, offsetof(z3_dev_join_info, resetFactoryFlag) -
                                                   offsetof(z3_dev_join_info, uddd)))
        << "uddd, uddd2, pid and sw_ver stay zero bytes";

    // State 6: bind requests, then the battery reporting set; a battery sensor gets no tx-power
    // write, safe mode is off, and the entry goes once 3 s have passed.
    g_frames.clear();
    // A pass does one kind of work for an endpoint: first all its binds, and only in the following
    // pass its reporting. That is why no frame may appear yet.
    kora_gw_host_join_supervisor();
    ASSERT_EQ(2u, g_binds.size()) << "0x0003 and 0x0500 are not bound, unused slots are nothing";
    EXPECT_EQ(0x0000, g_binds[0].cluster_id);
    EXPECT_EQ(0x0001, g_binds[1].cluster_id);
    EXPECT_TRUE(g_frames.empty());
    kora_gw_host_join_supervisor();
    ASSERT_EQ(1u, g_frames.size());
    EXPECT_EQ(0x06, g_frames[0].cmd);
    EXPECT_EQ(0x0001, g_frames[0].cluster);
    // Two records, for attributes 0x0020 and 0x0021, each with direction 0, type 0x20, a minimum
    // of 5 s, a maximum of 0x3840 = 14400 s (4 hours) and a change of 1.
    EXPECT_EQ("00 20 00 20 05 00 40 38 01 00 21 00 20 05 00 40 38 01", g_frames[0].payload);
    EXPECT_EQ(1, kora_gw_host_join_table_count());
    // 4 s is past the 3 s for which a finished entry is kept; a pass before that must leave it in
    // the table, as the check above shows.
    advance_s(4);
    kora_gw_host_join_supervisor();
    EXPECT_EQ(0, kora_gw_host_join_table_count());
    EXPECT_EQ(1u, g_frames.size());
}

TEST_F(HostJoin, UnknownZoneTypeLeavesTheProbeOpen)
{
    foreign_basic();
    const uint8_t eps[] = {1};
    ASSERT_EQ(0, kora_gw_host_active_ep_handle(k_eui, 1, eps));
    ASSERT_EQ(0, desc(1, 0x0402, {0x0500}));
    // Zone type 0x7777 is not in the table of known types. The answer is not taken as final:
    // cSpcFlag stays 0 and no record goes over.
    answer(0x0500, "01 00 00 31 77 77");
    EXPECT_TRUE(msgs().empty());
    EXPECT_EQ(0, entry()->dev_if.cSpcFlag);
    // More than a second must pass since the last request before the supervisor repeats it.
    advance_s(2);
    g_frames.clear();
    kora_gw_host_join_supervisor();
    ASSERT_EQ(1u, g_frames.size()) << "the supervisor repeats the IAS read";
    EXPECT_EQ(0x0500, g_frames[0].cluster);
}

TEST_F(HostJoin, ForeignOnOffDeviceIsBoundAndReportsOnOff)
{
    foreign_basic();
    const uint8_t eps[] = {1};
    ASSERT_EQ(0, kora_gw_host_active_ep_handle(k_eui, 1, eps));
    // Device id 0x0100 needs no probe, so the single descriptor leads straight to state 6 and the
    // record leaves without a valid sub-type.
    ASSERT_EQ(0, desc(1, 0x0100, {0x0000, 0x0006, 0x0008}));
    std::vector<host_msg> m = msgs();
    ASSERT_EQ(1u, m.size()) << "no probe for this device id";
    EXPECT_EQ(6u, rec_of(m[0]).dev_status);
    EXPECT_EQ(0, rec_of(m[0]).ucIsTypeVaild);

    g_frames.clear();
    // The coordinator's own address is the destination of every bind request. As long as it cannot
    // be read, the pass sends nothing and the next pass tries again.
    g_info_rc = -8192; // no network information yet: the binding waits for it
    kora_gw_host_join_supervisor();
    EXPECT_TRUE(g_binds.empty());
    g_info_rc = 0;
    kora_gw_host_join_supervisor();
    ASSERT_EQ(3u, g_binds.size()) << "the three clusters listed, none for the unused slots";
    const uint16_t want[3] = {0x0000, 0x0006, 0x0008};
    for (size_t i = 0; i < g_binds.size(); i++) {
        const z3_bind_req &b = g_binds[i];
        EXPECT_EQ(want[i], b.cluster_id);
        EXPECT_EQ(k_node, b.node_id);
        EXPECT_EQ(1, b.src_ep);
        EXPECT_EQ(1, b.dst_ep);
        EXPECT_EQ(0, memcmp(b.src_eui64, k_eui, 8));
        // The destination is the address text from f_info turned into bytes, least significant
        // first.
        EXPECT_EQ(0, memcmp(b.dst_eui64, k_coo, 8));
    }
    EXPECT_TRUE(g_frames.empty());

    kora_gw_host_join_supervisor();
    ASSERT_EQ(2u, g_frames.size()) << "reporting for on/off only, then the first tx-power write";
    EXPECT_EQ(0x0006, g_frames[0].cluster);
    EXPECT_EQ(0x06, g_frames[0].cmd);
    // Direction 0, attribute 0x0000, type 0x10 (bool), minimum 0 and maximum 0x00AA = 170 s. A
    // bool has no reportable change, so the record ends there.
    EXPECT_EQ("00 00 00 10 00 00 AA 00", g_frames[0].payload);
    EXPECT_EQ(0x0000, g_frames[1].cluster);
    EXPECT_EQ(0x02, g_frames[1].cmd);
    // Writes attribute 0xFFDE with 0x0D. SetUp left tx_power at 0 and 13 goes out; a tx_power of 9
    // is written as 09 in the pacing test below.
    EXPECT_EQ("DE FF 20 0D", g_frames[1].payload);
    EXPECT_EQ(3u, g_binds.size());

    // A response with another sequence number is not taken as the answer, so a late reply to some
    // other write cannot end this one.
    EXPECT_EQ(0, kora_gw_host_join_write_rsp_handle(k_node, 0x0000, (uint8_t)(g_frames[1].seq + 1)));
    // The device's answer reaches the interview through the host's incoming-frame path.
    KORA_GW_HOST_CORE_HOOKS_S h{};
    kora_gw_host_join_core_hooks_fill(&h);
    kora_gw_host_set_core_hooks(&h);
    z3_zcl_msg w;
    memset(&w, 0, sizeof(w));
    memcpy(w.eui64, k_eui, 8);
    w.node_id = k_node;
    w.cmd_type = 1;
    w.cmd_id = 0x04;
    // The same sequence number as the write is what ties the response to it.
    w.zcl_seq = g_frames[1].seq;
    uint8_t ok = 0;
    w.data = &ok;
    w.data_len = 1;
    kora_gw_host_incoming_zcl_cb(&w);
    kora_gw_host_set_core_hooks(nullptr);
    EXPECT_EQ(1, entry()->cTxPowerEnd);
    // Throws away what the incoming frame made the host send to the gateway side, as this test
    // does not examine it.
    msgs();
    advance_s(4);
    kora_gw_host_join_supervisor();
    EXPECT_EQ(0, kora_gw_host_join_table_count());
    // Still the same two frames: once the write is answered it is not repeated, and the entry can
    // go.
    EXPECT_EQ(2u, g_frames.size());
}

TEST_F(HostJoin, BindsOnlyTheListedClusters)
{
    std::vector<uint16_t> twenty; // twenty of the bindable clusters
    for (uint16_t c : {0x0000, 0x0001, 0x0006, 0x0009, 0x000A, 0x0008, 0x0020, 0x0101, 0x0102, 0x0300, 0x0402,
                       0x0405, 0x0400, 0x0406, 0x0702, 0x042A, 0x042B, 0x0B04, 0xFC81, 0x0201})
        twenty.push_back(c);
    // binds and reports are listed apart because they follow different rules: 0x0003, 0x0004 and
    // 0x0019 are not bound at all, while 0x0000 and 0x0008 are bound but get no reporting. The
    // order is that of the descriptor.
    const struct {
        const char *what;
        std::vector<std::vector<uint16_t>> eps;
        std::vector<uint16_t> binds, reports;
    } cases[] = {
        {"three clusters", {{0x0000, 0x0006, 0x0008}}, {0x0000, 0x0006, 0x0008}, {0x0006}},
        {"no Basic listed", {{0x0006, 0x0008, 0x0300}}, {0x0006, 0x0008, 0x0300}, {0x0006, 0x0300}},
        {"Basic alone", {{0x0000}}, {0x0000}, {}},
        {"Basic as an output cluster, last", {{0x0402, 0x0003, 0x0000}}, {0x0402, 0x0000}, {0x0402}},
        {"no cluster", {{}}, {}, {}},
        {"none bindable", {{0x0003, 0x0004, 0x0019}}, {}, {}},
        {"two endpoints", {{0x0006}, {0x0000, 0x0402, 0x0405}}, {0x0006, 0x0000, 0x0402, 0x0405},
         {0x0006, 0x0402, 0x0405}},
        {"twenty slots", {twenty}, twenty, {0x0001, 0x0006, 0x0102, 0x0300, 0x0402, 0x0405, 0x0406}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one device id and one test, so the table and the recorded binds have to
        // be cleared by hand for each row.
        kora_gw_host_join_table_reset();
        g_binds.clear();
        foreign_basic("Acme", 3);
        Sent got = bind_phase_of(c.eps);
        EXPECT_EQ(c.binds, got.binds);
        EXPECT_EQ(c.reports, got.reports);
    }
}

TEST_F(HostJoin, SendsRefusedOverTheMessageLimitWaitAndAreRetried)
{
    foreign_basic("Acme", 3);
    const uint8_t eps[] = {1};
    ASSERT_EQ(0, kora_gw_host_active_ep_handle(k_eui, 1, eps));
    ASSERT_EQ(0, desc(1, 0x0302, {0x0000, 0x0001, 0x0006, 0x0402, 0x0405}));
    g_frames.clear();
    // The first bind goes; the second is refused twice as over the stack's limit.
    g_bind_statuses = {0, 0x72, 0x72};
    kora_gw_host_join_supervisor();
    ASSERT_EQ(1u, g_binds.size());
    kora_gw_host_join_supervisor();
    EXPECT_TRUE(g_bind_statuses.size() == 1) << "no send while it waits";
    advance_ms(Z3_JOIN_SEND_WAIT_MS);
    kora_gw_host_join_supervisor();
    EXPECT_TRUE(g_bind_statuses.empty());
    EXPECT_EQ(1u, g_binds.size());
    // With the statuses used up, the four outstanding binds go out in one pass. The total of 5
    // shows that the first one was not sent again.
    advance_ms(Z3_JOIN_SEND_WAIT_MS);
    kora_gw_host_join_supervisor();
    ASSERT_EQ(5u, g_binds.size());
    const uint16_t want[5] = {0x0000, 0x0001, 0x0006, 0x0402, 0x0405};
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(want[i], g_binds[i].cluster_id) << i;
    // Reporting: the first Configure Reporting is refused, then every reporting cluster gets one.
    g_send_statuses = {0x72};
    kora_gw_host_join_supervisor();
    EXPECT_TRUE(g_frames.empty());
    advance_ms(Z3_JOIN_SEND_WAIT_MS);
    kora_gw_host_join_supervisor();
    std::vector<uint16_t> reported;
    for (const Frame &f : g_frames)
        if (f.cmd == 0x06)
            reported.push_back(f.cluster);
    // Each reporting cluster appears exactly once, so the refused one was neither lost nor
    // doubled. 0x0000 is bound but has no reporting.
    EXPECT_EQ((std::vector<uint16_t>{0x0001, 0x0006, 0x0402, 0x0405}), reported);
    advance_s(4);
    kora_gw_host_join_supervisor();
    EXPECT_EQ(0, kora_gw_host_join_table_count()) << "every step finished";
}

TEST_F(HostJoin, ASendRefusedForAMinuteIsGivenUp)
{
    foreign_basic("Acme", 3);
    const uint8_t eps[] = {1};
    ASSERT_EQ(0, kora_gw_host_active_ep_handle(k_eui, 1, eps));
    ASSERT_EQ(0, desc(1, 0x0302, {0x0006, 0x0402}));
    // Far more refusals than the loop can use, so every attempt fails until the interview itself
    // stops trying.
    g_bind_statuses.assign(100000, 0x72);
    uint32_t waited = 0;
    // Each turn is one pass and one waiting time. The second condition ends the loop even if the
    // bind is never given up.
    while (entry()->ucBindState[0][0] == 0 && waited <= Z3_JOIN_SEND_WAIT_MAX_MS) {
        kora_gw_host_join_supervisor();
        advance_ms(Z3_JOIN_SEND_WAIT_MS);
        waited += Z3_JOIN_SEND_WAIT_MS;
    }
    EXPECT_GE(waited, (uint32_t)Z3_JOIN_SEND_WAIT_MAX_MS);
    EXPECT_LE(waited, (uint32_t)Z3_JOIN_SEND_WAIT_MAX_MS + Z3_JOIN_SEND_WAIT_MS);
    // A bind that is given up is marked like one that was sent, so that a single cluster cannot
    // hold up the rest. The waiting time counts for each request separately, and the next slot is
    // still open.
    EXPECT_EQ(1, entry()->ucBindState[0][0]) << "given up as sent";
    EXPECT_EQ(0, entry()->ucBindState[0][1]) << "the next one waits afresh";
    g_bind_statuses.clear();
    advance_ms(Z3_JOIN_SEND_WAIT_MS);
    kora_gw_host_join_supervisor();
    // Only the second cluster was really bound; the first was skipped and does not come back.
    ASSERT_EQ(1u, g_binds.size());
    EXPECT_EQ(0x0402, g_binds[0].cluster_id);
}

TEST_F(HostJoin, TwentyEndpointsFinishTwentyOneAreRefused)
{
    foreign_basic();
    uint8_t eps[21];
    for (int i = 0; i < 21; i++)
        eps[i] = (uint8_t)(i + 1);
    // A list of 21 endpoints is refused as a whole and the state does not move, so a valid list is
    // still accepted right after it.
    EXPECT_EQ(-1, kora_gw_host_active_ep_handle(k_eui, 21, eps));
    EXPECT_EQ((uint32_t)Z3_JOIN_ST_EP, entry()->dev_if.dev_status);
    ASSERT_EQ(0, kora_gw_host_active_ep_handle(k_eui, 20, eps));
    EXPECT_EQ(-1, desc(30, 0x0100, {0x0006})) << "an endpoint not listed";
    // The descriptors arrive in reverse order. Completion depends on every endpoint being
    // described, not on the last number arriving, so the state must hold until the twentieth.
    for (int i = 19; i >= 0; i--) {
        ASSERT_EQ((uint32_t)Z3_JOIN_ST_DESC, entry()->dev_if.dev_status) << i;
        ASSERT_EQ(0, desc(eps[i], 0x0100, {0x0000, 0x0006}));
    }
    std::vector<host_msg> m = msgs();
    ASSERT_EQ(1u, m.size());
    z3_dev_join_info r = rec_of(m[0]);
    EXPECT_EQ(6u, r.dev_status);
    // One bit for each described endpoint by its place in the list: 20 bits set are 0xFFFFF.
    EXPECT_EQ(0xFFFFFu, r.ep_desc_mask);
    EXPECT_EQ(20, r.ucEndNum);
}

TEST_F(HostJoin, SilentDeviceIsDeletedAfterItsSixthRepeat)
{
    ASSERT_EQ(0, kora_z3_FastDevJoinCb_handle(k_eui, k_node));
    // Exactly one second is not enough, as the repeat needs more than that; the loop below
    // therefore moves on by 2 s each time.
    advance_s(1);
    kora_gw_host_join_supervisor();
    EXPECT_EQ(1u, g_frames.size()) << "no repeat within a second of the request";
    for (int i = 1; i <= 6; i++) {
        advance_s(2);
        kora_gw_host_join_supervisor();
        // The first request plus i repeats; the entry must survive all six of them.
        ASSERT_EQ((size_t)(1 + i), g_frames.size());
        ASSERT_EQ(1, kora_gw_host_join_table_count());
    }
    EXPECT_EQ(6, entry()->dev_if.retry_cnt);
    // The clock has not moved since the sixth repeat. The repeat count alone ends the entry, so no
    // seventh repeat goes out and the frame count stays at 7.
    kora_gw_host_join_supervisor();
    EXPECT_EQ(0, kora_gw_host_join_table_count());
    EXPECT_EQ(7u, g_frames.size());
    EXPECT_TRUE(msgs().empty());
}

TEST_F(HostJoin, NameOnlyAnswerSwitchesToSingleReads)
{
    ASSERT_EQ(0, kora_z3_FastDevJoinCb_handle(k_eui, k_node));
    // The answer holds only attribute 0x0004, the name Acme. Such a device is taken to answer one
    // attribute at a time, so read_singly is set and the interview stays in the Basic state.
    answer(0x0000, "04 00 00 42 04 41 63 6D 65");
    EXPECT_EQ(1, entry()->dev_if.read_singly);
    EXPECT_EQ((uint32_t)Z3_JOIN_ST_BASIC, entry()->dev_if.dev_status);
    g_frames.clear();
    advance_s(2);
    // The repeat now sends one read for each attribute still missing; 0x0004 is not asked again.
    kora_gw_host_join_supervisor();
    std::vector<std::string> got;
    for (const Frame &f : g_frames)
        got.push_back(f.payload);
    EXPECT_EQ((std::vector<std::string>{"00 00", "01 00", "05 00", "07 00", "FE FF"}), got);
    // The answers arrive one by one; a device that also answers 0xFFFE is complete all the same.
    answer(0x0000, "00 00 00 20 03");
    answer(0x0000, "01 00 00 20 10");
    answer(0x0000, "FE FF 00 20 01");
    answer(0x0000, "05 00 00 42 02 4D 31");
    EXPECT_EQ((uint32_t)Z3_JOIN_ST_BASIC, entry()->dev_if.dev_status);
    answer(0x0000, "07 00 00 30 01");
    EXPECT_EQ((uint32_t)Z3_JOIN_ST_FFC0, entry()->dev_if.dev_status);
    // All six attributes have been answered here, 0xFFFE included, so every one of the six bits is
    // set.
    EXPECT_EQ(0x3F, entry()->dev_if.ucFullBasicFlag);
    EXPECT_STREQ("M1", entry()->dev_if.modeId);
}

TEST_F(HostJoin, CombinedNameOf0xFFC0ReplacesNameAndModel)
{
    // split is the index at which the model starts, or 0 if the text cannot be split. In the first
    // row the second underscore is at 16, so the model starts at 17 and the name is the 16
    // characters before it.
    struct {
        const char *text;
        int split;
        const char *manu, *model;
    } cases[] = {
        {"_QXZB01_12345678_MODEL9", 17, "_QXZB01_12345678", "MODEL9"},
        {"_QXZB01_12345678", 0, "Acme", "M1"},  // no second underscore
        {"_QXZB01_12345678_", 0, "Acme", "M1"}, // the second underscore ends it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.split, kora_gw_host_manu_name_split(c.text, (int)strlen(c.text)));
        kora_gw_host_join_table_reset();
        ASSERT_EQ(0, kora_z3_FastDevJoinCb_handle(k_eui, k_node));
        answer(0x0000, basic_answer("Acme", "M1", 1));
        // A record as the device sends it: attribute 0xFFC0, status 0, string type 0x42, then the
        // length and the text.
        std::vector<uint8_t> p = {0xC0, 0xFF, 0x00, 0x42, (uint8_t)strlen(c.text)};
        p.insert(p.end(), c.text, c.text + strlen(c.text));
        answer(0x0000, hex(p.data(), p.size()));
        EXPECT_STREQ(c.manu, entry()->dev_if.manuName);
        EXPECT_STREQ(c.model, entry()->dev_if.modeId);
        // The interview goes on in every row; a text that cannot be split only leaves the earlier
        // name and model in place.
        EXPECT_EQ((uint32_t)Z3_JOIN_ST_EP, entry()->dev_if.dev_status);
    }
    // Two underscores are not enough: this name does not start like the combined names above and
    // is left whole.
    EXPECT_EQ(0, kora_gw_host_manu_name_split("Acme_a_b", 8));
}

TEST_F(HostJoin, ManufacturerNamesIdentifyKitProducts)
{
    static const z3_join_model_row kit[] = {{0x100, "M5", ""}, {0x200, "KM2", ""}};
    static const z3_join_model_row product[] = {
        {0x44, "2C3D4E", "rexpid1"}, {0x45, "ABCDEF", "rexpid2"}, {0x46, "S2100-3101", "rexpid3"}};
    static const z3_join_model_row fixed[] = {{0x805, "PIDQXZB1", ""}};
    static const char *const clear[] = {"PIDQXZB2"};
    // Starts from a copy of the default catalogue and replaces only four tables with their counts,
    // so everything else is looked up as usual. Set each count together with its table, or the
    // lookup would run past the rows.
    z3_join_catalogue cat = *kora_gw_host_join_catalogue_default();
    cat.kit_model = kit, cat.kit_model_num = 2;
    cat.product_model = product, cat.product_model_num = 3;
    cat.fixed_pid = fixed, cat.fixed_pid_num = 1;
    cat.clear_std = clear, cat.clear_std_num = 1;
    kora_gw_host_join_catalogue_set(&cat);
    // The value of the matching row shows up in the low digits of uddd: 0x100 for M5 gives
    // 0x06200100, and 0x805 for the fixed product id gives 0x02200805. The model may also be
    // rewritten to the catalogue's spelling, as when ABCDEFGH becomes ABCDEF.
    struct {
        const char *manu, *model;
        uint8_t power, flags;
        int ok;
        uint32_t uddd, uddd2;
        uint32_t oem;
        const char *pid, *model_after;
    } cases[] = {
        {"_VN15_PIDTYPE5XX", "M5", 1, 0x1F, 1, 0x06200100, 0, 1, "PIDTYPE5XX", "M5"},
        {"_VN40_PIDTYPE5XX", "M5", 1, 0x3F, 1, 0x02500100, 0, 0, "PIDTYPE5XX", "M5"},
        {"_VN0048_PIDTYPE5", "M5", 3, 0x1F, 1, 0x03000100, 0x22000000, 0, "PIDTYPE5", "M5"},
        {"_VN1a_PIDTYPE5XX", "M5", 1, 0x1F, 0, 0, 0, 0, "", "M5"},
        {"_VN15_PIDTYPE5XX", "NONE", 1, 0x1F, 0, 0, 0, 0, "", "NONE"},
        {"_QXST61_MODEL61A", "MODEL61A", 1, 0x1F, 1, 0x32100000, 0, 0, "MODEL61A", "MODEL61A"},
        {"_QXST10_PIDX1234", "QX0A01", 3, 0x1F, 1, 0x0F900900, 0, 0, "PIDX1234", "QX0A01"},
        {"REXENSE", "0A1B2C3D4E", 1, 0x1F, 1, 0x44, 0, 0, "rexpid1", "2C3D4E"},
        {"SEC", "ABCDEFGH", 1, 0x1F, 1, 0x45, 0, 0, "rexpid2", "ABCDEF"},
        {"REXENS", "S2100-E700-010-3101", 1, 0x1F, 1, 0x46, 0, 0, "rexpid3", "S2100-3101"},
        {"_QXZB02_PIDQXZB1", "X", 1, 0x1F, 1, 0x02200805, 0, 1, "PIDQXZB1", "X"},
        {"_QXZB01_PIDQXZB2", "KM2", 1, 0x1F, 1, 0x02000200, 0, 0, "PIDQXZB2", "KM2"},
        {"KORATEC-TOOLONGNAME123456", "KM2", 1, 0x1F, 0, 0, 0, 0, "", "KM2"},
        {"Acme", "M5", 1, 0x1F, 0, 0, 0, 0, "", "M5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.manu) + " " + c.model);
        z3_join_table_entry e;
        memset(&e, 0, sizeof(e));
        snprintf(e.dev_if.manuName, 33, "%s", c.manu);
        snprintf(e.dev_if.modeId, 33, "%s", c.model);
        e.dev_if.power_source = c.power;
        e.dev_if.ucFullBasicFlag = c.flags;
        // Preset to 1, so that rows which are not identified prove that the function clears the
        // flag and does not merely leave it alone.
        e.dev_if.isFastJoin = 1;
        EXPECT_EQ(c.ok, kora_gw_host_manu_identify(&e));
        EXPECT_EQ(c.ok, e.dev_if.isFastJoin);
        EXPECT_STREQ(c.model_after, e.dev_if.modeId);
        // For an unidentified name only the result, the flag and the model are fixed; the
        // remaining fields are not compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(c.uddd, e.dev_if.uddd) << std::hex << e.dev_if.uddd;
        EXPECT_EQ(c.uddd2, e.dev_if.uddd2);
        EXPECT_EQ(c.oem, e.dev_if.isOem);
        EXPECT_STREQ(c.pid, e.dev_if.product_id);
    }
}

TEST_F(HostJoin, AbilityDigitsAndBindNeed)
{
    uint8_t ab[8];
    char pid[17];
    ASSERT_EQ(1, kora_z3_manu_ability_parse("_VN15_PIDTYPE5XX", pid, 16, ab));
    // The digits after the prefix fill the bytes from the low half up: the 1 goes into bits 0 to 3
    // and the 5 into bits 4 to 7, which gives 0x51 with bits 0, 4 and 6 set.
    EXPECT_EQ(0x51, ab[0]);
    EXPECT_EQ(1, kora_z3_ability_bit_get(ab, 6));
    EXPECT_EQ(0, kora_z3_ability_bit_get(ab, 16));
    EXPECT_EQ(1, kora_z3_manu_ability_bit_get("_VN15_PIDTYPE5XX", 4));
    EXPECT_EQ(0, kora_z3_manu_ability_bit_get("_VN15_PIDTYPE5XX", 8)) << "no third digit";
    // The product id may not exceed the length given, 16 here; a longer one makes the whole name
    // invalid and is not cut.
    EXPECT_EQ(0, kora_z3_manu_ability_parse("_VN15_PIDTYPE5XXXXXXXXXXXXXXXXXX", pid, 16, ab)) << "pid of 26";
    // The first function accepts lower case, the second only upper case and returns 255 for a
    // character it does not take.
    EXPECT_EQ(10, kora_z3_hexchar_value('a'));
    EXPECT_EQ(255, kora_z3_hexchar_upper_value('a'));
    // Names with ability digits are decided by those digits: 08 parses to 0x80 and needs binding,
    // 01 parses to 0x10 and does not. The other names are decided by the maker.
    struct {
        const char *manu;
        int bind;
    } cases[] = {{"REXENSE", 0}, {"Bosch", 1},          {"_QXST10_PIDX1234", 0}, {"SEC", 0},
                 {"Acme", 1},    {"_VN08_PIDTYPE5XX", 1}, {"_VN01_PIDTYPE5XX", 0}};
    for (const auto &c : cases) {
        z3_join_table_entry e;
        memset(&e, 0, sizeof(e));
        snprintf(e.dev_if.manuName, 33, "%s", c.manu);
        EXPECT_EQ(c.bind, kora_gw_host_dev_need_bind(&e)) << c.manu;
    }
}

TEST_F(HostJoin, ReportingSetsByClusterAndMaker)
{
    // A record reads direction, attribute, type, minimum, maximum, change. For 0x0402 that is type
    // 0x29, 5 s, 0x0E10 = 3600 s and a change of 60, or 0.6 degrees. Type 0x18 of 0x0406 is a
    // bitmap and has no change field.
    struct {
        const char *manu;
        uint16_t cluster;
        const char *payload; // "" when nothing is sent
    } cases[] = {
        {"Bosch", 0x0400, "00 00 00 21 02 00 10 0E E1 06"},
        {"Acme", 0x0400, ""},
        {"Acme", 0x0402, "00 00 00 29 05 00 10 0E 3C 00"},
        {"Acme", 0x0405, "00 00 00 21 05 00 10 0E 58 02"},
        {"Acme", 0x0406, "00 00 00 18 00 00 40 38"},
        {"Acme", 0x0102, "00 08 00 20 00 00 AA 00 01"},
        {"Acme", 0x0300, "00 00 00 20 00 00 AA 00 01 00 01 00 20 00 00 AA 00 01 00 07 00 21 00 00 AA 00 01 00"},
        {"Acme", 0x0008, ""},
    };
    for (const auto &c : cases) {
        g_frames.clear();
        z3_join_table_entry e;
        memset(&e, 0, sizeof(e));
        snprintf(e.dev_if.EuiStr, 34, "%s", k_id);
        snprintf(e.dev_if.manuName, 33, "%s", c.manu);
        e.dev_if.nodeId = k_node;
        z3_bind_req req{};
        // The frame's endpoint comes from the bind request; the entry here lists no endpoints at
        // all.
        req.src_ep = 2;
        kora_gw_host_report_cfg(c.cluster, &e, &req);
        SCOPED_TRACE(std::string(c.manu) + " " + std::to_string(c.cluster));
        // No set for this cluster and maker means no frame: 0x0400 is configured for Bosch but not
        // for Acme.
        if (!*c.payload) {
            EXPECT_TRUE(g_frames.empty());
            continue;
        }
        ASSERT_EQ(1u, g_frames.size());
        EXPECT_EQ(c.payload, g_frames[0].payload);
        EXPECT_EQ(2, g_frames[0].ep);
        EXPECT_EQ(0x06, g_frames[0].cmd);
    }
}

TEST_F(HostJoin, ProbeAnswersSetTheSubType)
{
    // rc is 0 when the answer was consumed and 1 when it is to be forwarded; handed counts the
    // join records sent. For the socket, 160 / 10 = 16 gives type 1 and 150 / 10 = 15 gives type
    // 0, and a divisor of 0 also ends in type 0 without a division.
    struct {
        uint16_t devid, cluster;
        const char *answer;
        int rc, handed;
        uint8_t type;
    } cases[] = {
        {0x0051, 0x0B04, "02 08 00 29 A0 00 03 06 00 21 0A 00", 0, 1, 1}, // 160 / 10
        {0x0051, 0x0B04, "02 08 00 29 96 00 03 06 00 21 0A 00", 0, 1, 0}, // 150 / 10
        {0x0051, 0x0B04, "02 08 00 29 A0 00 03 06 00 21 00 00", 0, 1, 0}, // divisor 0
        {0x0051, 0x0B04, "02 08 00 29 A0 00", 1, 0, 0},                   // no divisor
        {0x0202, 0x0102, "00 00 00 30 00 17 00 00 18 00", 0, 1, 0},       // no position: 255
        {0x0202, 0x0102, "00 00 00 30 00 08 00 00 20 32 17 00 00 18 00", 0, 1, 1},
        {0x0101, 0x0406, "01 00 00 30 02", 0, 1, 4},
        {0x0101, 0x0406, "01 00 00 30 07", 0, 0, 0}, // unsupported sensor type
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        // Each row adds an entry under the same id, so the one from the row before has to go
        // first.
        kora_gw_host_join_table_reset();
        z3_dev_join_info r;
        memset(&r, 0, sizeof(r));
        snprintf(r.EuiStr, sizeof(r.EuiStr), "%s", k_id);
        r.nodeId = k_node;
        // The entry is placed directly in the probe state with one endpoint, which skips the
        // interview that would normally lead here.
        r.dev_status = Z3_JOIN_ST_PROBE;
        r.basic_complete = 1;
        r.ucEndNum = 1;
        r.endpoint[0] = 1;
        r.devid[0] = c.devid;
        r.cluster[0][0] = c.cluster;
        z3_join_table_entry *e = add_dev_z3_table(&r);
        // The result 1 says that this device id needs a probe, so the answer that follows has an
        // open question to settle.
        ASSERT_EQ(1, kora_gw_host_dev_type_probe(e));
        z3_zcl_msg m;
        memset(&m, 0, sizeof(m));
        memcpy(m.eui64, k_eui, 8);
        std::vector<uint8_t> p = unhex(c.answer);
        int rc = c.cluster == 0x0B04   ? kora_gw_host_socket_measure_rsp(&m, c.cluster, p.data(), (uint16_t)p.size())
                 : c.cluster == 0x0102 ? kora_gw_host_window_cover_rsp(&m, c.cluster, p.data(), (uint16_t)p.size())
                                       : kora_gw_host_occupancy_rsp(&m, c.cluster, p.data(), (uint16_t)p.size());
        EXPECT_EQ(c.rc, rc);
        std::vector<host_msg> got = msgs();
        // The last row is consumed without a hand-over: an unsupported sensor type leaves the
        // probe open, as an unknown zone type does.
        ASSERT_EQ((size_t)c.handed, got.size());
        if (c.handed) {
            EXPECT_EQ(c.type, rec_of(got[0]).ucType);
            EXPECT_EQ(1, rec_of(got[0]).ucIsTypeVaild);
            EXPECT_EQ(6u, rec_of(got[0]).dev_status);
        }
    }
    // Outside state 5 the answer is forwarded unchanged; without an entry it is refused.
    z3_zcl_msg m;
    memset(&m, 0, sizeof(m));
    memcpy(m.eui64, k_eui, 8);
    // Works on the entry left by the last row, which is still in the table because that row handed
    // nothing over. A new last row has to leave an entry as well.
    entry()->dev_if.dev_status = Z3_JOIN_ST_BIND;
    const uint8_t p[] = {0x01, 0x00, 0x00, 0x30, 0x02};
    EXPECT_EQ(1, kora_gw_host_occupancy_rsp(&m, 0x0406, p, sizeof(p)));
    kora_gw_host_join_table_reset();
    EXPECT_EQ(-1, kora_gw_host_occupancy_rsp(&m, 0x0406, p, sizeof(p)));
}

TEST_F(HostJoin, ReadAnswersOutsideAnInterviewAreRefreshedOrForwarded)
{
    // No entry exists in any row. A Basic answer then only serves as a sign of life and is
    // forwarded in addition when it carries a manufacturer code; an answer of cluster 0x0006 is
    // ignored here.
    struct {
        uint16_t cluster, mfg;
        const char *payload;
        std::vector<uint32_t> ids;
    } cases[] = {
        {0x0000, 0, "01 00 00 20 45", {HOST_MSG_DEV_ONLINE}},                         // online refresh
        {0x0000, 0x1002, "01 00 00 20 45", {HOST_MSG_DEV_ONLINE, HOST_MSG_ZCL_REPORT}}, // and forwarded
        {0x0406, 0, "01 00 00 30 02", {HOST_MSG_ZCL_REPORT}},                         // no entry: forwarded
        {0x0006, 0, "00 00 00 10 01", {}},                                            // not the interview's
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        answer(c.cluster, c.payload, c.mfg);
        std::vector<uint32_t> got;
        // The ids are compared in order of arrival, so the online message has to come before the
        // forwarded report.
        for (const host_msg &m : msgs())
            got.push_back(m.id);
        EXPECT_EQ(c.ids, got);
    }
}

TEST_F(HostJoin, TxPowerWritesArePacedThenGivenUp)
{
    z3_dev_join_info r;
    memset(&r, 0, sizeof(r));
    snprintf(r.EuiStr, sizeof(r.EuiStr), "%s", k_id);
    r.nodeId = k_node;
    // Mains powered, since a battery device gets no tx-power write.
    r.power_source = 1;
    z3_join_table_entry *e = add_dev_z3_table(&r);
    kora_gw_host_globals()->tx_power = 9;
    std::vector<int> at;
    // One call for each second of the driven clock, noting the seconds in which a frame went out.
    // The limit of 120 only ends the loop if the writes are never given up.
    for (int s = 0; s < 120 && !e->cTxPowerEnd; s++) {
        size_t n = g_frames.size();
        kora_gw_host_tx_power_write(e);
        if (g_frames.size() > n)
            at.push_back(s);
        advance_s(1);
    }
    // Twelve writes without an answer: two gaps of 3 s, three of 4 s, then six of 11 s. After the
    // last one the write is marked as finished, so a silent device does not keep its entry
    // forever.
    EXPECT_EQ((std::vector<int>{0, 3, 6, 10, 14, 18, 29, 40, 51, 62, 73, 84}), at);
    EXPECT_EQ(1, e->cTxPowerEnd);
    EXPECT_EQ("DE FF 20 09", g_frames.back().payload);
    // Safe mode off: nothing to write; on: the 0xFFC1 write until it is answered.
    EXPECT_EQ(1, kora_gw_host_encrypt_ack_write(e));
    pal_zigbee_host_set_subdev_safemode(0, 1);
    advance_s(3);
    EXPECT_EQ(0, kora_gw_host_encrypt_ack_write(e));
    EXPECT_EQ("C1 FF 20 00", g_frames.back().payload);
    // The sequence number of the latest frame closes the 0xFFC1 write, after which the same call
    // reports it as finished.
    EXPECT_EQ(1, kora_gw_host_join_write_rsp_handle(k_node, 0x0000, g_frames.back().seq));
    EXPECT_EQ(1, kora_gw_host_encrypt_ack_write(e));
}

TEST_F(HostJoin, LeaveAndHandOverRetries)
{
    ASSERT_EQ(0, kora_z3_FastDevJoinCb_handle(k_eui, k_node));
    // The second argument tells who caused the leave: 1 means the app deleted the device, 0 that
    // the device left by itself. The table entry goes in both cases; only the messages differ.
    EXPECT_EQ(0, kora_gw_host_dev_leave_handle(k_eui, 1));
    EXPECT_EQ(0, kora_gw_host_join_table_count());
    EXPECT_TRUE(msgs().empty()) << "the app deleted it: the gateway side knows";
    ASSERT_EQ(0, kora_z3_FastDevJoinCb_handle(k_eui, k_node));
    EXPECT_EQ(0, kora_gw_host_dev_leave_handle(k_eui, 0));
    std::vector<host_msg> m = msgs();
    ASSERT_EQ(2u, m.size()) << "its own leave: reported gone, then its leave report";
    EXPECT_EQ((uint32_t)HOST_MSG_USER_DEV_LEAVE, m[0].id);
    EXPECT_STREQ(k_id, (const char *)m[0].payload);
    EXPECT_EQ(0, m[0].payload[33]);
    EXPECT_EQ((uint32_t)HOST_MSG_DEV_LEAVE, m[1].id);
    EXPECT_EQ(0, memcmp(m[1].payload, k_eui, 8)) << "the EUI-64, least significant byte first";
    // Behind the 8 address bytes the leave report is filled with zeros up to Z3_LEAVE_RPT_LEN, so
    // no leftover memory is sent.
    EXPECT_EQ(std::vector<uint8_t>(Z3_LEAVE_RPT_LEN - 8, 0), std::vector<uint8_t>(m[1].payload + 8, m[1].payload + Z3_LEAVE_RPT_LEN));

    // A hand-over that did not go out is sent again every 100 passes and given up after 500.
    ASSERT_EQ(0, kora_z3_FastDevJoinCb_handle(k_eui, k_node));
    // Status 1 stands for a record that was prepared but not sent. The clock stands still during
    // the passes, so no Basic repeat mixes in and the single message is the repeated hand-over.
    entry()->dev_if.send_status = 1;
    for (int i = 0; i < 100; i++)
        kora_gw_host_join_supervisor();
    m = msgs();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ((uint32_t)HOST_MSG_DEV_BIND, m[0].id);
    entry()->dev_if.send_status = 1;
    // Sets the pass counter to its limit directly, which saves running 500 passes. The next pass
    // gives up, removes the entry and has the device deleted from the network.
    entry()->dev_if.reserved1072 = 500;
    kora_gw_host_join_supervisor();
    EXPECT_EQ(0, kora_gw_host_join_table_count());
    EXPECT_EQ(std::vector<std::string>{std::string(k_id) + ":" + std::to_string(k_node)}, g_deleted);
}

TEST_F(HostJoin, RejoinReReadOnlyEndsWithoutANewRecord)
{
    // Listing the id beforehand makes the difference: the same Basic answer that hands over a kit
    // product elsewhere ends the interview here, and it removes both the table entry and the list
    // entry.
    ASSERT_EQ(0, kora_gw_host_rejoin_add(k_id));
    ASSERT_EQ(0, kora_gw_host_join_rejoin_handle(k_eui, k_node));
    ASSERT_EQ(1u, g_frames.size());
    answer(0x0000, basic_answer("_QXST10_QX1234AB", "QX1234AB", 1));
    EXPECT_EQ(0, kora_gw_host_join_table_count());
    EXPECT_EQ(0, kora_gw_host_rejoin_find(k_id));
    EXPECT_TRUE(msgs().empty());
    EXPECT_TRUE(g_std_proc.empty());
}

// Through the host's report slots: the announce of a known device (double join, slot 17) starts
// its interview again; after the rejoin hook (slot 11) listed it, the announce re-reads only the
// Basic attributes and the gateway side gets no new join record.
TEST_F(HostJoin, AnnounceAfterTheRejoinHookReReadsOnlyBasic)
{
    KORA_GW_HOST_CORE_HOOKS_S h{};
    kora_gw_host_join_core_hooks_fill(&h);
    kora_gw_host_set_core_hooks(&h);
    kora_gw_host_proc_init();
    kora_gw_host_link_core_heard_for_test(); // the test reads the gateway port itself
    // Read after the host has been initialised with the hooks in place, so that the slots lead
    // into the interview.
    const ZG_HOST_REPORT_CBS_S *cbs = pal_zigbee_host_get_report_cbs();
    // The slots are untyped, so each one has to be cast to the exact signature of its event; a
    // wrong cast would compile and fail only when called.
    auto announce = (int (*)(const uint8_t *, uint16_t))cbs->slot[17];
    auto rejoin = (int (*)(const uint8_t *))cbs->slot[11];
    ASSERT_TRUE(announce && rejoin);

    g_frames.clear();
    EXPECT_EQ(1, announce(k_eui, k_node));
    ASSERT_EQ(1u, g_frames.size());
    EXPECT_EQ("04 00 00 00 01 00 05 00 07 00 FE FF", g_frames[0].payload);
    ASSERT_EQ(1, kora_gw_host_join_table_count());
    // host_flag 0 marks a full interview and 1 a mere re-read. The frame sent is the same in both
    // cases, so only this flag tells them apart here.
    EXPECT_EQ(0, entry()->dev_if.host_flag) << "a full interview";
    // Ends the first interview, since the second announce must start from a device that has no
    // entry.
    h.join_table_clear();
    msgs();

    // Lists the id for the re-read and tells the gateway side at once. That message is taken out
    // here, so the later check for silence covers only the announce and its answer.
    EXPECT_EQ(0, rejoin(k_eui));
    std::vector<host_msg> got = msgs();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ((uint32_t)HOST_MSG_DEV_REJOIN, got[0].id);
    g_frames.clear();
    EXPECT_EQ(1, announce(k_eui, k_node));
    ASSERT_EQ(1u, g_frames.size());
    EXPECT_EQ(1, entry()->dev_if.host_flag);
    answer(0x0000, basic_answer("_QXST10_QX1234AB", "QX1234AB", 1));
    EXPECT_EQ(0, kora_gw_host_join_table_count());
    // The list entry is used up by one re-read; the next announce would start a full interview
    // again.
    EXPECT_EQ(0, kora_gw_host_rejoin_find(k_id));
    EXPECT_TRUE(msgs().empty());
    // Takes the hooks out and initialises the host again, so that the tests after this one run on
    // slots without them.
    kora_gw_host_set_core_hooks(nullptr);
    kora_gw_host_proc_init();
    kora_gw_host_link_core_heard_for_test(); // the test reads the gateway port itself
}

TEST_F(HostJoin, CoreHooksServeTheHostsLookups)
{
    KORA_GW_HOST_CORE_HOOKS_S h{};
    kora_gw_host_join_core_hooks_fill(&h);
    ASSERT_EQ(0, kora_z3_FastDevJoinCb_handle(k_eui, k_node));
    EXPECT_EQ(k_node, h.join_table_node_id(k_id));
    // 0xFFFF stands for no such device in the table, whereas the reverse lookup by node id reports
    // a miss with -1.
    EXPECT_EQ(0xFFFF, h.join_table_node_id("00124b0000000009"));
    char id[36];
    ASSERT_EQ(0, h.join_table_dev_id(k_node, id, sizeof(id)));
    EXPECT_STREQ(k_id, id);
    EXPECT_EQ(-1, h.join_table_dev_id(0x7777, id, sizeof(id)));
    h.join_table_clear();
    EXPECT_EQ(0, kora_gw_host_join_table_count());

    // Registered with the host, its report slots carry the host's events into the interview.
    kora_gw_host_set_core_hooks(&h);
    kora_gw_host_proc_init();
    kora_gw_host_link_core_heard_for_test(); // the test reads the gateway port itself
    const ZG_HOST_REPORT_CBS_S *cbs = pal_zigbee_host_get_report_cbs();
    ASSERT_TRUE(cbs->slot[13] && cbs->slot[1] && cbs->slot[2] && cbs->slot[4]);
    g_frames.clear();
    ((int (*)(const uint8_t *, uint16_t))cbs->slot[13])(k_eui, k_node);
    ASSERT_EQ(1u, g_frames.size());
    EXPECT_EQ("04 00 00 00 01 00 05 00 07 00 FE FF", g_frames[0].payload);
    z3_zcl_msg m;
    memset(&m, 0, sizeof(m)); // the frame's EUI-64 unknown to the device table: found by node id
    m.node_id = k_node;
    m.cmd_id = 0x01;
    std::vector<uint8_t> p = unhex(basic_answer("Acme", "M1", 1));
    ((int (*)(z3_zcl_msg *, uint16_t, const uint8_t *, uint16_t))cbs->slot[2])(&m, 0x0000, p.data(),
                                                                             (uint16_t)p.size());
    // The complete Basic answer through slot 2 moves the interview on, which proves that the entry
    // was found although the frame has no EUI-64.
    EXPECT_EQ((uint32_t)Z3_JOIN_ST_FFC0, entry()->dev_if.dev_status);
    ((int (*)(const uint8_t *, int))cbs->slot[1])(k_eui, 0);
    // Slot 1 with 0 is the device's own leave, so the entry goes and two messages follow: first
    // the notice that it is gone, then its leave report.
    EXPECT_EQ(0, kora_gw_host_join_table_count());
    std::vector<host_msg> got = msgs();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ((uint32_t)HOST_MSG_USER_DEV_LEAVE, got[0].id);
    EXPECT_EQ((uint32_t)HOST_MSG_DEV_LEAVE, got[1].id);
    kora_gw_host_set_core_hooks(nullptr);
    kora_gw_host_proc_init();
    kora_gw_host_link_core_heard_for_test(); // the test reads the gateway port itself
}

} // namespace
