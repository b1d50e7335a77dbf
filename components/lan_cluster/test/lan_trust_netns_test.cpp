// The LAN device base on a driven clock, in a network namespace of its own: the cluster sequence
// number kept across starts, the master role switched off and on, a start without a local key,
// and a normal gateway whose key exchange with its master never succeeds.
// Then trust and admission on the harness, in real time: gateways a < x < b, each a process in a
// namespace of its own on the bridge, the local cloud on the bridge with a and b in one home and x
// in another. The master b reports both, admits a, forbids x and exchanges keys with a alone;
// a's RPC key changes; b stores a's key 60 s after the change; with the cloud failing every report,
// a restarted a is admitted from the stored keys.
#include "lan_dev_base.h"
#include "lan_dp_report.h"
#include "cluster_cloud_util.h"
#include "lan_cluster_clock_util.h"
#include "gateway_identity_fixture.h"
#include "lan_link_fixture.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "gw_kv_db.h"
#include "json_rpc.h"
#include "kora_svc_lan.h"
#include "kora_ws_db_kv.h"
#include "lan_cluster_base.h"
#include "lan_cluster_master_core.h"
#include "lan_cluster_node.h"
#include "lan_dev_base_local_key.h"
#include "lan_dev_module_base.h"
#include "lan_key_exch.h"
#include "lan_master_dyn_enable.h"
#include "lan_frame.h"
#include "lan_net_svr.h"
#include "lan_rpc.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_sw_timer.h"
#include "rcd_db.h"
#include "pal_system.h"
#include "sched_test_util.h"
#include "test_fixtures.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {


std::mutex g_mu;
std::vector<std::string> g_adv; // "cap/seq" of every advertisement
int on_adv(void *data)
{
    cJSON *j = (cJSON *)data;
    std::lock_guard<std::mutex> l(g_mu);
    g_adv.push_back(std::to_string((int)cJSON_GetObjectItem(j, "lan_cap")->valuedouble) + "/" +
                    std::to_string((int)cJSON_GetObjectItem(j, "lan_seq")->valuedouble));
    return 0;
}
std::vector<std::string> adv()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_adv;
}

std::string stored_seq()
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(LAN_DEV_BASE_SEQ_ITEM, &d, &n) != 0 || !d)
        return "-";
    std::string s((const char *)d, strnlen((const char *)d, n));
    pal_free(d);
    return s;
}

void advance(uint64_t ms) { lcu::advance(ms, 60); }

// Returns once the "lan_dev" pool thread has run every message posted before the call.
std::atomic<int> g_fenced{0};
void fence_msg(GW_UNI_MSG_S *) { g_fenced = 1; }
void drain_module_thread()
{
    static uint16_t id = 0;
    GW_THREAD_POOL_HDL_S *thr = lan_dev_module_get_thread();
    ASSERT_NE(nullptr, thr);
    if (!id) {
        ASSERT_EQ(0, gw_thread_pool_reg_msgcb(thr, fence_msg, &id));
    }
    g_fenced = 0;
    ASSERT_EQ(0, gw_thread_pool_post_msg(thr, id, nullptr, 0));
    ASSERT_TRUE(fx::wait_for([] { return g_fenced.load() == 1; }, 2000));
}

fx::TempRoot *g_root;

class DevBase : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!fx::in_netns())
            return;
        kora_hal_log_init();
        g_root = new fx::TempRoot();
        mkdir(g_root->at("/data").c_str(), 0755);
        mkdir(g_root->at("/data/kv").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/kv/", nullptr));
        ASSERT_EQ(0, rcd_db_init("/data"));
        ASSERT_EQ(0, gw_kv_db_init());
        uni_time_init();
        uni_time_set_ms_clock(lcu::clock_ms);
        ASSERT_EQ(0, gw_thread_pool_init());
        ASSERT_EQ(0, qx_event_init());
        qx_subscribe_event("gw.lkg.nd.ch", "test", on_adv, SUBSCRIBE_TYPE_NORMAL);
    }
    void SetUp() override
    {
        FX_REQUIRE_NETNS();
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_adv.clear();
        }
    }
    void TearDown() override
    {
        stop();
        wd_common_delete("gw_ai");
    }
    static void stop()
    {
        lan_dev_base_reset();
        lan_cluster_master_core_reset();
        lan_rpc_deinit();
        lan_cluster_base_reset();
        lan_cluster_node_info_reset();
    }
    static lan_cluster_node own()
    {
        lan_cluster_node n = {};
        lan_dev_base_get_node(&n);
        return n;
    }
    // A master's record: its id and address, the capacity every test master has.
    static lan_cluster_node master_at(const char *id, uint32_t ip)
    {
        lan_cluster_node m = {};
        snprintf(m.id, sizeof(m.id), "%s", id);
        m.ip = ip;
        m.cap = 5035;
        return m;
    }
    // The gateway gwbase0001 at 10.77.0.2, its sequence number 0.
    static void as_gwbase()
    {
        kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link("10.77.0.2"));
        fx::GatewayIdentity ident;
        ident.dev_id = "gwbase0001";
        ident.lpv = "3.5";
        fx::set_gateway_identity(ident);
        ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"0", 2));
    }
    // A socket on the master's keep-alive port at 10.77.0.2 (*fd).
    static void keep_alive_port(int *fd)
    {
        *fd = kora_hal_net_socket_create(1);
        pal_net_set_reuse(*fd);
        ASSERT_EQ(0, pal_net_bind_addr(*fd, 0x0A4D0002, 6667));
    }
    // The text of the next keep-alive on fd within wait_ms, "" for none.
    static std::string next_keep_alive(int fd, int wait_ms)
    {
        while (pal_net_wait_readable(fd, wait_ms) == 1) {
            uint8_t buf[512];
            uint32_t a = 0;
            uint16_t port = 0;
            int n = kora_hal_net_recvfrom(fd, buf, sizeof(buf), &a, &port);
            uint8_t *text = nullptr;
            uint32_t len = 0;
            LAN_FRAME_RELEASE_CB release = nullptr;
            if (n <= 0 || gw_qx_lan_frame_unpack(buf, (uint32_t)n, &text, &len, &release) != 0)
                continue;
            std::string out((const char *)text, len);
            release(text);
            return out;
        }
        return "";
    }
    // The base of a gateway that holds its local key, its responder listening on the namespace's
    // address.
    static void start_with_responder()
    {
        char lckey[17] = "0123456789abcdef";
        wd_field_desc f = {"lckey", WD_FT_STRING, lckey, sizeof(lckey)};
        ASSERT_EQ(0, wd_fields_write("gw_ai", &f, 1));
        kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link("10.77.0.2"));
        ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
        ASSERT_TRUE(fx::wait_for([] { return lan_key_exch_nodeB_listening() == 1; }, 2000));
    }
};

TEST_F(DevBase, SequenceNumberIsKeptAcrossStartsAndBumpedByTen)
{
    wd_common_delete(LAN_DEV_BASE_SEQ_ITEM);
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(0u, own().lan_seq);
    EXPECT_EQ("1", stored_seq());
    EXPECT_EQ(5035, own().cap);
    EXPECT_EQ(std::vector<std::string>{"5035/0"}, adv());
    EXPECT_EQ(0, lan_dev_base_init("gwbase0001")); // once
    EXPECT_EQ(0, lan_dev_base_is_known("gwbase0001"));
    EXPECT_EQ(-6, lan_dev_base_is_known("other"));
    stop();

    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(1u, own().lan_seq);
    EXPECT_EQ("2", stored_seq());
    stop();

    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"250", 4));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(250u, own().lan_seq);
    EXPECT_EQ("251", stored_seq());
    lan_dev_base_bump_seq();
    EXPECT_EQ(4u, own().lan_seq);
    stop();

    // A text that is no number counts as 0; 255 stored wraps to "0".
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"x", 2));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(0u, own().lan_seq);
    stop();
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"255", 4));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(255u, own().lan_seq);
    EXPECT_EQ("0", stored_seq());
}

TEST_F(DevBase, MasterRoleOffAdvertisesCapNinetyNineAndOnAgainTenMore)
{
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"20", 3));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    int off = 0, on = 1;
    qx_publish_event(LAN_MASTER_ENABLE_EVENT, &off);
    EXPECT_EQ(LAN_DEV_BASE_CAP_DISABLED, own().cap);
    EXPECT_EQ(0, lan_dev_base_get_enable());
    EXPECT_EQ(0, lan_dev_base_can_be_master());
    qx_publish_event(LAN_MASTER_ENABLE_EVENT, &off); // already in force: nothing advertised
    qx_publish_event(LAN_MASTER_ENABLE_EVENT, &on);
    EXPECT_EQ(5035, own().cap);
    EXPECT_EQ(1, lan_dev_base_can_be_master());
    EXPECT_EQ((std::vector<std::string>{"5035/20", "99/20", "5035/30"}), adv());
}

TEST_F(DevBase, NoLocalKeyStartsWithoutTheResponder)
{
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(0, lan_key_exch_nodeB_listening());
    EXPECT_EQ(0, lan_dev_base_cluster_is_alive()); // no role yet
}

// A LAN RPC call of the master's from the namespace's address to this gateway's "ping" under
// the key given (hex): the peer's line.
std::string rpc_call(const std::string &key_hex)
{
    std::string out;
    fx::sh(fx::python() + " " + fx::source_dir() + "/tools/lan_peer/rpc_peer.py call --bind 10.77.0.2:6700 --to " +
               "10.77.0.2:6608 --key " + key_hex + " --method ping --timeout 1.5 2>&1",
           &out);
    return out;
}

void rpc_ping(jrpc_msg *, void *, jrpc_msg *answer) { jrpc_create_response(answer, 0); }

// The gateway's local key as its activation record keeps it.
void store_local_key(const std::string &local)
{
    char lckey[17];
    snprintf(lckey, sizeof lckey, "%s", local.c_str());
    wd_field_desc f = {"lckey", WD_FT_STRING, lckey, sizeof(lckey)};
    ASSERT_EQ(0, wd_fields_write("gw_ai", &f, 1));
}

// The gateway at 10.77.0.2 with its local key and sequence number 0, its port 6682 held by holder,
// its LAN RPC up with a "ping" method: what a start finds when another process holds the port.
void start_rpc_with_port_held(cgw::PortHolder &holder, const std::string &local)
{
    ASSERT_NO_FATAL_FAILURE(store_local_key(local));
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"0", 2));
    kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link("10.77.0.2"));
    ASSERT_TRUE(holder.start(LAN_KEY_EXCH_PORT));
    lan_rpc_params p = {1, nullptr, lan_cluster_base_get_rpc_info};
    ASSERT_EQ(0, lan_rpc_init(&p));
    ASSERT_EQ(0, kora_rpc_method_register("ping", rpc_ping, nullptr));
}

// (Before any case that starts the responder: once listening, it stays for the process.)
// A member whose port 6682 another process holds starts without its responder: its LAN RPC's
// session key is its local key, the key the master falls back to for it when its exchanges fail,
// so the master's call under that key is answered; it counts as keyed, and no key-exchange check
// asks the master for an exchange that cannot answer.
TEST_F(DevBase, AMemberWhosePortIsTakenUsesItsLocalKeyAndAsksForNoExchange)
{
    const std::string local = "0123456789abcdef";
    cgw::PortHolder holder;
    ASSERT_NO_FATAL_FAILURE(start_rpc_with_port_held(holder, local));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(0, lan_key_exch_nodeB_listening());
    // The test speaks for the master from the namespace's address.
    lan_cluster_node master = master_at("gwmaster", 0x0A4D0002);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &master));
    EXPECT_EQ(1, lan_dev_base_master_keyed());
    EXPECT_NE(std::string::npos, rpc_call(fx::hex_of(local)).find("\"result\"")) << "under the local key";
    advance(60 * 1000);
    advance(3600 * 1000);
    EXPECT_EQ(0u, own().lan_seq) << "a key-exchange check asked for an exchange";
}

// The master's side of an exchange with this gateway, from the namespace's address: the session
// key in hex, "" when it failed.
std::string initiate_exchange(const std::string &local)
{
    std::string out;
    if (fx::sh(fx::python() + " " + fx::source_dir() + "/tools/lan_peer/key_exch_peer.py initiate 10.77.0.2 " + local +
                   " 2>&1",
               &out) != 0) {
        ADD_FAILURE() << out;
        return "";
    }
    cJSON *j = cJSON_Parse(out.c_str());
    const char *k = j ? cJSON_GetStringValue(cJSON_GetObjectItem(j, "key")) : nullptr;
    std::string key = k ? k : "";
    cJSON_Delete(j);
    EXPECT_FALSE(key.empty()) << out;
    return key;
}

// One type-3 frame whose HMAC does not check, to port 6682 from the namespace's address (the
// master's): the responder fails that exchange and closes.
void send_stray_frame()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(LAN_KEY_EXCH_PORT);
    a.sin_addr.s_addr = htonl(0x0A4D0002);
    ASSERT_EQ(0, connect(fd, (sockaddr *)&a, sizeof a));
    uint8_t junk[62] = {0x55, 0xAA, 0x00, LAN_KEY_EXCH_RAND_A, 0, 0, 0, 50};
    junk[60] = 0xAA;
    junk[61] = 0x55;
    ASSERT_EQ((ssize_t)sizeof junk, send(fd, junk, sizeof junk, 0));
    char c;
    EXPECT_EQ(0, recv(fd, &c, 1, 0));
    close(fd);
}

bool answered(const std::string &line) { return line.find("\"result\"") != std::string::npos; }

// (Still before any case that starts the responder.) The port held at the start is tried again
// every 10 s, with one log line for the whole burst and no bind error a try; 10 s after it is freed
// the responder listens, the master is asked for an exchange at once (the keep-alive's sequence
// number changes), the local key serves until then, and the master's exchange keys the member.
TEST_F(DevBase, AMemberWhosePortWasTakenBindsItOnceFreedAndIsKeyed)
{
    sched_test::LogCapture &log = sched_test::LogCapture::get();
    const std::string local = "0123456789abcdef";
    cgw::PortHolder holder;
    ASSERT_NO_FATAL_FAILURE(start_rpc_with_port_held(holder, local));
    log.clear();
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    ASSERT_EQ(0, lan_key_exch_nodeB_listening());
    lan_cluster_node master = master_at("gwmaster", 0x0A4D0002);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &master));
    const int bind_errors = log.count("Failed to bind socket on port:6682");
    EXPECT_EQ(1, bind_errors);
    for (int i = 0; i < 4; i++)
        advance(10 * 1000);
    EXPECT_EQ(0, lan_key_exch_nodeB_listening());
    EXPECT_EQ(1, log.count("port 6682 still taken"));
    EXPECT_EQ(bind_errors, log.count("Failed to bind socket on port:6682"));
    EXPECT_EQ(0u, own().lan_seq);

    holder.stop();
    advance(10 * 1000);
    ASSERT_TRUE(fx::wait_for([] { return lan_key_exch_nodeB_listening() == 1; }, 2000));
    EXPECT_TRUE(log.contains("key exchange responder listening on port 6682 after 5 tries"));
    EXPECT_EQ(10u, own().lan_seq) << "an exchange asked for at once";
    EXPECT_EQ(1, lan_dev_base_master_keyed()) << "the local key on both ends until the exchange";
    EXPECT_TRUE(answered(rpc_call(fx::hex_of(local)))) << "under the local key";

    const std::string session = initiate_exchange(local);
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(fx::wait_for([] { return lan_dev_base_kx_ok() == 1; }, 3000));
    EXPECT_EQ(1, lan_dev_base_master_keyed());
    EXPECT_TRUE(answered(rpc_call(session))) << "under the session key";
    EXPECT_FALSE(answered(rpc_call(fx::hex_of(local)))) << "the local key after the exchange";
    advance(60 * 1000);
    EXPECT_EQ(10u, own().lan_seq) << "a check after the exchange";
}

TEST_F(DevBase, AMemberWithoutKeyExchangeBumpsAfterSixtyThenEightyToOneSixtyThenHourly)
{
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"0", 2));
    ASSERT_NO_FATAL_FAILURE(start_with_responder());
    lan_cluster_node master = master_at("gwmaster", 0x0A000002);
    lan_dev_base_state_cb(LAN_CLUSTER_ROLE_NORMAL, &master);
    const uint32_t steps_s[] = {60, 80, 100, 120, 140, 160, 3600, 3600};
    uint32_t seq = 0;
    for (uint32_t s : steps_s) {
        advance((uint64_t)(s - 1) * 1000);
        EXPECT_EQ(seq, own().lan_seq) << "early at step " << s;
        advance(1000);
        seq = (seq + 10) % 256;
        EXPECT_EQ(seq, own().lan_seq) << "step " << s;
    }
    // A successful exchange stops the checks.
    static const uint8_t key[16] = {1};
    lan_dev_base_kx_result_cb("", LAN_KEY_EXCH_KIND_DONE, 0, key, master.ip);
    EXPECT_EQ(1, lan_dev_base_kx_ok());
    advance(3600 * 1000);
    EXPECT_EQ(seq, own().lan_seq);
    // A failed one from another address bumps at once.
    lan_dev_base_kx_result_cb("", LAN_KEY_EXCH_KIND_DONE, -1, key, 0x0A000009);
    EXPECT_EQ(0, lan_dev_base_kx_ok());
    EXPECT_EQ((seq + 10) % 256, own().lan_seq);
}

// A member whose master went silent before any exchange (a master that died as it took the role)
// asks no one for one: its checks stop with the role, so no bump reaches the next master as a fast
// rejoin of a node it is admitting. Under the next master the checks start over.
TEST_F(DevBase, AMemberThatLosesItsMasterStopsTheKeyExchangeChecks)
{
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"0", 2));
    ASSERT_NO_FATAL_FAILURE(start_with_responder());
    lan_cluster_node dying = master_at("gwmaster7", 0x0A000007), next = master_at("gwmaster6", 0x0A000006), none = {};
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &dying));
    advance(30 * 1000);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NONE, &none)); // 40 s without it: master wait
    advance(200 * 1000);
    EXPECT_EQ(0u, own().lan_seq) << "a check ran without a master";
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &none)); // or it took the role itself
    advance(200 * 1000);
    EXPECT_EQ(0u, own().lan_seq) << "a check ran on the master";
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &next));
    advance(59 * 1000);
    EXPECT_EQ(0u, own().lan_seq);
    advance(1000);
    EXPECT_EQ(10u, own().lan_seq) << "the next master's first check";
}

// Whether the master can check this member's calls, through the exchanges and role changes that a
// restart of either and a failover bring; the hook follows each time it becomes so. A master that
// cannot check them yet and so does not answer is no reason for a bump.
std::atomic<int> g_keyed{0};
void on_keyed() { g_keyed++; }

TEST_F(DevBase, TheMasterIsKeyedOnlyOnceAnExchangeWithItEnded)
{
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"0", 2));
    ASSERT_NO_FATAL_FAILURE(start_with_responder());
    g_keyed = 0;
    lan_dev_base_reg_keyed_cb(on_keyed);
    static lan_cluster_node m = {}, m_again = {}, n = {}, none = {};
    snprintf(m.id, sizeof(m.id), "gwmaster3");
    m.ip = 0x0A000003;
    m.cap = 5035;
    m_again = m;
    m_again.lan_seq = m.lan_seq + 1; // a master started again comes with another sequence number
    snprintf(n.id, sizeof(n.id), "gwmaster2");
    n.ip = 0x0A000002;
    n.cap = 5035;
    static const uint8_t k1[16] = {1}, k2[16] = {2}, local[16] = {'0'};
    const uint32_t stray = 0x0A000032;
    struct Row {
        const char *what;
        std::function<void()> step;
        int keyed, hooks, bumps; // after the step: keyed or not, hook calls and bumps so far
    };
    auto kx = [](uint8_t kind, int err, const uint8_t *key, uint32_t ip) {
        return [=] { lan_dev_base_kx_result_cb("", kind, err, key, ip); };
    };
    auto role = [](uint8_t r, const lan_cluster_node *rec) {
        return [=] { ASSERT_EQ(0, lan_cluster_base_set_state(r, rec)); };
    };
    auto silent = [](const lan_cluster_node *rec) { return [=] { lan_dev_base_normal_com_err_cb(rec->id, -1); }; };
    const Row rows[] = {
        {"started, no role", [] {}, 0, 0, 0},
        {"a member of m (restarted: m holds an older key)", role(LAN_CLUSTER_ROLE_NORMAL, &m), 0, 0, 0},
        {"m does not answer what it cannot check", silent(&m), 0, 0, 0},
        {"m's exchange starts", kx(LAN_KEY_EXCH_KIND_DOING, 0, local, m.ip), 0, 0, 0},
        {"m's exchange ends", kx(LAN_KEY_EXCH_KIND_DONE, 0, k1, m.ip), 1, 1, 0},
        {"a stray frame from m's address fails: an exchange asked for", kx(LAN_KEY_EXCH_KIND_DONE, -15, local, m.ip), 1,
         2, 1},
        {"m exchanges again (the one asked for)", kx(LAN_KEY_EXCH_KIND_DOING, 0, local, m.ip), 0, 2, 1},
        {"and it ends", kx(LAN_KEY_EXCH_KIND_DONE, 0, k2, m.ip), 1, 3, 1},
        {"m stops answering under the agreed key", silent(&m), 1, 3, 2},
        {"m goes silent", role(LAN_CLUSTER_ROLE_NONE, &none), 0, 3, 2},
        {"m again within 20 s of the exchange", role(LAN_CLUSTER_ROLE_NORMAL, &m), 1, 4, 2},
        {"m goes silent again", role(LAN_CLUSTER_ROLE_NONE, &none), 0, 4, 2},
        {"m started again, later",
         [] {
             advance(30 * 1000);
             ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &m_again));
         },
         0, 4, 2},
        {"the started m does not answer yet", silent(&m), 0, 4, 2},
        {"a stray connection from elsewhere", kx(LAN_KEY_EXCH_KIND_DOING, 0, local, stray), 0, 4, 2},
        {"m's exchange after its node report", kx(LAN_KEY_EXCH_KIND_DONE, 0, k1, m.ip), 1, 5, 2},
        {"failover: n is the master", role(LAN_CLUSTER_ROLE_NORMAL, &n), 0, 5, 2},
        {"n's exchange fails: both on the local key", kx(LAN_KEY_EXCH_KIND_DONE, -20, local, n.ip), 1, 6, 3},
        {"n's next one succeeds", kx(LAN_KEY_EXCH_KIND_DONE, 0, k2, n.ip), 1, 7, 3},
        {"a failed one from the old master's address", kx(LAN_KEY_EXCH_KIND_DONE, -15, local, m.ip), 0, 7, 4},
        {"this gateway the master", role(LAN_CLUSTER_ROLE_MASTER, &none), 0, 7, 4},
    };
    for (const Row &r : rows) {
        r.step();
        EXPECT_EQ(r.keyed, lan_dev_base_master_keyed()) << r.what;
        EXPECT_EQ(r.hooks, g_keyed.load()) << r.what;
        EXPECT_EQ((uint32_t)(10 * r.bumps), own().lan_seq) << r.what;
    }
    lan_dev_base_reg_keyed_cb(nullptr);
    wd_common_delete("gw_ai");
}

// A gateway that becomes the member of a master it holds no key for sends its first keep-alive at
// once, the clock not moving: the master learns that this gateway follows it now and runs the
// exchange this gateway refused before (it had no master then) again, without waiting for the
// 60 s key-exchange check.
TEST_F(DevBase, ANewMemberSendsItsFirstKeepAliveAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(as_gwbase());
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(keep_alive_port(&fd));
    lan_cluster_node master = master_at("gwmaster", 0x0A4D0002);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &master));
    std::string ka = next_keep_alive(fd, 5000);
    ASSERT_FALSE(ka.empty()) << "no keep-alive";
    EXPECT_NE(std::string::npos, ka.find("\"gwId\":\"gwbase0001\""));
    EXPECT_EQ(0u, own().lan_seq); // no bump
    pal_net_close(fd);
}

TEST_F(DevBase, AnExchangeWithAnotherAddressThanTheMastersIsDroppedAtTheAddressCheck)
{
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"0", 2));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    lan_cluster_node master = master_at("gwmaster", 0x0A000002);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &master));
    static const uint8_t key[16] = {2};
    lan_dev_base_kx_result_cb("", LAN_KEY_EXCH_KIND_DONE, 0, key, 0x0A000007);
    ASSERT_EQ(1, lan_dev_base_kx_ok());
    advance(299 * 1000);
    EXPECT_EQ(1, lan_dev_base_kx_ok());
    EXPECT_EQ(0u, own().lan_seq);
    advance(1000);
    EXPECT_EQ(0, lan_dev_base_kx_ok());
    EXPECT_EQ(10u, own().lan_seq);
}

// A member whose key the master's address can no longer break: one stray type-3 frame to port 6682
// fails an exchange, and the session key agreed with the master stays; the master's call under it is
// answered. A master that fell back to the local key after a failure of its own is answered too,
// and from then on that key is the session key (until the exchange the member asks for ends, or
// 30 s: see the next case).
TEST_F(DevBase, AStrayKeyExchangeFrameFromTheMastersAddressKeepsTheSessionKey)
{
    const std::string local = "0123456789abcdef";
    store_local_key(local);
    kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link("10.77.0.2"));
    lan_rpc_params p = {1, nullptr, lan_cluster_base_get_rpc_info};
    ASSERT_EQ(0, lan_rpc_init(&p));
    ASSERT_EQ(0, kora_rpc_method_register("ping", rpc_ping, nullptr));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    ASSERT_TRUE(fx::wait_for([] { return lan_key_exch_nodeB_listening() == 1; }, 2000));
    // 10.77.0.2: the test speaks for the master from the namespace's address.
    lan_cluster_node master = master_at("gwmaster", 0x0A4D0002);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &master));

    std::string out;
    ASSERT_EQ(0, fx::sh(fx::python() + " " + fx::source_dir() + "/tools/lan_peer/key_exch_peer.py initiate 10.77.0.2 " +
                            local + " 2>&1",
                        &out))
        << out;
    cJSON *j = cJSON_Parse(out.c_str());
    ASSERT_NE(nullptr, j) << out;
    std::string session = cJSON_GetStringValue(cJSON_GetObjectItem(j, "key"));
    cJSON_Delete(j);
    ASSERT_TRUE(fx::wait_for([] { return lan_dev_base_kx_ok() == 1; }, 3000));
    EXPECT_NE(std::string::npos, rpc_call(session).find("\"result\"")) << "under the session key";

    // The stray frame: a type-3 head whose HMAC does not check.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(LAN_KEY_EXCH_PORT);
    a.sin_addr.s_addr = htonl(master.ip);
    ASSERT_EQ(0, connect(fd, (sockaddr *)&a, sizeof a));
    uint8_t junk[62] = {0x55, 0xAA, 0x00, LAN_KEY_EXCH_RAND_A, 0, 0, 0, 50};
    junk[60] = 0xAA;
    junk[61] = 0x55;
    ASSERT_EQ((ssize_t)sizeof junk, send(fd, junk, sizeof junk, 0));
    char c;
    EXPECT_EQ(0, recv(fd, &c, 1, 0)); // the responder ends that exchange and closes
    close(fd);
    EXPECT_EQ(1, lan_dev_base_kx_ok());
    EXPECT_NE(std::string::npos, rpc_call(session).find("\"result\"")) << "the session key after the stray frame";

    // The master failed an exchange of its own and uses the local key: answered, and that key
    // is the one in force from now on.
    EXPECT_NE(std::string::npos, rpc_call(fx::hex_of(local)).find("\"result\"")) << "under the local key";
    EXPECT_NE(std::string::npos, rpc_call(session).find("\"answer\": null")) << "the old key after the move";
    wd_common_delete("gw_ai");
}

// The hostile frame: one stray frame from the master's address asks the master for a fresh exchange
// at once (the sequence number changes) and opens the local key beside the session key only until
// an exchange ends, at most 30 s (the clock driven): a call under the local key in that window is
// taken, and refused again once it closes, the agreed key back in force. The exchange asked for
// closes it at once. Should that exchange fail as well, both ends take the local key, and the
// 60 s check asks for the next one.
TEST_F(DevBase, AStrayFrameOpensTheLocalKeyOnlyUntilTheExchangeItAsksForEndsAtMostThirtySeconds)
{
    const std::string local = "0123456789abcdef";
    store_local_key(local);
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"0", 2));
    kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link("10.77.0.2"));
    lan_rpc_params p = {1, nullptr, lan_cluster_base_get_rpc_info};
    ASSERT_EQ(0, lan_rpc_init(&p));
    ASSERT_EQ(0, kora_rpc_method_register("ping", rpc_ping, nullptr));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    ASSERT_TRUE(fx::wait_for([] { return lan_key_exch_nodeB_listening() == 1; }, 2000));
    lan_cluster_node master = master_at("gwmaster", 0x0A4D0002);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &master));
    const std::string s1 = initiate_exchange(local);
    ASSERT_TRUE(fx::wait_for([] { return lan_dev_base_kx_ok() == 1; }, 3000));
    const std::string lk = fx::hex_of(local);
    ASSERT_FALSE(answered(rpc_call(lk))) << "the local key before the frame";
    ASSERT_EQ(0u, own().lan_seq);

    // No exchange comes: the window ends after 30 s.
    ASSERT_NO_FATAL_FAILURE(send_stray_frame());
    EXPECT_EQ(10u, own().lan_seq) << "an exchange asked for at once";
    EXPECT_EQ(1, lan_dev_base_kx_ok());
    EXPECT_TRUE(answered(rpc_call(lk))) << "the local key in the window";
    advance(29 * 1000);
    EXPECT_TRUE(answered(rpc_call(lk))) << "29 s on";
    advance(1000);
    EXPECT_FALSE(answered(rpc_call(lk))) << "30 s on";
    EXPECT_TRUE(answered(rpc_call(s1))) << "the agreed key back in force";
    EXPECT_EQ(1, lan_dev_base_master_keyed());

    // The exchange asked for ends it at once.
    ASSERT_NO_FATAL_FAILURE(send_stray_frame());
    EXPECT_EQ(20u, own().lan_seq);
    const std::string s2 = initiate_exchange(local);
    ASSERT_TRUE(fx::wait_for([] { return lan_dev_base_kx_ok() == 1; }, 3000));
    EXPECT_FALSE(answered(rpc_call(lk))) << "after the exchange asked for";
    EXPECT_TRUE(answered(rpc_call(s2)));
    advance(30 * 1000);
    EXPECT_TRUE(answered(rpc_call(s2))) << "the window's end changes nothing after an exchange";

    // The exchange asked for fails too (a second frame): the local key on both ends, the check
    // asks again 60 s later.
    ASSERT_NO_FATAL_FAILURE(send_stray_frame());
    EXPECT_EQ(30u, own().lan_seq);
    ASSERT_NO_FATAL_FAILURE(send_stray_frame());
    EXPECT_EQ(0, lan_dev_base_kx_ok());
    EXPECT_TRUE(answered(rpc_call(lk))) << "both ends on the local key";
    advance(59 * 1000);
    EXPECT_EQ(30u, own().lan_seq);
    advance(1000);
    EXPECT_EQ(40u, own().lan_seq) << "the check asks for the next exchange";
    const std::string s3 = initiate_exchange(local);
    ASSERT_TRUE(fx::wait_for([] { return lan_dev_base_kx_ok() == 1; }, 3000));
    EXPECT_FALSE(answered(rpc_call(lk))) << "after the next exchange";
    wd_common_delete("gw_ai");
}

// The line to the master lost and back: a member that comes back to the same run of the master it
// was keyed with asks for an exchange at once (its keep-alive, sent at once, carries the changed
// sequence number); a master started again (another sequence number) or another master is
// admitting it and runs the exchange itself: no bump then, the first check 60 s later.
TEST_F(DevBase, AMemberBackWithTheMasterItWasKeyedWithAsksForAnExchangeAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(as_gwbase());
    ASSERT_NO_FATAL_FAILURE(start_with_responder());
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(keep_alive_port(&fd));
    // The lan_seq of the last keep-alive that reached the master's port within 2 s, -1 none.
    auto last_ka_seq = [fd]() {
        int seq = -1;
        for (std::string t; !(t = next_keep_alive(fd, seq < 0 ? 2000 : 200)).empty();) {
            cJSON *j = cJSON_Parse(t.c_str());
            const cJSON *v = cJSON_GetObjectItem(j, "lan_seq");
            if (cJSON_IsNumber(v))
                seq = (int)v->valuedouble;
            cJSON_Delete(j);
        }
        return seq;
    };
    static lan_cluster_node m = {}, m_again = {}, n = {}, none = {};
    snprintf(m.id, sizeof(m.id), "gwmaster");
    m.ip = 0x0A4D0002;
    m.cap = 5035;
    m.lan_seq = 40;
    m_again = m;
    m_again.lan_seq = 41;
    n = m;
    snprintf(n.id, sizeof(n.id), "gwmaster9");
    static const uint8_t k[16] = {7};
    auto keyed_by = [](const lan_cluster_node &by) {
        ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &by));
        lan_dev_base_kx_result_cb("", LAN_KEY_EXCH_KIND_DONE, 0, k, by.ip);
        ASSERT_EQ(1, lan_dev_base_master_keyed());
    };
    auto lost_then = [](const lan_cluster_node &back) {
        ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NONE, &none));
        advance(60 * 1000);
        ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &back));
    };
    auto drain = [fd]() {
        uint8_t buf[512];
        uint32_t a = 0;
        uint16_t port = 0;
        while (pal_net_wait_readable(fd, 0) == 1)
            kora_hal_net_recvfrom(fd, buf, sizeof(buf), &a, &port);
    };
    struct Row {
        const char *what;
        const lan_cluster_node *back;
        bool asks; // an exchange asked for at once, else at the first check 60 s later
    };
    const Row rows[] = {
        {"the same run of the master", &m, true},
        {"the master started again", &m_again, false},
        {"another master", &n, false},
    };
    ASSERT_NO_FATAL_FAILURE(keyed_by(m));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const uint32_t before = own().lan_seq;
        drain();
        ASSERT_NO_FATAL_FAILURE(lost_then(*r.back));
        const uint32_t at_once = r.asks ? (before + 10) % 256 : before;
        EXPECT_EQ(at_once, own().lan_seq);
        EXPECT_EQ((int)at_once, last_ka_seq()) << "the keep-alive sent at once";
        EXPECT_EQ(0, lan_dev_base_master_keyed()) << "until the exchange ends";
        if (!r.asks) {
            advance(60 * 1000);
            EXPECT_EQ((before + 10) % 256, own().lan_seq) << "the first check";
        }
        ASSERT_NO_FATAL_FAILURE(keyed_by(*r.back));
    }
    pal_net_close(fd);
    wd_common_delete("gw_ai");
}

// A member following another master than the one whose DP report list it holds reports everything
// (the old list is no list for the new master) and asks the new master for its list once keyed,
// not before, and once.
TEST_F(DevBase, AMemberFollowingANewMasterReportsEverythingAndAsksForItsListOnceKeyed)
{
    sched_test::LogCapture &log = sched_test::LogCapture::get();
    get_gw_cntl()->gw_if.abi = 1;
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"0", 2));
    ASSERT_NO_FATAL_FAILURE(start_with_responder());
    lan_cluster_node old_m = master_at("gwold", 0x0A000007), new_m = master_at("gwnew", 0x0A000006), none = {};
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &old_m));
    lan_dp_report_check_set_owner("gwold");
    ASSERT_EQ(0, lan_dp_report_check_set_list("d00"));
    lan_dp_report_check_set_result(0);
    EXPECT_EQ(1, lan_dp_report_subdev_need_report("d00"));
    EXPECT_EQ(0, lan_dp_report_subdev_need_report("d01"));
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NONE, &none));
    EXPECT_EQ(1, lan_dp_report_subdev_need_report("d01")) << "no master";
    log.clear();
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &new_m));
    EXPECT_EQ(1, lan_dp_report_subdev_need_report("d01")) << "the new master";
    pal_system_sleep(100);
    EXPECT_EQ(0, log.count("for the report list now")) << "before keyed";
    static const uint8_t k[16] = {5}, local[16] = {'0'};
    lan_dev_base_kx_result_cb("", LAN_KEY_EXCH_KIND_DONE, 0, k, new_m.ip);
    EXPECT_EQ(1, log.count("ask the new master gwnew for the report list now"));
    lan_dev_base_kx_result_cb("", LAN_KEY_EXCH_KIND_DONE, -15, local, new_m.ip); // keyed again
    EXPECT_EQ(1, log.count("for the report list now"));
    EXPECT_EQ(1, lan_dp_report_subdev_need_report("d01")) << "until the new list has come";
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &old_m));
    EXPECT_EQ(0, lan_dp_report_subdev_need_report("d01")) << "the old master's list again";
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NONE, &none)); // the sync's checks stop
    get_gw_cntl()->gw_if.abi = 0;
}

// The cloud's master flag (protocol 55) end to end: false is stored, advertises cap 99 and
// suspends the election, still so after a restart; true restores the capability 10 sequence
// numbers higher and resumes the election.
TEST_F(DevBase, TheCloudsMasterFlagSuspendsTheElectionAcrossARestartAndTrueRestoresIt)
{
    gw_cm_kv_s_delete(LAN_MASTER_ENABLE_ITEM);
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"40", 3));
    auto suspended = [] {
        lan_cluster_master_status st = {};
        lan_cluster_master_status_get(&st);
        return (int)st.suspended;
    };
    auto flag_stored = [] {
        uint8_t *d = nullptr;
        uint32_t n = 0;
        int r = gw_cm_kv_s_read(LAN_MASTER_ENABLE_ITEM, &d, &n);
        pal_free(d);
        return r == 0;
    };
    auto cloud = [](const char *text) {
        cJSON *m = cJSON_Parse(text);
        EXPECT_EQ(0, lan_master_dyn_enable_ng_cb(m));
        cJSON_Delete(m);
    };
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    ASSERT_EQ(0, lan_master_dyn_enable_module_init());
    EXPECT_EQ(0, suspended());
    cloud("{\"reqType\":\"gw_lan_master\",\"data\":{\"lan_master_enable\":false}}");
    EXPECT_TRUE(flag_stored());
    EXPECT_EQ(LAN_DEV_BASE_CAP_DISABLED, own().cap);
    drain_module_thread(); // the suspension runs on the module thread
    EXPECT_EQ(1, suspended());
    EXPECT_EQ("99/40", adv().back());

    stop();
    lan_dev_base_set_enable(1); // as in a new process
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    ASSERT_EQ(0, lan_master_dyn_enable_module_init());
    EXPECT_EQ(LAN_DEV_BASE_CAP_DISABLED, own().cap);
    drain_module_thread();
    EXPECT_EQ(1, suspended());
    const uint32_t seq = own().lan_seq;
    EXPECT_EQ("99/" + std::to_string(seq), adv().back());

    cloud("{\"reqType\":\"gw_lan_master\",\"data\":{\"lan_master_enable\":true}}");
    EXPECT_FALSE(flag_stored());
    EXPECT_EQ(5035, own().cap);
    EXPECT_EQ((seq + 10) % 256, own().lan_seq);
    drain_module_thread(); // the resume runs on the module thread
    EXPECT_EQ(0, suspended());
    EXPECT_EQ("5035/" + std::to_string((seq + 10) % 256), adv().back());
}

TEST_F(DevBase, AMasterIsAliveWithMembersAndNeverWithACheckTimeOfZero)
{
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    lan_cluster_node self = own();
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &self));
    EXPECT_EQ(0, lan_dev_base_cluster_is_alive());
    const char list[1][LAN_CLUSTER_ID_LEN + 1] = {"gwmember"};
    lan_cluster_node_info_change(list, 1);
    EXPECT_EQ(1, lan_dev_base_cluster_is_alive());
    lan_dev_base_set_check_alive_time(0);
    EXPECT_EQ(0, lan_dev_base_cluster_is_alive());
    lan_dev_base_set_check_alive_time(60);
    lan_cluster_node_info_change(nullptr, 0);
}

} // namespace

// ---- Trust and admission on the harness: the gateway process ----

namespace {

using cgw::say;

const char *const kEnv = "LAN_TRUST_GW";
const char *const kFilter = "LanTrustGateway.Role";

long long wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The lines of the node report, the election's admissions and the key exchange go to the test,
// with the wall-clock time the cloud's records also carry.
void trust_log(const char *text)
{
    static const char *const keep[] = {"lan_node_change list num", "report or ack error", "key_exch_connecting",
                                       "exch finish", "] acked", "not allow join", "key exch success"};
    for (const char *k : keep)
        if (strstr(text, k)) {
            std::string t(text);
            while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
                t.pop_back();
            say("log " + std::to_string(wall_ms()) + " " + t);
            return;
        }
}

void trust_node(const char *id, int st) { say(std::string("node ") + id + " " + std::to_string(st)); }

void ping(jrpc_msg *, void *, jrpc_msg *answer) { jrpc_create_response(answer, 0); }

std::atomic<int> g_kx_said{-1};
void pinged(jrpc_msg *answer, void *user)
{
    int kx = (int)(intptr_t)user;
    if (answer && g_kx_said.exchange(kx) != kx)
        say("ping answered kx=" + std::to_string(kx));
}

// The stored key table as "name:ok" (the member's own key) or "name:bad", by name; never the keys.
std::string stored_keys(const std::map<std::string, ccu::Member> &all)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (gw_cm_kv_s_read(LAN_CLUSTER_LK_ITEM, &d, &n) != 0 || !d)
        return "";
    cJSON *o = cJSON_Parse(std::string((const char *)d, strnlen((const char *)d, n)).c_str());
    pal_free(d);
    std::string out;
    for (const auto &m : all) {
        const cJSON *k = cJSON_GetObjectItem(o, m.second.dev_id.c_str());
        if (k)
            out += (out.empty() ? "" : ",") + m.first + (cJSON_IsString(k) && m.second.local_key == k->valuestring
                                                             ? ":ok" : ":bad");
    }
    cJSON_Delete(o);
    return out.empty() ? "-" : out;
}

[[noreturn]] void trust_gateway(const char *name, const char *ip)
{
    std::map<std::string, ccu::Member> all = ccu::read_members();
    const std::string me = ccu::member_base(name, ip, LOG_LEVEL_DEBUG, trust_log);
    lan_cluster_node_info_reg_node_cb(trust_node);
    if (lan_dev_base_module_init(me.c_str()) != 0)
        _exit(4);
    kora_rpc_method_register("ping", ping, nullptr);
    say("up");
    int kx_said = -1;
    std::string keys_said;
    for (;;) {
        pal_system_sleep(500);
        uint8_t role = 0;
        lan_cluster_base_master_get(&role, nullptr);
        if (role == LAN_CLUSTER_ROLE_NORMAL) {
            int kx = lan_dev_base_kx_ok();
            if (kx != kx_said)
                say(kx ? "kx ok" : "kx none");
            kx_said = kx;
            jrpc_msg req = {};
            jrpc_create_request(&req, "ping", 1);
            lan_rpc_call_async("master", &req, pinged, (void *)(intptr_t)kx, 3);
            jrpc_free(&req);
        } else if (role == LAN_CLUSTER_ROLE_MASTER) {
            std::string keys = stored_keys(all);
            if (!keys.empty() && keys != keys_said)
                say("lck " + std::to_string(wall_ms()) + " " + keys);
            keys_said = keys;
        }
        for (std::string c = cgw::next_command(); !c.empty(); c = cgw::next_command())
            if (c == "bump")
                lan_dev_base_bump_seq(); // as after a communication error with the master
    }
}

} // namespace

TEST(LanTrustGateway, Role)
{
    CGW_GATEWAY_CASE(kEnv, trust_gateway);
}

// ---- The test's side ----

namespace {

// The wall-clock milliseconds of a "log MS text" or "lck MS text" line.
long long ms_of(const std::string &line)
{
    size_t s = line.find(' ');
    return s == std::string::npos ? 0 : atoll(line.c_str() + s + 1);
}

// One LAN RPC call from the namespace of gateway from (at its address) to gateway to's "ping",
// under key (16 characters): the peer's line, {"answer": null} when nothing came back.
std::string call_ping(const cgw::Gateway &from, const cgw::Gateway &to, const std::string &key)
{
    return cgw::sh_out("nsenter -t " + std::to_string(from.pid) + " -n " + fx::python() + " " + fx::source_dir() +
                       "/tools/lan_peer/rpc_peer.py call --bind " + from.ip + ":0 --to " + to.ip +
                       ":6608 --key " + fx::hex_of(key) + " --method ping --timeout 2 2>&1");
}

double time_of(const cJSON *rec)
{
    const cJSON *t = cJSON_GetObjectItem(rec, "time");
    return cJSON_IsNumber(t) ? t->valuedouble : 0;
}

std::string printed(const cJSON *o)
{
    char *t = cJSON_PrintUnformatted(o);
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

TEST(LanTrust, TheMasterAdmitsItsHomeExchangesKeysAndFallsBackToTheStoredKeys)
{
    FX_REQUIRE_NETNS();
    ccu::Cluster cl;
    ASSERT_NO_FATAL_FAILURE(cl.start("10.78.4", {"a", "x", "b"}, {{"H", {"a", "b"}}, {"J", {"x"}}}, kEnv, kFilter));
    ccu::HomeCloud &home = cl.home;
    const std::string A = home.id("a"), X = home.id("x"), B = home.id("b");
    const std::string a_key = home.members["a"].local_key;
    cgw::Gateway &a = cl.gw("a"), &x = cl.gw("x"), &b = cl.gw("b");

    ASSERT_TRUE(cgw::wait_for([&] { return b.last("role ") == "role 1 " + B && a.last("role ") == "role 2 " + B; }, 90))
        << a.last("role ") << " | " << b.last("role ");
    // Before the cloud's answer a's RPC key is its local key: a call under it from b's address
    // is answered.
    if (!a.saw("kx ok")) {
        EXPECT_EQ(std::string::npos, call_ping(b, a, a_key).find("\"answer\": null"));
    }

    // b reports both ids 10 to 19 s after its members last changed; the answer admits a and
    // forbids x (reported 4).
    ASSERT_TRUE(cgw::wait_for([&] { return b.saw("node [" + A + "] acked"); }, 90));
    double reported = 0;
    for (cJSON *r : home.calls(ccu::kReportApi)) {
        std::string body = ccu::field(r, "body");
        if (!reported && body.find("\"" + A + "\"") != std::string::npos &&
            body.find("\"" + X + "\"") != std::string::npos) {
            reported = time_of(r);
            EXPECT_EQ(std::string::npos, body.find(B)) << body;
            const cJSON *res = cJSON_GetObjectItem(cJSON_GetObjectItem(r, "answer"), "result");
            EXPECT_EQ("[\"" + A + "\"]", printed(cJSON_GetObjectItem(res, "success")));
            EXPECT_EQ("[\"" + X + "\"]", printed(cJSON_GetObjectItem(res, "fail")));
        }
        cJSON_Delete(r);
    }
    ASSERT_GT(reported, 0);
    long long changed = 0;
    for (const std::string &l : b.all("log "))
        if (l.find("lan_node_change list num") != std::string::npos && ms_of(l) < (long long)(reported * 1000))
            changed = ms_of(l);
    double after = reported - changed / 1000.0;
    EXPECT_GE(after, 9.5);
    EXPECT_LE(after, 20.5);
    EXPECT_TRUE(b.saw("node [" + X + "] not allow join"));
    EXPECT_TRUE(b.saw("node " + X + " 4"));

    // Keys are exchanged with a alone.
    ASSERT_TRUE(cgw::wait_for([&] { return a.saw("kx ok"); }, 30));
    EXPECT_TRUE(b.saw("key_exch_connecting :" + A));
    EXPECT_FALSE(b.saw("key_exch_connecting :" + X));
    EXPECT_FALSE(x.saw("kx ok"));

    // Every report fails from now on. a's sequence number changes: b takes it back as joining,
    // exchanges keys with it again, and admits it from the stored keys after the fourth failure
    // in a row. Meanwhile a's calls to its master work under the new key and a frame under the
    // old one is dropped.
    ASSERT_TRUE(home.fail_reports(true));
    const size_t mark = b.all("log ").size();
    auto since_mark = [&](const std::string &what) {
        std::vector<std::string> l = b.all("log "), out;
        for (size_t i = mark; i < l.size(); i++)
            if (l[i].find(what) != std::string::npos)
                out.push_back(l[i]);
        return out;
    };
    a.send("bump");
    EXPECT_TRUE(cgw::wait_for([&] { return a.saw("ping answered kx=1"); }, 15));
    EXPECT_NE(std::string::npos, call_ping(b, a, a_key).find("\"answer\": null"));
    ASSERT_TRUE(cgw::wait_for([&] { return !since_mark("not try").empty(); }, 120));
    std::vector<std::string> errs;
    for (const std::string &l : since_mark("report or ack error"))
        errs.push_back(l.find("not try") != std::string::npos ? "not try" : "try again");
    ASSERT_GE(errs.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{"try again", "try again", "try again", "not try"}),
              std::vector<std::string>(errs.end() - 4, errs.end()));
    ASSERT_TRUE(cgw::wait_for([&] { return !since_mark("node [" + A + "] acked").empty(); }, 10));
    EXPECT_GE(ms_of(since_mark("node [" + A + "] acked")[0]), ms_of(since_mark("not try")[0]));
    auto count = [](cgw::Gateway &g, const std::string &prefix, const std::string &what) {
        size_t n = 0;
        for (const std::string &l : g.all(prefix))
            n += l.find(what) != std::string::npos;
        return n;
    };
    EXPECT_EQ(1u, count(b, "node ", "node " + A + " 3")); // the fast rejoin
    EXPECT_EQ(2u, count(b, "node ", "node " + A + " 1")); // joined twice
    EXPECT_EQ(2u, count(a, "log ", "key exch success"));
    for (cJSON *r : home.calls(ccu::kReportApi)) {
        if (time_of(r) > reported + 1) {
            EXPECT_NE(std::string::npos, printed(cJSON_GetObjectItem(r, "answer")).find("SYS_ERROR"));
        }
        cJSON_Delete(r);
    }

    // b stored a's key, and only a's, 60 s after it changed.
    ASSERT_TRUE(cgw::wait_for([&] { return !b.all("lck ").empty(); }, 70));
    std::vector<std::string> lck = b.all("lck ");
    EXPECT_EQ(1u, lck.size());
    EXPECT_EQ("a:ok", lck[0].substr(lck[0].rfind(' ') + 1));
    double written = ms_of(lck[0]) / 1000.0 - reported;
    EXPECT_GE(written, 59.5);
    EXPECT_LE(written, 62.0);
}

} // namespace
