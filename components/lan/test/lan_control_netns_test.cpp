// LAN control against the LAN peer (tools/lan_peer, Python): the presence broadcast, the preset
// key, the handshake, control and reports, and the fault cases, in a network namespace of the
// test's own. The peer asks this test for what only the gateway side can do (activate, post a
// report, move the clock) one line at a time.
#include "app_agent_engr.h"
#include "lan_crypto.h"
#include "lan_engr_cbs.h"
#include "kora_svc_lan.h"
#include "lan_net_svr_key.h"

#include "base_event.h"
#include "dev_cntl.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls_rand.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "smart_frame.h"
#include "line_peer.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kUuid = "uuid4f2a9c0d11e2";
const char *const kAuth = "AuthKeyOfTheFactory0123456789abc";
const char *const kLocalKey = "0123456789abcdef";
const char *const kDevId = "gw6f1e2d3c4b5a69";
const char *const kIp = "10.77.0.2";

// The gateway layer's clock: real time plus what the test has moved it by. While held, its real
// part stands at the reading taken when the hold began, so only the test's moves advance it (each
// move by a whole number of seconds, and the 1 ms that lets the timers due fire).
std::atomic<uint64_t> g_offset{0};
std::atomic<int64_t> g_held{-1};
uint64_t test_clock()
{
    int64_t held = g_held.load();
    return (held >= 0 ? (uint64_t)held : pal_system_get_millisecond()) + g_offset.load();
}

std::mutex g_mu;
std::vector<std::string> g_dp_cmds;

void obj_dp_cb(const void *p)
{
    const recv_obj_dp_cmd *c = (const recv_obj_dp_cmd *)p;
    std::string s = "src=" + std::to_string(c->cmd_tp);
    for (uint32_t i = 0; i < c->dps_cnt; i++)
        if (c->dps[i].type == PROP_BOOL)
            s += " " + std::to_string(c->dps[i].dpid) + ":b" + std::to_string(c->dps[i].value.dp_bool);
    std::lock_guard<std::mutex> g(g_mu);
    g_dp_cmds.push_back(s);
}

// The link's address: kIp unless a test moves it.
std::mutex g_ip_mu;
std::string g_link_ip = kIp;

int link_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    memset(out, 0, 48);
    std::lock_guard<std::mutex> g(g_ip_mu);
    snprintf((char *)out, 48, "%s", g_link_ip.c_str());
    return 0;
}

void link_ip_set(const std::string &ip)
{
    std::lock_guard<std::mutex> g(g_ip_mu);
    g_link_ip = ip;
}

// A TCP connection to ip:6668, tried for up to tries × 10 ms; -1 when none came.
int dial(const char *ip, int tries = 300)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(6668);
    inet_pton(AF_INET, ip, &a.sin_addr);
    for (int i = 0; i < tries; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, (sockaddr *)&a, sizeof a) == 0)
            return fd;
        close(fd);
        pal_system_sleep(10);
    }
    return -1;
}

bool closed_by_gateway(int fd)
{
    char b;
    ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}
netmgr_link g_link = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, link_get};

// Lets every software timer due now fire.
void settle_timers()
{
    struct Fence {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } f;
    TIMER_ID t = nullptr;
    ASSERT_EQ(0, pal_sw_timer_create(
                     [](TIMER_ID, void *arg) {
                         Fence *k = (Fence *)arg;
                         std::lock_guard<std::mutex> g(k->m);
                         k->done = true;
                         k->cv.notify_all();
                     },
                     &f, &t));
    sys_start_timer(t, 1, TIMER_ONCE);
    if (g_held.load() >= 0)
        g_offset += 1; // a held clock makes the fence due itself
    std::unique_lock<std::mutex> l(f.m);
    EXPECT_TRUE(f.cv.wait_for(l, std::chrono::seconds(10), [&] { return f.done; }));
    l.unlock();
    pal_sw_timer_delete(t);
}

void post_report(const std::string &text)
{
    uint32_t len = (uint32_t)text.size();
    uint8_t *data = (uint8_t *)pal_malloc(len + 9);
    uint32_t serial = 77;
    memcpy(data, &serial, 4);
    memcpy(data + 4, &len, 4);
    memcpy(data + 8, text.c_str(), len + 1);
    RFC_DATA_S *blk = cr_rfc_data(data, len + 8, 0, 1);
    if (kora_svc_lan_data_report_post(blk) != 0)
        rfc_data_release(blk);
}

std::string peer_script() { return fx::source_dir() + "/tools/lan_peer/lan_peer.py"; }

TEST(LanPeer, PrimitivesMatchPublicVectors)
{
    std::string out;
    EXPECT_EQ(0, fx::sh(fx::python() + " " + peer_script() + " vectors 2>&1", &out)) << out;
}

fx::TempRoot *g_root;

// The factory identity of the tests' gateway, activated (with its device id and local key) or not.
fx::GatewayIdentity identity(bool activated)
{
    fx::GatewayIdentity id;
    id.uuid = kUuid;
    id.authkey = kAuth;
    id.lpv = "3.5";
    id.inited = 1;
    if (activated) {
        id.dev_id = kDevId;
        id.local_key = kLocalKey;
    }
    id.active_stat = activated ? 2 : 0;
    return id;
}

// The runtime once for the binary: log, clock, events, the data-point engine, the generator.
void runtime_up()
{
    static bool up = false;
    if (up)
        return;
    up = true;
    static fx::TempRoot root;
    g_root = &root;
    pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 2048, nullptr);
    uni_time_init();
    uni_time_set_ms_clock(test_clock);
    ASSERT_EQ(0, qx_event_init());
    ASSERT_EQ(0, smart_frame_init());
    ASSERT_EQ(0, kora_tls_rand_init());
}

// Runs the peer with args, answering its requests through on_request; the results by step name.
std::map<std::string, std::string> run_peer(const std::vector<std::string> &args,
                                            const std::function<bool(const std::string &, std::string *)> &on_request)
{
    fx::LinePeer peer;
    return peer.run(args, on_request);
}

using fx::expect_passed;

TEST(LanControl, PeerRunsEveryStepAgainstTheGateway)
{
    FX_REQUIRE_NETNS();
    runtime_up();

    fx::GatewayIdentity id;
    id.uuid = kUuid;
    id.authkey = kAuth;
    id.lpv = "3.5";
    id.pv = "2.3";
    id.inited = 1;
    id.active_stat = 0;
    fx::set_gateway_identity(id);
    strcpy(get_gw_cntl()->gw_if.pid, "pk0123456789abcd");
    DEV_CNTL_N_S *own = nullptr;
    ASSERT_EQ(0, gw_create_dev_cntl(kDevId, R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])", &own));
    set_gw_dev_cntl(own);
    GW_ENTITY_CBS_S cbs = *kora_iot_get_gw_cbs();
    cbs.dev_obj_dp_cb = obj_dp_cb;
    kora_devos_set_gw_cbs(&cbs);

    kora_svc_lan_cfg_set(LAN_CFG_LINK, &g_link);
    uint32_t clients = 8;
    kora_svc_lan_cfg_set(LAN_CFG_CLIENT_NUM, &clients);
    uint32_t period = 1; // the broadcast every second: the peer waits less
    kora_svc_lan_cfg_set(LAN_CFG_BCAST_PERIOD, &period);
    ASSERT_EQ(0, kora_svc_lan_init());

    auto results = run_peer(
        {fx::python(), peer_script(), "scenario", "--host", kIp, "--uuid", kUuid, "--authkey", kAuth, "--local-key",
         kLocalKey, "--dev-id", kDevId},
        [](const std::string &l, std::string *ans) {
            if (l == "ACTIVATE") {
                fx::GatewayIdentity act;
                act.dev_id = kDevId;
                act.local_key = kLocalKey;
                act.active_stat = 2;
                fx::set_gateway_identity(act);
            } else if (l == "REPORT") {
                post_report(std::string("{\"devId\":\"") + kDevId + "\",\"dps\":{\"1\":false}}");
            } else if (l == "DPCMD") {
                for (int i = 0; i < 300 && ans->empty(); i++) {
                    {
                        std::lock_guard<std::mutex> g(g_mu);
                        if (!g_dp_cmds.empty())
                            *ans = g_dp_cmds.back();
                    }
                    if (ans->empty())
                        pal_system_sleep(10);
                }
            } else if (l.rfind("CLOCK ", 0) == 0) {
                g_offset += std::stoull(l.substr(6)) * 1000;
                settle_timers();
            } else if (l == "HOLD") {
                // Held at the last millisecond of a second: a time counted in whole seconds would
                // make the first millisecond moved on a second more.
                uint64_t real = pal_system_get_millisecond();
                g_offset += 999 - (real + g_offset.load()) % 1000;
                g_held = (int64_t)real;
            } else if (l == "RESUME") {
                g_held = -1; // the clock goes on from real time: a step forward by the time held
            } else {
                return false;
            }
            return true;
        });
    expect_passed(results, {"broadcast_unactivated", "preset_key_heartbeat", "broadcast_activated", "handshake",
                            "control_reaches_dp_engine", "data_without_dps", "reports_to_keyed_sessions_only",
                            "forged_seq_closes_nothing", "stray_bytes_before_a_frame", "idle_client_gives_way", "client_over_the_limit_closed", "one_byte_segments", "repeated_seq_closes",
                            "command_before_handshake_closes", "handshake_within_the_limit",
                            "handshake_beyond_the_limit_closed", "wrong_hmac_faulty_then_closed",
                            "split_frame_over_limit_closed", "heartbeats_keep_session"});
    kora_svc_lan_deinit();
}

// Idle connections that a flood keeps opening to port 6668, each opened again as soon as the
// gateway closes it (40 against a table of 32).
struct Flood {
    std::vector<int> fds;
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::thread th;

    void start(int n)
    {
        fds.assign((size_t)n, -1);
        th = std::thread([this] {
            while (!stop.load()) {
                std::vector<pollfd> p;
                for (int &fd : fds) {
                    if (fd >= 0 && !closed_by_gateway(fd)) {
                        p.push_back({fd, POLLIN, 0});
                        continue;
                    }
                    if (fd >= 0) {
                        close(fd);
                        reopened++;
                    }
                    fd = dial(kIp, 1);
                }
                poll(p.data(), p.size(), 20); // a close shows as readable
                pal_system_sleep(2);
            }
        });
    }
    void end()
    {
        stop = true;
        if (th.joinable())
            th.join();
        for (int &fd : fds)
            if (fd >= 0)
                close(fd);
        fds.clear();
    }
    ~Flood() { end(); }
};

// The table held full by a flood of idle connections: presence goes on, clients with the key get
// their sessions and keep them while the clients without a handshake are swept on the driven clock.
TEST(LanControl, IdleFloodLeavesRoomForClientsWithTheKey)
{
    FX_REQUIRE_NETNS();
    runtime_up();
    fx::GatewayIdentity id = identity(true);
    fx::set_gateway_identity(id);
    link_ip_set(kIp);
    kora_svc_lan_cfg_set(LAN_CFG_LINK, &g_link);
    uint32_t clients = 32, period = 1;
    kora_svc_lan_cfg_set(LAN_CFG_CLIENT_NUM, &clients);
    kora_svc_lan_cfg_set(LAN_CFG_BCAST_PERIOD, &period);
    ASSERT_EQ(0, kora_svc_lan_init());
    Flood flood;
    auto results = run_peer({fx::python(), peer_script(), "crowded", "--host", kIp, "--local-key", kLocalKey,
                             "--clients", "32"},
                            [&](const std::string &l, std::string *ans) {
                                if (l == "FLOOD") {
                                    flood.start(40);
                                    // The eight over the limit have displaced others: the table is full.
                                    EXPECT_TRUE(fx::wait_for(
                                        [&] { return flood.reopened.load() >= 8 && kora_svc_lan_valid_conn_num_get() == 32; },
                                        10000));
                                } else if (l.rfind("CLOCK ", 0) == 0) {
                                    int before = flood.reopened.load();
                                    g_offset += std::stoull(l.substr(6)) * 1000;
                                    settle_timers();
                                    // The sweep closed the clients without a handshake; they came back.
                                    EXPECT_TRUE(fx::wait_for([&] { return flood.reopened.load() >= before + 31; }, 10000));
                                    *ans = std::to_string(flood.reopened.load() - before);
                                } else {
                                    return false;
                                }
                                return true;
                            });
    flood.end();
    expect_passed(results, {"broadcast_while_crowded", "keyed_client_gets_in", "finished_session_stays",
                            "second_keyed_client_gets_in"});
    kora_svc_lan_deinit();
    id.active_stat = 0;
    fx::set_gateway_identity(id);
}

// A session idle for longer than 2591999 s, as after a clock jump, stays; one idle for 30 s goes.
// Before activation the server listens on the link address and follows it; after "dev.run" on an
// activated gateway it listens on any address.
TEST(LanControl, ClockJumpKeepsASessionAndTheServerFollowsTheLinkAddress)
{
    FX_REQUIRE_NETNS();
    runtime_up();
    fx::set_gateway_identity(identity(false));
    link_ip_set(kIp);
    kora_svc_lan_cfg_set(LAN_CFG_LINK, &g_link);
    uint32_t period = 1;
    kora_svc_lan_cfg_set(LAN_CFG_BCAST_PERIOD, &period);
    ASSERT_EQ(0, kora_svc_lan_init());

    int a = dial(kIp);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(fx::wait_for([] { return kora_svc_lan_valid_conn_num_get() == 1; }, 5000));
    EXPECT_LT(dial("127.0.0.1", 1), 0); // bound to the link address only
    g_offset += 3000000ull * 1000; // the clock jumps by 3000000 s
    settle_timers();
    int b = dial(kIp);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(fx::wait_for([] { return kora_svc_lan_valid_conn_num_get() == 2; }, 5000));
    g_offset += 31000;
    settle_timers();
    int w = dial(kIp); // a new client wakes the server for its time-out check
    EXPECT_TRUE(fx::wait_for([&] { return closed_by_gateway(b); }, 6000));
    EXPECT_FALSE(closed_by_gateway(a));
    EXPECT_FALSE(closed_by_gateway(w));

    // The link moves to a second address: the server is rebuilt on it.
    std::string out;
    ASSERT_EQ(0, fx::sh("ip addr add 10.77.0.9/24 dev eth0 2>&1", &out)) << out;
    link_ip_set("10.77.0.9");
    g_offset += 1000; // the next broadcast sees the new address
    settle_timers();
    int wake = dial(kIp, 1);
    int c = dial("10.77.0.9", 700);
    EXPECT_GE(c, 0);
    EXPECT_TRUE(fx::wait_for([&] { return closed_by_gateway(a); }, 5000)); // the rebuild closed it
    EXPECT_LT(dial(kIp, 1), 0);

    // Activated, "dev.run" rebuilds it on any address.
    fx::GatewayIdentity act;
    act.dev_id = kDevId;
    act.local_key = kLocalKey;
    act.active_stat = 2;
    fx::set_gateway_identity(act);
    qx_publish_event("dev.run", nullptr);
    int wake2 = dial("10.77.0.9", 1);
    int d = dial("127.0.0.1", 700);
    EXPECT_GE(d, 0);
    for (int fd : {a, b, c, d, w, wake, wake2})
        if (fd >= 0)
            close(fd);
    kora_svc_lan_deinit();
    fx::sh("ip addr del 10.77.0.9/24 dev eth0 2>&1", &out);
    link_ip_set(kIp);
    act.active_stat = 0;
    fx::set_gateway_identity(act);
}

std::string g_ext_req;
int ext_cmd(const char *data, const char **reply)
{
    g_ext_req = data ? data : "";
    *reply = "no such thing";
    return -1;
}

std::atomic<int> g_ug_status{-1};
std::string g_log_path;

int ug_data(const void *, uint32_t, uint32_t, const uint8_t *, uint32_t, uint32_t *left, void *)
{
    *left = 0;
    return 0;
}
void ug_result(const void *, int status, void *) { g_ug_status = status; }

lan_engr_cbs engr_slots()
{
    lan_engr_cbs cb = {};
    cb.sub_dev_list_save = [](const char *, uint32_t) { return 0; };
    cb.gw_cntl_init_local = []() {
        fx::GatewayIdentity id;
        id.local_key = kLocalKey;
        fx::set_gateway_identity(id);
        return 0;
    };
    cb.stat_set = [](int stat) {
        get_gw_cntl()->gw_wsm.stat = (uint8_t)stat;
        return 0;
    };
    cb.channel_get = [](int *ch) {
        *ch = 15;
        return 0;
    };
    cb.gw_lan_ug = [](const void *info) {
        return engr_lan_upgrade_download_start(nullptr, info, ug_data, nullptr, ug_result, 1, 1024);
    };
    cb.log_path = [](char *out, int cap) {
        snprintf(out, (size_t)cap, "%s", g_log_path.c_str());
        return 0;
    };
    cb.path_get = []() { return "/data/engineer/"; };
    return cb;
}

// After the LAN control service has gone: the engineering agent in its place on the same port.
TEST(EngineeringAgent, ToolFindsItAndTalksThreeX)
{
    FX_REQUIRE_NETNS();
    runtime_up();
    kora_svc_lan_deinit();
    get_gw_cntl()->gw_wsm.stat = 0;
    get_gw_cntl()->gw_if.id[0] = 0;
    fx::GatewayIdentity id;
    id.uuid = kUuid;
    fx::set_gateway_identity(id);
    ASSERT_EQ(0, engr_lan_pro_cntl_init());
    EXPECT_EQ(0, engr_lan_pro_cntl_init()); // once
    ASSERT_EQ(0, engr_lan_pro_cntl_register_cb(100, ext_cmd));
    for (uint32_t c = 101; c < 105; c++)
        EXPECT_EQ(0, engr_lan_pro_cntl_register_cb(c, ext_cmd));
    EXPECT_EQ(-24, engr_lan_pro_cntl_register_cb(200, ext_cmd));
    EXPECT_EQ(0, engr_lan_pro_cntl_unregister_cb(104));
    EXPECT_EQ(-6, engr_lan_pro_cntl_unregister_cb(104));
    lan_engr_cbs slots = engr_slots();
    lan_engr_cbs_register(&slots);
    g_log_path = "/tmp/engr_kora.log"; // a product path, under the root
    ASSERT_TRUE(fx::write_file(g_root->at(g_log_path), std::string(2048, 'g')));
    auto results = run_peer({fx::python(), peer_script(), "engr-scenario", "--host", kIp, "--uuid", kUuid,
                             "--local-key", kLocalKey},
                            [](const std::string &l, std::string *ans) {
                                if (l == "EXTREQ") {
                                    *ans = g_ext_req;
                                } else if (l == "LARGE") {
                                    // The tools that went are swept at the agent's next pass.
                                    for (int i = 0; i < 300 && engr_lan_socket_num_get() != 1; i++)
                                        pal_system_sleep(10);
                                    int fds[ENGR_LAN_CLIENT_MAX];
                                    int n = engr_lan_socket_list_get(fds, ENGR_LAN_CLIENT_MAX);
                                    std::string data(2048, 'L');
                                    EXPECT_EQ(1, n);
                                    if (n == 1) {
                                        EXPECT_EQ(0, __mlp_gw_tcp_large_send(fds[0], 5, 254, 0,
                                                                             (const uint8_t *)data.data(), 2048));
                                    }
                                } else if (l == "OLDCONFIG") {
                                    const size_t n = 1u << 20;
                                    mkdir(g_root->at("/data").c_str(), 0755);
                                    mkdir(g_root->at("/data/engineer").c_str(), 0755);
                                    EXPECT_TRUE(fx::write_file(g_root->at("/data/engineer/app.config"),
                                                               "{\"a\":\"" + std::string(n - 8, 'o') + "\"}"));
                                    *ans = std::to_string(n);
                                } else if (l == "CONFIGMD5") {
                                    std::string out;
                                    fx::sh("md5sum " + g_root->at("/data/engineer/app.config") + " 2>&1", &out);
                                    *ans = out.substr(0, out.find(' '));
                                } else if (l == "STAT") {
                                    *ans = std::to_string(get_gw_cntl()->gw_wsm.stat);
                                } else if (l == "UGRESULT") {
                                    for (int i = 0; i < 500 && g_ug_status.load() < 0; i++)
                                        pal_system_sleep(10);
                                    *ans = std::to_string(g_ug_status.exchange(-1));
                                    // The upgrade thread marks the upgrade ended right after it.
                                    for (int i = 0; i < 500 && engr_lan_upgrading(); i++)
                                        pal_system_sleep(10);
                                } else if (l == "LOGGONE") {
                                    // Removed once the last packet's pause has passed.
                                    std::string f = g_root->at(g_log_path);
                                    for (int i = 0; i < 200 && access(f.c_str(), F_OK) == 0; i++)
                                        pal_system_sleep(10);
                                    *ans = access(f.c_str(), F_OK) != 0 ? "1" : "0";
                                } else {
                                    return false;
                                }
                                return true;
                            });
    expect_passed(results, {"engr_broadcast", "engr_heartbeat", "engr_one_byte_segments", "engr_eleventh_client_closed", "engr_extension_command",
                            "engr_undecryptable_request", "engr_large_send", "engr_app_config_bounded_and_read_whole",
                            "engr_unactive_first_changes_nothing",
                            "engr_user_bind_channel", "engr_bind_refused_ignored_and_delete_echo", "engr_upgrade_md5_ok", "engr_upgrade_md5_wrong",
                            "engr_log_download"});
}

// A tool that stays silent for 120 s of the driven clock is closed at the agent's next pass.
TEST(EngineeringAgent, SilentToolIsSweptAfterTwoMinutes)
{
    FX_REQUIRE_NETNS();
    runtime_up();
    kora_svc_lan_deinit();
    ASSERT_EQ(0, engr_lan_pro_cntl_init());
    ASSERT_TRUE(fx::wait_for([] { return engr_lan_socket_num_get() == 0; }, 5000));
    int a = dial(kIp);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(fx::wait_for([] { return engr_lan_socket_num_get() == 1; }, 5000));
    g_offset += 119000;
    int b = dial(kIp); // wakes the agent for a pass at 119 s; b counts from its own arrival
    ASSERT_GE(b, 0);
    ASSERT_TRUE(fx::wait_for([] { return engr_lan_socket_num_get() == 2; }, 5000));
    pal_system_sleep(50);
    EXPECT_FALSE(closed_by_gateway(a));
    g_offset += 1000;
    int c = dial(kIp); // the pass at 120 s
    ASSERT_GE(c, 0);
    EXPECT_TRUE(fx::wait_for([&] { return closed_by_gateway(a); }, 5000));
    EXPECT_TRUE(fx::wait_for([] { return engr_lan_socket_num_get() == 2; }, 5000));
    EXPECT_FALSE(closed_by_gateway(b));
    for (int fd : {a, b, c})
        close(fd);
    EXPECT_TRUE(fx::wait_for([] { return engr_lan_socket_num_get() == 0; }, 5000));
}

// A download that stalls ends 40 s after the last request, on the driven clock, with one result.
TEST(EngineeringAgent, StalledUpgradeTimesOutOnce)
{
    runtime_up();
    ASSERT_EQ(0, engr_lan_upgrade_init());
    static std::atomic<int> results{0}, last{-1};
    lan_engr_cbs slots = engr_slots();
    slots.gw_lan_ug = [](const void *info) {
        return engr_lan_upgrade_download_start(nullptr, info, ug_data, nullptr,
                                               [](const void *, int status, void *) {
                                                   last = status;
                                                   results++;
                                               },
                                               0, 1024);
    };
    lan_engr_cbs_register(&slots);
    TIMER_ID waker = nullptr;
    ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker));
    auto advance_s = [&](uint64_t s) {
        g_offset += s * 1000;
        pal_sw_timer_trigger(waker);
    };
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // The socket is no client of the agent: the answers go nowhere, the query is kept.
    engr_lan_gw_upgrade_query(sv[0], 1, 250,
                                           "{\"swVer\":\"9.9.9\",\"fileSize\":4096,"
                                           "\"fileMd5\":\"0123456789abcdef0123456789abcdef\"}");
    ASSERT_EQ(0, __lan_dev_upgrade(sv[0], 2, 230, "{\"cid\":\"\",\"firmwareType\":0}"));
    EXPECT_TRUE(engr_lan_upgrading());
    advance_s(39);
    pal_system_sleep(50); // the timer thread has had its pass at 39 s
    EXPECT_EQ(0, results.load());
    EXPECT_TRUE(engr_lan_upgrading());
    advance_s(1);
    ASSERT_TRUE(fx::wait_for([] { return results.load() == 1; }, 3000));
    EXPECT_EQ(1, last.load());
    EXPECT_FALSE(engr_lan_upgrading());
    // A late chunk neither restarts the upgrade nor reports a second time.
    const uint8_t chunk[8] = {0, 0, 0, 0, 'a', 'b', 'c', 'd'};
    EXPECT_EQ(-1, engr_lan_upgrade_data_recv(sv[0], 3, 231, chunk, sizeof chunk));
    advance_s(120);
    pal_system_sleep(50);
    EXPECT_EQ(1, results.load());
    pal_sw_timer_delete(waker);
    close(sv[0]);
    close(sv[1]);
}

std::mutex g_ap_mu;
std::vector<std::string> g_ap_calls;
int ap_finish(const char *ssid, const char *pw, const char *token)
{
    std::lock_guard<std::mutex> g(g_ap_mu);
    g_ap_calls.push_back(std::string(ssid) + "|" + (pw ? pw : "(null)") + "|" + token);
    return g_ap_calls.size() < 3 ? 1 : 0; // the third set is accepted
}

// A "3.3" frame of the given type around payload (the CRC only filled, never checked).
std::string ap_frame(uint32_t type, const std::string &payload, uint32_t declared_len = 0)
{
    std::string f("\x00\x00\x55\xaa", 4);
    auto be = [&](uint32_t v) {
        for (int i = 3; i >= 0; i--)
            f += (char)(v >> (8 * i));
    };
    be(1);
    be(type);
    be(declared_len ? declared_len : (uint32_t)payload.size() + 8);
    f += payload;
    be(0xdeadbeef); // a wrong CRC: accepted
    f += std::string("\x00\x00\xaa\x55", 4);
    return f;
}

TEST(EngineeringAp, ListenerTakesOneSetOfSettings)
{
    FX_REQUIRE_NETNS();
    runtime_up();
    EXPECT_EQ(-3, engr_lan_ap_udp_listen_start(nullptr));
    ASSERT_EQ(0, engr_lan_ap_udp_listen_start(ap_finish));
    EXPECT_EQ(0, engr_lan_ap_udp_listen_start(ap_finish));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(6669);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&](const std::string &d) {
        sendto(fd, d.data(), d.size(), 0, (sockaddr *)&to, sizeof to);
        pal_system_sleep(50);
    };
    lan_net_svr_key_init();
    std::string secret = "{\"ssid\":\"home\",\"passwd\":\"pw1\",\"token\":\"tk3\"}";
    std::string padded = secret + std::string(16 - secret.size() % 16, (char)(16 - secret.size() % 16));
    std::string ct(padded.size(), 0);
    ASSERT_EQ(0, lan_ecb_encrypt(lan_net_svr_key_get(), (const uint8_t *)secret.data(), (uint32_t)secret.size(),
                                 (uint8_t *)&ct[0]));
    send(ap_frame(1, "{\"ssid\":\"a\",\"token\":\"t1\"}"));               // no password
    send(ap_frame(1, "{\"ssid\":\"b\",\"passwd\":\"\",\"token\":\"t2\"}")); // an empty one
    send(ap_frame(1, "{\"ssid\":\"c\"}"));                                  // no token: dropped
    send(ap_frame(1, "{\"ssid\":\"d\",\"token\":\"t\"}", 284));            // 300 bytes: dropped
    send(ap_frame(7, "{\"ssid\":\"e\",\"token\":\"t\"}"));                 // another type: dropped
    send(ap_frame(20, ct));                                                   // accepted
    send(ap_frame(1, "{\"ssid\":\"f\",\"token\":\"t\"}"));                 // after the end: not read
    close(fd);
    std::lock_guard<std::mutex> g(g_ap_mu);
    EXPECT_EQ((std::vector<std::string>{"a|(null)|t1", "b|(null)|t2", "home|pw1|tk3"}), g_ap_calls);
    EXPECT_EQ(0, engr_lan_ap_udp_listen_stop());
    EXPECT_EQ(0, engr_lan_ap_udp_listen_stop());
}

} // namespace
