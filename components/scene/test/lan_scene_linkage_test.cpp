// LAN scene linkage between two gateway processes over the LAN RPC in a network namespace: actions
// forwarded by the master and run on the node with source 6, the node's DP reports at the master,
// refusals of wrong keys and kinds, the executor hooks' own-gateway test, and the cloud fallback
// of undeliverable messages at the second attempt on the driven clock.
#include "lan_scene_linkage.h"
#include "lan_linkage_outbox.h"
#include "scene_linkage_rule_parse.h"
#include "scene_linkage_rule_sync.h"
#include "scene_linkage_storage.h"
#include "rcd_db.h"
#include "kora_ws_db_kv.h"

#include "gw_base.h"
#include "lan_cluster_base.h"
#include "lan_cluster_master_core.h"
#include "lan_dev_base.h"
#include "lan_dp_report.h"
#include "lan_scene_remote.h"
#include "cluster_keys_fixture.h"
#include "lan_peer_util.h"
#include "lan_pro_cntl.h"
#include "lan_rpc.h"
#include "lan_msg_reliable_trans.h"
#include "lan_simple_mq.h"
#include "pal_sw_timer.h"
#include "mqc_ng.h"
#include "nw_status_fixture.h"
#include "pal_log.h"
#include "pal_system.h"
#include "sched_test_util.h"
#include "smart_frame.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {


// The node: every DP command it is given is told to the master ("seen") and then reported back
// to the master as a DP report of device A.
int node_send_cmd(sf_dp_cmd_desc *desc)
{
    char *t = cJSON_PrintUnformatted(desc->cmd_js);
    std::string s = "src=" + std::to_string(desc->cmd_tp) + " " + (t ? t : "");
    cJSON_free(t);
    cJSON_Delete(desc->cmd_js);
    lan_peer::send(lan_peer::MASTER, "seen", s.c_str());
    scene_linkage_lan_dp_cmd_send("A", "{\"1\":true}", 0);
    return 0;
}
void node_role(uint16_t node_port, uint16_t master_port)
{
    if (lan_peer::start_node(node_port, master_port) != 0)
        _exit(3);
    if (lan_scene_linkage_init(lan_peer::NODE) != 0)
        _exit(4);
    gw_dp_cmd_ops ops{node_send_cmd, nullptr};
    gw_base_set_dp_cmd_ops(&ops);
    lan_peer::send(lan_peer::MASTER, "hello", "up");
    lan_peer::serve(3000);
}
struct RoleReg {
    RoleReg() { lan_peer::run_child_role("linkage_node", node_role); }
} g_role;

// Written by the LAN RPC's receive thread, read by the test.
std::mutex g_seen_mu;
std::vector<std::string> g_seen;
std::atomic<int> g_hello{0};
int seen_cb(const char *sender, uint32_t, const char *text, void *)
{
    std::lock_guard<std::mutex> l(g_seen_mu);
    g_seen.push_back(std::string(sender) + "|" + text);
    return 0;
}
std::vector<std::string> seen()
{
    std::lock_guard<std::mutex> l(g_seen_mu);
    return g_seen;
}
int hello_cb(const char *sender, uint32_t, const char *, void *)
{
    g_hello += !strcmp(sender, lan_peer::NODE);
    return 0;
}

// Waits until the predicate holds, at most 8 s.
template <class F> void poll_until(F f)
{
    lan_peer::wait_for(f);
}

std::atomic<uint64_t> g_now{0};
uint64_t fake_clock()
{
    return g_now.load();
}

class LanSceneLinkage : public ::testing::Test {
protected:
    void SetUp() override
    {
        LAN_PEER_REQUIRE_NETNS();
        g_now = 5000000;
        uni_time_set_ms_clock(fake_clock);
        sched_test::LogCapture::get().clear();
        g_seen.clear();
        g_hello = 0;
    }
    void TearDown() override
    {
        lan_scene_linkage_deinit();
        lan_msg_reli_trans_deinit();
        lan_rpc_deinit();
        lan_cluster_base_reset();
        uni_time_set_ms_clock(nullptr);
    }
    void start(uint16_t *mport, uint16_t *nport, const uint8_t *node_key)
    {
        *mport = lan_peer::free_port(49608);
        *nport = lan_peer::free_port(*mport + 1);
        ASSERT_TRUE(*mport && *nport);
        lan_peer::start_master(*mport, *nport, node_key);
        ASSERT_EQ(0, lan_peer::on("seen", seen_cb));
        ASSERT_EQ(0, lan_peer::on("hello", hello_cb));
        ASSERT_EQ(0, lan_scene_linkage_init(lan_peer::MASTER));
    }
    bool logged(const std::string &s) { return sched_test::LogCapture::get().contains(s); }
};

TEST_F(LanSceneLinkage, ForwardedDpCommandRunsOnTheNodeAndItsReportReachesTheMaster)
{
    uint16_t mport, nport;
    start(&mport, &nport, lan_peer::NODE_KEY);
    lan_peer::Child child("linkage_node", nport, mport);
    poll_until([] { return g_hello > 0; });
    ASSERT_EQ(1, g_hello);

    int local = -1;
    ASSERT_EQ(0, __lan_action_set_execute(lan_peer::NODE, "{\"cid\":\"B\",\"dps\":{\"1\":true}}", 0, &local));
    EXPECT_EQ(0, local);
    poll_until([this] { return !seen().empty() && logged("lan dp report of A from gwN"); });
    ASSERT_EQ(1u, seen().size());
    EXPECT_EQ("gwN|src=6 {\"cid\":\"B\",\"dps\":{\"1\":true}}", seen()[0]);
    EXPECT_TRUE(logged("lan dp report of A from gwN: {\"1\":true}"));
    EXPECT_TRUE(logged("recv rpc name=[LAN_DP_REPORT]"));
    // The master's message was acknowledged: nothing waits for a resend.
    EXPECT_TRUE(lan_peer::wait_for([this] { return logged("__send_async_cb. id[gwN] seq:1 OK"); }));

    // With a wrong key on record for the node, the master's message is refused by the node (its
    // HMAC does not match the node's session key): the command does not run, no report comes and
    // the message waits unanswered.
    uint8_t wrong[16];
    memcpy(wrong, lan_peer::NODE_KEY, 16);
    wrong[0] ^= 1;
    ASSERT_EQ(0, lan_rpc_node_key_set(lan_peer::NODE, wrong));
    sched_test::LogCapture::get().clear();
    {
        std::lock_guard<std::mutex> l(g_seen_mu);
        g_seen.clear();
    }
    ASSERT_EQ(0, __lan_action_set_execute(lan_peer::NODE, "{\"cid\":\"B\",\"dps\":{\"1\":false}}", 1, &local));
    pal_system_sleep(1500);
    EXPECT_TRUE(seen().empty());
    EXPECT_FALSE(logged("lan dp report of A"));
    EXPECT_FALSE(logged("__send_async_cb. id[gwN] seq:2 OK"));
    ASSERT_EQ(0, lan_rpc_node_key_set(lan_peer::NODE, lan_peer::NODE_KEY));
    EXPECT_EQ(0, child.wait_exit());
}

TEST_F(LanSceneLinkage, OwnGatewayRunsLocallyByExactId)
{
    uint16_t mport, nport;
    start(&mport, &nport, lan_peer::NODE_KEY);
    int local = -1;
    EXPECT_EQ(0, __lan_action_set_execute("gwM", "{}", 0, &local));
    EXPECT_EQ(1, local);
    EXPECT_EQ(-2, __lan_action_set_execute("gwM", nullptr, 0, &local));
    action a;
    memset(&a, 0, sizeof(a));
    char gw[] = "GWM";
    a.parentDevId = gw;
    strcpy(a.rule_id, "R1");
    ASSERT_EQ(0, lan_msg_add_peer_node("GWM"));
    EXPECT_EQ(0, __lan_action_rule_trigger_execute(&a, &local));
    EXPECT_EQ(0, local); // case matters: forwarded
    EXPECT_EQ(-2, __lan_action_toggle_execute(nullptr, &local));
}

// A LAN_LINKAGE message is only taken from the master: the same text sent by a known node is
// answered but not run, and a LAN_DP_REPORT is only taken by a master.
TEST_F(LanSceneLinkage, KindsAreCheckedAgainstTheAuthenticatedSender)
{
    uint16_t mport, nport;
    start(&mport, &nport, lan_peer::NODE_KEY);
    gw_dp_cmd_ops ops{[](sf_dp_cmd_desc *d) {
                          cJSON_Delete(d->cmd_js);
                          std::lock_guard<std::mutex> l(g_seen_mu);
                          g_seen.push_back("ran");
                          return 0;
                      },
                      nullptr};
    gw_base_set_dp_cmd_ops(&ops);
    // A raw peer at the node's address, with the node's key.
    auto send = [&](const char *method, int seq, const char *msg) {
        lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, method, msg, seq, lan_peer::NODE_KEY);
    };
    send("LAN_LINKAGE", 1, "{\"dp_cmd\":{\"cid\":\"B\",\"dps\":{\"1\":true}}}");
    EXPECT_TRUE(lan_peer::wait_for([this] { return logged("recv rpc but omit"); }));
    EXPECT_TRUE(seen().empty());
    send("LAN_DP_REPORT", 2, "{\"dps\":{\"1\":true},\"cid\":\"A\",\"query\":false}");
    EXPECT_TRUE(lan_peer::wait_for([this] { return logged("lan dp report of A from gwN"); }));
    // A repeat of the same sequence number is dropped.
    sched_test::LogCapture::get().clear();
    send("LAN_DP_REPORT", 2, "{\"dps\":{\"1\":true},\"cid\":\"A\",\"query\":false}");
    EXPECT_TRUE(lan_peer::wait_for([this] { return logged("msg from normal node already handled"); }));
    EXPECT_FALSE(logged("lan dp report of A"));
    // After a key exchange with the node (its receive sequence back at 0) it numbers from 1 again
    // and is heard.
    ASSERT_EQ(0, lan_msg_set_recv_seq(lan_peer::NODE, 0));
    send("LAN_DP_REPORT", 1, "{\"dps\":{\"1\":true},\"cid\":\"A\",\"query\":false}");
    EXPECT_TRUE(lan_peer::wait_for([this] { return logged("lan dp report of A from gwN"); }));
    sched_test::LogCapture::get().clear();
    // As a normal node this gateway no longer takes DP reports (nor frames from anyone but its
    // master).
    lan_cluster_node other = lan_peer::node_rec("gwOther", 0x7F000005, 1000);
    lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &other);
    send("LAN_DP_REPORT", 3, "{\"dps\":{\"1\":true},\"cid\":\"A\",\"query\":false}");
    pal_system_sleep(500);
    EXPECT_FALSE(logged("lan dp report of A"));
}

const char *REMOTE = "gwX";
const char *REMOTE_KEY = "0123456789abcdef";
// Written by the fallback on the messaging layer's answer thread.
std::mutex g_pubs_mu;
std::vector<std::string> g_pubs;
std::vector<std::string> g_frames;
int capture(const uint8_t *data, uint32_t len, const char *topic, uint8_t, uint32_t)
{
    std::lock_guard<std::mutex> l(g_pubs_mu);
    g_pubs.push_back(topic);
    g_frames.push_back(std::string((const char *)data, len));
    return 0;
}
size_t n_pubs()
{
    std::lock_guard<std::mutex> l(g_pubs_mu);
    return g_pubs.size();
}
void clear_pubs()
{
    std::lock_guard<std::mutex> l(g_pubs_mu);
    g_pubs.clear();
    g_frames.clear();
}

// Moves the driven clock a second at a time (waking the timer thread) until pred holds, or text is
// logged; the sender then has its moment to send again.
bool advance_until_true(const std::function<bool()> &pred)
{
    static TIMER_ID waker = nullptr;
    if (!waker)
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker);
    for (int i = 0; i < 20; i++) {
        if (lan_peer::wait_for(pred, 300))
            return true;
        g_now += 1000;
        sys_start_timer(waker, 1, TIMER_ONCE);
    }
    return false;
}

bool advance_until(const std::string &text)
{
    return advance_until_true([&] { return sched_test::LogCapture::get().contains(text); });
}

// The protocol number of a captured frame as the other gateway opens it with its key (the local
// cloud's codec), or -1.
int frame_protocol(const std::string &frame)
{
    static fx::TempDir dir;
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : frame) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    std::string path = dir / "frame.json";
    fx::write_file(path, "{\"ver\":\"2.3\",\"key\":\"" + std::string(REMOTE_KEY) + "\",\"hex\":\"" + h + "\"}");
    std::string out;
    if (fx::sh(fx::python() + " " + fx::source_dir() + "/tools/cloud/codec.py unpack < " + path, &out) != 0)
        return -1;
    cJSON *j = cJSON_Parse(out.c_str());
    cJSON *body = cJSON_GetObjectItem(j, "body");
    cJSON *b = cJSON_IsString(body) ? cJSON_Parse(body->valuestring) : nullptr;
    cJSON *p = cJSON_GetObjectItem(b, "protocol");
    int proto = cJSON_IsNumber(p) ? p->valueint : -1;
    cJSON_Delete(b);
    cJSON_Delete(j);
    return proto;
}

// An unreachable node: its messages are retried on the driven clock, and at the second failed
// attempt scene and DP messages go through the cloud to "smart/mb/out/<id>"; toggle and dpStep
// never do, and nothing goes while the cloud is down.
std::mutex g_rsp_mu;
std::vector<std::string> g_rsps;
void on_rsp(const char *gw_id, const char *text)
{
    std::lock_guard<std::mutex> l(g_rsp_mu);
    g_rsps.push_back(std::string(gw_id) + "|" + text);
}
std::vector<std::string> rsps()
{
    std::lock_guard<std::mutex> l(g_rsp_mu);
    return g_rsps;
}

// The answers of the master's LAN DP queries reach the function the DP synchronisation gave the
// linkage (set before the cluster's query module starts, as at the gateway's start), with the
// authenticated sender; a null hook stops them.
TEST_F(LanSceneLinkage, DpQueryAnswersReachTheDpSyncsFunction)
{
    uint16_t mport, nport;
    ASSERT_EQ(0, lan_linkage_dp_sync_rsp_hook_set(on_rsp));
    start(&mport, &nport, lan_peer::NODE_KEY);
    ASSERT_EQ(0, lan_dev_dp_report_mod_init());
    const char *answer = "{\"dps\":{\"1\":true},\"cid\":\"0011\"}";
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT_RSP", answer, 1, lan_peer::NODE_KEY);
    ASSERT_TRUE(lan_peer::wait_for([] { return !rsps().empty(); }));
    EXPECT_EQ(std::vector<std::string>{std::string("gwN|") + answer}, rsps());
    lan_dp_report_rsp_hook_set(nullptr);
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT_RSP", answer, 2, lan_peer::NODE_KEY);
    const std::string second = "[LAN_DP_REPORT_RSP] param=[" + std::string(answer) + "] seq[2]";
    EXPECT_TRUE(lan_peer::wait_for([&] { return logged(second); }));
    pal_system_sleep(200);
    EXPECT_EQ(1u, rsps().size());
    lan_dp_report_deinit();
}

TEST_F(LanSceneLinkage, UndeliverableMessagesFallBackToTheCloudAtTheSecondAttempt)
{
    uint16_t mport, nport;
    start(&mport, &nport, lan_peer::NODE_KEY);
    rpc_node_info n;
    memset(&n, 0, sizeof(n));
    n.address = 0x7F000009; // nobody listens there
    strcpy(n.id, REMOTE);
    ASSERT_EQ(0, lan_rpc_node_update(&n));
    ASSERT_EQ(0, lan_rpc_node_key_set(REMOTE, lan_peer::NODE_KEY));
    ASSERT_EQ(0, fx::cluster_node_learn(REMOTE, REMOTE_KEY, "2.3"));
    lan_rpc_node_timeout_set(100000);
    mqc_custom_pub_set_sender(capture);
    fx::set_nw_status(2);

    struct Case {
        const char *name;
        int (*fn)(const action *a, int *local);
        size_t pubs;
        int protocol;
    } cases[] = {
        {"scene", __lan_action_rule_trigger_execute, 1, 403},
        {"group", __lan_action_group_execute, 1, 5},
        {"toggle", __lan_action_toggle_execute, 0, 0},
        {"dpStep", __lan_action_dpstep_execute, 0, 0},
    };
    char cmd[] = "{\"cid\":\"B\",\"dps\":{\"1\":true}}";
    char gw[] = "gwX";
    ASSERT_EQ(0, lan_msg_add_peer_node(REMOTE));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_pubs();
        sched_test::LogCapture::get().clear();
        // Each case starts with no failed answers behind it (ten in a row drop old messages).
        ASSERT_EQ(0, lan_msg_peer_node_clear_com_stat(REMOTE));
        action a;
        memset(&a, 0, sizeof(a));
        a.parentDevId = gw;
        a.cmd = cmd;
        strcpy(a.rule_id, "R1");
        strcpy(a.dev_id, "B");
        a.dp_id = 2;
        int local = -1;
        ASSERT_EQ(0, c.fn(&a, &local));
        ASSERT_EQ(0, local);
        ASSERT_TRUE(advance_until("lan_msg_resend cnt [1] gw_id [gwX]")); // first try failed
        EXPECT_EQ(0u, n_pubs());
        ASSERT_TRUE(advance_until("lan_msg_resend cnt [2] gw_id [gwX]")); // second: the fallback
        ASSERT_EQ(c.pubs, n_pubs());
        if (c.pubs) {
            std::lock_guard<std::mutex> l(g_pubs_mu);
            EXPECT_EQ("smart/mb/out/gwX", g_pubs[0]);
            EXPECT_EQ(c.protocol, frame_protocol(g_frames[0]));
        }
        ASSERT_TRUE(advance_until("discard msg to id [gwX]")); // given up after the fifth
        EXPECT_EQ(c.pubs, n_pubs()); // once only
    }
    // A plain DP command also falls back; while the cloud is down nothing does.
    clear_pubs();
    sched_test::LogCapture::get().clear();
    ASSERT_EQ(0, lan_msg_peer_node_clear_com_stat(REMOTE));
    int local;
    ASSERT_EQ(0, __lan_action_set_execute(REMOTE, cmd, 0, &local));
    ASSERT_TRUE(advance_until("lan_msg_resend cnt [2] gw_id [gwX]"));
    ASSERT_EQ(1u, n_pubs());
    {
        std::lock_guard<std::mutex> l(g_pubs_mu);
        EXPECT_EQ(5, frame_protocol(g_frames.back()));
    }
    ASSERT_TRUE(advance_until("discard msg to id [gwX]"));
    fx::set_nw_status(0);
    clear_pubs();
    sched_test::LogCapture::get().clear();
    ASSERT_EQ(0, lan_msg_peer_node_clear_com_stat(REMOTE));
    ASSERT_EQ(0, __lan_action_set_execute(REMOTE, cmd, 0, &local));
    ASSERT_TRUE(advance_until("discard msg to id [gwX]"));
    EXPECT_EQ(0u, n_pubs());
    EXPECT_TRUE(logged("mqc not con"));
    mqc_custom_pub_set_sender(nullptr);
}

// A report the master ran whose answers were lost comes back from the member, once the master
// keyed it anew, under the new key with the report id it had: it is not run again. The same values
// under another id are a new report (a DP reported on every event, a member started again), and a
// report without an id always runs.
TEST_F(LanSceneLinkage, AReportRunOnceIsNotRunAgainWhenItComesBackUnderANewKey)
{
    uint16_t mport, nport;
    start(&mport, &nport, lan_peer::NODE_KEY);
    auto rep = [](const char *dps, const char *rid) {
        std::string s = std::string("{\"dps\":") + dps + ",\"cid\":\"door\",\"query\":false";
        return rid ? s + ",\"rid\":\"" + rid + "\"}" : s + "}";
    };
    auto reports = [] { return sched_test::LogCapture::get().count("lan dp report of door from gwN"); };
    auto repeats = [] { return sched_test::LogCapture::get().count("dp report of door from gwN run already"); };
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT", rep("{\"101\":true}", "5a5a5a5a-1"), 1,
                     lan_peer::NODE_KEY);
    ASSERT_TRUE(lan_peer::wait_for([&] { return reports() == 1; }));
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT", rep("{\"101\":true}", "5a5a5a5a-2"), 2,
                     lan_peer::NODE_KEY);
    ASSERT_TRUE(lan_peer::wait_for([&] { return reports() == 2; }));
    EXPECT_EQ(0, repeats());
    // The node keyed anew (its receive sequence starts over) sends what it could not confirm.
    uint8_t k2[16];
    memcpy(k2, lan_peer::NODE_KEY, 16);
    k2[5] ^= 0x5A;
    ASSERT_EQ(0, lan_rpc_node_key_set(lan_peer::NODE, k2));
    ASSERT_EQ(0, lan_msg_set_recv_seq(lan_peer::NODE, 0));
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT", rep("{\"101\":true}", "5a5a5a5a-2"), 1, k2);
    ASSERT_TRUE(lan_peer::wait_for([&] { return repeats() == 1; }));
    // The node started again: the same values under its new ids run, as do reports without an id.
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT", rep("{\"101\":true}", "0badcafe-1"), 2, k2);
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT", rep("{\"101\":true}", nullptr), 3, k2);
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT", rep("{\"101\":true}", nullptr), 4, k2);
    ASSERT_TRUE(lan_peer::wait_for([&] { return reports() == 6; }));
    pal_system_sleep(200);
    EXPECT_EQ(1, repeats());
}

// A member's report whose five tries find no master (it died, or a restarted master's process
// omits what comes from a gateway it does not follow) is kept, with a warning, not lost; it goes
// again with its report id to the next master once that one holds the key, and to this gateway's
// own rules when it becomes master.
TEST_F(LanSceneLinkage, AReportWhoseTriesFindNoMasterIsKeptForTheNextOne)
{
    ASSERT_EQ(0, lan_peer::start_node(0, 0)); // gwN at 127.0.0.2; gwM at 127.0.0.1 is silent
    ASSERT_EQ(0, lan_scene_linkage_init(lan_peer::NODE));
    auto kept = [] { return lan_outbox_count(LAN_OUTBOX_TO_MASTER, LAN_OUTBOX_KEPT); };
    ASSERT_EQ(0, scene_linkage_lan_dp_cmd_send("door", "{\"101\":true}", 0));
    ASSERT_TRUE(advance_until("discard msg to id [gwM]"));
    ASSERT_TRUE(lan_peer::wait_for([this] { return logged("dp report of door not confirmed by the master: kept"); }));
    EXPECT_TRUE(logged("dp report to the master gwM given up"));
    EXPECT_EQ(1, kept());
    const char *first = "normal_to_master:{\"dps\":{\"101\":true},\"cid\":\"door\",\"query\":false,\"rid\":\"";
    // The door closes meanwhile: kept behind the opening, both go, in order, the opening with the
    // report id it had.
    sched_test::LogCapture::get().clear();
    ASSERT_EQ(0, lan_msg_add_peer_node("gwQ"));
    lan_cluster_node q = lan_peer::node_rec("gwQ", lan_peer::MASTER_IP, 1000);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &q));
    ASSERT_TRUE(lan_peer::wait_for([&] { return logged(first); }));
    EXPECT_TRUE(logged("-1\"}")); // the first report of this start
    ASSERT_TRUE(advance_until("discard msg to id [gwQ]"));
    ASSERT_TRUE(lan_peer::wait_for([&] { return kept() == 1; }));
    // Until gwQ is keyed again its reports wait here.
    ASSERT_EQ(0, scene_linkage_lan_dp_cmd_send("door", "{\"101\":false}", 0));
    EXPECT_EQ(2, kept());
    sched_test::LogCapture::get().clear();
    lan_cluster_node self = lan_peer::node_rec(lan_peer::NODE, 0, 1000);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &self));
    ASSERT_TRUE(lan_peer::wait_for([this] { return logged("kept dp report of door to this gateway's rules"); }));
    EXPECT_EQ(2, sched_test::LogCapture::get().count("kept dp report of door to this gateway's rules"));
    EXPECT_TRUE(lan_peer::wait_for([] { return lan_outbox_count(0, 0) == 0; }));
}

// A master whose store holds no LAN rule (a gateway that was a member) keeps the reports it gets
// until its LAN rules are current, and asks for them at once (not at the routine update 60 s after
// its first role): once a load or a full update of them ended, the kept ones run, in order, and
// later ones at once. A gateway that takes the role anew fetches them again first.
TEST_F(LanSceneLinkage, ANewMasterWithoutRulesKeepsReportsUntilItsRulesAreFetched)
{
    rcd_db_uninit(); // an earlier case's cluster cache left its store open
    ws_db_uninit();
    fx::TempRoot root;
    mkdir(root.at("/data").c_str(), 0755);
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    ASSERT_EQ(0, rcd_db_init("/data"));
    ASSERT_EQ(0, scene_linkage_storage_init());
    uint16_t mport, nport;
    start(&mport, &nport, lan_peer::NODE_KEY);
    // No executor in this process: the rules handed to it are taken and dropped.
    scene_linkage_rule_sync_exe_ops ops = {
        [](scene_linkage *r, uint8_t) {
            scene_linkage_rule_free(r);
            return 0;
        },
        [](const char *, uint8_t) { return 0; },
        [](scene_linkage **rs, uint16_t n, uint8_t) {
            for (uint16_t i = 0; i < n; i++)
                scene_linkage_rule_free(rs[i]);
            pal_free(rs);
            return 0;
        },
        [](uint8_t) { return 0; }};
    scene_linkage_rule_sync_exe_ops_set(&ops);
    scene_linkage_set_init_sync_cloud(0);
    ASSERT_EQ(0, scene_linkage_rule_sync_init());
    const char *open_ = "{\"dps\":{\"101\":true},\"cid\":\"door\",\"query\":false}";
    const char *shut = "{\"dps\":{\"101\":false},\"cid\":\"door\",\"query\":false}";
    auto kept = [] { return sched_test::LogCapture::get().count("dp report of door from gwN kept until the LAN rules"); };
    auto ran = [] { return sched_test::LogCapture::get().count("dp report of door from gwN run, the LAN rules are current"); };
    auto live = [] { return sched_test::LogCapture::get().count("lan dp report of door from gwN:"); };
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT", open_, 1, lan_peer::NODE_KEY);
    ASSERT_TRUE(lan_peer::wait_for([&] { return kept() == 1; }));
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT", shut, 2, lan_peer::NODE_KEY);
    ASSERT_TRUE(lan_peer::wait_for([&] { return kept() == 2; }));
    EXPECT_EQ(0, ran());
    // The fetch they asked for (the cloud offline here: it loads what is stored, the rule the cloud
    // gave before) ends within seconds.
    ASSERT_EQ(0, scene_linkage_storage_rule_write(
                     1, "lr1",
                     R"({"id":"lr1","matchType":1,"conditions":[{"condType":1,"entityType":1,"trigger":2,"nodeId":"A","expr":[["$dp1","==",true]]}],"actions":[{"actionExecutor":"dpIssue","nodeId":"B","executorProperty":{"1":true}}]})"));
    ASSERT_TRUE(advance_until("dp report of door from gwN run, the LAN rules are current"));
    ASSERT_TRUE(lan_peer::wait_for([&] { return ran() == 2; }));
    EXPECT_EQ(1, scene_linkage_rule_sync_rules_current(1));
    // Later reports run at once.
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT", open_, 3, lan_peer::NODE_KEY);
    ASSERT_TRUE(lan_peer::wait_for([&] { return live() == 3; }));
    EXPECT_EQ(2, kept());
    // The role taken anew (as after a time as a member, whose LAN rules may lack those naming
    // gateways it did not know): the stored rules are parsed again, as master, at once, and fetched
    // again once its members have joined it (the election reports the member list); a report
    // waits for them.
    auto parses = [] { return sched_test::LogCapture::get().count("parse ruleID:lr1"); };
    int before = parses();
    lan_cluster_node self = lan_peer::node_rec(lan_peer::MASTER, 0, 1000);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NONE, &self));
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &self));
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT", shut, 4, lan_peer::NODE_KEY);
    ASSERT_TRUE(lan_peer::wait_for([&] { return kept() == 3; }));
    ASSERT_TRUE(lan_peer::wait_for([&] { return parses() > before; }));
    EXPECT_EQ(2, ran());
    EXPECT_FALSE(logged("the LAN rules are fetched now"));
    const char members[1][LAN_CLUSTER_ID_LEN + 1] = {"gwN"};
    lan_cluster_node_info_change(members, 1);
    EXPECT_TRUE(logged("the members joined this master: the LAN rules are fetched now"));
    ASSERT_TRUE(advance_until_true([&] { return ran() == 3; }));
    EXPECT_EQ(1, scene_linkage_rule_sync_rules_current(1));
    // Claimed again while master (every state change calls the hooks): nothing waits.
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &self));
    int kept_before = kept();
    lan_peer::inject(lan_peer::NODE_IP, lan_peer::MASTER_IP, "LAN_DP_REPORT", open_, 5, lan_peer::NODE_KEY);
    ASSERT_TRUE(lan_peer::wait_for([&] { return live() == 5; }));
    EXPECT_EQ(kept_before, kept());
    EXPECT_EQ(0, lan_outbox_count(0, 0));
    scene_linkage_rule_sync_deinit();
    scene_linkage_set_init_sync_cloud(1);
    scene_linkage_rule_sync_exe_ops_set(nullptr);
    scene_linkage_storage_deinit();
    rcd_db_uninit();
    ws_db_uninit();
}

// A master just elected runs a kept report before its members have joined it: an action for a
// gateway that is no messaging peer yet waits in reliable messaging's hold for that gateway, and
// goes, in order and once, when the gateway is a peer and keyed. What waits is bounded (32
// actions, 120 s each) and dropped, visibly, when this gateway is master no more.
TEST_F(LanSceneLinkage, AnActionForAGatewayNotYetAMemberWaitsUntilItJoins)
{
    uint16_t mport, nport;
    start(&mport, &nport, lan_peer::NODE_KEY);
    ASSERT_EQ(0, lan_msg_del_peer_node(lan_peer::NODE)); // gwN has not joined this master yet
    lan_peer::Child child("linkage_node", nport, mport);
    poll_until([] { return g_hello > 0; });
    ASSERT_EQ(1, g_hello);
    auto cmd = [](int n) { return "{\"cid\":\"B\",\"dps\":{\"" + std::to_string(n) + "\":true}}"; };
    int local = -1;
    ASSERT_EQ(0, __lan_action_set_execute(lan_peer::NODE, cmd(1).c_str(), 0, &local));
    ASSERT_EQ(0, __lan_action_set_execute(lan_peer::NODE, cmd(2).c_str(), 0, &local));
    EXPECT_EQ(0, local);
    EXPECT_EQ(1, lan_msg_peer_node_is_held(lan_peer::NODE));
    EXPECT_FALSE(logged("id gwN not exist"));
    pal_system_sleep(300);
    EXPECT_TRUE(seen().empty());
    // gwN joins and its exchange ends: the next action goes behind the two that waited.
    ASSERT_EQ(0, lan_msg_add_peer_node(lan_peer::NODE));
    ASSERT_EQ(0, __lan_action_set_execute(lan_peer::NODE, cmd(3).c_str(), 0, &local));
    ASSERT_EQ(0, lan_msg_peer_node_hold(lan_peer::NODE, 0));
    poll_until([] { return seen().size() == 3; });
    ASSERT_EQ(3u, seen().size());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ("gwN|src=6 " + cmd(i + 1), seen()[i]);

    // A gateway that never joins: the oldest of 33 is dropped at once, the rest after 120 s.
    sched_test::LogCapture::get().clear();
    for (int i = 0; i < 33; i++)
        ASSERT_EQ(0, __lan_action_set_execute("gwGone", cmd(i).c_str(), 0, &local));
    EXPECT_EQ(1, sched_test::LogCapture::get().count("to id [gwGone] dropped"));
    static TIMER_ID waker = nullptr;
    if (!waker)
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker);
    auto dropped = [] { return sched_test::LogCapture::get().count("to id [gwGone] dropped"); };
    for (int i = 0; i < 30 && dropped() < 33; i++) {
        g_now += 5000;
        sys_start_timer(waker, 1, TIMER_ONCE);
        lan_peer::wait_for([&] { return dropped() == 33; }, 200);
    }
    EXPECT_EQ(33, dropped());
    EXPECT_EQ(0, lan_msg_peer_node_is_held("gwGone"));
    // Master no more: what waits is dropped.
    ASSERT_EQ(0, __lan_action_set_execute("gwGone", cmd(1).c_str(), 0, &local));
    lan_cluster_node other = lan_peer::node_rec("gwOther", 0x7F000005, 1000);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &other));
    lan_dev_base_master_state_cb(LAN_CLUSTER_ROLE_NORMAL, &other);
    EXPECT_TRUE(lan_peer::wait_for([] { return sched_test::LogCapture::get().count("to id [gwGone] dropped") == 34; }));
    EXPECT_EQ(0, child.wait_exit());
}

TEST(LanSceneLinkageMsg, MergeAndLanCommands)
{
    const char *t[] = {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}", "{\"d\":4}"};
    char *out = nullptr;
    ASSERT_EQ(0, lan_linkage_msg_merge(t, 4, &out));
    EXPECT_STREQ("[{\"a\":1},{\"b\":2},{\"c\":3}]", out);
    pal_free(out);
    ASSERT_EQ(0, scene_linkage_lan_cmd_init());
    LAN_PRO_CNTL_CB c17 = lan_pro_cntl_find_cb(17), c19 = lan_pro_cntl_find_cb(19);
    ASSERT_TRUE(c17 && c19);
    const char *err = nullptr;
    EXPECT_EQ(-8, c17("not json", &err));
    EXPECT_STREQ("data format error", err);
    EXPECT_EQ(-8, c17("{\"gid\":\"1\"}", &err));
    err = nullptr;
    EXPECT_EQ(-8, c19("not json", &err));
    EXPECT_STREQ("data format error", err);
    EXPECT_EQ(-8, c19("{}", &err));
}

} // namespace
